/* A last texture stage that reflects an eye vector about a normal and looks the reflection up in a cube
 * whose six faces are each one colour (+x red, -x green, +y blue, -y yellow, +z cyan, -z magenta). Stage
 * 0 passes its coordinate (1, 1, 1, 1) on as a white texel; stages 1 to 3 take the dot products of that
 * texel with their coordinates, which make the normal (0, 0, 1). The mode-12 stage reflects the eye its
 * three q coordinates give; the constant-eye stage (mode 18) reflects the eye vector register instead,
 * whatever the q coordinates hold. A quad over rows 100-140 per case; prints "refl NAME:" and the colour
 * at its middle. */
#include "sdk/gpu_draw.h"

enum {
    M_EYE_VECTOR = 0x181C,   /* x, y, z */
    M_TEX_MODES = 0x1E70,
    M_DOT_MAP = 0x1E74,
    M_STAGE_INPUT = 0x1E78,
};

static GpuDraw g_d;

struct Case {
    const char *name;
    ULONG mode;          /* of stage 3 */
    float eye[3];        /* the register */
    float q[3];          /* stages 1-3's q coordinates */
};

static void run_case(const struct Case *c)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, M_TEX_MODES, 4 | 17u << 5 | 17u << 10 | c->mode << 15);
    gd_mfv(&g_d, M_EYE_VECTOR, c->eye, 3);
    const float at[4][2] = {{0.0f, 100.0f}, {(float)GD_W, 100.0f}, {(float)GD_W, 140.0f}, {0.0f, 140.0f}};
    ULONG v[4 * 21];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *p = v + 21 * i;
        p[0] = gd_f(at[i][0]);
        p[1] = gd_f(at[i][1]);
        p[2] = gd_f(0.0f);
        p[3] = gd_f(1.0f);
        p[4] = 0xFFFFFFFFu;
        for (ULONG k = 0; k < 4; k++)
            p[5 + k] = gd_f(1.0f);
        /* Stage s's dot product with the white texel is x + y + z of its coordinate: the normal's
         * component s - 1 sits in x, its q in w. */
        for (ULONG s = 1; s < 4; s++) {
            p[5 + 4 * s] = gd_f(s == 3 ? 1.0f : 0.0f);
            p[6 + 4 * s] = p[7 + 4 * s] = 0;
            p[8 + 4 * s] = gd_f(c->q[s - 1]);
        }
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 84);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 84);
    for (ULONG s = 0; s < 4; s++)
        gd_array(&g_d, GD_TEX0 + s, 20 + 16 * s, GD_F, 4, 84);
    gd_draw_inline(&g_d, GD_QUADS, v, 4 * 21);
    gd_run(&g_d);
    char name[40] = "refl ";
    ULONG n = 5;
    for (const char *p = c->name; *p && n < sizeof name - 1; p++)
        name[n++] = *p;
    name[n] = 0;
    gd_probe(&g_d, name, 320, 120);
}

int main(void)
{
    static const unsigned k_colour[6] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu,
                                         0xFFFFFF00u, 0xFF00FFFFu, 0xFFFF00FFu};
    static const struct Case k_cases[] = {
        {"q", 12, {0, 0, 0}, {1, 0, 0}},            /* reflects (1, 0, 0): -x */
        {"const x", 18, {1, 0, 0}, {0, 0, 1}},      /* -x, where the q coordinates would give +z */
        {"const y", 18, {0, 1, 0}, {0, 0, 1}},      /* -y */
        {"const -7z", 18, {0, 0, -7}, {1, 0, 0}},   /* (0, 0, -7): -z */
    };
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    unsigned *faces = (unsigned *)gpu_alloc(6 * 1024, &pa);
    if (!faces)
        return 1;
    for (ULONG f = 0; f < 6; f++)
        gd_fill32(faces + 256 * f, 256, k_colour[f]);
    gd_main_target(&g_d);
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    gd_pass_program_stages(&g_d, 4);
    gd_diffuse_out(&g_d);
    /* Stage 3: a 16 x 16 A8R8G8B8 cube, one level, nearest, clamped. */
    gd_texture(&g_d, 3, pa, 1u | 4u | 8u | 2u << 4 | 0x06u << 8 | 1u << 16 | 4u << 20 | 4u << 24, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, 16u << 16 | 16u);
    gd_m(&g_d, M_DOT_MAP, 0);
    gd_m(&g_d, M_STAGE_INPUT, 0);
    /* The final combiner shows texture 3. */
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x0288, 0x0B);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);
    for (ULONG i = 0; i < sizeof k_cases / sizeof k_cases[0]; i++)
        run_case(&k_cases[i]);
    gd_m(&g_d, M_TEX_MODES, 0);
    return 0;
}
