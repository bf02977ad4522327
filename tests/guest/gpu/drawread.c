/* Draw states read back by the CPU once the GPU went idle: each case draws into the main target and
 * prints the A8R8G8B8 words at its probe points as "CASE: word word ...". The host test holds what the
 * chip's documented behaviour gives for each.
 *
 * Cases: vertices given one attribute at a time through the named setters (colours as four bytes, three
 * and four floats, a texture coordinate as two signed shorts taken as they are, a normal as signed
 * shorts normalised to -1..1) and a Gouraud-shaded triangle of such vertices; flat shading, whose colour
 * comes from the vertex the shade op names (first or last of each triangle of a list, strip or fan) and,
 * for a polygon, from its first vertex; the final combiner's v1 + r0 sum, which reaches 2 unless clamped;
 * texel channels the filter word marks signed (two's complement over 127); a border-addressed texture
 * outside its edges reads the stage's border colour, or the ring of border texels a texture without the
 * no-border bit stores round its texels (the outermost ones past it); colours interpolated in screen space when control 0
 * leaves out texture perspective (bit 20), with the vertices' w otherwise; the specular colour's alpha of
 * a vertex program, 1.0 unless the light control keeps it (bit 17); one memory sampled as a volume and as
 * a 2D texture (its first slice), both seeing what the CPU wrote there since. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

enum {
    M_COMB_ALPHA_IN = 0x0260,
    M_FINAL0 = 0x0288,
    M_FINAL1 = 0x028C,
    M_COMB_COLOR_IN = 0x0AC0,
    M_COMB_ALPHA_OUT = 0x0AA0,
    M_COMB_COLOR_OUT = 0x1E40,
    M_COMB_CONTROL = 0x1E60,
    M_TEX_MODES = 0x1E70,
    M_DIFFUSE4F = 0x1550,
    M_DIFFUSE3F = 0x1560,
    M_DIFFUSE4UB = 0x156C,
    M_NORMAL3S = 0x1540,
    M_TEX0_2F = 0x1590,
    M_TEX0_2S = 0x1598,
    M_SHADE_MODE = 0x037C,
    M_FINAL_C0 = 0x1E20,
    M_FLAT_OP = 0x09FC,
    M_LIGHT_CONTROL = 0x0294,
    M_SPECULAR_ENABLE = 0x03B8,
};

/* MOV oPos, v0 / MOV oD0, v2: the normal as the colour. */
static const ULONG k_normal_prog[] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020041Bu, 0x08000000u, 0x0000F819u,
};

/* MOV oPos, v0 / MOV oD1, v3: the diffuse input as the specular colour. */
static const ULONG k_specular_prog[] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F821u,
};

static void print_probes(const char *name, const ULONG (*at)[2], ULONG n)
{
    gd_print_probes(&g_d, name, at, n);
}

static void probe(const char *name, ULONG x, ULONG y)
{
    gd_probe(&g_d, name, x, y);
}

/* One combiner stage r0 = diffuse, the final combiner's output r0 (or t0 with tex) and the diffuse
 * alpha. */
static void combine_diffuse(int tex)
{
    gd_m(&g_d, M_COMB_COLOR_IN, 0x04200000);        /* A = v0, B = 1 */
    gd_m(&g_d, M_COMB_ALPHA_IN, 0x14300000);        /* A = v0.a, B = 1 */
    gd_m(&g_d, M_COMB_COLOR_OUT, 12u << 4);         /* A.B -> r0 */
    gd_m(&g_d, M_COMB_ALPHA_OUT, 12u << 4);
    gd_m(&g_d, M_COMB_CONTROL, 1);
    gd_m(&g_d, M_FINAL0, tex ? 0x08 : 0x0C);        /* D = t0 or r0 */
    gd_m(&g_d, M_FINAL1, 0x1C00);                   /* G = r0.a */
    gd_m(&g_d, M_TEX_MODES, tex ? 1 : 0);
}

static void vertex(float x, float y)
{
    const float p[4] = {x, y, 0, 1};
    gd_mfv(&g_d, GD_M_VERTEX4F, p, 4);
}

/* A triangle over (x, y), (x + 80, y), (x, y + 80) of one colour given before its first vertex. */
static void tri_at(ULONG x, ULONG y)
{
    vertex((float)x, (float)y);
    vertex((float)x + 80, (float)y);
    vertex((float)x, (float)y + 80);
}

