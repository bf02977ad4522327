/* Vertex data rewritten right after each draw is pushed, without waiting for the GPU to take the draw:
 * one vertex array, rewritten in place for each of many small quads of their own colours, each quad sent
 * at once. A console's GPU takes each draw long before the CPU has written the next quad; every quad
 * must show where and in the colour the CPU wrote it for its draw. Two draws of the array, each waited
 * for, come first: the array is known as one the CPU rewrites. Prints how many quads came out right. */
#include "sdk/gpu_draw.h"

#define QUADS 96u
#define PER_ROW 12u
#define SIDE 40u
#define STEP 50u

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
} Vtx;

static GpuDraw g_d;

static ULONG colour_of(ULONG i)
{
    return 0xFF000000u | ((i * 37u + 20u) & 0xFF) << 16 | ((i * 91u + 50u) & 0xFF) << 8 | ((i * 53u + 80u) & 0xFF);
}

/* Quad i of the grid, written into the array. */
static void quad(volatile Vtx *v, ULONG i)
{
    float x0 = (float)(20 + i % PER_ROW * STEP), y0 = (float)(20 + i / PER_ROW * STEP);
    const float xy[4][2] = {{x0, y0}, {x0 + SIDE, y0}, {x0 + SIDE, y0 + SIDE}, {x0, y0 + SIDE}};
    for (ULONG k = 0; k < 4; k++) {
        v[k].x = xy[k][0];
        v[k].y = xy[k][1];
        v[k].z = 0;
        v[k].w = 1;
        v[k].argb = colour_of(i);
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
    for (ULONG i = QUADS - 2; i < QUADS; i++) {
        quad(v, i);
        gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
        if (!gd_run(&g_d))
            return 1;
    }
    for (ULONG i = 0; i < QUADS; i++) {
        quad(v, i);
        gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
        gpu_kick(&g_d.ch);
    }
    if (!gd_run(&g_d))
        return 1;
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    ULONG good = 0;
    for (ULONG i = 0; i < QUADS; i++) {
        ULONG x = 20 + i % PER_ROW * STEP + SIDE / 2, y = 20 + i / PER_ROW * STEP + SIDE / 2;
        if (px[y * GD_W + x] == colour_of(i))
            good++;
    }
    DbgPrint("rewritten at once: %lu of %lu quads as written\n", good, QUADS);
    return 0;
}
