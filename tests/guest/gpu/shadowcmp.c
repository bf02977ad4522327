/* A depth buffer sampled as a texture with a comparison: its left half holds the depth A (a depth-only
 * clear), its right half B (a flat quad drawn with the depth test on), A < B. The buffer's memory is then
 * a linear depth texture of stage 0 (point sampled, texel coordinates), and quads drawn with the depth
 * test off through the combiners, which show texture 0, compare each texel with the coordinate's r under
 * each of the eight functions (method 0x1E6C), one strip of rows a function. Per case one line: for each
 * function (never .. always) two digits, the left half's and the right half's, 1 for white, 0 for black,
 * x for anything else. Cases: r between A and B, r equal to A (mode PROJECT3D), r a fraction of a step
 * above A (half a step of an integer buffer, a float's 2^-20 below the next word), and mode PROJECT2D,
 * whose reference is 0; a 24-bit buffer near its far end (A 0xF35A40, B 0xFBC520: references above 10^7),
 * a 16-bit one (0x4000, 0xC000), and the two float forms (A 0.25 and 0.125, B 100 and 8), whose texels
 * compare as the floats their words stand for.
 * The 16-bit and the 24-bit float buffer stay bound as the depth target while they are sampled; last, a
 * swizzled 24-bit buffer of 256 x 256 (s24) read as a swizzled texture stretched over the screen; then
 * 16-bit words the CPU wrote (A 0x4000, B 0xC000) in rows of 1280 bytes over the memory of a 24-bit
 * depth target of 2560-byte rows (c16), read as a 16-bit texture of the CPU's pitch. */
#include "sdk/gpu_draw.h"

enum {
    M_SHADOW_FUNC = 0x1E6C,
    M_TEX_MODES = 0x1E70,
    STRIP = 8,                    /* rows a function */
};

static GpuDraw g_d;

/* A strip over rows y..y + STRIP, every column, whose texture coordinate is (x su, y sv, r, 1) at (x, y). */
static void strip(float y, float r, float su, float sv)
{
    const float c[4][2] = {{0, y}, {GD_W, y}, {GD_W, y + STRIP}, {0, y + STRIP}};
    ULONG w[4 * 9];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *v = w + 9 * i;
        v[0] = gd_f(c[i][0]);
        v[1] = gd_f(c[i][1]);
        v[2] = gd_f(0);
        v[3] = gd_f(1);
        v[4] = 0xFFFFFFFFu;
        v[5] = gd_f(c[i][0] * su);
        v[6] = gd_f(c[i][1] * sv);
        v[7] = gd_f(r);
        v[8] = gd_f(1);
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 36);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 36);
    gd_array(&g_d, GD_TEX0, 20, GD_F, 4, 36);
    gd_draw_inline(&g_d, GD_QUADS, w, 4 * 9);
}

static char digit(ULONG x, ULONG y)
{
    ULONG v = ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x];
    return v == 0xFFFFFFFFu ? '1' : v == 0xFF000000u ? '0' : 'x';
}

static const struct {
    const char *name;
    ULONG mode;
    float t, u;   /* the reference: a + (b - a) t + u up */
} k_cases[] = {{"mid", 2, 0.5f, 0}, {"eq", 2, 0, 0}, {"above", 2, 0, 1}, {"2d", 1, 0.5f, 0}};
#define CASES (sizeof k_cases / sizeof k_cases[0])

/* Stage 0 reads the depth words at zpa as a texture of format code, texel size bytes, pitch (0: swizzled,
 * log2 sides swz) and size w x h; strips of every case and function, then one line a case. up is less than
 * the step above a. */
static void sample(const char *name, ULONG zpa, ULONG code, ULONG pitch, ULONG w, ULONG h, ULONG swz, float a, float b,
                   float up)
{
    gd_texture0_out(&g_d);
    gd_texture(&g_d, 0, zpa, 1u | 8u | 2u << 4 | code << 8 | 1u << 16 | swz << 20 | swz << 24, 0x00030303u,
               0x4003FFC0u, pitch << 16, 0x01014000u, w << 16 | h);
    for (ULONG c = 0; c < CASES; c++) {
        gd_m(&g_d, M_TEX_MODES, k_cases[c].mode);
        for (ULONG f = 0; f < 8; f++) {
            gd_m(&g_d, M_SHADOW_FUNC, f);
            strip((float)(STRIP * (8 * c + f)), a + (b - a) * k_cases[c].t + k_cases[c].u * up,
                  swz ? 1.0f / GD_W : 1.0f, swz ? 1.0f / GD_H : 1.0f);
        }
    }
    gd_run(&g_d);
    for (ULONG c = 0; c < CASES; c++) {
        char line[8 * 3 + 1];
        for (ULONG f = 0; f < 8; f++) {
            ULONG y = STRIP * (8 * c + f) + STRIP / 2;
            line[3 * f] = digit(100, y);
            line[3 * f + 1] = digit(GD_W - 100, y);
            line[3 * f + 2] = f < 7 ? ' ' : 0;
        }
        DbgPrint("%s %s: %s\n", name, k_cases[c].name, line);
    }
}