static void setters(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    combine_diffuse(0);

    gd_begin(&g_d, GD_TRIANGLES);
    gd_m(&g_d, M_DIFFUSE4UB, 0x80FF4020u);          /* red in the low byte */
    tri_at(10, 10);
    gd_end(&g_d);
    gd_begin(&g_d, GD_TRIANGLES);
    static const float d3[3] = {0.25f, 0.5f, 1.0f};  /* alpha 1 */
    gd_mfv(&g_d, M_DIFFUSE3F, d3, 3);
    tri_at(110, 10);
    gd_end(&g_d);
    gd_begin(&g_d, GD_TRIANGLES);
    static const float d4[4] = {1.0f, 0.0f, 0.5f, 0.25f};
    gd_mfv(&g_d, M_DIFFUSE4F, d4, 4);
    tri_at(210, 10);
    gd_end(&g_d);

    /* Gouraud: red, green, blue corners at (10, 110), (210, 110), (10, 310). */
    gd_begin(&g_d, GD_TRIANGLES);
    gd_m(&g_d, M_DIFFUSE4UB, 0xFF0000FFu);
    vertex(10, 110);
    gd_m(&g_d, M_DIFFUSE4UB, 0xFF00FF00u);
    vertex(210, 110);
    gd_m(&g_d, M_DIFFUSE4UB, 0xFFFF0000u);
    vertex(10, 310);
    gd_end(&g_d);

    /* The normal (32767, -16384, 16384) as shorts: (1, -0.5, 0.5). */
    gd_program(&g_d, k_normal_prog, sizeof k_normal_prog / 16);
    gd_begin(&g_d, GD_TRIANGLES);
    gd_m(&g_d, M_NORMAL3S, 0xC0007FFFu);
    gd_m(&g_d, M_NORMAL3S + 4, 0x4000u);
    tri_at(310, 10);
    gd_end(&g_d);
    gd_pass_program(&g_d);

    /* Texture coordinates from setters on a 4 x 1 linear texture (texel units), filtered linearly: the
     * shorts (3, 0) fall between texels 2 and 3; the floats (0.5, 0.5) on a 4 x 4 swizzled one, nearest. */
    ULONG lin_pa, swz_pa;
    ULONG *lin = gd_mem(&g_d, 16, &lin_pa);
    ULONG *swz = gd_mem(&g_d, 64, &swz_pa);
    static const ULONG k_texels[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
    for (ULONG i = 0; i < 4; i++)
        lin[i] = k_texels[i];
    gd_fill32((unsigned *)swz, 16, 0xFF000000u);
    swz[12] = 0xFF808040u;   /* texel (2, 2) in the swizzled order */
    combine_diffuse(1);
    /* Linear A8R8G8B8 (0x12), 2D, one level; clamped; linear filters; pitch 16; rect 4 x 1. */
    gd_texture(&g_d, 0, lin_pa, 1u << 16 | 0x12u << 8 | 2u << 4 | 8 | 1, 0x00030303u, 0x4003FFC0u, 16u << 16,
               0x02022000u, 4u << 16 | 1u);
    gd_begin(&g_d, GD_TRIANGLES);
    gd_m(&g_d, M_TEX0_2S, 0x00000003u);
    tri_at(410, 10);
    gd_end(&g_d);
    /* Swizzled A8R8G8B8 (0x06), 4 x 4, nearest. */
    gd_texture(&g_d, 0, swz_pa, 2u << 24 | 2u << 20 | 1u << 16 | 0x06u << 8 | 2u << 4 | 8 | 1, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, 0);
    gd_begin(&g_d, GD_TRIANGLES);
    static const float t2[2] = {0.625f, 0.625f};
    gd_mfv(&g_d, M_TEX0_2F, t2, 2);
    tri_at(510, 10);
    gd_end(&g_d);
    gd_m(&g_d, 0x1B0C, 0);
    gd_m(&g_d, M_TEX_MODES, 0);
    gd_run(&g_d);

    probe("d4ub", 30, 30);
    probe("d3f", 130, 30);
    probe("d4f", 230, 30);
    static const ULONG k_gouraud[3][2] = {{20, 120}, {150, 120}, {60, 200}};
    print_probes("gouraud", k_gouraud, 3);
    probe("n3s", 330, 30);
    probe("t2s", 430, 30);
    probe("t2f", 530, 30);
}

static void coloured(ULONG abgr, float x, float y)
{
    gd_m(&g_d, M_DIFFUSE4UB, abgr);
    vertex(x, y);
}

static const ULONG k_col[5] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu, 0xFFFFFFFFu};

