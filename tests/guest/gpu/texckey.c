/* The texture colour key, read back by the CPU once the GPU went idle. Stage 0 samples a 4 x 4 texture
 * whose texels (0, 0) and (1, 1) hold the stage's key colour, (3, 0) the key's red, green and blue with
 * another alpha, and the rest green; its control-0 bits 0-1 pick what a texel equal to the key (its whole
 * A8R8G8B8 word) does: 0 nothing, 1 its alpha becomes 0, 2 it becomes 0, 0, 0, 0, 3 the pixel is left as
 * it was. The combiners show the texel, colour and alpha; the target's cleared colour is dark grey.
 *
 *   "ckey ROW point OP:"  nearest texel; the pixels of texels (0, 0), (1, 0) and (3, 0)
 *   "ckey ROW linear OP:" linear filtering, halfway between texels (0, 0) and (1, 0), then (2, 0) and
 *                         (3, 0): the key is applied to each texel before they are weighed
 *   "ckey ROW 565 OP:"    an R5G6B5 texture, nearest texel, texels (0, 0) (red 3, green 10, blue 31, whose
 *                         A8R8G8B8 word repeats each channel's top bits: ff1828ff, the key) and (1, 0)
 *                         (green); operation 1 blends by the source alpha, so its keyed texel leaves
 *                         the cleared colour
 *   "ckey ROW 565 near:"  the alpha of texel (0, 0) under operation 2 with the key ff1928ff, the nearest
 *                         word to red 3 an exact conversion would give: no match
 *   "ckey ROW x8:"        the first texture as X8R8G8B8 under operation 3 with the key's colour and
 *                         another alpha (33): a format without alpha is keyed on its colour alone, so
 *                         texels (0, 0) and (3, 0) leave the cleared colour and (1, 0) stays green
 *   "ckey ROW mip:"       an 8 x 8 texture of two levels, the first green, the second as above, drawn on
 *                         4 x 4 pixels (the second level), filtered, nearest level: the first pixel under
 *                         operations 0 and 1 (the second level's texels are keyed)
 *
 * ROW is "program" (the pass-through vertex program) or "fixed" (the fixed-function stages). */
#include "sdk/gpu_draw.h"

#define SIDE 64.0f
#define KEY 0xFFFF00FFu
#define KEY16 0xFF1828FFu
#define GREEN 0xFF00FF00u
#define CLEARED 0xFF202020u

static GpuDraw g_d;

static ULONG px(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x];
}

