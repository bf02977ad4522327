/* Depth values the chip writes, read back by the CPU once the GPU went idle, one line a case: a sloped
 * quad whose corners lie between the 1/16-pixel steps the rasteriser keeps; a quad sloped along both
 * axes in a 16-bit buffer, whose pixels fall between its steps; a 24-bit float depth sloped near its
 * smallest exponent; quads in a 16-bit float buffer below and above its smallest exponent; a depth
 * function that is none of the eight, which the chip ignores; a w-buffered line whose w changes along
 * it; a w in a float buffer moved by a constant offset. Prints what it read. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

static ULONG zpx(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.depth_pa))[y * GD_W + x];
}

/* A quad over (x0, y0)-(x1, y1) whose depth grows from z0 at its left edge to z1 at its right one. */
static void slope_quad(float x0, float y0, float x1, float y1, float z0, float z1)
{
    const float c[4][3] = {{x0, y0, z0}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z0}};
    ULONG w[4 * 5];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *v = w + 5 * i;
        v[0] = gd_f(c[i][0]);
        v[1] = gd_f(c[i][1]);
        v[2] = gd_f(c[i][2]);
        v[3] = gd_f(1);
        v[4] = 0xFFFFFFFFu;
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, w, 4 * 5);
}

/* Corners at x 10.05 and 266.05 fall to 10 and 266: the pixel whose centre is x 20.5 takes the depth
 * 10.5 steps of 4096 from the left edge. */
static void snap(void)
{
    gd_clear(&g_d, 0xFF000000u);
    slope_quad(10.05f, 10.0f, 266.05f, 30.0f, 0.0f, 256.0f * 4096.0f);
    gd_run(&g_d);
    DbgPrint("snap: %lx %lx\n", zpx(20, 20) >> 8, zpx(100, 20) >> 8);
}

/* Float 24-bit depth: a flat quad at the float z, read back as the buffer's 24-bit float (8-bit exponent,
 * 16-bit mantissa). */
static void float24(void)
{
    static const float zs[] = {1.0f, 59.0f, 16777216.0f, 16646144.0f, 1.0e20f};
    gd_m(&g_d, GD_M_CONTROL0, 0x00101000u);
    for (ULONG i = 0; i < sizeof zs / sizeof zs[0]; i++) {
        gd_clear(&g_d, 0xFF000000u);
        gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f(zs[i]), 0xFFFFFFFFu);
        gd_run(&g_d);
        DbgPrint("float24 %lu: %lx %lx\n", i, zpx(20, 20) >> 8, zpx(100, 20) >> 8);
    }
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
}

/* A 24-bit float depth far below 1: cleared to the word 0x3FC023 (9.49e-20), and a quad at 5e-20 in
 * front of it with a less-than test. Prints the words inside and outside the quad and the colour inside. */
static void float24_tiny(void)
{
    gd_m(&g_d, GD_M_CONTROL0, 0x00101000u);
    gd_m(&g_d, 0x1D98, (GD_W - 1) << 16);
    gd_m(&g_d, 0x1D9C, (GD_H - 1) << 16);
    gd_m(&g_d, 0x1D8C, 0x3FC023u << 8);
    gd_m(&g_d, 0x1D90, 0xFF000000u);
    gd_m(&g_d, 0x1D94, 0xF3);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x201);
    gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f(5.0e-20f), 0xFFFFFFFFu);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x207);
    gd_run(&g_d);
    DbgPrint("float24 tiny: %lx %lx %lx\n", zpx(20, 20) >> 8, zpx(100, 20) >> 8,
             ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[20 * GD_W + 20]);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
}

/* A 24-bit float depth near its smallest exponent, sloped: z runs from 2^-122 at the left edge to 1.5 x
 * 2^-122 at the right one, 64 pixels on, a step of 2^-129 a pixel (below the smallest normal float).
 * Prints the words at the first, a middle and the last column. */
