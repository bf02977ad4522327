/* Textures over render-target memory, one picture each. "cube": six 16 x 16 swizzled targets at a cube's
 * face stride, each cleared to its colour, sampled as a cube in the six directions. "inside": a 128 x 128
 * pitched target cleared in four coloured quarters; a linear 48 x 32 texture 16 rows and 40 texels into
 * it is shown 4:1. "orders": a swizzled and a pitched target holding B 0x90, G 0x60, R 0x30, A 0xC0, read
 * through A8R8G8B8 and the three reordered 32-bit formats, colour in the top row and alpha below.
 * "firstland": target A (128 x 128) cleared red over memory the CPU filled grey; target B, never drawn,
 * over A's lower rows, gets a green 32 x 32 corner; B's memory is then shown 2:1. Every target's memory
 * is first filled grey by the CPU, so older memory shows as grey. "relaid", "swizrows": see there. */
#include "sdk/gpu_draw.h"

#define BIG_W 128u
#define BIG_PITCH (BIG_W * 4u)

static GpuDraw g_d;

static void swizzled_target(ULONG pa, ULONG log2_side)
{
    gd_m(&g_d, 0x0208, 0x208u | log2_side << 16 | log2_side << 24);
    gd_m(&g_d, 0x0210, pa);
}

/* The final combiner shows texture 0: its colour, or its alpha as grey. */
static void show_texture(int alpha)
{
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x0288, alpha ? 0x18 : 0x08);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);
}

/* Stage 0: one level of code at pa, nearest, clamped; swizzled sizes as log2, linear ones by pitch. */
static void stage(ULONG pa, ULONG code, ULONG w, ULONG h, ULONG log2_w, ULONG log2_h, int cube, ULONG pitch)
{
    ULONG fmt = 1u | (cube ? 4u : 0) | 8u | 2u << 4 | code << 8 | 1u << 16;
    if (!pitch)
        fmt |= log2_w << 20 | log2_h << 24;
    gd_texture(&g_d, 0, pa, fmt, 0x00030303u, 0x4003FFC0u, pitch << 16, 0x01014000u, w << 16 | h);
    gd_m(&g_d, 0x1E70, cube ? 3 : 1);
}

