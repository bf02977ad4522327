/* The slope offset of w-buffered triangles, read back by the CPU once the GPU went idle: a triangle whose
 * top edge lies on a pixel row and one whose apex lies between rows, w growing across both, through the
 * fixed-function stages (pretransformed) and through a vertex program, with the polygon offset's slope
 * factor on; a 24-bit buffer and a 16-bit one; and with a window whose columns cut off the first
 * triangle's top vertex, or whose first row lies below the second's. One line a case: the depth words
 * at three pixels of each triangle, in decimal. Then a wall whose w grows across x and a roof whose w grows down
 * y, cut by the window's first column, in a 16-bit buffer with the slope factor 65536: their words
 * where w plus the offset lies a few thousandths of a step below a whole step. */
#include "sdk/gpu_draw.h"

enum {
    M_OFFSET_FILL = 0x0338,
    M_OFFSET_FACTOR = 0x0384,
    M_OFFSET_UNITS = 0x0388,
    M_WINDOW_H = 0x02C0,          /* window 0: first and last column */
    M_WINDOW_V = 0x02E0,          /* ... row */
};

static GpuDraw g_d;

/* x, y in target pixels, w. */
static const float k_tris[2][3][3] = {
    {{100.0f, 50.0f, 2000.0f}, {300.0f, 50.0f, 8000.0f}, {100.0f, 250.0f, 2000.0f}},
    {{200.3f, 300.2f, 3000.0f}, {150.0f, 400.0f, 1000.0f}, {260.0f, 400.0f, 6000.0f}},
};
static const USHORT k_at[2][3][2] = {{{100, 50}, {250, 60}, {110, 200}}, {{200, 301}, {160, 395}, {250, 398}}};
/* Inside the windows: columns 150-639, rows 320-479. */
static const USHORT k_at_cut[2][2][3][2] = {
    {{{160, 50}, {250, 60}, {200, 100}}, {{200, 301}, {160, 395}, {250, 398}}},
    {{{100, 50}, {250, 60}, {110, 200}}, {{200, 330}, {160, 395}, {250, 398}}},
};

/* The pass-through program takes target pixels and w; the fixed-function stages, with identity
 * matrices, the clip position (x w, y w, 0, w). */
static void triangle(const float (*t)[3], int program)
{
    ULONG v[3 * 5];
    for (ULONG i = 0; i < 3; i++) {
        float s = program ? 1.0f : t[i][2];
        v[5 * i] = gd_f(t[i][0] * s);
        v[5 * i + 1] = gd_f(t[i][1] * s);
        v[5 * i + 2] = gd_f(0.0f);
        v[5 * i + 3] = gd_f(t[i][2]);
        v[5 * i + 4] = 0xFFFFFFFFu;
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_TRIANGLES, v, 3 * 5);
}

static void fixed_function(void)
{
    gd_fixed_identity(&g_d);
}

/* Both triangles with the slope factor, through a vertex program or the fixed-function stages, into the
 * main 24-bit buffer or a 16-bit one; drawn in columns 150-639 alone with cut 1, in rows 320-479 with
 * cut 2. */
static void run(const char *name, float factor, int program, int z16, int cut)
{
    if (z16)
        gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);
    else
        gd_main_target(&g_d);
    gd_m(&g_d, GD_M_CONTROL0, 0x00110000u);
    gd_clear(&g_d, 0xFF000000u);
    if (program)
        gd_pass_program(&g_d);
    else
        fixed_function();
    gd_mf(&g_d, M_OFFSET_FACTOR, factor);
    gd_mf(&g_d, M_OFFSET_UNITS, 0.0f);
    gd_m(&g_d, M_OFFSET_FILL, 1);
    if (cut) {
        gd_m(&g_d, M_WINDOW_H, cut == 1 ? 639u << 16 | 150 : 639u << 16);
        gd_m(&g_d, M_WINDOW_V, cut == 1 ? 479u << 16 : 479u << 16 | 320);
    }
    triangle(k_tris[0], program);
    triangle(k_tris[1], program);
    gd_m(&g_d, M_OFFSET_FILL, 0);
    gd_run(&g_d);
    gd_m(&g_d, M_WINDOW_H, 639u << 16);
    gd_m(&g_d, M_WINDOW_V, 479u << 16);
    const USHORT(*at)[3][2] = cut ? k_at_cut[cut - 1] : k_at;
    ULONG v[6];
    for (ULONG i = 0; i < 6; i++) {
        ULONG x = at[i / 3][i % 3][0], y = at[i / 3][i % 3][1];
        v[i] = z16 ? ((volatile USHORT *)(0x80000000u | g_d.depth_pa))[y * GD_W + x]
                   : ((volatile ULONG *)(0x80000000u | g_d.depth_pa))[y * GD_W + x] >> 8;
    }
    DbgPrint("%s: %lu %lu %lu %lu %lu %lu\n", name, v[0], v[1], v[2], v[3], v[4], v[5]);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
}

