/* Surfaces read as textures, one picture each: "rtt" draws a red and a blue half into a 64 x 64 pitched
 * target, then samples that target's memory as a linear A8R8G8B8 texture on a quad of the main target;
 * "zcolour" draws depth 0x123456 over the left half of a 64 x 64 Z24S8 target cleared to the far plane
 * with stencil 0x77, then samples the depth buffer's memory as a linear A8R8G8B8 texture: each texel is
 * the console's depth word (depth << 8 | stencil) read as colour. */
#include "sdk/gpu_draw.h"

#define OFF_W 64u
#define OFF_PITCH (OFF_W * 4u)

static GpuDraw g_d;
static ULONG g_off_pa, g_offz_pa;   /* the 64 x 64 colour and depth targets */

/* Colour and depth targets: w x h, pitched, A8R8G8B8 and Z24S8. */
static void targets(ULONG w, ULONG h, ULONG pitch, ULONG colour, ULONG depth)
{
    pb_begin(g_d.a, GD_SC, 0x200, 6);
    pb_word(g_d.a, w << 16);
    pb_word(g_d.a, h << 16);
    pb_word(g_d.a, 0x128);
    pb_word(g_d.a, pitch << 16 | pitch);
    pb_word(g_d.a, colour);
    pb_word(g_d.a, depth);
}

static void clear(ULONG w, ULONG h, ULONG argb, ULONG zs)
{
    gd_m(&g_d, 0x1D98, (w - 1) << 16);
    gd_m(&g_d, 0x1D9C, (h - 1) << 16);
    gd_m(&g_d, 0x1D8C, zs);
    gd_m(&g_d, 0x1D90, argb);
    gd_m(&g_d, 0x1D94, 0xF3);
}

/* A quad of one colour at depth z (depth-buffer units), without texture coordinates. */
static void quad_z(float x0, float y0, float x1, float y1, float z, ULONG argb)
{
    const float c[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    ULONG w[4 * 5];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *v = w + 5 * i;
        v[0] = gd_f(c[i][0]);
        v[1] = gd_f(c[i][1]);
        v[2] = gd_f(z);
        v[3] = gd_f(1);
        v[4] = argb;
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, w, 4 * 5);
}

/* The combiners pass the diffuse colour (stage 0: r0 = diffuse x 1). */
static void diffuse_only(void)
{
    gd_m(&g_d, 0x1E70, 0);
    gd_m(&g_d, 0x0AC0, 0x04200000);
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x1E60, 1);
}

/* The main target shows a 256 x 256 quad at (100, 100) sampling the 64 x 64 linear A8R8G8B8 texture at
 * pa on stage 0 (texel coordinates). */
static void show_texture(ULONG pa, const char *name)
{
    targets(GD_W, GD_H, GD_W * 4, g_d.colour_pa, g_d.depth_pa);
    clear(GD_W, GD_H, 0xFF000000u, 0xFFFFFF00u);
    gd_m(&g_d, 0x030C, 0);
    gd_texture(&g_d, 0, pa, 1u << 16 | 0x12u << 8 | 2u << 4 | 1, 0x00030303u, 0x4003FFC0u, OFF_PITCH << 16,
               0x01014000u, OFF_W << 16 | OFF_W);
    gd_m(&g_d, 0x1E70, 1);                 /* stage 0 samples a 2D texture */
    gd_m(&g_d, 0x0AC0, 0x08040000);        /* r0 = texture 0 x diffuse (white) */
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x1E60, 1);
    gd_quad(&g_d, 100, 100, 356, 356, 0, 0, OFF_W, OFF_W, 0xFFFFFFFFu);
    gd_show(&g_d, name);
    gd_m(&g_d, 0x1B0C, 0);                 /* stage 0 off again */
}

static void rtt(void)
{
    targets(OFF_W, OFF_W, OFF_PITCH, g_off_pa, g_offz_pa);
    clear(OFF_W, OFF_W, 0xFF000000u, 0xFFFFFF00u);
    diffuse_only();
    quad_z(0, 0, 32, 64, 0, 0xFFFF0000u);
    quad_z(32, 0, 64, 64, 0, 0xFF0000FFu);
    show_texture(g_off_pa, "rtt");
}

static void zcolour(void)
{
    targets(OFF_W, OFF_W, OFF_PITCH, g_off_pa, g_offz_pa);
    clear(OFF_W, OFF_W, 0xFF000000u, 0xFFFFFF77u);
    diffuse_only();
    gd_m(&g_d, 0x030C, 1);                 /* depth test on, always passing, writing */
    gd_m(&g_d, 0x0354, 0x207);
    gd_m(&g_d, 0x035C, 1);
    quad_z(0, 0, 32, 64, (float)0x123456, 0xFF00FF00u);
    show_texture(g_offz_pa, "zcolour");
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    if (!gpu_alloc(OFF_W * OFF_PITCH, &g_off_pa) || !gpu_alloc(OFF_W * OFF_PITCH, &g_offz_pa))
        return 1;
    rtt();
    zcolour();
    return 0;
}
