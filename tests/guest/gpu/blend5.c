/* Blending into targets whose blend the shader works, read by the CPU. Over a cleared (zero) X1R5G5B5
 * target, then an R5G6B5 one, two quads of one colour each blend by their alpha (source alpha, one minus
 * source alpha): the chip cuts the source's 8-bit channels to the target's 5 (green of R5G6B5: 6) bits
 * first and keeps the blended sum's step unless the sum lies within 1/16 of the next step; each pixel's
 * channels print as the target's values. Then, in those targets and an X1A7R8G8B8 one, two overlapping
 * quads in one draw: where both cover a pixel the second blends over what the first wrote. */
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

/* Quads over the whole height from x0[i] to x1[i], one draw, in one colour. */
static void quads(const float *x0, const float *x1, ULONG n, ULONG argb)
{
    ULONG w[2 * 4 * 5];
    for (ULONG q = 0; q < n; q++)
        for (ULONG i = 0; i < 4; i++) {
            ULONG *v = w + 5 * (4 * q + i);
            v[0] = gd_f(i == 1 || i == 2 ? x1[q] : x0[q]);
            v[1] = gd_f(i >= 2 ? (float)SIDE : 0.0f);
            v[2] = gd_f(0);
            v[3] = gd_f(1);
            v[4] = argb;
        }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, w, n * 4 * 5);
}

static void clear(void)
{
    blending(0);
    gd_clear_rect(&g_d, 0, 0, SIDE - 1, SIDE - 1, 0);
    blending(1);
}

int main(void)
{
    static const ULONG k_colour[2] = {0x80FF7F3Fu, 0xBDF88440u};
    /* X1R5G5B5 with X bits one, R5G6B5, X1A7R8G8B8 with X bits zero */
    static const struct {
        const char *name;
        ULONG format, green_bits;
    } k_targets[3] = {{"x1r5g5b5", 2u, 5u}, {"r5g6b5", 3u, 6u}, {"x1a7r8g8b8", 6u, 8u}};
    ULONG pa;
    if (!gd_open(&g_d, 0x10000) || !gpu_alloc(SIDE * SIDE * 4, &pa))
        return 1;
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    volatile USHORT *p = (volatile USHORT *)(0x80000000u | pa);
    volatile ULONG *p32 = (volatile ULONG *)(0x80000000u | pa);
    for (ULONG f = 0; f < 3; f++) {
        ULONG g = k_targets[f].green_bits, bytes = g == 8 ? 4 : 2;
        gd_targets(&g_d, SIDE, SIDE, 0x100u | k_targets[f].format, SIDE * bytes, 0, pa, 0);
        if (bytes == 2) {
            clear();
            for (ULONG i = 0; i < 2; i++) {
                const float x0 = 32.0f * (float)i, x1 = x0 + 32.0f;
                quads(&x0, &x1, 1, k_colour[i]);
            }
            blending(0);
            gd_run(&g_d);
            for (ULONG i = 0; i < 2; i++) {
                ULONG v = p[8 * SIDE + 8 + 32 * i];
                DbgPrint("%s colour %08lx: %lu %lu %lu\n", k_targets[f].name, k_colour[i], v >> (5 + g) & 31,
                         v >> 5 & ((1u << g) - 1), v & 31);
            }
        }
        static const float k_x0[2] = {0.0f, 16.0f}, k_x1[2] = {48.0f, 64.0f};
        clear();
        quads(k_x0, k_x1, 2, k_colour[0]);
        blending(0);
        gd_run(&g_d);
        /* Red where one quad covers the pixel, and where both do (about 1.5 times as much) */
        ULONG once, twice;
        if (bytes == 2)
            once = p[8 * SIDE + 8] >> (5 + g) & 31, twice = p[8 * SIDE + 32] >> (5 + g) & 31;
        else
            once = p32[8 * SIDE + 8] >> 16 & 255, twice = p32[8 * SIDE + 32] >> 16 & 255;
        DbgPrint("%s overlap in one draw: %s\n", k_targets[f].name,
                 twice >= once + once * 3 / 8 ? "blends over the first" : "lost the first");
    }
    return 0;
}
