/* Image blits into the memory of a render target with no draw after them, then a use of the target.
 * Every target's memory is first filled grey by the CPU, so memory the GPU never took shows as grey;
 * each target is cleared by the GPU and a 32 x 32 red square is blitted from plain memory into it.
 * "show": a 640 x 480 target cleared blue, the square at (100, 100), swapped and shown.
 * "texture": a 128 x 128 target cleared green, the square at (16, 16), drawn 2:1 from (100, 100) into
 * the main target as a linear texture.
 * "readback": a 128 x 128 target cleared yellow, the square at (16, 16), then its lower right quarter
 * cleared blue in the same push; the CPU reads the target and prints what it sees.
 * "queued": as "readback", but the square comes from another target the GPU cleared red and has not
 * written to memory, so the blit waits on the GPU timeline.
 * "again": the "show" target, shown once more after a second square at (200, 100) with no swap between:
 * the title draws nothing, so only the blit changed the frame on screen. */
#include "sdk/gpu_draw.h"

#define SMALL 128u
#define SMALL_PITCH (SMALL * 4u)
#define SQ 32u
#define SQ_PITCH (SQ * 4u)

#define SC_SURF2D 1
#define SC_BLIT 2
#define H_SURF2D 0x60000062u
#define H_BLIT 0x6000009Fu

static GpuDraw g_d;
static ULONG g_sq_pa;

/* SQ x SQ pixels from the top left of the image at from (from_pitch bytes a row) to (x, y) of the image
 * at pa (pitch bytes a row). */
static void blit(ULONG from, ULONG from_pitch, ULONG pa, ULONG pitch, ULONG x, ULONG y)
{
    PbAsm *a = g_d.a;
    gd_surf2d(&g_d, SC_SURF2D, 0xA, pitch << 16 | from_pitch, from, pa);   /* 32-bit pixels */
    pb_begin(a, SC_BLIT, 0x300, 3);
    pb_word(a, 0);                       /* from 0, 0 */
    pb_word(a, y << 16 | x);
    pb_word(a, SQ << 16 | SQ);
}

/* The red square blitted into the image at pa at (x, y). */
static void blit_square(ULONG pa, ULONG pitch, ULONG x, ULONG y)
{
    blit(g_sq_pa, SQ_PITCH, pa, pitch, x, y);
}

static void show_texture(void)
{
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x0288, 0x08);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);
}

static void show(ULONG pa)
{
    gd_pitched_target(&g_d, pa, GD_W, GD_H, GD_W * 4);
    gd_clear_rect(&g_d, 0, 0, GD_W - 1, GD_H - 1, 0xFF0000FFu);
    blit_square(pa, GD_W * 4, 100, 100);
    gd_show(&g_d, "show");
}

static void texture(void)
{
    ULONG pa;
    unsigned *t = (unsigned *)gpu_alloc(SMALL * SMALL_PITCH, &pa);
    if (!t)
        return;
    gd_fill32(t, SMALL * SMALL, 0xFF808080u);
    gd_pitched_target(&g_d, pa, SMALL, SMALL, SMALL_PITCH);
    gd_clear_rect(&g_d, 0, 0, SMALL - 1, SMALL - 1, 0xFF00FF00u);
    blit_square(pa, SMALL_PITCH, 16, 16);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    show_texture();
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u,
               SMALL_PITCH << 16, 0x01014000u, SMALL << 16 | SMALL);
    gd_m(&g_d, 0x1E70, 1);
    gd_quad(&g_d, 100, 100, 356, 356, 0, 0, SMALL, SMALL, 0xFFFFFFFFu);
    gd_show(&g_d, "texture");
}

static void readback(void)
{
    ULONG pa;
    volatile unsigned *r = (volatile unsigned *)gpu_alloc(SMALL * SMALL_PITCH, &pa);
    if (!r)
        return;
    gd_fill32((unsigned *)r, SMALL * SMALL, 0xFF808080u);
    gd_pitched_target(&g_d, pa, SMALL, SMALL, SMALL_PITCH);
    gd_clear_rect(&g_d, 0, 0, SMALL - 1, SMALL - 1, 0xFFFFFF00u);
    blit_square(pa, SMALL_PITCH, 16, 16);
    gd_clear_rect(&g_d, 64, 64, SMALL - 1, SMALL - 1, 0xFF0000FFu);
    int idle = gd_run(&g_d);
    DbgPrint("readback: idle %d, square %08lx, cleared %08lx, first clear %08lx\n", idle,
             (ULONG)r[20 * SMALL + 20], (ULONG)r[100 * SMALL + 100], (ULONG)r[20 * SMALL + 100]);
}

static void queued(void)
{
    ULONG src_pa, pa;
    unsigned *src = (unsigned *)gpu_alloc(SMALL * SMALL_PITCH, &src_pa);
    volatile unsigned *q = (volatile unsigned *)gpu_alloc(SMALL * SMALL_PITCH, &pa);
    if (!src || !q)
        return;
    gd_fill32(src, SMALL * SMALL, 0xFF808080u);
    gd_fill32((unsigned *)q, SMALL * SMALL, 0xFF808080u);
    gd_pitched_target(&g_d, src_pa, SMALL, SMALL, SMALL_PITCH);
    gd_clear_rect(&g_d, 0, 0, SMALL - 1, SMALL - 1, 0xFFFF0000u);
    gd_pitched_target(&g_d, pa, SMALL, SMALL, SMALL_PITCH);
    gd_clear_rect(&g_d, 0, 0, SMALL - 1, SMALL - 1, 0xFFFFFF00u);
    blit(src_pa, SMALL_PITCH, pa, SMALL_PITCH, 16, 16);
    gd_clear_rect(&g_d, 64, 64, SMALL - 1, SMALL - 1, 0xFF0000FFu);
    int idle = gd_run(&g_d);
    DbgPrint("queued: idle %d, square %08lx, cleared %08lx, first clear %08lx\n", idle,
             (ULONG)q[20 * SMALL + 20], (ULONG)q[100 * SMALL + 100], (ULONG)q[20 * SMALL + 100]);
}

static void again(ULONG pa)
{
    gd_pitched_target(&g_d, pa, GD_W, GD_H, GD_W * 4);
    blit_square(pa, GD_W * 4, 200, 100);
    gd_show(&g_d, "again");
}

int main(void)
{
    ULONG frame_pa;
    unsigned *sq = (unsigned *)gpu_alloc(SQ * SQ_PITCH, &g_sq_pa);
    unsigned *frame = (unsigned *)gpu_alloc(GD_W * GD_H * 4, &frame_pa);
    if (!sq || !frame || !gd_open(&g_d, 0x10000))
        return 1;
    gd_fill32(sq, SQ * SQ, 0xFFFF0000u);
    gd_fill32(frame, GD_W * GD_H, 0xFF808080u);
    gpu_object(&g_d.ch, H_SURF2D, GPU_CLASS_SURF2D);
    gpu_object(&g_d.ch, H_BLIT, GPU_CLASS_BLIT);
    pb_m(g_d.a, SC_SURF2D, 0, H_SURF2D);
    pb_m(g_d.a, SC_BLIT, 0, H_BLIT);
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    show(frame_pa);
    texture();
    readback();
    queued();
    again(frame_pa);
    return 0;
}
