/* Register combiners that sample the very target they draw into, each pixel where it is drawn (the
 * texture is the target's own memory, texel (x, y) under pixel (x, y)), as a title does for a blend the
 * blender can't make. The target is cleared dark blue, a red quad drawn at (100, 100)-(200, 200); then a
 * quad over (150, 150)-(250, 250) draws half of what it samples, by the texture mode "project 2D" and
 * again by "project 3D". The CPU reads the target once the GPU went idle: half red over the red quad,
 * half the blue beside it; a sample of nothing drawn (white) would read grey. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

static ULONG at(ULONG x, ULONG y)
{
    return *(volatile ULONG *)(0x80000000u | (g_d.colour_pa + y * GD_W * 4 + x * 4));
}

/* Stage 0: r0.rgb = texture 0 x factor 0 (grey 0.5); the final combiner shows r0 with the diffuse alpha.
 * Without a texture: r0.rgb = diffuse. */
static void combiners(int textured)
{
    gd_m(&g_d, 0x0AC0, textured ? 0x08010000u : 0x04200000u);
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x0260, 0);
    gd_m(&g_d, 0x0AA0, 0);
    gd_m(&g_d, 0x0A60, 0xFF808080u);
    gd_m(&g_d, 0x0288, 0x0000000C);
    gd_m(&g_d, 0x028C, 0x00001400);
    gd_m(&g_d, 0x1E60, 1);
}

static void run(const char *what, ULONG mode)
{
    gd_m(&g_d, 0x1E70, 0);
    gd_clear(&g_d, 0xFF000040u);
    combiners(0);
    gd_quad(&g_d, 100, 100, 200, 200, 0, 0, 1, 1, 0xFFFF0000u);
    combiners(1);
    gd_texture(&g_d, 0, g_d.colour_pa, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u,
               (GD_W * 4) << 16, 0x01014000u, GD_W << 16 | GD_H);
    gd_m(&g_d, 0x1E70, mode);
    gd_quad(&g_d, 150, 150, 250, 250, 150, 150, 250, 250, 0xFFFFFFFFu);
    int idle = gd_run(&g_d);
    DbgPrint("%s: idle %d, over red %08lx, over blue %08lx, red %08lx, blue %08lx\n", what, idle, at(175, 175),
             at(225, 225), at(125, 125), at(300, 300));
    gd_swap(&g_d);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    run("project2d", 1);
    run("project3d", 2);
    return 0;
}
