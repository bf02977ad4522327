/* Texture coordinates on texel boundaries at pixel centres, fixed-function stage, read back by the CPU
 * once the GPU went idle. One quad over the whole target, corners on pixel centres (0.5, 0.5) to
 * (640.5, 480.5), texture coordinates 0 to 1 over a 128 x 128 texture whose texel (x, y) holds x in green
 * and y in blue, nearest texel: a texel is 5 pixels wide and 3.75 tall, so every fifth column and every
 * fifteenth row of pixel centres lies on a texel boundary. The chip splits the quad into p0 p1 p2 and
 * p2 p3 p0 and takes each coordinate as the value at the triangle's last vertex plus the float gradient
 * times the distance from it, one fused multiply-add, the texel address kept to 1/131072 of a texel.
 * Prints "tie:" and the texels (green, blue) at probes in the upper-right triangle (anchored at the
 * bottom-right corner, t = 1) and the lower-left one (anchored at the top-left, t = 0). Then the same quad
 * over a 256 x 256 texture ("tie256:"), rows 210, 225 and 255 of the upper-right triangle at columns 312
 * and 602: there the rounded gradient leaves t within one float step of the boundary, which a fused
 * multiply-add keeps below it and a multiply then an add rounds back onto it. */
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

/* The whole-target quad over a square swizzled texture of 2^log2 texels a side whose texel (x, y) holds x
 * in green and y in blue. */
static int draw(ULONG log2)
{
    ULONG pa, n = 1u << log2;
    unsigned char *mem = gd_mem(&g_d, n * n * 4 + 256, &pa);
    if (!mem)
        return 0;
    /* Texels start on a 256-byte boundary. */
    ULONG skip = (256 - (pa & 255)) & 255;
    ULONG *texels = (ULONG *)(mem + skip);
    pa += skip;
    /* Swizzled: x's bits at the even places, y's at the odd ones. */
    for (ULONG i = 0; i < n * n; i++)
        texels[i] = 0xFF000000u | even_bits(i) << 8 | even_bits(i >> 1);
    gd_clear(&g_d, 0xFF000000u);
    gd_fixed_identity(&g_d);
    /* A8R8G8B8 swizzled, 2D, one level; clamped; nearest texel both ways. */
    gd_texture(&g_d, 0, pa, 0x06u << 8 | 1u << 16 | log2 << 20 | log2 << 24 | 2u << 4 | 8 | 1, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, 0);
    gd_texture0_out(&g_d);
    gd_quad(&g_d, 0.5f, 0.5f, 640.5f, 480.5f, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFFu);
    gd_run(&g_d);
    return 1;
}

int main(void)
{
    if (!gd_open(&g_d, 0x60000) || !draw(7))
        return 1;
    /* Upper right: rows 105 and 315 (texel rows 28 and 84 exactly), columns 35 and 140 (texel columns 7
     * and 28); lower left: rows 105 and 420, column 140. */
    static const ULONG k_at[7][2] = {{600, 105}, {600, 315}, {35, 10}, {140, 50}, {20, 105}, {20, 420}, {140, 300}};
    ULONG t[7];
    for (ULONG i = 0; i < 7; i++)
        t[i] = px(k_at[i][0], k_at[i][1]);
    DbgPrint("tie: %04lx %04lx %04lx %04lx %04lx %04lx %04lx\n", t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
    if (!draw(8))
        return 1;
    static const ULONG k_at256[6][2] = {{312, 210}, {602, 210}, {312, 225}, {602, 225}, {602, 255}, {602, 300}};
    for (ULONG i = 0; i < 6; i++)
        t[i] = px(k_at256[i][0], k_at256[i][1]);
    DbgPrint("tie256: %04lx %04lx %04lx %04lx %04lx %04lx\n", t[0], t[1], t[2], t[3], t[4], t[5]);
    return 0;
}
