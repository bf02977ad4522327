/* A vertex array the CPU rewrites between two draws: the first quad (left, red) is drawn and the GPU
 * takes it; the CPU then rewrites the same array in place (right, green) and draws it again, and once
 * more rewrites only the colours of the first two vertices (blue) and draws a third time. Each draw must
 * show what the CPU had written when it was sent. The host takes one picture. */
#include "sdk/gpu_draw.h"

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
} Vtx;

static GpuDraw g_d;

static void quad(Vtx *v, float x0, float y0, float x1, float y1, ULONG argb)
{
    const float xy[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (ULONG i = 0; i < 4; i++) {
        v[i].x = xy[i][0];
        v[i].y = xy[i][1];
        v[i].z = 0;
        v[i].w = 1;
        v[i].argb = argb;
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
    quad((Vtx *)v, 40, 40, 200, 200, 0xFFFF0000u);
    gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
    if (!gd_run(&g_d))
        return 1;
    quad((Vtx *)v, 240, 40, 400, 200, 0xFF00FF00u);
    gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
    if (!gd_run(&g_d))
        return 1;
    for (ULONG i = 0; i < 4; i++)
        v[i].y += 200;
    v[0].argb = 0xFF0000FFu;
    v[1].argb = 0xFF0000FFu;
    gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
    gd_show(&g_d, "vtx");
    return 0;
}
