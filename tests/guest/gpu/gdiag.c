/* Draws for the renderer's debugging switches. One frame is drawn twice, so that what the switches make
 * of it shows in the second, which is shown as the picture "frame" (the renderer reads its properties at
 * the first swap); then the frame is drawn again and swapped until the host leaves the file "shot_stop".
 * On a dark grey field, every quad 100 x 100 pixels through the register combiners (r0 = diffuse):
 *   A at (40, 40): its own vertex program (gdiag_prog.h) with a fog coordinate of 1 and exponential fog
 *     of density ln 2: half its green mixed with the white fog colour;
 *   B at (180, 40): the pass-through program, blue;
 *   C at (320, 40): a quad wound clockwise on the screen while those faces are culled: not drawn;
 *   D at (460, 40): a quad whose stencil test never passes: not drawn;
 *   E at (40, 200): a near red quad, then a far yellow one behind it with a stencil test that passes
 *     (not-equal 1 on a cleared stencil): red;
 *   G at (180, 200): a white 4 x 4 texture times its diffuse colour, light blue (r0 = texture x diffuse);
 *   three white points at (320, 200) to (340, 200). */
#include "sdk/gpu_draw.h"
#include "gdiag_prog.h"

#define FAR_Z 12.0e6f
#define NEAR_Z 4.0e6f

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
    float fog;
} Vtx;

static GpuDraw g_d;
static ULONG g_tex_pa;

/* A quad (x0, y0)-(x0 + 100, y0 + 100) as a triangle strip from vertex arrays; cw: wound clockwise on the
 * screen. */
static void quad(float x0, float y0, float z, ULONG argb, int cw)
{
    ULONG pa;
    Vtx *v = gd_mem(&g_d, 4 * sizeof(Vtx), &pa);
    float x1 = x0 + 100, y1 = y0 + 100;
    Vtx a = {x0, y0, z, 1, argb, 1}, b = {x1, y0, z, 1, argb, 1}, c = {x0, y1, z, 1, argb, 1},
        d = {x1, y1, z, 1, argb, 1};
    v[0] = a;
    v[1] = cw ? b : c;
    v[2] = cw ? c : b;
    v[3] = d;
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    gd_array(&g_d, GD_FOG, pa + 20, GD_F, 1, sizeof(Vtx));
    gd_draw_arrays(&g_d, GD_TRIANGLE_STRIP, 0, 4);
}

static void frame(void)
{
    g_d.pool_used = 4 * 16 * 4;   /* vertices anew each frame, after the texture */
    gd_clear(&g_d, 0xFF202020u);
    gd_m(&g_d, 0x0AC0, 0x04200000);   /* stage 0: r0 = diffuse x 1 */
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x1E70, 0);
    gd_m(&g_d, 0x1E60, 1);

    gd_program(&g_d, (const ULONG *)k_gdiag_prog, GDIAG_PROG_SLOTS);
    gd_m(&g_d, 0x029C, 0x0800);       /* exponential fog, density ln 2 (bias 1.5: none) */
    gd_mf(&g_d, 0x09C0, 1.5f);
    gd_mf(&g_d, 0x09C4, -0.0625f);
    gd_m(&g_d, 0x02A8, 0xFFFFFFFFu);
    gd_m(&g_d, 0x02A4, 1);
    quad(40, 40, 0, 0xFF00C000u, 0);
    gd_m(&g_d, 0x02A4, 0);

    gd_pass_program(&g_d);
    quad(180, 40, 0, 0xFF0000FFu, 0);

    gd_m(&g_d, 0x03A0, 0x901);        /* counter-clockwise faces are front; back faces culled */
    gd_m(&g_d, 0x039C, 0x405);
    gd_m(&g_d, 0x0308, 1);
    quad(320, 40, 0, 0xFFFF00FFu, 1);
    gd_m(&g_d, 0x0308, 0);

    gd_m(&g_d, 0x0364, 0x200);        /* stencil: never */
    gd_m(&g_d, 0x036C, 0xFF);
    gd_m(&g_d, 0x032C, 1);
    quad(460, 40, 0, 0xFFFFFF00u, 0);
    gd_m(&g_d, 0x032C, 0);

    gd_m(&g_d, 0x0354, 0x201);        /* depth test less, written */
    gd_m(&g_d, 0x035C, 1);
    gd_m(&g_d, 0x030C, 1);
    quad(40, 200, NEAR_Z, 0xFFFF0000u, 0);
    gd_m(&g_d, 0x0364, 0x205);        /* stencil: not equal 1 */
    gd_m(&g_d, 0x0368, 1);
    gd_m(&g_d, 0x032C, 1);
    quad(40, 200, FAR_Z, 0xFFFFFF00u, 0);
    gd_m(&g_d, 0x032C, 0);
    gd_m(&g_d, 0x030C, 0);

    /* Swizzled A8R8G8B8 4 x 4, clamped, nearest, enabled; r0 = texture 0 x diffuse. */
    gd_texture(&g_d, 0, g_tex_pa, 2u << 24 | 2u << 20 | 1u << 16 | 0x06u << 8 | 2u << 4 | 8 | 1, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, 0);
    gd_m(&g_d, 0x1E70, 1);
    gd_m(&g_d, 0x0AC0, 0x08040000);
    quad(180, 200, 0, 0xFF3080C0u, 0);
    gd_m(&g_d, 0x1B0C, 0);            /* stage 0 off again */
    gd_m(&g_d, 0x1E70, 0);
    gd_m(&g_d, 0x0AC0, 0x04200000);

    ULONG pa;
    Vtx *p = gd_mem(&g_d, 3 * sizeof(Vtx), &pa);
    for (ULONG i = 0; i < 3; i++) {
        Vtx v = {320.0f + 10 * i, 200, 0, 1, 0xFFFFFFFFu, 1};
        p[i] = v;
    }
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    gd_draw_arrays(&g_d, GD_POINTS, 0, 3);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    unsigned *texels = gd_mem(&g_d, 16 * 4, &g_tex_pa);
    gd_fill32(texels, 16, 0xFFFFFFFFu);
    frame();
    gd_swap(&g_d);
    frame();
    if (!gd_show(&g_d, "frame"))
        return 1;
    while (!gd_host_file("stop")) {
        frame();
        gd_swap(&g_d);
    }
    return 0;
}
