/* Targets the CPU reads right after the kick that drew into them, without waiting for the GPU to go idle,
 * as a conformance program that reads its targets back copies a target it has just drawn into a texture:
 * on the console the GPU drew the quad long before the CPU gets there. The program first reads the main
 * target once the GPU went idle. Each target then is new memory the CPU filled with a stale colour, and
 * the GPU draws a quad over all of it. A swizzled and a pitched target are read by the CPU at once; the
 * pitched one, read once, is drawn again and read again at once; a third is sampled as a texture by the
 * next draw into the main target (read once the GPU went idle). Prints what it read. */
#include "sdk/gpu_draw.h"

#define SIDE 64u                  /* the swizzled targets' side */
#define PW 256u                   /* the pitched target: 128 KiB, kept coherent by guards */
#define PH 128u
#define STALE 0x7FFF00FFu
#define TEAL 0xFF337788u
#define GREEN 0xFF00C000u

static GpuDraw g_d;

static volatile ULONG *new_target(ULONG words, ULONG *pa)
{
    unsigned *p = (unsigned *)gpu_alloc(words * 4, pa);
    if (p)
        gd_fill32(p, words, STALE);
    return (volatile ULONG *)p;
}

static void swizzled_target(ULONG pa)
{
    gd_targets(&g_d, SIDE, SIDE, 0x208u | 6u << 16 | 6u << 24, 0, 0, pa, 0);
}

/* Draws the quad over the whole w x h target and sends it; nothing waits for the GPU. */
static void draw_and_kick(ULONG w, ULONG h, ULONG argb)
{
    gd_quad(&g_d, 0, 0, (float)w, (float)h, 0, 0, 1, 1, argb);
    gpu_kick(&g_d.ch);
}

static void swizzled(void)
{
    ULONG pa;
    volatile ULONG *px = new_target(SIDE * SIDE, &pa);
    if (!px)
        return;
    swizzled_target(pa);
    draw_and_kick(SIDE, SIDE, TEAL);
    ULONG first = px[0], last = px[SIDE * SIDE - 1];
    gd_run(&g_d);
    DbgPrint("swizzled: %08lx %08lx\n", first, last);
}

static void pitched(void)
{
    ULONG pa;
    volatile ULONG *px = new_target(PW * PH, &pa);
    if (!px)
        return;
    gd_pitched_target(&g_d, pa, PW, PH, PW * 4);
    draw_and_kick(PW, PH, TEAL);
    ULONG first = px[0], last = px[PW * PH - 1];
    gd_run(&g_d);
    DbgPrint("pitched: %08lx %08lx\n", first, last);

    /* Read once, so its memory is the CPU's to touch; drawn again and read again at once. */
    gd_pitched_target(&g_d, pa, PW, PH, PW * 4);
    draw_and_kick(PW, PH, GREEN);
    first = px[0];
    last = px[PW * PH - 1];
    gd_run(&g_d);
    DbgPrint("again: %08lx %08lx\n", first, last);
}

/* The final combiner shows texture 0's colour. */
static void show_texture(void)
{
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x0288, 0x08);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);
}

static void sampled(void)
{
    ULONG pa;
    if (!new_target(SIDE * SIDE, &pa))
        return;
    swizzled_target(pa);
    gd_quad(&g_d, 0, 0, SIDE, SIDE, 0, 0, 1, 1, TEAL);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    show_texture();
    /* A8R8G8B8 swizzled 64 x 64, one level, nearest, clamped. */
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x06u << 8 | 1u << 16 | 6u << 20 | 6u << 24, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, SIDE << 16 | SIDE);
    gd_m(&g_d, 0x1E70, 1);
    gd_quad(&g_d, 100, 100, 164, 164, 0, 0, 1, 1, 0xFFFFFFFFu);
    gd_run(&g_d);
    volatile ULONG *main = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    DbgPrint("sampled: %08lx\n", main[132 * GD_W + 132]);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    /* A program that reads its targets back: the main target, once the GPU went idle. */
    gd_clear(&g_d, 0xFF102030u);
    gd_run(&g_d);
    DbgPrint("main: %08lx\n", ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[0]);
    swizzled();
    pitched();
    sampled();
    return 0;
}
