/* Per-pixel operations read back by the CPU once the GPU went idle: each case draws into the main target
 * and prints the A8R8G8B8 words at its probe points as "CASE: word word ..." (gd_print_probes). The host
 * test holds what the chip's documented behaviour gives for each.
 *
 * Cases: the fog factor of each fog kind from its two parameters and a fog coordinate, blue quads fogged
 * towards red (the exponential kinds take the first parameter as a bias of their exponent, the absolute
 * exponential kind the magnitude of the whole exponent), then two of them again with the fog generated
 * from the eye distance, which a vertex program leaves the chip without, and the fog a program that
 * never writes oFog reads: what the draw before left in the chip's one fog register, from a program's
 * quad, a fixed-function quad (planar fog through a model-view that doubles z) and a program's draw from
 * arrays, each time its last vertex's; the signed blend equations over a cleared target,
 * each with three pairs of blend factors, through the fixed-function pixel path and the combiners; a red
 * ramp between vertex colours given as floats between two bytes; a flat quad drawn as its edges with back
 * faces culled. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

enum {
    M_COMB_ALPHA_IN = 0x0260,
    M_CULL_ENABLE = 0x0308,
    M_BLEND_ENABLE = 0x0304,
    M_BLEND_SFACTOR = 0x0344,
    M_BLEND_DFACTOR = 0x0348,
    M_BLEND_EQUATION = 0x0350,
    M_FINAL0 = 0x0288,
    M_FINAL1 = 0x028C,
    M_FOG_MODE = 0x029C,
    M_FOG_GEN = 0x02A0,
    M_FOG_ENABLE = 0x02A4,
    M_FOG_COLOR = 0x02A8,
    M_FOG_PARAMS = 0x09C0,
    M_SHADE_MODEL = 0x037C,
    M_POLYGON_MODE_FRONT = 0x038C,
    M_POLYGON_MODE_BACK = 0x0390,
    M_COMB_COLOR_IN = 0x0AC0,
    M_COMB_ALPHA_OUT = 0x0AA0,
    M_DIFFUSE4F = 0x1550,
    M_DIFFUSE4UB = 0x156C,
    M_FOG_COORD = 0x1698,
    M_COMB_COLOR_OUT = 0x1E40,
    M_COMB_CONTROL = 0x1E60,
};

/* MOV oPos, v0 / MOV oD0, v3 / MOV oFog, v5 */
static const ULONG k_fog_prog[] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F818u,
    0x00000000u, 0x00200A1Bu, 0x08000000u, 0x0000F829u,
};

/* MOV oPos, v0 / MOV oD0, v3: no oFog */
static const ULONG k_nofog_prog[] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F819u,
};

static void vertex_z(float x, float y, float z)
{
    const float p[4] = {x, y, z, 1};
    gd_mfv(&g_d, GD_M_VERTEX4F, p, 4);
}

static void vertex(float x, float y)
{
    vertex_z(x, y, 0);
}

/* A quad over (x, y)-(x + 40, y + 40) of one colour and fog coordinate. */
static void quad(float x, float y, ULONG abgr, float fog)
{
    gd_begin(&g_d, GD_QUADS);
    gd_m(&g_d, M_DIFFUSE4UB, abgr);
    gd_mf(&g_d, M_FOG_COORD, fog);
    vertex(x, y);
    vertex(x + 40, y);
    vertex(x + 40, y + 40);
    vertex(x, y + 40);
    gd_end(&g_d);
}

/* One combiner stage r0 = diffuse, then the final combiner's colour words (its alpha is v0's). */
static void combine(ULONG final0)
{
    gd_m(&g_d, M_COMB_COLOR_IN, 0x04200000);
    gd_m(&g_d, M_COMB_ALPHA_IN, 0x14300000);
    gd_m(&g_d, M_COMB_COLOR_OUT, 12u << 4);
    gd_m(&g_d, M_COMB_ALPHA_OUT, 12u << 4);
    gd_m(&g_d, M_COMB_CONTROL, 1);
    gd_m(&g_d, M_FINAL0, final0);
    gd_m(&g_d, M_FINAL1, 0x1480);
}

/* Exponential fog (1.51, -0.25) in the row y 110-150: a program's quad with the coordinate 0.25, then a
 * quad of a program without oFog at x 60; a fixed-function quad with planar fog whose last vertex lies at
 * z 0.1875 under a model-view doubling z, then the program without oFog at x 160; a program's triangle
 * from arrays whose last vertex has the coordinate 0.125, then the program without oFog at x 260. The
 * quads without oFog give the coordinate 0, which alone would leave them unfogged. */
