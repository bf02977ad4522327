/* Frame buffers drawn by the CPU, as a program without any GPU channel draws its text and pictures: a
 * display mode over a contiguous frame buffer, then four coloured quadrants written with the CPU, in each
 * format a video mode allows (the pitch is the mode's); the palette loaded with a ramp over the last
 * one; then the display start moved to a second buffer and back, a quadrant of the shown buffer written
 * again while it is on screen, and a mode whose pitch fits no display and one past the end of RAM. The
 * host takes one picture of each; nothing is ever swapped. */
#include "sdk/gpu_draw.h"

#define W 640u
#define H 480u
#define MODE 0x04010101u              /* 640 x 480, 60 Hz */
#define PCRTC_START 0x600800u
#define PRMDIO_INDEX 0x6813C8u
#define PRMDIO_DATA 0x6813C9u

/* Quadrant colours: top left, top right, bottom left, bottom right, as the format stores them. */
typedef struct Case {
    const char *name;
    ULONG format, bytes;
    ULONG px[4];
} Case;

static const Case k_cases[] = {
    {"r5g6b5", 0x11, 2, {0xF800u, 0x07E0u, 0x001Fu, 24u << 11 | 32u << 5 | 8u}},
    {"x1r5g5b5", 0x1C, 2, {0x7C00u, 0x03E0u, 0x001Fu, 24u << 10 | 16u << 5 | 8u}},
    {"a8r8g8b8", 0x12, 4, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFC08040u}},
    {"x8r8g8b8", 0x1E, 4, {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00C08040u}},
};

static void put(unsigned char *fb, ULONG pitch, ULONG bytes, ULONG x, ULONG y, ULONG v)
{
    unsigned char *p = fb + y * pitch + x * bytes;
    if (bytes == 2)
        *(volatile USHORT *)p = (USHORT)v;
    else
        *(volatile ULONG *)p = v;
}

static void rect(unsigned char *fb, ULONG pitch, ULONG bytes, ULONG x0, ULONG y0, ULONG x1, ULONG y1, ULONG v)
{
    for (ULONG y = y0; y < y1; y++)
        for (ULONG x = x0; x < x1; x++)
            put(fb, pitch, bytes, x, y, v);
}

static void quadrants(unsigned char *fb, const Case *c)
{
    ULONG pitch = W * c->bytes;
    rect(fb, pitch, c->bytes, 0, 0, W / 2, H / 2, c->px[0]);
    rect(fb, pitch, c->bytes, W / 2, 0, W, H / 2, c->px[1]);
    rect(fb, pitch, c->bytes, 0, H / 2, W / 2, H, c->px[2]);
    rect(fb, pitch, c->bytes, W / 2, H / 2, W, H, c->px[3]);
}

static void ramp(int inverted)
{
    *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_INDEX) = 0;
    for (ULONG i = 0; i < 256; i++) {
        *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_DATA) = (UCHAR)(inverted ? 255 - i : i);
        *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_DATA) = (UCHAR)(inverted ? i / 2 : i);
        *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_DATA) = (UCHAR)i;
    }
}

static void shot(const char *name)
{
    DbgPrint("shot: %s ready\n", name);
    gd_wait_taken(name);
}

int main(void)
{
    ULONG pa_a, pa_b;
    unsigned char *a = gpu_alloc(W * H * 4, &pa_a), *b = gpu_alloc(W * H * 4, &pa_b);
    if (!a || !b) {
        DbgPrint("cpufb: no memory\n");
        return 1;
    }
    /* The mode first, then the picture, as a program starts its text output. */
    for (ULONG i = 0; i < sizeof k_cases / sizeof k_cases[0]; i++) {
        const Case *c = &k_cases[i];
        AvSetDisplayMode((PVOID)GPU_REG_BASE, 0, MODE, c->format, W * c->bytes, pa_a);
        quadrants(a, c);
        shot(c->name);
    }

    /* Red inverted, green halved, blue unchanged; then the identity again. */
    ramp(1);
    shot("gamma");
    ramp(0);

    /* The second buffer: a yellow left half, a cyan right half. */
    rect(b, W * 4, 4, 0, 0, W / 2, H, 0x00FFFF00u);
    rect(b, W * 4, 4, W / 2, 0, W, H, 0x0000FFFFu);
    gpu_wr(PCRTC_START, pa_b);
    shot("start_b");
    gpu_wr(PCRTC_START, pa_a);
    shot("start_a");
    /* The shown buffer written while on screen: its top-left quadrant turns white. */
    rect(a, W * 4, 4, 0, 0, W / 2, H / 2, 0x00FFFFFFu);
    shot("written");
    /* A mode whose pitch fits no display width, and a frame buffer past the end of RAM: neither is
       shown, the picture before stays. */
    AvSetDisplayMode((PVOID)GPU_REG_BASE, 0, MODE, 0x1E, 1000, pa_b);
    shot("unfit");
    AvSetDisplayMode((PVOID)GPU_REG_BASE, 0, MODE, 0x1E, W * 4, 0x03F00000u);
    shot("outside");
    return 0;
}
