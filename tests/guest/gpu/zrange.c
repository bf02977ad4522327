/* The depth clip range (methods 0x394, 0x398) and the z min/max control (0x1D78) with the depth test
 * off, on a 16-bit buffer with the range 10..100: one line a control word, whether each quad left its
 * colour. Quads: flat at z 5, 50 and 150; one whose z runs from 0 at its left edge to 80 at its right,
 * read at z 5 and 15; one running from 0 to 9. Then w-buffered depth under the dropping control: flat
 * quads at z 50 with w 5, 50 and 150. Between them the far plane alone as the range of a 24-bit buffer,
 * and the 16-bit buffer's whole range, which still drops a quad in front of it.
 * Prints what it read. */
#include "sdk/gpu_draw.h"

enum {
    M_ZCLIP_MIN = 0x0394,
    M_ZCLIP_MAX = 0x0398,
    M_ZMINMAX = 0x1D78,           /* bit 0: near/far culling; bit 4: clamp (clear: drop) */
};

static GpuDraw g_d;

/* A quad over x0..x0 + 40, rows 100..140, whose z runs from z0 at its left edge to z1 at its right. */
static void quad(float x0, float z0, float z1, float w)
{
    const float c[4][3] = {{x0, 100, z0}, {x0 + 40, 100, z1}, {x0 + 40, 140, z1}, {x0, 140, z0}};
    ULONG v[4 * 5];
    for (ULONG i = 0; i < 4; i++) {
        v[5 * i] = gd_f(c[i][0]);
        v[5 * i + 1] = gd_f(c[i][1]);
        v[5 * i + 2] = gd_f(c[i][2]);
        v[5 * i + 3] = gd_f(w);
        v[5 * i + 4] = 0xFFFFFFFFu;
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, v, 4 * 5);
}

static int drawn(ULONG x)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[120 * GD_W + x] == 0xFFFFFFFFu;
}

int main(void)
{
    static const ULONG k_controls[] = {0x00, 0x01, 0x10, 0x11, 0x100};
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);   /* Z16 */
    gd_mf(&g_d, M_ZCLIP_MIN, 10.0f);
    gd_mf(&g_d, M_ZCLIP_MAX, 100.0f);
    for (ULONG i = 0; i < sizeof k_controls / sizeof k_controls[0]; i++) {
        gd_clear(&g_d, 0xFF000000u);
        gd_m(&g_d, M_ZMINMAX, k_controls[i]);
        quad(20, 5, 5, 1);
        quad(80, 50, 50, 1);
        quad(140, 150, 150, 1);
        quad(200, 0, 80, 1);       /* z 5 at x 202.5, 15 at x 207.5 */
        quad(260, 0, 9, 1);
        gd_run(&g_d);
        DbgPrint("zrange %lx: %d %d %d %d %d %d\n", k_controls[i], drawn(40), drawn(100), drawn(160), drawn(202),
                 drawn(207), drawn(280));
    }
    /* The far plane alone on a 24-bit buffer: a quad on it stays, one in front of it goes. */
    gd_main_target(&g_d);
    gd_mf(&g_d, M_ZCLIP_MIN, 16777215.0f);
    gd_mf(&g_d, M_ZCLIP_MAX, 16777215.0f);
    gd_m(&g_d, M_ZMINMAX, 0);
    gd_clear(&g_d, 0xFF000000u);
    quad(20, 16777215.0f, 16777215.0f, 1);
    quad(80, 16777000.0f, 16777000.0f, 1);
    gd_run(&g_d);
    DbgPrint("zrange far: %d %d\n", drawn(40), drawn(100));
    /* The range of every depth the 16-bit buffer keeps: a quad in front of it (z -5) goes, one inside
     * (z 20) stays. */
    gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);
    gd_mf(&g_d, M_ZCLIP_MIN, 0.0f);
    gd_mf(&g_d, M_ZCLIP_MAX, 65535.0f);
    gd_clear(&g_d, 0xFF000000u);
    quad(20, -5, -5, 1);
    quad(80, 20, 20, 1);
    gd_run(&g_d);
    DbgPrint("zrange whole: %d %d\n", drawn(40), drawn(100));
    gd_mf(&g_d, M_ZCLIP_MIN, 10.0f);
    gd_mf(&g_d, M_ZCLIP_MAX, 100.0f);
    gd_m(&g_d, GD_M_CONTROL0, 0x00110000u);
    gd_m(&g_d, M_ZMINMAX, 0);
    gd_clear(&g_d, 0xFF000000u);
    quad(20, 50, 50, 5);
    quad(80, 50, 50, 50);
    quad(140, 50, 50, 150);
    gd_run(&g_d);
    DbgPrint("zrange w: %d %d %d\n", drawn(40), drawn(100), drawn(160));
    return 0;
}
