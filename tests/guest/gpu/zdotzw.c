/* A texture stage that replaces the pixel's depth: stage 0 passes its coordinate (1, 1, 1, 1) on as a
 * texel, stage 1 takes the dot product of that texel with its coordinate (z), stage 2 the dot product
 * with its own (w) and makes z / w the depth, in the buffer's units. For each buffer form (16- and 24-bit
 * integer, 24-bit float): the buffer is cleared to its far plane, and a quad whose own depth is 10 is
 * drawn over rows 100-140 with a less-than test and depth writes, its z / w given per case. Prints the
 * word the buffer holds at the quad's middle. */
#include "sdk/gpu_draw.h"

enum {
    M_TEX_MODES = 0x1E70,
    M_DOT_MAP = 0x1E74,
    M_STAGE_INPUT = 0x1E78,
};

static GpuDraw g_d;

struct Form {
    const char *name;
    ULONG format, zbytes, control0, clear;
    float z, w;   /* stage 1's and stage 2's dot products */
};

static void run_form(const struct Form *f)
{
    gd_targets(&g_d, GD_W, GD_H, f->format, GD_W * 4, GD_W * f->zbytes, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, f->control0);
    gd_clear_zs(&g_d, GD_W, GD_H, f->clear, 0xFF000000u);
    gd_m(&g_d, GD_M_DEPTH_TEST, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x201);
    gd_m(&g_d, GD_M_DEPTH_MASK, 1);
    const float c[4][2] = {{0.0f, 100.0f}, {(float)GD_W, 100.0f}, {(float)GD_W, 140.0f}, {0.0f, 140.0f}};
    ULONG v[4 * 17];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *p = v + 17 * i;
        p[0] = gd_f(c[i][0]);
        p[1] = gd_f(c[i][1]);
        p[2] = gd_f(10.0f);
        p[3] = gd_f(1.0f);
        p[4] = 0xFFFFFFFFu;
        for (ULONG k = 0; k < 4; k++)
            p[5 + k] = gd_f(1.0f);
        /* Only x of stages 1 and 2 counts: the texel is white, so each dot product is x + y + z. */
        p[9] = gd_f(f->z);
        p[10] = p[11] = p[12] = 0;
        p[13] = gd_f(f->w);
        p[14] = p[15] = p[16] = 0;
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 68);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 68);
    gd_array(&g_d, GD_TEX0, 20, GD_F, 4, 68);
    gd_array(&g_d, GD_TEX0 + 1, 36, GD_F, 4, 68);
    gd_array(&g_d, GD_TEX0 + 2, 52, GD_F, 4, 68);
    gd_draw_inline(&g_d, GD_QUADS, v, 4 * 17);
    gd_m(&g_d, GD_M_DEPTH_TEST, 0);
    gd_run(&g_d);
    ULONG at = 120 * GD_W + 320, word = f->zbytes == 2
                                            ? ((volatile USHORT *)(0x80000000u | g_d.depth_pa))[at]
                                            : ((volatile ULONG *)(0x80000000u | g_d.depth_pa))[at];
    DbgPrint("zdotzw %s: %lx\n", f->name, word);
}

int main(void)
{
    static const struct Form k_forms[] = {
        {"z16", 0x118, 2, 0x00100000u, 0xFFFFu, 30000.0f, 2.0f},
        {"z24s8", 0x128, 4, 0x00100000u, 0xFFFFFF00u, 12000000.0f, 2.0f},
        /* 1000.0 (0x447A0000): the float's bits above its low 7 */
        {"f24s8", 0x128, 4, 0x00101000u, 0xFFFFFF00u, 500.0f, 0.5f},
    };
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_pass_program_stages(&g_d, 3);
    gd_diffuse_out(&g_d);
    gd_m(&g_d, M_TEX_MODES, 4 | 17u << 5 | 10u << 10);   /* pass-through, dot product, depth replace */
    gd_m(&g_d, M_DOT_MAP, 0);
    gd_m(&g_d, M_STAGE_INPUT, 0);
    for (ULONG i = 0; i < sizeof k_forms / sizeof k_forms[0]; i++)
        run_form(&k_forms[i]);
    gd_m(&g_d, M_TEX_MODES, 0);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    return 0;
}