/* A fan of two triangles: its hub at (410, y), rim vertices above, right of and below it. */
static void fan_at(float y)
{
    gd_begin(&g_d, GD_TRIANGLE_FAN);
    coloured(k_col[0], 410, y);
    coloured(k_col[1], 510, y - 50);
    coloured(k_col[2], 530, y);
    coloured(k_col[3], 510, y + 50);
    gd_end(&g_d);
}

static void flat(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    combine_diffuse(0);
    gd_m(&g_d, M_SHADE_MODE, 0x1D00);
    gd_m(&g_d, M_FLAT_OP, 0);                       /* the last vertex */
    gd_begin(&g_d, GD_TRIANGLE_STRIP);
    coloured(k_col[0], 10, 10);
    coloured(k_col[1], 10, 110);
    coloured(k_col[2], 110, 10);
    coloured(k_col[3], 110, 110);
    gd_end(&g_d);
    gd_begin(&g_d, GD_TRIANGLES);
    coloured(k_col[0], 210, 10);
    coloured(k_col[1], 310, 10);
    coloured(k_col[2], 210, 110);
    gd_end(&g_d);
    fan_at(60);
    gd_begin(&g_d, GD_POLYGON);                     /* the first vertex, whatever the op */
    coloured(k_col[0], 10, 210);
    coloured(k_col[1], 110, 210);
    coloured(k_col[2], 130, 260);
    coloured(k_col[3], 110, 310);
    coloured(k_col[4], 10, 310);
    gd_end(&g_d);
    gd_m(&g_d, M_FLAT_OP, 1);                       /* the first vertex */
    fan_at(260);
    gd_m(&g_d, M_SHADE_MODE, 0x1D01);
    gd_run(&g_d);

    static const ULONG k_two[2][2] = {{20, 40}, {90, 80}};
    print_probes("flat strip last", k_two, 2);
    probe("flat triangle last", 230, 30);
    static const ULONG k_fan[2][2] = {{480, 40}, {480, 80}};
    print_probes("flat fan last", k_fan, 2);
    static const ULONG k_poly[3][2] = {{60, 220}, {115, 260}, {30, 290}};
    print_probes("flat polygon", k_poly, 3);
    static const ULONG k_fan1[2][2] = {{480, 240}, {480, 280}};
    print_probes("flat fan first", k_fan1, 2);
}

static void final_sum(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    /* One stage: v1 = 1 x 1 and r0 = 1 x 1; the final combiner C0 x (v1 + r0), alpha 1. */
    gd_m(&g_d, M_COMB_COLOR_IN, 0x20202020);
    gd_m(&g_d, M_COMB_COLOR_OUT, 5u << 4 | 12u);
    gd_m(&g_d, M_COMB_ALPHA_IN, 0);
    gd_m(&g_d, M_COMB_ALPHA_OUT, 0);
    gd_m(&g_d, M_COMB_CONTROL, 1);
    gd_m(&g_d, M_FINAL_C0, 0xFF808080u);
    gd_m(&g_d, M_FINAL0, 0x010E0000);
    gd_m(&g_d, M_FINAL1, 0x3000);                   /* the sum as it is */
    gd_quad(&g_d, 10, 10, 90, 90, 0, 0, 0, 0, 0xFF000000u);
    gd_m(&g_d, M_FINAL1, 0x3080);                   /* the sum clamped to 1 */
    gd_quad(&g_d, 110, 10, 190, 90, 0, 0, 0, 0, 0xFF000000u);
    gd_run(&g_d);
    static const ULONG k_at[2][2] = {{50, 50}, {150, 50}};
    print_probes("final sum", k_at, 2);
}

/* A cleared target and the pass-through program, the final combiner showing texture 0 with its alpha. */
static void texel_case(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    combine_diffuse(1);
    gd_m(&g_d, M_FINAL1, 0x1800);                   /* G = t0.a */
}

