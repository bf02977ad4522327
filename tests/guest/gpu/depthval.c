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

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_m(&g_d, M_DEPTH_TEST, 1);
    gd_m(&g_d, M_DEPTH_FUNC, 0x207);   /* always: every pixel writes its depth */
    gd_m(&g_d, M_DEPTH_MASK, 1);
    snap();
    return 0;
}
