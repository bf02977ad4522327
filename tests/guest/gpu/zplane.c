/* Depth across a primitive, read back by the CPU: a quad whose depth slopes along both axes, drawn into
 * a 16-bit and a 24-bit integer depth buffer with every pixel written. The chip gives each pixel the
 * depth of the quad's plane at the pixel's centre (a 16-bit buffer keeps the whole steps); the host
 * works those out. Prints the depth at a few pixels. */
#include "sdk/gpu_draw.h"

#define X0 100.0f
#define Y0 100.0f
#define X1 260.0f
#define Y1 260.0f
#define PROBES 4u

enum {
    M_CONTROL0 = 0x0290,
    M_DEPTH_FUNC = 0x0354,
    M_DEPTH_MASK = 0x035C,
    M_DEPTH_TEST = 0x030C,
};

static const ULONG k_probe[PROBES][2] = {{123, 130}, {200, 151}, {250, 251}, {101, 254}};

static GpuDraw g_d;

/* The plane a + b x + c y, in the buffer's units, at a corner. */
static float plane(float a, float b, float c, float x, float y)
{
    return a + b * x + c * y;
}

/* The quad over (X0, Y0)-(X1, Y1) with the plane's depth at each corner. */
static void sloped_quad(float a, float b, float c)
{
    const float xy[4][2] = {{X0, Y0}, {X1, Y0}, {X1, Y1}, {X0, Y1}};
    ULONG w[4 * 5];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *v = w + 5 * i;
        v[0] = gd_f(xy[i][0]);
        v[1] = gd_f(xy[i][1]);
        v[2] = gd_f(plane(a, b, c, xy[i][0], xy[i][1]));
        v[3] = gd_f(1);
        v[4] = 0xFFFFFFFFu;
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, w, 4 * 5);
}

/* zeta: surface format bits 4-7 (1 16-bit, 2 24-bit with stencil); the depth in the buffer's units. */
static void depth_case(const char *name, ULONG zeta, float a, float b, float c)
{
    ULONG bytes = zeta == 1 ? 2 : 4;
    gd_targets(&g_d, GD_W, GD_H, 0x108 | zeta << 4, GD_W * 4, GD_W * bytes, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, M_CONTROL0, 1);
    sloped_quad(a, b, c);
    gd_run(&g_d);
    volatile const unsigned char *z = (volatile const unsigned char *)(0x80000000u | g_d.depth_pa);
    ULONG v[PROBES];
    for (ULONG i = 0; i < PROBES; i++) {
        ULONG at = k_probe[i][1] * GD_W + k_probe[i][0];
        v[i] = bytes == 2 ? ((volatile const USHORT *)z)[at] : ((volatile const ULONG *)z)[at] >> 8;
    }
    DbgPrint("%s: %lu %lu %lu %lu\n", name, v[0], v[1], v[2], v[3]);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_m(&g_d, M_DEPTH_TEST, 1);
    gd_m(&g_d, M_DEPTH_FUNC, 0x207);   /* always: every pixel of the quad writes its depth */
    gd_m(&g_d, M_DEPTH_MASK, 1);
    /* Slopes that are binary fractions: every corner's depth is exact in a float. */
    depth_case("z16", 1, 2000.0f, 30.25f, 200.75f);
    depth_case("z24", 2, 512000.0f, 7744.0f, 51392.0f);
    return 0;
}
