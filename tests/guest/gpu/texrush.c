/* A texture rewritten right after each draw is pushed, without waiting for the GPU to take the draw: one
 * 64 x 64 texture, filled in place with each of many small quads' own colour, each quad sent at once. A
 * console's GPU takes each draw long before the CPU has written the next texture; every quad must show
 * the colour the texture held for its draw. Two draws of the texture, each waited for, come first: the
 * texture is known as one the CPU rewrites. Then, the target once read back, the same with textures the
 * GPU never read before: each of many fresh textures is filled, drawn, and refilled at once for the
 * next quad. Prints how many quads came out right in each part. */
#include "gpu/rush_grid.h"

#define TEX 64u

static GpuDraw g_d;

/* Quad i of the grid, showing the texture. */
static void quad(ULONG i)
{
    gd_quad(&g_d, rush_x(i), rush_y(i), rush_x(i) + RUSH_SIDE, rush_y(i) + RUSH_SIDE, 0, 0, 1, 1, 0xFFFFFFFFu);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000 + RUSH_QUADS / 2 * TEX * TEX * 4 + GD_W * GD_H * 4))
        return 1;
    ULONG pa;
    unsigned *tex = (unsigned *)gd_mem(&g_d, TEX * TEX * 4, &pa);
    if (!tex)
        return 1;
    gd_clear(&g_d, 0xFF000000u);
    /* The final combiner shows texture 0's colour. */
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x0288, 0x08);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);
    /* A8R8G8B8 swizzled 64 x 64, one level, nearest, clamped. */
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x06u << 8 | 1u << 16 | 6u << 20 | 6u << 24, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, TEX << 16 | TEX);
    gd_m(&g_d, 0x1E70, 1);
    for (ULONG i = RUSH_QUADS - 2; i < RUSH_QUADS; i++) {
        gd_fill32(tex, TEX * TEX, rush_colour(i));
        quad(i);
        if (!gd_run(&g_d))
            return 1;
    }
    for (ULONG i = 0; i < RUSH_QUADS; i++) {
        gd_fill32(tex, TEX * TEX, rush_colour(i));
        quad(i);
        gpu_kick(&g_d.ch);
    }
    if (!gd_run(&g_d))
        return 1;
    ULONG good = rush_good((volatile ULONG *)(0x80000000u | g_d.colour_pa), GD_W);
    DbgPrint("rewritten at once: %lu of %lu quads as written\n", good, RUSH_QUADS);

    /* A second target, drawn and taken once: its memory is guarded from then on, so the pushes of the
     * draws into it are not held until the GPU took them (bound again, it is looked at afresh). */
    ULONG second_pa;
    if (!gd_mem(&g_d, GD_W * GD_H * 4, &second_pa))
        return 1;
    gd_pitched_target(&g_d, second_pa, GD_W, GD_H, GD_W * 4);
    gd_clear_rect(&g_d, 0, 0, GD_W - 1, GD_H - 1, 0xFF000000u);
    if (!gd_run(&g_d))
        return 1;
    gd_pitched_target(&g_d, second_pa, GD_W, GD_H, GD_W * 4);
    for (ULONG i = 0; i < RUSH_QUADS; i += 2) {
        ULONG fresh_pa;
        unsigned *fresh = (unsigned *)gd_mem(&g_d, TEX * TEX * 4, &fresh_pa);
        if (!fresh)
            return 1;
        gd_m(&g_d, 0x1B00, fresh_pa);
        for (ULONG k = i; k < i + 2; k++) {
            gd_fill32(fresh, TEX * TEX, rush_colour(k));
            quad(k);
            gpu_kick(&g_d.ch);
        }
    }
    if (!gd_run(&g_d))
        return 1;
    good = rush_good((volatile ULONG *)(0x80000000u | second_pa), GD_W);
    DbgPrint("first use rewritten at once: %lu of %lu quads as written\n", good, RUSH_QUADS);
    return 0;
}
