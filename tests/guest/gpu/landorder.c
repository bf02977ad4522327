/* Targets that share memory reach it in the order they were drawn. One 64 KiB block holds in turn a
 * 128 x 128 Z24S8 depth buffer (cleared, never read back), a 128 x 128 pitched colour target (cleared
 * green) and a 64 x 64 swizzled colour target (a red quad over its first 16 KiB). A quad of the main
 * target then shows the block as a linear 128 x 128 texture, and the CPU reads that quad: red over the
 * swizzled target's rows, green past them; the depth buffer's words, older than the green and never in
 * memory, must not land over it. Prints what it read. */
#include "sdk/gpu_draw.h"

#define SIDE 128u
#define PITCH (SIDE * 4u)
#define BLOCK (SIDE * PITCH)

static GpuDraw g_d;

static void clear(ULONG w, ULONG h, ULONG argb, ULONG zs, ULONG what)
{
    gd_m(&g_d, 0x1D98, (w - 1) << 16);
    gd_m(&g_d, 0x1D9C, (h - 1) << 16);
    gd_m(&g_d, 0x1D8C, zs);
    gd_m(&g_d, 0x1D90, argb);
    gd_m(&g_d, 0x1D94, what);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000 + 3 * BLOCK))
        return 1;
    ULONG block_pa, colour_pa, depth_pa;
    volatile ULONG *block = (volatile ULONG *)gd_mem(&g_d, BLOCK, &block_pa);
    if (!block || !gd_mem(&g_d, BLOCK, &colour_pa) || !gd_mem(&g_d, BLOCK, &depth_pa))
        return 1;

    /* The depth buffer in the block, beside a colour target of its own. */
    gd_targets(&g_d, SIDE, SIDE, 0x128, PITCH, PITCH, colour_pa, block_pa);
    clear(SIDE, SIDE, 0xFF000000u, 0x12345678u, 0xF3);
    if (!gd_run(&g_d))
        return 1;
    /* The pitched colour target in the block, beside a depth buffer of its own. */
    gd_targets(&g_d, SIDE, SIDE, 0x128, PITCH, PITCH, block_pa, depth_pa);
    clear(SIDE, SIDE, 0xFF00AA00u, 0xFFFFFF00u, 0xF3);
    if (!gd_run(&g_d))
        return 1;
    /* The swizzled target at the block's start: a red quad over all of it, no depth test. */
    gd_targets(&g_d, SIDE / 2, SIDE / 2, 0x06060228u, PITCH, PITCH, block_pa, depth_pa);
    gd_m(&g_d, 0x030C, 0);
    gd_m(&g_d, 0x1E70, 0);
    gd_m(&g_d, 0x0AC0, 0x04200000);   /* r0 = diffuse */
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x1E60, 1);
    gd_quad_z(&g_d, 0, 0, SIDE / 2, SIDE / 2, gd_f(0), 0xFFFF0000u);
    if (!gd_run(&g_d))
        return 1;

    /* The main target shows the block's 128 rows as a linear texture, one texel a pixel. */
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_texture(&g_d, 0, block_pa, 1u << 16 | 0x12u << 8 | 2u << 4 | 1, 0x00030303u, 0x4003FFC0u, PITCH << 16,
               0x01014000u, SIDE << 16 | SIDE);
    gd_texture0_modulate(&g_d);
    gd_quad(&g_d, 0, 0, SIDE, SIDE, 0, 0, SIDE, SIDE, 0xFFFFFFFFu);
    if (!gd_run(&g_d))
        return 1;
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    DbgPrint("swizzled rows %08lx %08lx, past them %08lx %08lx %08lx\n", px[2 * GD_W + 2], px[30 * GD_W + 100],
             px[40 * GD_W + 2], px[80 * GD_W + 64], px[126 * GD_W + 126]);
    return 0;
}
