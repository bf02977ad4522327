/* Many small strips and fans from one vertex array, each its own begin/end: rows of triangle strips,
 * triangle fans and line strips over a 16 x 16 pixel grid, and a last row where each strip overlaps the
 * one before, so their order shows. A second picture draws lists under a less-than depth test with
 * depth writes: rows of inline quads each overlapping the next at another depth, rows of triangle lists
 * from the array (every other one with a spare vertex left over), and rows of indexed triangles; equal
 * depths let the earlier draw keep the pixel, so order shows there too. The host compares the pictures
 * drawn with batching on and off. Afterwards it idles, as a game would, so the host can still read the
 * once-a-second statistics. */
#include "sdk/gpu_draw.h"

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
    ULONG pad[3];
} Vtx;

static GpuDraw g_d;

#define CELLS_X 40u
#define ROWS 30u

static ULONG colour(ULONG i)
{
    return 0xFF000000u | (i * 53u % 256u) << 16 | (255u - i * 29u % 256u) << 8 | (i * 97u % 256u);
}

/* Six vertices of two triangles over a cell, and a spare one that would make a triangle across the
 * row below if it were joined with the next draw's first two. */
static void cell_tris(Vtx *v, float x0, float y0, ULONG argb)
{
    float x1 = x0 + 20, y1 = y0 + 12;
    Vtx t[7] = {{x0, y0, 0, 1, argb}, {x1, y0, 0, 1, argb}, {x0, y1, 0, 1, argb},
                {x1, y0, 0, 1, argb}, {x1, y1, 0, 1, argb}, {x0, y1, 0, 1, argb},
                {x0, y0 + 40, 0, 1, 0xFFFFFFFFu}};
    for (ULONG i = 0; i < 7; i++)
        v[i] = t[i];
}

static void lists(Vtx *vb, ULONG pa)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, 0x030C, 1);       /* depth test: less than, writes on */
    gd_m(&g_d, 0x0354, 0x201);
    gd_m(&g_d, 0x035C, 1);
    /* Rows 0-9: inline quads 24 pixels wide on a 16-pixel step, nearer and farther in turn; the arrays'
     * layout is set once, so only the vertices change from one quad to the next. */
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    for (ULONG row = 0; row < 10; row++)
        for (ULONG c = 0; c < CELLS_X; c++) {
            float x0 = (float)(c * 16 + 2), y0 = (float)(row * 16 + 2);
            const float at[4][2] = {{x0, y0}, {x0 + 24, y0}, {x0 + 24, y0 + 12}, {x0, y0 + 12}};
            ULONG w[4 * 5];
            for (ULONG i = 0; i < 4; i++) {
                w[5 * i] = gd_f(at[i][0]);
                w[5 * i + 1] = gd_f(at[i][1]);
                w[5 * i + 2] = gd_f((float)((c % 3) * 100000u + row * 1000u));
                w[5 * i + 3] = gd_f(1);
                w[5 * i + 4] = colour(row * CELLS_X + c);
            }
            gd_draw_inline(&g_d, GD_QUADS, w, 4 * 5);
        }
    /* Rows 10-19: triangle lists from the array, every other one with its spare vertex. */
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    ULONG nv = 0;
    for (ULONG row = 10; row < 20; row++)
        for (ULONG c = 0; c < CELLS_X; c++) {
            cell_tris(vb + nv, (float)(c * 16 + 2), (float)(row * 16 + 2), colour(row * CELLS_X + c));
            gd_draw_arrays(&g_d, GD_TRIANGLES, nv, c & 1 ? 7 : 6);
            nv += 7;
        }
    /* Rows 20-29: the same cells as indexed triangles. */
    for (ULONG row = 20; row < 30; row++)
        for (ULONG c = 0; c < CELLS_X; c++) {
            cell_tris(vb + nv, (float)(c * 16 + 2), (float)(row * 16 + 2), colour(row * CELLS_X + c));
            USHORT idx[6];
            for (ULONG i = 0; i < 6; i++)
                idx[i] = (USHORT)(nv + i);
            gd_draw_index16(&g_d, GD_TRIANGLES, idx, 6);
            nv += 7;
        }
    gd_m(&g_d, 0x030C, 0);
}

int main(void)
{
    if (!gd_open(&g_d, 0x100000))
        return 1;
    ULONG pa;
    Vtx *vb = gd_mem(&g_d, CELLS_X * ROWS * 7 * sizeof(Vtx), &pa);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    gd_clear(&g_d, 0xFF000000u);
    ULONG nv = 0;
    for (ULONG row = 0; row < ROWS; row++) {
        /* Rows by kind: strips, fans, line strips; the last row's strips are wide and overlap. */
        ULONG kind = row == ROWS - 1 ? 3 : row % 3;
        for (ULONG c = 0; c < CELLS_X; c++) {
            float x0 = (float)(c * 16 + 2), y0 = (float)(row * 16 + 2), x1 = x0 + 12, y1 = y0 + 12;
            if (kind == 3)
                x1 = x0 + 28;
            ULONG argb = colour(row * CELLS_X + c);
            Vtx q[4] = {{x0, y0, 0, 1, argb}, {x1, y0, 0, 1, argb}, {x0, y1, 0, 1, argb}, {x1, y1, 0, 1, argb}};
            if (kind == 1) {
                Vtx t = q[2];
                q[2] = q[3];
                q[3] = t;
            }
            if (kind == 2)
                for (ULONG i = 0; i < 4; i++)
                    q[i].x += 0.5f, q[i].y += 0.5f;
            for (ULONG i = 0; i < 4; i++)
                vb[nv + i] = q[i];
            gd_draw_arrays(&g_d, kind == 1 ? GD_TRIANGLE_FAN : kind == 2 ? GD_LINE_STRIP : GD_TRIANGLE_STRIP, nv, 4);
            nv += 4;
        }
    }
    gd_show(&g_d, "strips");
    lists(vb, pa);
    gd_show(&g_d, "lists");
    for (;;)
        gd_sleep_ms(1000);
}
