/* Depth values the chip writes, read back by the CPU once the GPU went idle, one line a case: a sloped
 * quad whose corners lie between the 1/16-pixel steps the rasteriser keeps. Prints what it read. */
#include "sdk/gpu_draw.h"

enum {
    M_CONTROL0 = 0x0290,          /* bit 12: float depth, bit 16: w-buffered */
    M_DEPTH_FUNC = 0x0354,
    M_DEPTH_MASK = 0x035C,
    M_DEPTH_TEST = 0x030C,
};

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
    gd_m(&g_d, M_CONTROL0, 0x00101000u);
    for (ULONG i = 0; i < sizeof zs / sizeof zs[0]; i++) {
        gd_clear(&g_d, 0xFF000000u);
        gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f(zs[i]), 0xFFFFFFFFu);
        gd_run(&g_d);
        DbgPrint("float24 %lu: %lx %lx\n", i, zpx(20, 20) >> 8, zpx(100, 20) >> 8);
    }
    gd_m(&g_d, M_CONTROL0, 0x00100000u);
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
    gd_m(&g_d, M_CONTROL0, 0x00100000u);
    gd_m(&g_d, 0x1D98, (GD_W - 1) << 16);
    gd_m(&g_d, 0x1D9C, (GD_H - 1) << 16);
    gd_m(&g_d, 0x1D8C, z24 ? 0xFFFFFF00u : 0xFFFFu);
    gd_m(&g_d, 0x1D90, 0xFF000000u);
    gd_m(&g_d, 0x1D94, 0xF3);
    gd_m(&g_d, M_CONTROL0, 0x00101000u);
    gd_m(&g_d, M_DEPTH_FUNC, 0x201);
    gd_quad_z(&g_d, 8.0f, 8.0f, 40.0f, 40.0f, gd_f(z), 0xFFFFFFFFu);
    gd_m(&g_d, M_DEPTH_FUNC, 0x207);
    gd_run(&g_d);
    ULONG in = z24 ? zpx(20, 20) >> 8 : zpx16(20, 20), out = z24 ? zpx(100, 20) >> 8 : zpx16(100, 20);
    DbgPrint("clear then float%lu %lu: %lx %lx %lx\n", z24 ? 24ul : 16ul, (ULONG)z, in, out,
             ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[20 * GD_W + 20]);
    gd_m(&g_d, M_CONTROL0, 0x00100000u);
    gd_main_target(&g_d);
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

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_m(&g_d, M_DEPTH_TEST, 1);
    gd_m(&g_d, M_DEPTH_FUNC, 0x207);   /* always: every pixel writes its depth */
    gd_m(&g_d, M_DEPTH_MASK, 1);
    snap();
    float24();
    clear_then_float(0, 59.0f);
    clear_then_float(0, 325.0f);
    clear_then_float(1, 16646144.0f);
    bias(0xC00000, 16.0f);
    bias(0x300000, -32.0f);
    return 0;
}