static void float24_tiny_slope(void)
{
    const float z0 = 1.8807909613156600e-37f;   /* 2^-122 */
    gd_m(&g_d, GD_M_CONTROL0, 0x00101000u);
    gd_clear(&g_d, 0xFF000000u);
    slope_quad(100.0f, 40.0f, 164.0f, 48.0f, z0, 1.5f * z0);
    gd_run(&g_d);
    DbgPrint("float24 tiny slope: %lx %lx %lx\n", zpx(100, 44) >> 8, zpx(131, 44) >> 8, zpx(163, 44) >> 8);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
}

static USHORT zpx16(ULONG x, ULONG y)
{
    return ((volatile USHORT *)(0x80000000u | g_d.depth_pa))[y * GD_W + x];
}

/* The depth buffer cleared to the far plane while its depth is integer, then drawn as float with a
 * less-than test: the clear's bits are the far plane either way, so the quad passes. Prints the depth
 * words inside and outside the quad and the colour inside it. */
static void clear_then_float(ULONG z24, float z)
{
    if (z24)
        gd_main_target(&g_d);
    else
        gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    gd_m(&g_d, 0x1D98, (GD_W - 1) << 16);
    gd_m(&g_d, 0x1D9C, (GD_H - 1) << 16);
    gd_m(&g_d, 0x1D8C, z24 ? 0xFFFFFF00u : 0xFFFFu);
    gd_m(&g_d, 0x1D90, 0xFF000000u);
    gd_m(&g_d, 0x1D94, 0xF3);
    gd_m(&g_d, GD_M_CONTROL0, 0x00101000u);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x201);
    gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f(z), 0xFFFFFFFFu);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x207);
    gd_run(&g_d);
    ULONG in = z24 ? zpx(20, 20) >> 8 : zpx16(20, 20), out = z24 ? zpx(100, 20) >> 8 : zpx16(100, 20);
    DbgPrint("clear then float%lu %lu: %lx %lx %lx\n", z24 ? 24ul : 16ul, (ULONG)z, in, out,
             ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[20 * GD_W + 20]);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    gd_main_target(&g_d);
}

/* A 16-bit integer buffer first drawn under a target of twice the rows: later targets of fewer rows over
 * the same memory share that taller buffer, and a clear made through it while integer still holds when
 * the buffer is drawn as float (a float quad at 400 behind what the float reading last held passes). */
static void tall_then_float16(void)
{
    gd_targets(&g_d, GD_W, 2 * GD_H, 0x113, GD_W * 2, GD_W * 2, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    gd_quad_z(&g_d, 8.0f, 600.0f, 40.0f, 640.0f, gd_f(4096.0f), 0xFFFFFFFFu);
    gd_run(&g_d);
    clear_then_float(0, 400.0f);
}

/* Polygon offset of whole steps on an integer 24-bit buffer: a flat quad at z moves by the units, the
 * buffer's steps, whatever unit the host's depth format would give a bias. */
static void bias(ULONG z, float units)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_mf(&g_d, 0x0384, 0.0f);
    gd_mf(&g_d, 0x0388, units);
    gd_m(&g_d, 0x0338, 1);
    gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f((float)z), 0xFFFFFFFFu);
    gd_m(&g_d, 0x0338, 0);
    gd_run(&g_d);
    DbgPrint("bias %lx %ld: %lx\n", z, (long)units, zpx(20, 20) >> 8);
}

/* A depth function word that is none of the eight leaves the one set before: a quad after never and
 * then 0x10 is not drawn, one after always and then 0x10 is. Prints the colour where each lies. */
static void bad_func(void)
{
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x200);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x10);
    gd_quad_z(&g_d, 300, 300, 340, 340, gd_f(4096.0f), 0xFFFF0000u);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x207);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x10);
    gd_quad_z(&g_d, 400, 300, 440, 340, gd_f(4096.0f), 0xFF00FF00u);
    gd_run(&g_d);
    DbgPrint("bad func: %08lx %08lx\n", px[320 * GD_W + 320], px[320 * GD_W + 420]);
}

/* A 16- or 24-bit buffer keeps the whole step below the depth at the pixel's centre: the quad's depth is
 * base + 30.25 x + 200.75 y, so the pixels read lie a quarter or three quarters past a step. A 24-bit
 * buffer (read by the CPU already) keeps them near either end, where a float's steps in 0..1 are as
 * coarse as the buffer's, and adds a slope offset (factor times 200.75) as whole steps. */
