/* Texture coordinates along an edge, read back by the CPU once the GPU went idle: thin triangles in
 * perspective (w 325 on their left, 58 on their right) whose top edge, through pixel centres, has the
 * texture coordinate t = 0 at both its corners, textured from a 4 x 4 texture, nearest texel, wrapping,
 * whose top row is white and the others black. Every pixel of that row takes t = 0 exactly: the top
 * texel row, never the bottom one t a hair below 0 would wrap to. Prints "edge N:" and the colours
 * (alpha left out) at five points of the top row of triangle N. */
#include "sdk/gpu_draw.h"

#define TRIS 8u
#define PROBES 5u

static GpuDraw g_d;

static ULONG px(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x] & 0xFFFFFFu;
}

/* One corner: target pixel (x, y) at w (the pass-through program hands the chip x, y, z and w as they
 * are: screen position, and w for the perspective), texture coordinates (s, t). */
static void corner(float x, float y, float w, float s, float t)
{
    gd_mfv(&g_d, 0x1590, (const float[]){s, t}, 2);
    gd_mfv(&g_d, GD_M_VERTEX4F, (const float[]){x, y, w, w}, 4);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    ULONG *texels = gd_mem(&g_d, 16 * 4, &pa);
    if (!texels)
        return 1;
    /* Swizzled 4 x 4: the top row's texels (x, 0) sit at x's bits spread to the even places. */
    for (ULONG i = 0; i < 16; i++)
        texels[i] = i == 0 || i == 1 || i == 4 || i == 5 ? 0xFFFFFFFFu : 0xFF000000u;
    gd_clear(&g_d, 0xFF0000FFu);
    gd_pass_program(&g_d);
    /* A8R8G8B8 swizzled, 2D, one level, 4 x 4; wrapping in s and t; nearest texel both ways. */
    gd_texture(&g_d, 0, pa, 0x06u << 8 | 1u << 16 | 2u << 20 | 2u << 24 | 2u << 4 | 8 | 1, 0x00030101u,
               0x4003FFC0u, 0, 0x01014000u, 0);
    gd_texture0_out(&g_d);
    gd_begin(&g_d, GD_TRIANGLES);
    for (ULONG i = 0; i < TRIS; i++) {
        float x = 160.5f + i, y = 0.5f + 20.0f * i;
        corner(x, y, 325.0f, 0.0f, 0.0f);
        corner(x + 199.5f, y, 58.0f, 1.0f, 0.0f);
        corner(x, y + 10.0f, 325.0f, 1.0f, 1.0f);
    }
    gd_end(&g_d);
    gd_run(&g_d);
    for (ULONG i = 0; i < TRIS; i++) {
        static const ULONG k_at[PROBES] = {2, 40, 90, 140, 190};
        ULONG x = 161 + i, y = 20 * i;
        DbgPrint("edge %lu: %06lx %06lx %06lx %06lx %06lx\n", i, px(x + k_at[0], y), px(x + k_at[1], y),
                 px(x + k_at[2], y), px(x + k_at[3], y), px(x + k_at[4], y));
    }
    return 0;
}
