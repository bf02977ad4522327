/* Texture coordinates on texel boundaries at pixel centres, fixed-function stage, read back by the CPU
 * once the GPU went idle. One quad over the whole target, corners on pixel centres (0.5, 0.5) to
 * (640.5, 480.5), texture coordinates 0 to 1 over a 128 x 128 texture whose texel (x, y) holds x in green
 * and y in blue, nearest texel: a texel is 5 pixels wide and 3.75 tall, so every fifth column and every
 * fifteenth row of pixel centres lies on a texel boundary. The chip splits the quad into p0 p1 p2 and
 * p2 p3 p0 and takes each coordinate as the value at the triangle's last vertex plus the float gradient
 * times the distance from it, one fused multiply-add, the texel address kept to 1/131072 of a texel.
 * Prints "tie:" and the texels (green, blue) at probes in the upper-right triangle (anchored at the
 * bottom-right corner, t = 1) and the lower-left one (anchored at the top-left, t = 0). */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

static ULONG px(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x] & 0xFFFFu;
}

/* The even bits of i packed together. */
static ULONG even_bits(ULONG i)
{
    ULONG v = 0;
    for (ULONG b = 0; b < 16; b++)
        v |= (i >> (2 * b) & 1) << b;
    return v;
}

int main(void)
{
    if (!gd_open(&g_d, 0x20000))
        return 1;
    ULONG pa;
    ULONG *texels = gd_mem(&g_d, 128 * 128 * 4, &pa);
    if (!texels)
        return 1;
    /* Swizzled: x's bits at the even places, y's at the odd ones. */
    for (ULONG i = 0; i < 128 * 128; i++)
        texels[i] = 0xFF000000u | even_bits(i) << 8 | even_bits(i >> 1);
    gd_clear(&g_d, 0xFF000000u);
    gd_fixed_identity(&g_d);
    /* A8R8G8B8 swizzled, 2D, one level, 128 x 128; clamped; nearest texel both ways. */
    gd_texture(&g_d, 0, pa, 0x06u << 8 | 1u << 16 | 7u << 20 | 7u << 24 | 2u << 4 | 8 | 1, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, 0);
    gd_texture0_out(&g_d);
    gd_quad(&g_d, 0.5f, 0.5f, 640.5f, 480.5f, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFFu);
    gd_run(&g_d);
    /* Upper right: rows 105 and 315 (texel rows 28 and 84 exactly), columns 35 and 140 (texel columns 7
     * and 28); lower left: rows 105 and 420, column 140. */
    static const ULONG k_at[7][2] = {{600, 105}, {600, 315}, {35, 10}, {140, 50}, {20, 105}, {20, 420}, {140, 300}};
    ULONG t[7];
    for (ULONG i = 0; i < 7; i++)
        t[i] = px(k_at[i][0], k_at[i][1]);
    DbgPrint("tie: %04lx %04lx %04lx %04lx %04lx %04lx %04lx\n", t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
    return 0;
}
