/* A 24-bit float depth buffer under triangles whose depths are tiny: the chip takes each triangle's
 * depth differences from its last vertex in single precision, and a difference below the smallest normal
 * float comes out 0. A 16 x 16 square at rows and columns 100-116, drawn as the triangles (top left, top
 * right, bottom right) and (top left, bottom right, bottom left), its depth rising from a at the left
 * edge to b at the right. With a and b of exponent 2 (b - a = 1.5 x 2^-128) the upper-right triangle
 * keeps b, its last vertex's, and the lower-left one a; with exponent 27 the differences are normal and
 * the depth ramps across. Prints "zplane NAME:" and the words the buffer holds at the upper-right
 * triangle's right end, at the middle of its top row and at the lower-left triangle's left end. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

struct Case {
    const char *name;
    ULONG a, b;   /* the float bits of the depth at the left and the right edge */
};

static ULONG zword(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.depth_pa))[y * GD_W + x];
}

static void run_case(const struct Case *c)
{
    gd_clear_zs(&g_d, GD_W, GD_H, 0xFFFFFF00u, 0xFF000000u);
    gd_m(&g_d, GD_M_DEPTH_TEST, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x201);
    gd_m(&g_d, GD_M_DEPTH_MASK, 1);
    /* top left, top right, bottom right; top left, bottom right, bottom left */
    static const ULONG k_corner[6] = {0, 1, 2, 0, 2, 3};
    const float at[4][2] = {{100.0f, 100.0f}, {116.0f, 100.0f}, {116.0f, 116.0f}, {100.0f, 116.0f}};
    ULONG v[6 * 5];
    for (ULONG i = 0; i < 6; i++) {
        ULONG *p = v + 5 * i, k = k_corner[i];
        p[0] = gd_f(at[k][0]);
        p[1] = gd_f(at[k][1]);
        p[2] = k == 1 || k == 2 ? c->b : c->a;
        p[3] = gd_f(1.0f);
        p[4] = 0xFFFFFFFFu;
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_TRIANGLES, v, 6 * 5);
    gd_m(&g_d, GD_M_DEPTH_TEST, 0);
    gd_run(&g_d);
    DbgPrint("zplane %s: %lx %lx %lx\n", c->name, zword(115, 101), zword(108, 100), zword(100, 115));
}

int main(void)
{
    static const struct Case k_cases[] = {
        {"tiny", 0x01000000u, 0x01180000u},      /* 2^-125 and 1.1875 x 2^-125 */
        {"normal", 0x0D800000u, 0x0D980000u},    /* 2^-100 and 1.1875 x 2^-100 */
    };
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_targets(&g_d, GD_W, GD_H, 0x128, GD_W * 4, GD_W * 4, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, 0x00101000u);
    gd_pass_program_stages(&g_d, 0);
    gd_diffuse_out(&g_d);
    for (ULONG i = 0; i < sizeof k_cases / sizeof k_cases[0]; i++)
        run_case(&k_cases[i]);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    return 0;
}