/* The index of texel (x, y) of a swizzled 4 x 4 texture: x's bits at the even places, y's at the odd. */
static ULONG swz(ULONG x, ULONG y)
{
    return (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2;
}

/* A 4 x 4 texture (log2 side 2) of one level, or 8 x 8 of two. */
static void stage(ULONG pa, ULONG code, ULONG op, ULONG filter, ULONG key, ULONG log2)
{
    gd_m(&g_d, 0x0AE0, key);
    gd_texture(&g_d, 0, pa, code << 8 | (log2 - 1) << 16 | log2 << 20 | log2 << 24 | 2u << 4 | 8 | 1, 0x00030303u,
               0x4003FFC0u | op, 0, filter, 0);
}

static void row(ULONG pa, ULONG pa16, ULONG pa_mip, ULONG y, const char *name)
{
    float fy = (float)y;
    for (ULONG op = 0; op < 4; op++) {
        float x = 20.0f + 80.0f * op;
        stage(pa, 0x06, op, 0x01014000u, KEY, 2);
        gd_quad(&g_d, x, fy, x + SIDE, fy + SIDE, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFFu);
    }
    /* Corners half a pixel up and left: pixel centres 16 apart fall on texel boundaries across and on
     * texel centres down. */
    for (ULONG op = 1; op < 4; op++) {
        float x = 340.0f + 80.0f * op - 0.5f;
        stage(pa, 0x06, op, 0x02024000u, KEY, 2);
        gd_quad(&g_d, x, fy - 0.5f, x + SIDE, fy - 0.5f + SIDE, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFFu);
    }
    for (ULONG op = 1; op < 5; op++) {
        float x = 20.0f + 80.0f * op;
        gd_m(&g_d, 0x0304, op == 1);   /* blending by the source alpha */
        stage(pa16, 0x05, op & 3 ? op : 2, 0x01014000u, op < 4 ? KEY16 : KEY16 + 0x10000u, 2);
        gd_quad(&g_d, x, fy + 80.0f, x + SIDE, fy + 80.0f + SIDE, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFFu);
    }
    gd_m(&g_d, 0x0304, 0);
    stage(pa, 0x07, 3, 0x01014000u, 0x33000000u | (KEY & 0xFFFFFFu), 2);
    gd_quad(&g_d, 500.0f, fy + 80.0f, 500.0f + SIDE, fy + 80.0f + SIDE, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFFu);
    for (ULONG op = 0; op < 2; op++) {
        float x = 440.0f + 20.0f * op;
        stage(pa_mip, 0x06, op, 0x02040000u, KEY, 3);   /* linear, nearest level */
        gd_quad(&g_d, x, fy + 80.0f, x + 4.0f, fy + 84.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0xFFFFFFFFu);
    }
    gd_run(&g_d);
    for (ULONG op = 0; op < 4; op++) {
        ULONG x = 20 + 80 * op;
        DbgPrint("ckey %s point %lu: %08lx %08lx %08lx\n", name, op, px(x + 8, y + 8), px(x + 24, y + 8),
                 px(x + 56, y + 8));
    }
    for (ULONG op = 1; op < 4; op++) {
        ULONG x = 340 + 80 * op;
        DbgPrint("ckey %s linear %lu: %08lx %08lx\n", name, op, px(x + 15, y + 7), px(x + 47, y + 7));
    }
    for (ULONG op = 1; op < 4; op++) {
        ULONG x = 20 + 80 * op;
        DbgPrint("ckey %s 565 %lu: %08lx %08lx\n", name, op, px(x + 8, y + 88), px(x + 24, y + 88));
    }
    DbgPrint("ckey %s 565 near: %02lx\n", name, px(20 + 80 * 4 + 8, y + 88) >> 24);
    DbgPrint("ckey %s x8: %08lx %08lx %08lx\n", name, px(508, y + 88), px(524, y + 88), px(556, y + 88));
    DbgPrint("ckey %s mip: %08lx %08lx\n", name, px(440, y + 80), px(460, y + 80));
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa, pa16, pa_mip;
    ULONG *texels = gd_mem(&g_d, 16 * 4, &pa);
    USHORT *texels16 = gd_mem(&g_d, 16 * 2, &pa16);
    ULONG *mip = gd_mem(&g_d, (64 + 16) * 4, &pa_mip);
    if (!texels || !texels16 || !mip)
        return 1;
    for (ULONG i = 0; i < 16; i++) {
        texels[i] = GREEN;
        texels16[i] = 0x07E0;
    }
    texels[swz(0, 0)] = texels[swz(1, 1)] = KEY;
    texels[swz(3, 0)] = 0x80000000u | (KEY & 0xFFFFFFu);
    texels16[swz(0, 0)] = 3u << 11 | 10u << 5 | 31u;
    for (ULONG i = 0; i < 64; i++)
        mip[i] = GREEN;
    for (ULONG i = 0; i < 16; i++)
        mip[64 + i] = texels[i];
    gd_m(&g_d, 0x0344, 0x302);   /* source alpha, one minus source alpha, added */
    gd_m(&g_d, 0x0348, 0x303);
    gd_m(&g_d, 0x0350, 0x8006);
    gd_clear(&g_d, CLEARED);
    gd_texture0_out(&g_d);
    gd_m(&g_d, 0x0260, 0x18300000);   /* r0's alpha: the texel's */
    gd_pass_program(&g_d);
    row(pa, pa16, pa_mip, 20, "program");
    gd_fixed_identity(&g_d);
    row(pa, pa16, pa_mip, 200, "fixed");
    return 0;
}