/* Inline quad with a three-component texture coordinate (u, v, w constant over it). */
static void quad3(float x0, float y0, float x1, float y1, float u, float v, float w)
{
    ULONG words[4 * 7];
    const float c[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (ULONG i = 0; i < 4; i++) {
        ULONG *q = words + 7 * i;
        q[0] = gd_f(c[i][0]);
        q[1] = gd_f(c[i][1]);
        q[2] = gd_f(0);
        q[3] = gd_f(1);
        q[4] = gd_f(u);
        q[5] = gd_f(v);
        q[6] = gd_f(w);
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 28);
    gd_array(&g_d, GD_TEX0, 16, GD_F, 3, 28);
    gd_draw_inline(&g_d, GD_QUADS, words, 4 * 7);
}

static void cube(void)
{
    static const unsigned k_colour[6] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu,
                                         0xFFFFFF00u, 0xFF00FFFFu, 0xFFFF00FFu};
    static const float k_dir[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    ULONG pa;
    unsigned *faces = (unsigned *)gpu_alloc(6 * 1024, &pa);
    if (!faces)
        return;
    gd_fill32(faces, 6 * 256, 0xFF808080u);
    for (ULONG f = 0; f < 6; f++) {
        swizzled_target(pa + 1024 * f, 4);
        gd_clear_rect(&g_d, 0, 0, 15, 15, k_colour[f]);
    }
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    show_texture(0);
    stage(pa, 0x06, 16, 16, 4, 4, 1, 0);
    for (ULONG f = 0; f < 6; f++)
        quad3(8.0f + 80.0f * f, 100, 8.0f + 80.0f * f + 40, 140, k_dir[f][0], k_dir[f][1], k_dir[f][2]);
    gd_show(&g_d, "cube");
}

static void inside(void)
{
    ULONG pa;
    unsigned *big = (unsigned *)gpu_alloc(BIG_W * BIG_PITCH, &pa);
    if (!big)
        return;
    gd_fill32(big, BIG_W * BIG_W, 0xFF808080u);
    gd_pitched_target(&g_d, pa, BIG_W, BIG_W, BIG_PITCH);
    gd_clear_rect(&g_d, 0, 0, 63, 31, 0xFFFF0000u);
    gd_clear_rect(&g_d, 64, 0, 127, 31, 0xFF00FF00u);
    gd_clear_rect(&g_d, 0, 32, 63, 127, 0xFF0000FFu);
    gd_clear_rect(&g_d, 64, 32, 127, 127, 0xFFFFFF00u);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    show_texture(0);
    stage(pa + 16 * BIG_PITCH + 40 * 4, 0x12, 48, 32, 0, 0, 0, BIG_PITCH);
    gd_quad(&g_d, 100, 100, 292, 228, 0, 0, 48, 32, 0xFFFFFFFFu);
    gd_show(&g_d, "inside");
}

static void orders(void)
{
    static const ULONG k_code[8] = {0x06, 0x3A, 0x3B, 0x3C, 0x12, 0x3F, 0x40, 0x41};
    ULONG sw_pa, pt_pa;
    unsigned *sw = (unsigned *)gpu_alloc(1024, &sw_pa), *pt = (unsigned *)gpu_alloc(BIG_W * BIG_PITCH, &pt_pa);
    if (!sw || !pt)
        return;
    gd_fill32(sw, 256, 0xFF808080u);
    gd_fill32(pt, BIG_W * BIG_W, 0xFF808080u);
    swizzled_target(sw_pa, 4);
    gd_clear_rect(&g_d, 0, 0, 15, 15, 0xC0306090u);
    gd_pitched_target(&g_d, pt_pa, BIG_W, BIG_W, BIG_PITCH);
    gd_clear_rect(&g_d, 0, 0, BIG_W - 1, BIG_W - 1, 0xC0306090u);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    for (ULONG i = 0; i < 8; i++) {
        if (i < 4)
            stage(sw_pa, k_code[i], 16, 16, 4, 4, 0, 0);
        else
            stage(pt_pa, k_code[i], 16, 16, 0, 0, 0, BIG_PITCH);
        float u1 = i < 4 ? 1.0f : 16.0f, x = 8.0f + 60.0f * i;
        for (int alpha = 0; alpha < 2; alpha++) {
            show_texture(alpha);
            gd_quad(&g_d, x, 100.0f + 60 * alpha, x + 40, 140.0f + 60 * alpha, 0, 0, u1, u1, 0xFFFFFFFFu);
        }
    }
    gd_show(&g_d, "orders");
}

/* A BIG_W x BIG_W pitched target over memory the CPU filled grey, cleared red by the GPU and left bound;
 * null when memory can't be had. */
static unsigned *red_target(ULONG *pa)
{
    unsigned *a = (unsigned *)gpu_alloc(BIG_W * BIG_PITCH, pa);
    if (!a)
        return 0;
    gd_fill32(a, BIG_W * BIG_W, 0xFF808080u);
    gd_pitched_target(&g_d, *pa, BIG_W, BIG_W, BIG_PITCH);
    gd_clear_rect(&g_d, 0, 0, BIG_W - 1, BIG_W - 1, 0xFFFF0000u);
    return a;
}

static void firstland(void)
{
    ULONG pa;
    if (!red_target(&pa))
        return;
    gd_pitched_target(&g_d, pa + 32 * BIG_PITCH, BIG_W, 64, BIG_PITCH);
    gd_clear_rect(&g_d, 0, 0, 31, 31, 0xFF00FF00u);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    show_texture(0);
    stage(pa + 32 * BIG_PITCH, 0x12, BIG_W, 64, 0, 0, 0, BIG_PITCH);
    gd_quad(&g_d, 100, 100, 356, 228, 0, 0, BIG_W, 64, 0xFFFFFFFFu);
    gd_show(&g_d, "firstland");
}

/* "relaid": a pitched target the GPU drew into; the CPU then writes a swizzled 16 x 16 texture into its
 * first rows (green left half, blue right half) and the GPU draws into the target again (taking the
 * CPU's bytes into its image) before the texture is sampled as swizzled: the texture's layout, not the
 * target's rows. */
static void relaid(void)
{
    ULONG pa;
    unsigned *a = red_target(&pa);
    if (!a)
        return;
    gd_main_target(&g_d);
    gd_run(&g_d);
    for (ULONG y = 0; y < 16; y++)
        for (ULONG x = 0; x < 16; x++) {
            ULONG at = 0;
            for (ULONG b = 0; b < 4; b++)
                at |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
            a[at] = x < 8 ? 0xFF00FF00u : 0xFF0000FFu;
        }
    gd_pitched_target(&g_d, pa, BIG_W, BIG_W, BIG_PITCH);
    gd_clear_rect(&g_d, 120, 120, 127, 127, 0xFFFF0000u);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    show_texture(0);
    stage(pa, 0x06, 16, 16, 4, 4, 0, 0);
    gd_quad(&g_d, 100, 100, 228, 228, 0, 0, 1, 1, 0xFFFFFFFFu);
    gd_show(&g_d, "relaid");
}

/* "swizrows": a pitched target cleared red, then a swizzled 16 x 16 target over its first bytes cleared
 * green (left half) and blue (right half); the memory is then sampled as a linear 128 x 4 texture of the
 * pitched target's pitch, shown 2:1 across and 8:1 down from (100, 100): its rows hold the swizzled
 * target's texels interleaved (in each row of 128, the first 64 from the left half), then the red. */
static void swizrows(void)
{
    ULONG pa;
    if (!red_target(&pa))
        return;
    swizzled_target(pa, 4);
    gd_clear_rect(&g_d, 0, 0, 7, 15, 0xFF00FF00u);
    gd_clear_rect(&g_d, 8, 0, 15, 15, 0xFF0000FFu);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    show_texture(0);
    stage(pa, 0x12, BIG_W, 4, 0, 0, 0, BIG_PITCH);
    gd_quad(&g_d, 100, 100, 356, 132, 0, 0, BIG_W, 4, 0xFFFFFFFFu);
    gd_show(&g_d, "swizrows");
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    cube();
    inside();
    orders();
    firstland();
    relaid();
    swizrows();
    return 0;
}
