/* Vertex data rewritten right after each draw is pushed, without waiting for the GPU to take the draw:
 * one vertex array, rewritten in place for each of many small quads of their own colours, each quad sent
 * at once. A console's GPU takes each draw long before the CPU has written the next quad; every quad
 * must show where and in the colour the CPU wrote it for its draw. Two draws of the array, each waited
 * for, come first: the array is known as one the CPU rewrites. Prints how many quads came out right. */
#include "gpu/rush_grid.h"

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
} Vtx;

static GpuDraw g_d;

/* Quad i of the grid, written into the array. */
static void quad(volatile Vtx *v, ULONG i)
{
    float x0 = rush_x(i), y0 = rush_y(i);
    const float xy[4][2] = {{x0, y0}, {x0 + RUSH_SIDE, y0}, {x0 + RUSH_SIDE, y0 + RUSH_SIDE}, {x0, y0 + RUSH_SIDE}};
    for (ULONG k = 0; k < 4; k++) {
        v[k].x = xy[k][0];
        v[k].y = xy[k][1];
        v[k].z = 0;
        v[k].w = 1;
        v[k].argb = rush_colour(i);
    }
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    volatile Vtx *v = gd_mem(&g_d, 4 * sizeof(Vtx), &pa);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    for (ULONG i = RUSH_QUADS - 2; i < RUSH_QUADS; i++) {
        quad(v, i);
        gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
        if (!gd_run(&g_d))
            return 1;
    }
    for (ULONG i = 0; i < RUSH_QUADS; i++) {
        quad(v, i);
        gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
        gpu_kick(&g_d.ch);
    }
    if (!gd_run(&g_d))
        return 1;
    ULONG good = rush_good((volatile ULONG *)(0x80000000u | g_d.colour_pa), GD_W);
    DbgPrint("rewritten at once: %lu of %lu quads as written\n", good, RUSH_QUADS);
    return 0;
}
