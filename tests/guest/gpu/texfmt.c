/* Textures, one picture each: "formats" every sampled format of the format table on a pair of quads
 * (texfmt_data.h); "border" the same textures clamped to a border colour, drawn from -1/4 to 5/4 so a
 * band of the border colour surrounds each; "shapes" a mip chain drawn at each level's size, a cube map's six faces, a
 * volume's four slices (and a bordered volume's), the volume sampled in the 2D mode and a 2D texture in the projected-3D mode; "cpu" one texture drawn, rewritten by the CPU (inside its middle pages, which
 * only the write tracking sees) and drawn again. */
#include "sdk/gpu_draw.h"
#include "gpu/texfmt_data.h"

static GpuDraw g_d;

/* Page-aligned memory from the pool. */
static unsigned char *mem_aligned(ULONG bytes, ULONG align, ULONG *pa)
{
    unsigned char *p = gd_mem(&g_d, bytes + align, pa);
    ULONG skip = (align - (*pa & (align - 1))) & (align - 1);
    *pa += skip;
    return p ? p + skip : 0;
}

/* A cube of 2^bits texels a side, swizzled: the coordinates' bits interleaved x, y, z from the lowest. */
static ULONG swz3(ULONG x, ULONG y, ULONG z, ULONG bits)
{
    ULONG off = 0;
    for (ULONG b = 0; b < bits; b++)
        off |= (x >> b & 1u) << 3 * b | (y >> b & 1u) << (3 * b + 1) | (z >> b & 1u) << (3 * b + 2);
    return off;
}

static ULONG log2u(ULONG v)
{
    ULONG l = 0;
    while ((1u << l) < v)
        l++;
    return l;
}

/* Stage 0: a 2D (dims 2) or 3D (dims 3) texture, no border, nearest; cube when cube. address: the
 * address modes (0x00030303 clamps, 0x00040404 reads the border colour). */
static void stage_at(ULONG pa, ULONG code, ULONG w, ULONG h, ULONG d, ULONG levels, int cube, int linear, ULONG filter,
                     ULONG address)
{
    ULONG fmt = 1u | (cube ? 4u : 0) | 8u | (d > 1 ? 3u : 2u) << 4 | code << 8 | levels << 16;
    if (!linear)
        fmt |= log2u(w) << 20 | log2u(h) << 24 | log2u(d) << 28;
    gd_texture(&g_d, 0, pa, fmt, address, 0x4003FFC0u, linear ? TF_PITCH << 16 : 0, filter, w << 16 | h);
    gd_m(&g_d, 0x1E70, cube ? 3 : d > 1 ? 2 : 1);
}

static void stage(ULONG pa, ULONG code, ULONG w, ULONG h, ULONG d, ULONG levels, int cube, int linear, ULONG filter)
{
    stage_at(pa, code, w, h, d, levels, cube, linear, filter, 0x00030303u);
}

/* The final combiner shows texture 0: its colour, or its alpha as grey. */
static void show_texture(int alpha)
{
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x0288, alpha ? 0x18 : 0x08);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);
}

static void formats(int border)
{
    ULONG pal_pa;
    unsigned *pal = (unsigned *)mem_aligned(1024, 64, &pal_pa);
    tf_palette(pal);
    gd_clear(&g_d, 0xFF000000u);
    for (ULONG i = 0; i < TF_FORMATS; i++) {
        const TfFormat *f = &k_tf_formats[i];
        unsigned char t[256];
        ULONG pa;
        unsigned char *g = mem_aligned(TF_PITCH * TF_T, 128, &pa);
        tf_texels(f->code, t);
        if (f->kind == TF_DXT) {
            for (ULONG k = 0; k < (f->code == 0x0C ? 32u : 64u); k++)
                g[k] = t[k];
        } else if (f->kind == TF_YUV) {
            for (ULONG y = 0; y < TF_T; y++)
                for (ULONG k = 0; k < TF_T * 2; k++)
                    g[y * TF_PITCH + k] = t[y * TF_T * 2 + k];
        } else {
            for (ULONG y = 0; y < TF_T; y++)
                for (ULONG x = 0; x < TF_T; x++) {
                    ULONG at = f->kind == TF_LINEAR ? y * TF_PITCH + x * f->bytes : tf_swz(x, y, TF_T) * f->bytes;
                    for (ULONG k = 0; k < f->bytes; k++)
                        g[at + k] = t[(y * TF_T + x) * f->bytes + k];
                }
        }
        int linear = f->kind == TF_LINEAR || f->kind == TF_YUV;
        stage_at(pa, f->code, TF_T, TF_T, 1, 1, 0, linear, 0x01014000u, border ? 0x00040404u : 0x00030303u);
        gd_m(&g_d, 0x1B20, f->code == 0x0B ? pal_pa : 0);
        gd_m(&g_d, 0x1B24, TF_BORDER);
        float u1 = linear ? (float)TF_T : 1.0f, x = (float)tf_x(i), y = (float)tf_y(i), u0 = 0;
        if (border) {
            u0 = -u1 / 4;
            u1 += u1 / 4;
        }
        for (int alpha = 0; alpha < 2; alpha++) {
            show_texture(alpha);
            float y0 = y + (alpha ? TF_STEP : 0);
            gd_quad(&g_d, x, y0, x + TF_QUAD, y0 + TF_QUAD, u0, u0, u1, u1, 0xFFFFFFFFu);
        }
    }
    gd_show(&g_d, border ? "border" : "formats");
}