/* One buffer: zformat is the target format word, ctl the control word (bit 12: float depth), code the
 * texture's format code, bytes its texel size; the left half is cleared to the word aw, which stands for
 * the depth a, the right half drawn at the depth b. Sampled from a colour target without depth, or with
 * the buffer left bound as the depth target (bound), the depth test off. A swizzled buffer (log2 sides
 * swz, drawn with a swizzled colour target at cpa) is a swizzled texture over the screen's width and
 * height. */
static void buffer(const char *name, ULONG zpa, ULONG zformat, ULONG ctl, ULONG code, ULONG bytes, ULONG aw, float a,
                   float b, int bound, ULONG swz, ULONG cpa, float up)
{
    ULONG w = swz ? 1u << swz : GD_W, h = swz ? 1u << swz : GD_H;
    gd_m(&g_d, GD_M_CONTROL0, ctl);
    if (swz)
        gd_targets(&g_d, w, h, (zformat & ~0xF00u) | 0x200u | swz << 16 | swz << 24, w * 4, w * bytes, cpa, zpa);
    else
        gd_targets(&g_d, w, h, zformat, w * 4, w * bytes, g_d.colour_pa, zpa);
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, 0x1D98, (w / 2 - 1) << 16);
    gd_m(&g_d, 0x1D9C, (h - 1) << 16);
    gd_m(&g_d, 0x1D8C, bytes == 4 ? aw << 8 : aw);
    gd_m(&g_d, 0x1D94, 0x01);   /* depth only */
    gd_m(&g_d, GD_M_DEPTH_TEST, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x207);
    gd_m(&g_d, GD_M_DEPTH_MASK, 1);
    gd_quad_z(&g_d, (float)(w / 2), 0, (float)w, (float)h, gd_f(b), 0xFF000000u);
    gd_m(&g_d, GD_M_DEPTH_TEST, 0);
    gd_m(&g_d, GD_M_DEPTH_MASK, 0);

    if (!bound)
        gd_pitched_target(&g_d, g_d.colour_pa, GD_W, GD_H, GD_W * 4);
    sample(name, zpa, code, swz ? 0 : w * bytes, w, h, swz, a, b, up);
}

/* The CPU's 16-bit words in rows of GD_W * 2 bytes over a 24-bit depth target of GD_W * 4-byte rows,
 * written after the target was cleared and the GPU went idle. */
static void cpu_words(void)
{
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    gd_targets(&g_d, GD_W, GD_H, 0x128, GD_W * 4, GD_W * 4, g_d.colour_pa, g_d.depth_pa);
    gd_clear(&g_d, 0xFF000000u);
    gd_run(&g_d);
    volatile USHORT *z = (volatile USHORT *)(0x80000000u | g_d.depth_pa);
    for (ULONG y = 0; y < GD_H; y++)
        for (ULONG x = 0; x < GD_W; x++)
            z[y * GD_W + x] = x < GD_W / 2 ? 0x4000 : 0xC000;
    gd_pitched_target(&g_d, g_d.colour_pa, GD_W, GD_H, GD_W * 4);
    sample("c16", g_d.depth_pa, 0x30, GD_W * 2, GD_W, GD_H, 0, 16384.0f, 49152.0f, 0.5f);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG z16_pa, sc_pa, sz_pa;
    if (!gpu_alloc(GD_W * GD_H * 2, &z16_pa) || !gpu_alloc(256 * 256 * 4, &sc_pa) || !gpu_alloc(256 * 256 * 4, &sz_pa))
        return 1;
    buffer("z24", g_d.depth_pa, 0x128, 0x00100000u, 0x2E, 4, 0xF35A40u, 15948352.0f, 16500000.0f, 0, 0, 0, 0.5f);
    buffer("z16", z16_pa, 0x118, 0x00100000u, 0x30, 2, 0x4000u, 16384.0f, 49152.0f, 1, 0, 0, 0.5f);
    /* Float words: 0x7D0000 is 0.25 (a float's top 24 bits), 0x4000 is 2^(4 - 7) = 0.125. */
    buffer("f24", g_d.depth_pa, 0x128, 0x00101000u, 0x2F, 4, 0x7D0000u, 0.25f, 100.0f, 1, 0, 0, 0.25f / 1048576.0f);
    buffer("f16", z16_pa, 0x118, 0x00101000u, 0x31, 2, 0x4000u, 0.125f, 8.0f, 0, 0, 0, 0.125f / 1048576.0f);
    buffer("s24", sz_pa, 0x128, 0x00100000u, 0x2A, 4, 0x400000u, 4194304.0f, 12582912.0f, 0, 8, sc_pa, 0.5f);
    cpu_words();
    return 0;
}