static void fog_carried(void)
{
    static const float params[3] = {1.51f, -0.25f, 0.0f};
    gd_m(&g_d, M_FOG_GEN, 0);
    gd_m(&g_d, M_FOG_MODE, 0x800);
    gd_mfv(&g_d, M_FOG_PARAMS, params, 3);
    gd_program(&g_d, k_fog_prog, sizeof k_fog_prog / 16);
    quad(10, 110, 0xFFFF0000u, 0.25f);
    gd_program(&g_d, k_nofog_prog, sizeof k_nofog_prog / 16);
    quad(60, 110, 0xFFFF0000u, 0.0f);

    gd_fixed_identity(&g_d);
    gd_mf(&g_d, 0x0480 + 16 * 2 + 4 * 2, 2.0f);
    static const float plane[4] = {0, 0, 1, 0};
    gd_mfv(&g_d, 0x09D0, plane, 4);
    gd_m(&g_d, M_FOG_GEN, 2);
    gd_begin(&g_d, GD_QUADS);
    gd_m(&g_d, M_DIFFUSE4UB, 0xFFFF0000u);
    vertex_z(110, 110, 0);
    vertex_z(150, 110, 0);
    vertex_z(150, 150, 0);
    vertex_z(110, 150, 0.1875f);
    gd_end(&g_d);
    gd_m(&g_d, M_FOG_GEN, 0);
    gd_program(&g_d, k_nofog_prog, sizeof k_nofog_prog / 16);
    quad(160, 110, 0xFFFF0000u, 0.0f);

    typedef struct {
        float x, y, z, w;
        ULONG argb;
        float fog;
    } Vtx;
    static const Vtx k_tri[3] = {{210, 110, 0, 1, 0xFF0000FFu, 0.5f},
                                 {250, 110, 0, 1, 0xFF0000FFu, 0.5f},
                                 {210, 150, 0, 1, 0xFF0000FFu, 0.125f}};
    ULONG pa;
    Vtx *v = gd_mem(&g_d, sizeof k_tri, &pa);
    for (ULONG i = 0; i < 3; i++)
        v[i] = k_tri[i];
    gd_program(&g_d, k_fog_prog, sizeof k_fog_prog / 16);
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    gd_array(&g_d, GD_FOG, pa + 20, GD_F, 1, sizeof(Vtx));
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 3);
    gd_arrays_off(&g_d);
    gd_program(&g_d, k_nofog_prog, sizeof k_nofog_prog / 16);
    quad(260, 110, 0xFFFF0000u, 0.0f);
    gd_program(&g_d, k_fog_prog, sizeof k_fog_prog / 16);
}

struct FogCase {
    ULONG mode;
    float p0, p1, coord[2];
};

static void fog(void)
{
    static const struct FogCase k_cases[] = {
        {0x800, 1.51f, -0.25f, {0.5f, 0.0f}},      /* exponential */
        {0x802, 1.51f, 1.0f, {-0.01f, 0.01f}},     /* exponential, absolute */
        {0x801, 1.6f, 0.0f, {0.0f, 3.0f}},         /* squared exponential */
        {0x804, 2.0f, -0.25f, {-2.0f, 2.0f}},      /* linear, absolute */
    };
    gd_clear(&g_d, 0xFF000000u);
    gd_program(&g_d, k_fog_prog, sizeof k_fog_prog / 16);
    combine(0x13040300);   /* fog.a x v0 + (1 - fog.a) x fog.rgb */
    gd_m(&g_d, M_FOG_ENABLE, 1);
    gd_m(&g_d, M_FOG_COLOR, 0xFF0000FFu);           /* red in the low byte */
    for (ULONG i = 0; i < sizeof k_cases / sizeof k_cases[0]; i++) {
        const struct FogCase *c = &k_cases[i];
        const float params[3] = {c->p0, c->p1, 0.0f};
        gd_m(&g_d, M_FOG_MODE, c->mode);
        gd_mfv(&g_d, M_FOG_PARAMS, params, 3);
        quad(10 + 100 * (float)i, 10, 0xFFFF0000u, c->coord[0]);   /* blue */
        quad(10 + 100 * (float)i, 60, 0xFFFF0000u, c->coord[1]);
    }
    /* The first and last kinds again under radial fog generation: the same oFog writes. */
    gd_m(&g_d, M_FOG_GEN, 1);
    for (ULONG i = 0; i < 2; i++) {
        const struct FogCase *c = &k_cases[i ? 3 : 0];
        const float params[3] = {c->p0, c->p1, 0.0f};
        gd_m(&g_d, M_FOG_MODE, c->mode);
        gd_mfv(&g_d, M_FOG_PARAMS, params, 3);
        quad(410 + 100 * (float)i, 10, 0xFFFF0000u, c->coord[0]);
        quad(410 + 100 * (float)i, 60, 0xFFFF0000u, c->coord[1]);
    }
    fog_carried();
    gd_m(&g_d, M_FOG_GEN, 0);
    gd_m(&g_d, M_FOG_ENABLE, 0);
    gd_run(&g_d);
    static const char *const k_names[] = {"fog exp", "fog exp abs", "fog exp2", "fog linear abs",
                                          "fog radial exp", "fog radial linear abs"};
    for (ULONG i = 0; i < 6; i++) {
        const ULONG at[2][2] = {{30 + 100 * i, 30}, {30 + 100 * i, 80}};
        gd_print_probes(&g_d, k_names[i], at, 2);
    }
    const ULONG at[4][2] = {{30, 130}, {80, 130}, {180, 130}, {280, 130}};
    gd_print_probes(&g_d, "fog carried", at, 4);
}

