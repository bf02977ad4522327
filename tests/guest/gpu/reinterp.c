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

static void clear(ULONG w, ULONG h, ULONG argb, ULONG zs)
{
    gd_m(&g_d, 0x1D98, (w - 1) << 16);
    gd_m(&g_d, 0x1D9C, (h - 1) << 16);
    gd_m(&g_d, 0x1D8C, zs);
    gd_m(&g_d, 0x1D90, argb);
    gd_m(&g_d, 0x1D94, 0xF3);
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
    gd_targets(&g_d, GD_W, GD_H, 0x128, GD_W * 4, GD_W * 4, g_d.colour_pa, g_d.depth_pa);
    clear(GD_W, GD_H, 0xFF000000u, 0xFFFFFF00u);
    gd_m(&g_d, 0x030C, 0);
    gd_texture(&g_d, 0, pa, 1u << 16 | 0x12u << 8 | 2u << 4 | 1, 0x00030303u, 0x4003FFC0u, OFF_PITCH << 16,
               0x01014000u, OFF_W << 16 | OFF_W);
    gd_texture0_modulate(&g_d);
    gd_quad(&g_d, 100, 100, 356, 356, 0, 0, OFF_W, OFF_W, 0xFFFFFFFFu);
    gd_show(&g_d, name);
    gd_m(&g_d, 0x1B0C, 0);                 /* stage 0 off again */
}

static void rtt(void)
{
    gd_targets(&g_d, OFF_W, OFF_W, 0x128, OFF_PITCH, OFF_PITCH, g_off_pa, g_offz_pa);
    clear(OFF_W, OFF_W, 0xFF000000u, 0xFFFFFF00u);
    diffuse_only();
    gd_quad_z(&g_d, 0, 0, 32, 64, gd_f(0), 0xFFFF0000u);
    gd_quad_z(&g_d, 32, 0, 64, 64, gd_f(0), 0xFF0000FFu);
    show_texture(g_off_pa, "rtt");
}

static void zcolour(void)
{
    gd_targets(&g_d, OFF_W, OFF_W, 0x128, OFF_PITCH, OFF_PITCH, g_off_pa, g_offz_pa);
    clear(OFF_W, OFF_W, 0xFF000000u, 0xFFFFFF77u);
    diffuse_only();
    gd_m(&g_d, 0x030C, 1);                 /* depth test on, always passing, writing */
    gd_m(&g_d, 0x0354, 0x207);
    gd_m(&g_d, 0x035C, 1);
    gd_quad_z(&g_d, 0, 0, 32, 64, gd_f((float)0x123456), 0xFF00FF00u);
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
