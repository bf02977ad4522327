/* Blending into 16-bit targets, read by the CPU: over a cleared (zero) X1R5G5B5 target, then an R5G6B5
 * one, two quads of one colour each blend by their alpha (source alpha, one minus source alpha). The
 * chip cuts the source's 8-bit channels to the target's 5 (green of R5G6B5: 6) bits first and keeps the
 * blended sum's step unless the sum lies within 1/16 of the next step; each pixel's channels print as
 * the target's values. */
#include "sdk/gpu_draw.h"

#define SIDE 64u

static GpuDraw g_d;

static void blending(int on)
{
    gd_m(&g_d, 0x0304, (ULONG)on);
    gd_m(&g_d, 0x0344, 0x302);
    gd_m(&g_d, 0x0348, 0x303);
    gd_m(&g_d, 0x0350, 0x8006);
}

int main(void)
{
    static const ULONG k_colour[2] = {0x80FF7F3Fu, 0xBDF88440u};
    static const struct {
        const char *name;
        ULONG format, green_bits;
    } k_targets[2] = {{"x1r5g5b5", 2u, 5u}, {"r5g6b5", 3u, 6u}};   /* X1R5G5B5 with X bits one; R5G6B5 */
    ULONG pa;
    if (!gd_open(&g_d, 0x10000) || !gpu_alloc(SIDE * SIDE * 2, &pa))
        return 1;
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    for (ULONG f = 0; f < 2; f++) {
        ULONG g = k_targets[f].green_bits;
        gd_targets(&g_d, SIDE, SIDE, 0x100u | k_targets[f].format, SIDE * 2, 0, pa, 0);
        blending(0);
        gd_clear_rect(&g_d, 0, 0, SIDE - 1, SIDE - 1, 0);
        blending(1);
        gd_quad(&g_d, 0, 0, 32, SIDE, 0, 0, 1, 1, k_colour[0]);
        gd_quad(&g_d, 32, 0, SIDE, SIDE, 0, 0, 1, 1, k_colour[1]);
        blending(0);
        gd_run(&g_d);
        volatile USHORT *p = (volatile USHORT *)(0x80000000u | pa);
        for (ULONG i = 0; i < 2; i++) {
            ULONG v = p[8 * SIDE + 8 + 32 * i];
            DbgPrint("%s colour %08lx: %lu %lu %lu\n", k_targets[f].name, k_colour[i], v >> (5 + g) & 31,
                     v >> 5 & ((1u << g) - 1), v & 31);
        }
    }
    return 0;
}