/* The signed add and reverse subtract over a target cleared to 80ff4010, a source of 1080 30f8 (bytes
 * over and under 128) with the factors ZERO/ZERO, ONE/ONE and SRC_ALPHA/ONE_MINUS_SRC_ALPHA: one row of
 * three quads per equation, printed as "NAME add" and "NAME revsub". */
static void signed_blend(const char *name)
{
    static const ULONG k_factors[3][2] = {{0, 0}, {1, 1}, {0x302, 0x303}};
    static const ULONG k_equations[2] = {0xF006, 0xF005};
    gd_clear(&g_d, 0x80FF4010u);
    gd_m(&g_d, M_BLEND_ENABLE, 1);
    for (ULONG e = 0; e < 2; e++) {
        gd_m(&g_d, M_BLEND_EQUATION, k_equations[e]);
        for (ULONG f = 0; f < 3; f++) {
            gd_m(&g_d, M_BLEND_SFACTOR, k_factors[f][0]);
            gd_m(&g_d, M_BLEND_DFACTOR, k_factors[f][1]);
            gd_quad_z(&g_d, 10 + 50 * (float)f, 10 + 50 * (float)e, 50 + 50 * (float)f, 50 + 50 * (float)e, 0,
                      0x108030F8u);
        }
    }
    gd_m(&g_d, M_BLEND_ENABLE, 0);
    gd_run(&g_d);
    for (ULONG e = 0; e < 2; e++) {
        char line[48];
        ULONG n = 0;
        for (const char *p = name; *p && n < 32; p++)
            line[n++] = *p;
        for (const char *p = e ? " revsub" : " add"; *p; p++)
            line[n++] = *p;
        line[n] = 0;
        const ULONG at[3][2] = {{30, 30 + 50 * e}, {80, 30 + 50 * e}, {130, 30 + 50 * e}};
        gd_print_probes(&g_d, line, at, 3);
    }
}

/* A quad from x 0 to 128 whose red runs from 100.45 / 255 on the left to 164.45 / 255 on the right, given
 * as floats; printed as "colour steps" at x 0, 4 and 8. */
static void colour_steps(void)
{
    static const float k_x[4] = {0, 128, 128, 0}, k_y[4] = {200, 200, 240, 240};
    gd_clear(&g_d, 0xFF000000u);
    gd_begin(&g_d, GD_QUADS);
    for (ULONG i = 0; i < 4; i++) {
        const float c[4] = {(k_x[i] ? 164.45f : 100.45f) / 255.0f, 0, 0, 1};
        gd_mfv(&g_d, M_DIFFUSE4F, c, 4);
        vertex(k_x[i], k_y[i]);
    }
    gd_end(&g_d);
    gd_run(&g_d);
    const ULONG at[3][2] = {{0, 220}, {4, 220}, {8, 220}};
    gd_print_probes(&g_d, "colour steps", at, 3);
}

/* A quad through pixel centres, (100, 300) to (200, 400), its corners red, green, blue and white in turn,
 * flat shaded and drawn as its edges (front and back faces) with culling on: printed as "flat outline" at
 * the middle of its top, right, bottom and left edges. */
static void flat_outline(void)
{
    static const float k_x[4] = {100.5f, 200.5f, 200.5f, 100.5f}, k_y[4] = {300.5f, 300.5f, 400.5f, 400.5f};
    static const ULONG k_argb[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, M_SHADE_MODEL, 0x1D00);
    gd_m(&g_d, M_POLYGON_MODE_FRONT, 0x1B01);
    gd_m(&g_d, M_POLYGON_MODE_BACK, 0x1B01);
    gd_m(&g_d, M_CULL_ENABLE, 1);
    gd_begin(&g_d, GD_QUADS);
    for (ULONG i = 0; i < 4; i++) {
        gd_m(&g_d, M_DIFFUSE4UB, k_argb[i]);
        vertex(k_x[i], k_y[i]);
    }
    gd_end(&g_d);
    gd_m(&g_d, M_CULL_ENABLE, 0);
    gd_m(&g_d, M_POLYGON_MODE_FRONT, 0x1B02);
    gd_m(&g_d, M_POLYGON_MODE_BACK, 0x1B02);
    gd_m(&g_d, M_SHADE_MODEL, 0x1D01);
    gd_run(&g_d);
    const ULONG at[4][2] = {{150, 300}, {200, 350}, {150, 400}, {100, 350}};
    gd_print_probes(&g_d, "flat outline", at, 4);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    signed_blend("signed blend");
    colour_steps();
    flat_outline();
    fog();
    combine(0x00000004);   /* A, B and C zero, D v0: the diffuse colour */
    signed_blend("signed blend combiners");
    return 0;
}