/* Stage 0 off again, and the case drawn. */
static void texel_case_end(void)
{
    gd_m(&g_d, 0x1B0C, 0);
    gd_m(&g_d, M_TEX_MODES, 0);
    gd_run(&g_d);
}

static void signed_texels(void)
{
    ULONG pa;
    ULONG *texel = gd_mem(&g_d, 16, &pa);
    texel[0] = 0x7F40C020u;                         /* A 7F, R 40, G C0, B 20 */
    texel_case();
    /* Linear A8R8G8B8, 1 x 1, nearest; alpha, red and green signed (filter bits 28-30), then none. */
    gd_texture(&g_d, 0, pa, 1u << 16 | 0x12u << 8 | 2u << 4 | 8 | 1, 0x00030303u, 0x4003FFC0u, 16u << 16,
               0x71012000u, 1u << 16 | 1u);
    gd_quad(&g_d, 10, 10, 90, 90, 0, 0, 1, 1, 0xFFFFFFFFu);
    gd_m(&g_d, 0x1B14, 0x01012000u);
    gd_quad(&g_d, 110, 10, 190, 90, 0, 0, 1, 1, 0xFFFFFFFFu);
    texel_case_end();
    static const ULONG k_at[2][2] = {{50, 50}, {150, 50}};
    print_probes("signed texel", k_at, 2);
}

static void border(void)
{
    ULONG pa;
    ULONG *texels = gd_mem(&g_d, 64, &pa);
    gd_fill32((unsigned *)texels, 16, 0xFF00FF00u);
    texel_case();
    /* Swizzled A8R8G8B8 4 x 4, nearest, U and V border-addressed (4), border colour 80FF4020. */
    gd_texture(&g_d, 0, pa, 2u << 24 | 2u << 20 | 1u << 16 | 0x06u << 8 | 2u << 4 | 8 | 1, 0x00030404u,
               0x4003FFC0u, 0, 0x01014000u, 0);
    gd_m(&g_d, 0x1B24, 0x80FF4020u);
    gd_quad(&g_d, 10, 10, 130, 130, -1, -1, 2, 2, 0xFFFFFFFFu);
    texel_case_end();
    static const ULONG k_at[2][2] = {{20, 20}, {70, 70}};
    print_probes("border", k_at, 2);
}

/* One level of a swizzled texture with its border texels: side x side, the w x w texels from (b, b) in
 * the ring of b round them, the texels inner, the ring ring and the rest blue. */
static void ring_level(ULONG *texels, ULONG side, ULONG w, ULONG b, ULONG inner, ULONG ring)
{
    for (ULONG y = 0; y < side; y++)
        for (ULONG x = 0; x < side; x++) {
            ULONG off = 0;
            for (ULONG k = 0; (1u << k) < side; k++)
                off |= (x >> k & 1u) << (2 * k) | (y >> k & 1u) << (2 * k + 1);
            texels[off] = x >= w + 2 * b || y >= w + 2 * b ? 0xFF0000FFu
                          : x - b < w && y - b < w ? inner : ring;
        }
}

/* A 4 x 4 texture of two levels with its border texels: level 0 stored as 16 x 16, its texels green from
 * (4, 4) and the ring of 4 round them red; level 1 as 8 x 8, cyan texels from (2, 2) in a magenta ring of
 * 2. Border-addressed, border colour yellow, nearest texel of the nearest level; drawn from -2 to 3 at 6
 * pixels a texel (level 0), then at half a pixel a texel (level 1, a pixel a texel). */
static void texel_border(void)
{
    ULONG pa;
    ULONG *texels = gd_mem(&g_d, 1024 + 256, &pa);
    ring_level(texels, 16, 4, 4, 0xFF00FF00u, 0xFFFF0000u);
    ring_level(texels + 256, 8, 2, 2, 0xFF00FFFFu, 0xFFFF00FFu);
    texel_case();
    gd_texture(&g_d, 0, pa, 2u << 24 | 2u << 20 | 2u << 16 | 0x06u << 8 | 2u << 4 | 1, 0x00030404u, 0x4003FFC0u, 0,
               0x01034000u, 0);
    gd_m(&g_d, 0x1B24, 0xFFFFFF00u);
    gd_quad(&g_d, 10, 10, 130, 130, -2, -2, 3, 3, 0xFFFFFFFFu);
    gd_quad(&g_d, 150, 150, 160, 160, -2, -2, 3, 3, 0xFFFFFFFFu);
    texel_case_end();
    static const ULONG k_at[5][2] = {{70, 70}, {46, 70}, {20, 70}, {154, 154}, {152, 154}};
    print_probes("texel border", k_at, 5);
}