static void steps(ULONG z24, float base, float factor, ULONG *v)
{
    static const ULONG k_at[4][2] = {{123, 130}, {200, 151}, {250, 251}, {101, 254}};
    const float x0 = 100.0f, y0 = 100.0f, x1 = 260.0f, y1 = 260.0f;
    const float xy[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    ULONG w[4 * 5];
    for (ULONG i = 0; i < 4; i++) {
        w[5 * i] = gd_f(xy[i][0]);
        w[5 * i + 1] = gd_f(xy[i][1]);
        w[5 * i + 2] = gd_f(base + 30.25f * xy[i][0] + 200.75f * xy[i][1]);
        w[5 * i + 3] = gd_f(1);
        w[5 * i + 4] = 0xFFFFFFFFu;
    }
    if (z24)
        gd_main_target(&g_d);
    else
        gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);   /* Z16 */
    gd_m(&g_d, GD_M_CONTROL0, 1);
    gd_mf(&g_d, 0x0384, factor);
    gd_mf(&g_d, 0x0388, 0.0f);
    gd_m(&g_d, 0x0338, factor != 0.0f);
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, w, 4 * 5);
    gd_m(&g_d, 0x0338, 0);
    gd_run(&g_d);
    for (ULONG i = 0; i < 4; i++)
        v[i] = z24 ? zpx(k_at[i][0], k_at[i][1]) >> 8
                   : ((volatile USHORT *)(0x80000000u | g_d.depth_pa))[k_at[i][1] * GD_W + k_at[i][0]];
    gd_main_target(&g_d);
}

/* A 16-bit buffer keeps the step below a depth a thousandth of a step under it, as the chip's
 * fixed-point depth does, and a depth on a step stays on it: flat quads at 999.999 and 1000. */
static void hair16(void)
{
    gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);   /* Z16 */
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f(999.999f), 0xFFFFFFFFu);
    gd_quad_z(&g_d, 88.0f, 8.0f, 120.0f, 40.0f, gd_f(1000.0f), 0xFFFFFFFFu);
    gd_run(&g_d);
    DbgPrint("hair16: %lu %lu\n", (ULONG)zpx16(20, 20), (ULONG)zpx16(100, 20));
    gd_main_target(&g_d);
}

/* One line (the debug output takes 20 lines a second): the 16-bit buffer's steps, then the 24-bit one's
 * near the near end, near the far end, and near the near end with the slope factor 1.25. */
static void all_steps(void)
{
    ULONG v[4][4];
    steps(0, 2000.0f, 0.0f, v[0]);
    steps(1, 1000.0f, 0.0f, v[1]);
    steps(1, 16700000.0f, 0.0f, v[2]);
    steps(1, 1000.0f, 1.25f, v[3]);
    DbgPrint("steps16: %lu %lu %lu %lu\n", v[0][0], v[0][1], v[0][2], v[0][3]);
    DbgPrint("steps24: %lu %lu %lu %lu, %lu %lu %lu %lu, %lu %lu %lu %lu\n", v[1][0], v[1][1], v[1][2], v[1][3], v[2][0],
             v[2][1], v[2][2], v[2][3], v[3][0], v[3][1], v[3][2], v[3][3]);
}

/* A 16-bit float depth keeps the float's bits above 0x3C000000 less the low 11, but one below the
 * smallest exponent (1/64) is written as 0: 0.01 reads 0, 0.02 (0x3CA3D70A) reads 0x147a. */
static void float16(void)
{
    gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);   /* Z16 */
    gd_m(&g_d, GD_M_CONTROL0, 1u << 12 | 1);
    gd_quad_z(&g_d, 0, 0, 100, 100, gd_f(0.01f), 0xFFFFFFFFu);
    gd_quad_z(&g_d, 100, 0, 200, 100, gd_f(0.02f), 0xFFFFFFFFu);
    gd_run(&g_d);
    volatile USHORT *z = (volatile USHORT *)(0x80000000u | g_d.depth_pa);
    DbgPrint("float16: %lx %lx\n", (ULONG)z[50 * GD_W + 50], (ULONG)z[50 * GD_W + 150]);
}

