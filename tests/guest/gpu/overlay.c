/* The video overlay: a rendered picture (a clear and a quad), then a YUY2 frame shown through the
 * PVIDEO registers scaled twice its size, then a UYVY frame at another place at its own size, a buffer
 * without a frame, the first frame again, and the overlay stopped. A stop before any overlay comes first
 * and must change nothing. The host takes one
 * picture of each; the guest does not swap again after the first, so every change must show by itself. */
#include "sdk/gpu_draw.h"

#define PV_BUFFER 0x008700u
#define PV_STOP 0x008704u
#define PV_BASE 0x008900u
#define PV_OFFSET 0x008920u
#define PV_SIZE_IN 0x008928u
#define PV_POINT_OUT 0x008948u
#define PV_SIZE_OUT 0x008950u
#define PV_FORMAT 0x008958u
#define PV_YUY2 (1u << 16)   /* format bits 16-17 = 1; 0 reads UYVY */

static GpuDraw g_d;

/* A w x h 4:2:2 frame of one colour, each group of two pixels in the format's byte order. */
static ULONG frame(ULONG w, ULONG h, ULONG pitch, int yuy2, unsigned char y, unsigned char u, unsigned char v)
{
    ULONG pa;
    unsigned char *p = gpu_alloc(pitch * h, &pa);
    if (!p)
        return 0;
    for (ULONG row = 0; row < h; row++)
        for (ULONG x = 0; x < w / 2; x++) {
            unsigned char *g = p + row * pitch + 4 * x;
            if (yuy2) {
                g[0] = y; g[1] = u; g[2] = y; g[3] = v;
            } else {
                g[0] = u; g[1] = y; g[2] = v; g[3] = y;
            }
        }
    return pa;
}

static void show(ULONG pa, ULONG w, ULONG h, ULONG pitch, ULONG fmt, ULONG x, ULONG y, ULONG ow, ULONG oh)
{
    gpu_wr(PV_BASE, 0);
    gpu_wr(PV_OFFSET, pa);
    gpu_wr(PV_SIZE_IN, h << 16 | w);
    gpu_wr(PV_POINT_OUT, y << 16 | x);
    gpu_wr(PV_SIZE_OUT, oh << 16 | ow);
    gpu_wr(PV_FORMAT, fmt | pitch);
    gpu_wr(PV_BUFFER, 1);
}

/* gd_show's hand-over without a swap: the picture is whatever the overlay change presented. */
static void shot(const char *name)
{
    DbgPrint("shot: %s ready\n", name);
    gd_wait_taken(name);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG a = frame(64, 32, 128, 1, 150, 60, 200), b = frame(32, 16, 64, 0, 120, 200, 90);
    if (!a || !b)
        return 1;
    gpu_wr(PV_STOP, 1);
    gd_clear(&g_d, 0xFF102030u);
    gd_quad(&g_d, 0, 0, 320, 480, 0, 0, 1, 1, 0xFF80A0C0u);
    gd_show(&g_d, "base");
    show(a, 64, 32, 128, PV_YUY2, 100, 60, 128, 64);
    shot("yuy2");
    show(b, 32, 16, 64, 0, 400, 300, 32, 16);
    shot("uyvy");
    gpu_wr(PV_SIZE_IN, 0xFFFFFFFFu);   /* a buffer without a frame hides it too */
    gpu_wr(PV_BUFFER, 1);
    shot("empty");
    show(a, 64, 32, 128, PV_YUY2, 100, 60, 128, 64);
    shot("again");
    gpu_wr(PV_STOP, 1);
    shot("off");
    return 0;
}