/* Inline quad with a three-component texture coordinate (u, v, w constant over it). */
/* The same with a four-component one (u, v, w, q). */
static void quad4(float x0, float y0, float x1, float y1, float u, float v, float w, float qv)
{
    ULONG words[4 * 8];
    const float c[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (ULONG i = 0; i < 4; i++) {
        ULONG *q = words + 8 * i;
        q[0] = gd_f(c[i][0]);
        q[1] = gd_f(c[i][1]);
        q[2] = gd_f(0);
        q[3] = gd_f(1);
        q[4] = gd_f(u);
        q[5] = gd_f(v);
        q[6] = gd_f(w);
        q[7] = gd_f(qv);
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 32);
    gd_array(&g_d, GD_TEX0, 16, GD_F, 4, 32);
    gd_draw_inline(&g_d, GD_QUADS, words, 4 * 8);
}

static void quad3(float x0, float y0, float x1, float y1, float u, float v, float w)
{
    quad4(x0, y0, x1, y1, u, v, w, 1.0f);
}

static const unsigned k_colour[6] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFF00u, 0xFF00FFFFu, 0xFFFF00FFu};

static void shapes(void)
{
    gd_clear(&g_d, 0xFF000000u);
    show_texture(0);
    /* A 64 x 64 chain of 7 levels, one colour each (level 6 repeats level 0's), each drawn at its size. */
    ULONG pa;
    unsigned *t = (unsigned *)mem_aligned(64 * 64 * 4 * 2, 128, &pa);
    ULONG at = 0;
    for (ULONG l = 0; l < 7; l++) {
        ULONG side = 64u >> l;
        gd_fill32(t + at, side * side, k_colour[l % 6]);
        at += side * side;
    }
    stage(pa, 0x06, 64, 64, 1, 7, 0, 0, 0x01034000u);   /* nearest texel of the nearest level */
    for (ULONG l = 0; l < 7; l++) {
        float s = (float)(64u >> l), x = 8.0f + 80.0f * l;
        gd_quad(&g_d, x, 8, x + s, 8 + s, 0, 0, 1, 1, 0xFFFFFFFFu);
    }
    /* A 16 x 16 cube, faces +x, -x, +y, -y, +z, -z at a 1024-byte stride. */
    unsigned *c = (unsigned *)mem_aligned(6 * 1024, 128, &pa);
    for (ULONG f = 0; f < 6; f++)
        gd_fill32(c + 256 * f, 256, k_colour[f]);
    stage(pa, 0x06, 16, 16, 1, 1, 1, 0, 0x01014000u);
    static const float dir[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (ULONG f = 0; f < 6; f++)
        quad3(8.0f + 80.0f * f, 100, 8.0f + 80.0f * f + 40, 140, dir[f][0], dir[f][1], dir[f][2]);
    /* A 4 x 4 x 4 volume: slice z is k_colour[z] (swizzled with the z bits, so each slice is spread). */
    unsigned *v = (unsigned *)mem_aligned(64 * 4, 128, &pa);
    for (ULONG z = 0; z < 4; z++)
        for (ULONG y = 0; y < 4; y++)
            for (ULONG x = 0; x < 4; x++)
                v[swz3(x, y, z, 2)] = k_colour[z];
    stage(pa, 0x06, 4, 4, 4, 1, 0, 0, 0x01014000u);
    ULONG vpa = pa;
    for (ULONG z = 0; z < 4; z++)
        quad3(8.0f + 80.0f * z, 180, 8.0f + 80.0f * z + 40, 220, 0.5f, 0.5f, (z + 0.5f) / 4.0f);
    /* A 4 x 4 x 4 volume with a texel border (the no-border bit clear): stored as 16 x 16 x 16, its
     * texels from (4, 4, 4) and white around them, slice z again k_colour[z]. */
    unsigned *bv = (unsigned *)mem_aligned(4096 * 4, 128, &pa);
    for (ULONG z = 0; z < 16; z++)
        for (ULONG y = 0; y < 16; y++)
            for (ULONG x = 0; x < 16; x++) {
                int inner = x - 4 < 4 && y - 4 < 4 && z - 4 < 4;
                bv[swz3(x, y, z, 4)] = inner ? k_colour[z - 4] : 0xFFFFFFFFu;
            }
    gd_texture(&g_d, 0, pa, 1u | 3u << 4 | 0x06u << 8 | 1u << 16 | 2u << 20 | 2u << 24 | 2u << 28, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, 4u << 16 | 4u);
    for (ULONG z = 0; z < 4; z++)
        quad3(248.0f + 80.0f * z, 260, 248.0f + 80.0f * z + 40, 300, 0.5f, 0.5f, (z + 0.5f) / 4.0f);
    stage(vpa, 0x06, 4, 4, 4, 1, 0, 0, 0x01014000u);
    /* The volume in the 2D mode: its first slice whatever the third coordinate. */
    gd_m(&g_d, 0x1E70, 1);
    quad3(328, 180, 368, 220, 0.5f, 0.5f, 0.9f);
    /* A 4 x 4 2D texture in the projected-3D mode: its 2D projection. */
    unsigned *q = (unsigned *)mem_aligned(64, 128, &pa);
    gd_fill32(q, 16, 0xFF00FFFFu);
    stage(pa, 0x06, 4, 4, 1, 1, 0, 0, 0x01014000u);
    gd_m(&g_d, 0x1E70, 2);
    quad3(408, 180, 448, 220, 0.5f, 0.5f, 0.5f);
    /* A 16 x 16 cube in the 2D mode, its first face's quarters k_colour[0..3] (swizzled: each quarter is
     * 64 texels in a row, x's top bit then y's), drawn with (s, t) from (0, 0) to (1, 1). */
    unsigned *e = (unsigned *)mem_aligned(6 * 1024, 128, &pa);
    for (ULONG k = 0; k < 6 * 256; k++)
        e[k] = k < 256 ? k_colour[k / 64] : 0xFFFFFFFFu;
    stage(pa, 0x06, 16, 16, 1, 1, 1, 0, 0x01014000u);
    gd_m(&g_d, 0x1E70, 1);
    gd_quad(&g_d, 488, 180, 528, 220, 0, 0, 1, 1, 0xFFFFFFFFu);
    /* The same cube in the projected-3D mode, (s, t, r) = (0.25, 0.75, 0.5) over the quad. */
    gd_m(&g_d, 0x1E70, 2);
    quad3(88, 260, 128, 300, 0.25f, 0.75f, 0.5f);
    /* A 2 x 2 texture of k_colour[0..3] in the cube mode, the direction (0.25, 0.75, 1) over the quad. */
    unsigned *sq = (unsigned *)mem_aligned(16, 128, &pa);
    for (ULONG k = 0; k < 4; k++)
        sq[k] = k_colour[k];
    stage(pa, 0x06, 2, 2, 1, 1, 0, 0, 0x01014000u);
    gd_m(&g_d, 0x1E70, 3);
    quad3(168, 260, 208, 300, 0.25f, 0.75f, 1.0f);
    gd_m(&g_d, 0x1E70, 1);
    /* A 256 x 1 texture, red then green by halves, in the 2D mode with q = 0: (u, v) / q goes past every
     * edge, and the clamped lookup reads the last texel. */
    unsigned *wide = (unsigned *)mem_aligned(256 * 4, 128, &pa);
    for (ULONG k = 0; k < 256; k++)
        wide[k] = k < 128 ? k_colour[0] : k_colour[1];
    stage(pa, 0x06, 256, 1, 1, 1, 0, 0, 0x01014000u);
    quad4(568, 180, 608, 220, 0.5f, 0.5f, 0, 0);
    /* A linear 4 x 4 texture of 16 bytes a row (below the 64 a header's pitch counts in): rows 0-1 red,
     * rows 2-3 green, blue after them; drawn 10:1. */
    unsigned *rows = (unsigned *)mem_aligned(256, 128, &pa);
    for (ULONG k = 0; k < 64; k++)
        rows[k] = k < 8 ? k_colour[0] : k < 16 ? k_colour[1] : k_colour[2];
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u, 16u << 16,
               0x01014000u, 4u << 16 | 4u);
    gd_m(&g_d, 0x1E70, 1);
    gd_quad(&g_d, 8, 260, 48, 300, 0, 0, 4, 4, 0xFFFFFFFFu);
    gd_show(&g_d, "shapes");
}

static void cpu(void)
{
    gd_clear(&g_d, 0xFF000000u);
    show_texture(0);
    ULONG pa;
    unsigned *t = (unsigned *)mem_aligned(64 * 64 * 4, 4096, &pa);
    gd_fill32(t, 64 * 64, 0xFFFF0000u);
    stage(pa, 0x06, 64, 64, 1, 1, 0, 0, 0x01014000u);
    gd_quad(&g_d, 40, 40, 200, 200, 0, 0, 1, 1, 0xFFFFFFFFu);
    gd_run(&g_d);
    /* Pages 1 and 2 of 4: neither the first nor the last. */
    gd_fill32(t + 1024, 2048, 0xFF0000FFu);
    gd_quad(&g_d, 240, 40, 400, 200, 0, 0, 1, 1, 0xFFFFFFFFu);
    gd_show(&g_d, "cpu");
}

int main(void)
{
    if (!gd_open(&g_d, 0x40000))
        return 1;
    formats(0);
    formats(1);
    shapes();
    cpu();
    return 0;
}
