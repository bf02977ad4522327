/* Two triangles of pre-transformed vertices (positions in target pixels) from a vertex array through
 * the pass-through program: a flat one on the left (every corner the same colour) and a Gouraud-shaded
 * one on the right (red, green and blue corners); below them a quad of inline words (gd_quad). The host
 * takes one picture. */
#include "sdk/gpu_draw.h"

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
} Vtx;

static GpuDraw g_d;

int main(void)
{
    static const Vtx tri[6] = {
        {40, 40, 0, 1, 0xFF20C040u}, {280, 40, 0, 1, 0xFF20C040u}, {40, 400, 0, 1, 0xFF20C040u},
        {340, 40, 0, 1, 0xFFFF0000u}, {600, 40, 0, 1, 0xFF00FF00u}, {340, 400, 0, 1, 0xFF0000FFu},
    };
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    Vtx *v = gd_mem(&g_d, sizeof tri, &pa);
    for (ULONG i = 0; i < 6; i++)
        v[i] = tri[i];
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 6);
    gd_quad(&g_d, 40, 420, 600, 470, 0, 0, 1, 1, 0xFF8060FFu);
    gd_show(&g_d, "tri");
    return 0;
}
