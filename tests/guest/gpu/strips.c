/* Many small strips and fans from one vertex array, each its own begin/end: rows of triangle strips,
 * triangle fans and line strips over a 16 x 16 pixel grid, and a last row where each strip overlaps the
 * one before, so their order shows. The host compares the picture drawn with strip batching on and off.
 * Afterwards it idles, as a game would, so the host can still read the once-a-second statistics. */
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

int main(void)
{
    if (!gd_open(&g_d, 0x100000))
        return 1;
    ULONG pa;
    Vtx *vb = gd_mem(&g_d, CELLS_X * ROWS * 4 * sizeof(Vtx), &pa);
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
    for (;;)
        gd_sleep_ms(1000);
}