/* 4 x 4 x 2 texels sampled as a volume, then as a 2D texture of its first slice; the CPU then rewrites
 * them and the two draws are made again. */
static void aliased(void)
{
    ULONG pa;
    ULONG *texels = gd_mem(&g_d, 128, &pa);
    static const ULONG k_at[2][2] = {{50, 50}, {150, 50}};
    for (ULONG pass = 0; pass < 2; pass++) {
        gd_fill32((unsigned *)texels, 32, pass ? 0xFF0000FFu : 0xFF00FF00u);
        texel_case();
        /* Swizzled A8R8G8B8, nearest: three dimensions (depth 2, bits 28-31), then two. */
        gd_texture(&g_d, 0, pa, 1u << 28 | 2u << 24 | 2u << 20 | 1u << 16 | 0x06u << 8 | 3u << 4 | 8 | 1,
                   0x00030303u, 0x4003FFC0u, 0, 0x01014000u, 0);
        gd_quad(&g_d, 10, 10, 90, 90, 0, 0, 1, 1, 0xFFFFFFFFu);
        gd_texture(&g_d, 0, pa, 2u << 24 | 2u << 20 | 1u << 16 | 0x06u << 8 | 2u << 4 | 8 | 1, 0x00030303u,
                   0x4003FFC0u, 0, 0x01014000u, 0);
        gd_quad(&g_d, 110, 10, 190, 90, 0, 0, 1, 1, 0xFFFFFFFFu);
        texel_case_end();
        print_probes(pass ? "aliased rewritten" : "aliased", k_at, 2);
    }
}

/* A triangle with red at (x, y) of w 1, green at (x + 120, y) of w 4 and blue at (x, y + 120) of w 1. */
static void w_triangle(float x, float y)
{
    const float v[3][4] = {{x, y, 0, 1}, {x + 120, y, 0, 4}, {x, y + 120, 0, 1}};
    static const ULONG k_col[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
    gd_begin(&g_d, GD_TRIANGLES);
    for (ULONG i = 0; i < 3; i++) {
        gd_m(&g_d, M_DIFFUSE4UB, k_col[i]);
        gd_mfv(&g_d, GD_M_VERTEX4F, v[i], 4);
    }
    gd_end(&g_d);
}

static void perspective(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    combine_diffuse(0);
    gd_m(&g_d, GD_M_CONTROL0, 0);                      /* no texture perspective */
    w_triangle(10, 10);
    gd_m(&g_d, GD_M_CONTROL0, 1u << 20);
    w_triangle(210, 10);
    gd_run(&g_d);
    static const ULONG k_at[2][2] = {{50, 40}, {250, 40}};
    print_probes("perspective", k_at, 2);
}

static void specular_alpha(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_program(&g_d, k_specular_prog, sizeof k_specular_prog / 16);
    combine_diffuse(0);
    gd_m(&g_d, M_COMB_COLOR_IN, 0x15200000);        /* A = v1.a, B = 1 */
    gd_m(&g_d, M_SPECULAR_ENABLE, 1);
    gd_m(&g_d, M_LIGHT_CONTROL, 0);
    gd_begin(&g_d, GD_TRIANGLES);
    gd_m(&g_d, M_DIFFUSE4UB, 0x40FFFFFFu);
    tri_at(10, 10);
    gd_end(&g_d);
    gd_m(&g_d, M_LIGHT_CONTROL, 1u << 17);
    gd_begin(&g_d, GD_TRIANGLES);
    tri_at(110, 10);
    gd_end(&g_d);
    gd_m(&g_d, M_LIGHT_CONTROL, 0);
    gd_m(&g_d, M_SPECULAR_ENABLE, 0);
    gd_pass_program(&g_d);
    gd_run(&g_d);
    static const ULONG k_at[2][2] = {{30, 30}, {130, 30}};
    print_probes("specular alpha", k_at, 2);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    setters();
    flat();
    final_sum();
    signed_texels();
    border();
    texel_border();
    aliased();
    perspective();
    specular_alpha();
    return 0;
}