/* A w-buffered line through the pass-through program (target pixels and w) along row 300, w from 1000 at
 * x 100 to 1000000 at x 300, into the 24-bit buffer: the words at columns 200, 280 and 298. */
static void wline(void)
{
    static const float k_ends[2][2] = {{100.0f, 1000.0f}, {300.0f, 1000000.0f}};
    ULONG w[2 * 5];
    for (ULONG i = 0; i < 2; i++) {
        w[5 * i] = gd_f(k_ends[i][0]);
        w[5 * i + 1] = gd_f(300.5f);
        w[5 * i + 2] = gd_f(0.0f);
        w[5 * i + 3] = gd_f(k_ends[i][1]);
        w[5 * i + 4] = 0xFFFFFFFFu;
    }
    gd_main_target(&g_d);
    gd_m(&g_d, GD_M_CONTROL0, 0x00110000u);
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_LINES, w, 2 * 5);
    gd_run(&g_d);
    DbgPrint("wline: %lu %lu %lu\n", zpx(200, 300) >> 8, zpx(280, 300) >> 8, zpx(298, 300) >> 8);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
}

/* A 24-bit float buffer w-buffered: a quad at w 1 moved by the constant offset 16777213. The sum
 * 16777214 is 0x4B7FFFFE, two ulps below the step 0x970000: the word kept is the one below it. */
static void wfloat_bias(void)
{
    gd_main_target(&g_d);
    gd_m(&g_d, GD_M_CONTROL0, 0x00111000u);
    gd_clear(&g_d, 0xFF000000u);
    gd_mf(&g_d, 0x0384, 0.0f);
    gd_mf(&g_d, 0x0388, 16777213.0f);
    gd_m(&g_d, 0x0338, 1);
    gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f(0.0f), 0xFFFFFFFFu);
    gd_m(&g_d, 0x0338, 0);
    gd_run(&g_d);
    DbgPrint("wfloat bias: %lx\n", zpx(20, 20) >> 8);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
}

/* Through the fixed-function stages (identity matrices): flat quads at clip z over w, whose screen depth
 * is z times the chip's reciprocal of w, a step below the rounded quotient: 10000000 / 5 keeps 1999999,
 * 49500000 / 3 keeps 16499999 (the quotients are whole). */
static void ff_depth(void)
{
    static const float k_zw[2][3] = {{10000000.0f, 5.0f, 100.0f}, {49500000.0f, 3.0f, 300.0f}};
    ULONG v[2][4 * 5];
    gd_main_target(&g_d);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    gd_fixed_identity(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    for (ULONG q = 0; q < 2; q++) {
        float z = k_zw[q][0], w = k_zw[q][1], x0 = k_zw[q][2];
        const float xy[4][2] = {{x0, 100.0f}, {x0 + 100.0f, 100.0f}, {x0 + 100.0f, 200.0f}, {x0, 200.0f}};
        for (ULONG i = 0; i < 4; i++) {
            v[q][5 * i] = gd_f(xy[i][0] * w);
            v[q][5 * i + 1] = gd_f(xy[i][1] * w);
            v[q][5 * i + 2] = gd_f(z);
            v[q][5 * i + 3] = gd_f(w);
            v[q][5 * i + 4] = 0xFFFFFFFFu;
        }
        gd_draw_inline(&g_d, GD_QUADS, v[q], 4 * 5);
    }
    gd_run(&g_d);
    DbgPrint("ff depth: %lu %lu\n", zpx(150, 150) >> 8, zpx(350, 150) >> 8);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_m(&g_d, GD_M_DEPTH_TEST, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x207);   /* always: every pixel writes its depth */
    gd_m(&g_d, GD_M_DEPTH_MASK, 1);
    snap();
    float24();
    float24_tiny();
    float24_tiny_slope();
    clear_then_float(0, 59.0f);
    clear_then_float(0, 325.0f);
    clear_then_float(1, 16646144.0f);
    tall_then_float16();
    bias(0xC00000, 16.0f);
    bias(0x300000, -32.0f);
    bad_func();
    all_steps();
    hair16();
    float16();
    wline();
    wfloat_bias();
    ff_depth();
    return 0;
}