/* Quads through the pass-through program into a 16-bit buffer with the slope factor 65536, the window's
 * columns 150-639: a wall, w 58.38 along column 150 and 325.81 along column 637.3125; a roof, w 58.38
 * along row 0 and 325.81 along row 487.3125. Prints the words at five pixels. */
static const float k_wall[4][3] = {{637.3125f, -26.8125f, 325.805786f}, {637.3125f, 506.75f, 325.805786f},
                                   {150.0f, 1728.6875f, 58.3799934f}, {150.0f, -1248.6875f, 58.3799934f}};
static const USHORT k_wall_at[5][2] = {{160, 240}, {297, 240}, {298, 240}, {299, 240}, {400, 240}};
static const float k_roof[4][3] = {{-1168.6875f, 0.0f, 58.3799934f}, {1808.6875f, 0.0f, 58.3799934f},
                                   {586.75f, 487.3125f, 325.805786f}, {53.1875f, 487.3125f, 325.805786f}};
static const USHORT k_roof_at[5][2] = {{300, 10}, {300, 97}, {300, 104}, {300, 148}, {300, 200}};

static void quad16(const char *name, const float (*q)[3], const USHORT (*at)[2])
{
    ULONG v[4 * 5], z[5];
    for (ULONG i = 0; i < 4; i++) {
        v[5 * i] = gd_f(q[i][0]);
        v[5 * i + 1] = gd_f(q[i][1]);
        v[5 * i + 2] = gd_f(0.0f);
        v[5 * i + 3] = gd_f(q[i][2]);
        v[5 * i + 4] = 0xFFFFFFFFu;
    }
    gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 2, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, 0x00110000u);
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_mf(&g_d, M_OFFSET_FACTOR, 65536.0f);
    gd_mf(&g_d, M_OFFSET_UNITS, 0.0f);
    gd_m(&g_d, M_OFFSET_FILL, 1);
    gd_m(&g_d, M_WINDOW_H, 639u << 16 | 150);
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, v, 4 * 5);
    gd_m(&g_d, M_OFFSET_FILL, 0);
    gd_run(&g_d);
    gd_m(&g_d, M_WINDOW_H, 639u << 16);
    for (ULONG i = 0; i < 5; i++)
        z[i] = ((volatile USHORT *)(0x80000000u | g_d.depth_pa))[at[i][1] * GD_W + at[i][0]];
    DbgPrint("%s: %lu %lu %lu %lu %lu\n", name, z[0], z[1], z[2], z[3], z[4]);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_m(&g_d, GD_M_DEPTH_TEST, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x207);   /* always: every pixel writes its depth */
    gd_m(&g_d, GD_M_DEPTH_MASK, 1);
    run("fixed 24 none", 0.0f, 0, 0, 0);
    run("fixed 24 x4", 4.0f, 0, 0, 0);
    run("program 24 x4", 4.0f, 1, 0, 0);
    run("program 24 x262144", 262144.0f, 1, 0, 0);
    run("fixed 24 x262144", 262144.0f, 0, 0, 0);
    run("fixed 16 x4", 4.0f, 0, 1, 0);
    run("program 16 x65536", 65536.0f, 1, 1, 0);
    run("fixed 24 x4 cut", 4.0f, 0, 0, 1);
    run("program 24 x4 cut", 4.0f, 1, 0, 1);
    run("fixed 24 x4 rows", 4.0f, 0, 0, 2);
    quad16("wall 16 x65536", k_wall, k_wall_at);
    quad16("roof 16 x65536", k_roof, k_roof_at);
    return 0;
}
