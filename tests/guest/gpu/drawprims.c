/* Every primitive type from every vertex source, in one picture: the shapes of drawprims_shapes.h, one
 * row each from vertex arrays, 16- and 32-bit index lists (over vertices stored in reverse), inline
 * vertex words and immediate vertices, with pre-transformed positions through the pass-through program. */
#include "sdk/gpu_draw.h"
#include "gpu/drawprims_shapes.h"

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
} Vtx;

static GpuDraw g_d;

static Vtx vertex(const DpShape *s, ULONG i, ULONG col, ULONG row)
{
    Vtx v = {s->v[i][0] + col * DP_CELL_W, s->v[i][1] + row * DP_CELL_H, 0, 1, 0xFF000000u | k_dp_colours[col]};
    return v;
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    Vtx *vb = gd_mem(&g_d, 2 * 10 * DP_MAX_VERTS * sizeof(Vtx), &pa);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    ULONG nv = 0;
    for (ULONG c = 0; c < 10; c++) {
        const DpShape *s = &k_dp_shapes[c];
        /* Row 0: the arrays in order. */
        ULONG first = nv;
        for (ULONG i = 0; i < s->n; i++)
            vb[nv++] = vertex(s, i, c, 0);
        gd_draw_arrays(&g_d, s->prim, first, s->n);
        /* Row 1: stored in reverse, drawn through an index list. */
        USHORT i16[DP_MAX_VERTS];
        ULONG i32[DP_MAX_VERTS];
        first = nv;
        for (ULONG i = 0; i < s->n; i++)
            vb[nv++] = vertex(s, s->n - 1 - i, c, 1);
        for (ULONG i = 0; i < s->n; i++)
            i32[i] = i16[i] = (USHORT)(first + s->n - 1 - i);
        if (c & 1)
            gd_draw_index32(&g_d, s->prim, i32, s->n);
        else
            gd_draw_index16(&g_d, s->prim, i16, s->n);
        /* Row 2: inline words in the arrays' layout. */
        ULONG words[DP_MAX_VERTS * 5];
        for (ULONG i = 0; i < s->n; i++) {
            Vtx v = vertex(s, i, c, 2);
            words[5 * i] = gd_f(v.x);
            words[5 * i + 1] = gd_f(v.y);
            words[5 * i + 2] = gd_f(v.z);
            words[5 * i + 3] = gd_f(v.w);
            words[5 * i + 4] = v.argb;
        }
        gd_draw_inline(&g_d, s->prim, words, 5 * s->n);
        /* Row 3: immediate vertices, the colour as four bytes (red first), then the position. */
        gd_begin(&g_d, s->prim);
        for (ULONG i = 0; i < s->n; i++) {
            Vtx v = vertex(s, i, c, 3);
            ULONG rgb = k_dp_colours[c];
            gd_m(&g_d, GD_M_DATA4UB + 4 * GD_DIFFUSE, 0xFF000000u | (rgb & 0xFF) << 16 | (rgb & 0xFF00) | rgb >> 16);
            float p[4] = {v.x, v.y, v.z, v.w};
            gd_mfv(&g_d, GD_M_VERTEX4F, p, 4);
        }
        gd_end(&g_d);
    }
    gd_show(&g_d, "prims");
    return 0;
}
