/* Draw states, one picture each: "ff" a fixed-function draw with a composite transform and one
 * directional light, then the same lit triangle with linear fog; "vp" a vertex program with a matrix
 * transform, a relative-addressed constant and a chain of instructions touching every opcode (its
 * result is the colour); "rc" two register-combiner stages and the final combiner; "depth" the depth
 * test and alpha blending; "tex" a quad sampling a white 4 x 4 texture on stage 0, multiplied by its
 * diffuse colour in the combiners. Positions are target pixels unless a transform says otherwise. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

/* The vertex program's text (assembled by tests/support/vsh_asm.h):
 *   DP4 oPos.x, v0, c[96]        DP4 oPos.y, v0, c[97]     DP4 oPos.z, v0, c[98]    DP4 oPos.w, v0, c[99]
 *   RCP R4.x, c[90].x            RSQ R4.y, c[90].y         RCC R4.z, c[90].z        MOV R4.w, c[91].z
 *   LOG R5, c[90].y              EXP R6, c[90].w           LIT R7, c[91]            MUL R8, R4, R5
 *   ADD R9, R8, -R7              MAD R10, R9, c[92], R7    DST R3, R5, R6           DP3 R11.x, R10, c[92]
 *   DPH R11.y, R3, c[92]         DP4 R11.z, R6, c[92]      MIN R11.w, R5.x, R6.w    MAX R2, R11, -R11
 *   SLT R0, R2, c[90]            SGE R1, R2, c[90].z       ADD R1, R0, R1           MUL R1, R1, c[93]
 *   ARL A0, v5.x                 MUL R1, R1, R2            MUL oD0, R1, c[A0+100]
 * With the constants below R1 before the last line is (0.412109375, 0.6875, 0.4375, 1). */
static const ULONG k_vp[] = {
    0x00000000u, 0x00EC001Bu, 0x08361800u, 0x00008800u,
    0x00000000u, 0x00EC201Bu, 0x08361800u, 0x00004800u,
    0x00000000u, 0x00EC401Bu, 0x08361800u, 0x00002800u,
    0x00000000u, 0x00EC601Bu, 0x08361800u, 0x00001800u,
    0x00000000u, 0x040B4000u, 0x00000000u, 0x30480000u,
    0x00000000u, 0x080B4000u, 0x00000154u, 0x30440000u,
    0x00000000u, 0x060B4000u, 0x000002A8u, 0x30420000u,
    0x00000000u, 0x002B60AAu, 0x0C000000u, 0x01400000u,
    0x00000000u, 0x0C0B4000u, 0x00000154u, 0x305F0000u,
    0x00000000u, 0x0A0B4000u, 0x000003FCu, 0x306F0000u,
    0x00000000u, 0x0E0B6000u, 0x0000006Cu, 0x307F0000u,
    0x00000000u, 0x0040001Bu, 0x4436A800u, 0x0F800000u,
    0x00000000u, 0x0060001Bu, 0x8400046Du, 0xDF900000u,
    0x00000000u, 0x008B801Bu, 0x9436186Du, 0xDFA00000u,
    0x00000000u, 0x0100001Bu, 0x5436C800u, 0x0F300000u,
    0x00000000u, 0x00AB801Bu, 0xA4361800u, 0x08B00000u,
    0x00000000u, 0x00CB801Bu, 0x34361800u, 0x04B00000u,
    0x00000000u, 0x00EB801Bu, 0x64361800u, 0x02B00000u,
    0x00000000u, 0x01200000u, 0x55FEC800u, 0x01B00000u,
    0x00000000u, 0x0140001Bu, 0xB6376800u, 0x0F200000u,
    0x00000000u, 0x016B401Bu, 0x24361800u, 0x0F000000u,
    0x00000000u, 0x018B401Bu, 0x25541800u, 0x0F100000u,
    0x00000000u, 0x0060001Bu, 0x0400006Cu, 0x5F100000u,
    0x00000000u, 0x004BA01Bu, 0x14361800u, 0x0F100000u,
    0x00000000u, 0x01A00A00u, 0x08000000u, 0x00000000u,
    0x00000000u, 0x0040001Bu, 0x14364800u, 0x0F100000u,
    0x00000000u, 0x004C801Bu, 0x14361800u, 0x0000F81Bu,
};

/* Position (4 floats), normal (3 floats), fog coordinate (1 float). */
typedef struct FfVtx {
    float x, y, z, w, nx, ny, nz, fog;
} FfVtx;

static void ff(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, GD_M_SHADER_MODE, 0);
    /* Composite matrix: x and y times 4; the viewport offset adds one pixel. */
    for (ULONG r = 0; r < 4; r++)
        for (ULONG c = 0; c < 4; c++)
            gd_mf(&g_d, 0x0680 + 16 * r + 4 * c, r == c ? (r < 2 ? 4.0f : 1.0f) : 0.0f);
    gd_identity(&g_d, 0x0480);
    gd_identity(&g_d, 0x0580);
    gd_mf(&g_d, 0x0A20, 1);
    gd_mf(&g_d, 0x0A24, 1);
    /* Light 0 directional along +z, diffuse (1, 0.5, 0.25); material black, alpha 1. */
    gd_m(&g_d, 0x0314, 1);
    gd_m(&g_d, 0x03A4, 1);
    gd_m(&g_d, 0x0298, 3u << 4);
    gd_mf(&g_d, 0x03B4, 1);
    gd_m(&g_d, 0x03BC, 1);
    gd_mf(&g_d, 0x100C, 1);
    gd_mf(&g_d, 0x1010, 0.5f);
    gd_mf(&g_d, 0x1014, 0.25f);
    gd_mf(&g_d, 0x103C, 1);
    ULONG pa;
    FfVtx *v = gd_mem(&g_d, 6 * sizeof(FfVtx), &pa);
    static const FfVtx tri[6] = {
        {10, 10, 0, 1, 0, 0, 1, 0.25f}, {60, 10, 0, 1, 0, 0, 1, 0.25f}, {10, 100, 0, 1, 0, 0, 1, 0.25f},
        {80, 10, 0, 1, 0, 0, 1, 0.25f}, {130, 10, 0, 1, 0, 0, 1, 0.25f}, {80, 100, 0, 1, 0, 0, 1, 0.25f},
    };
    for (ULONG i = 0; i < 6; i++)
        v[i] = tri[i];
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(FfVtx));
    gd_array(&g_d, GD_NORMAL, pa + 16, GD_F, 3, sizeof(FfVtx));
    gd_array(&g_d, GD_FOG, pa + 28, GD_F, 1, sizeof(FfVtx));
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 3);
    /* Linear fog from the fog coordinate, its parameters making the factor the coordinate; white fog. */
    gd_m(&g_d, 0x02A4, 1);
    gd_m(&g_d, 0x02A0, 4);
    gd_m(&g_d, 0x029C, 0x2601);
    gd_mf(&g_d, 0x09C0, 1);
    gd_mf(&g_d, 0x09C4, 1);
    gd_m(&g_d, 0x02A8, 0xFFFFFFFFu);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 3, 3);
    gd_show(&g_d, "ff");
    gd_m(&g_d, 0x02A4, 0);
    gd_m(&g_d, 0x0314, 0);
}

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
    float sel;
} Vtx;

static ULONG arrays(const Vtx *tri, ULONG n)
{
    ULONG pa;
    Vtx *v = gd_mem(&g_d, n * sizeof(Vtx), &pa);
    for (ULONG i = 0; i < n; i++)
        v[i] = tri[i];
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
    gd_array(&g_d, GD_FOG, pa + 20, GD_F, 1, sizeof(Vtx));
    return pa;
}

static void vp(void)
{
    static const float consts[] = {
        2, 4, 0.5f, 3,                       /* c[90] */
        1, 0.25f, 0, 0.5f,                   /* c[91] */
        0.25f, 0.125f, 0.0625f, 1,           /* c[92] */
        1, 0.25f, 0.125f, 0.5f,              /* c[93] */
    };
    static const float mat[] = {2, 0, 0, 20, 0, 2, 0, 20, 0, 0, 1, 0, 0, 0, 0, 1};   /* c[96..99] */
    static const float pick[] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1};                 /* c[100..102] */
    /* Two triangles: the first picks c[101], the second c[102]. */
    static const Vtx tri[6] = {
        {0, 0, 0, 1, 0, 1}, {100, 0, 0, 1, 0, 1}, {0, 100, 0, 1, 0, 1},
        {150, 0, 0, 1, 0, 2}, {250, 0, 0, 1, 0, 2}, {150, 100, 0, 1, 0, 2},
    };
    gd_clear(&g_d, 0xFF000000u);
    gd_program(&g_d, k_vp, sizeof k_vp / 16);
    gd_constants(&g_d, 90, consts, 4);
    gd_constants(&g_d, 96, mat, 4);
    gd_constants(&g_d, 100, pick, 3);
    arrays(tri, 6);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 6);
    gd_show(&g_d, "vp");
}

static void rc(void)
{
    static const Vtx tri[3] = {{20, 20, 0, 1, 0xFFC86432u, 0}, {300, 20, 0, 1, 0xFFC86432u, 0},
                               {20, 300, 0, 1, 0xFFC86432u, 0}};
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    /* Stage 0: r0 = diffuse x its constant 0 (grey 0.5). Stage 1: r0 = r0 x 1 + its constant 1 x 1
       (0.25, 0.25, 0). Final combiner: r0 in D, alpha from the diffuse alpha. Per-stage constants. */
    gd_m(&g_d, 0x0AC0, 0x04010000);
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x0AC4, 0x0C200220);
    gd_m(&g_d, 0x1E44, 12u << 8);
    gd_m(&g_d, 0x0A60, 0xFF808080u);
    gd_m(&g_d, 0x0A84, 0xFF404000u);
    gd_m(&g_d, 0x0288, 0x0000000C);
    gd_m(&g_d, 0x028C, 0x00001400);
    gd_m(&g_d, 0x1E60, 2 | 0x1000 | 0x10000);
    arrays(tri, 3);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 3);
    gd_show(&g_d, "rc");
}

static void depth(void)
{
    const float zn = 4.0e6f, zf = 12.0e6f;
    const Vtx tri[12] = {
        {20, 20, zn, 1, 0xFF0000FFu, 0}, {300, 20, zn, 1, 0xFF0000FFu, 0}, {20, 300, zn, 1, 0xFF0000FFu, 0},
        {20, 20, zf, 1, 0xFF00FF00u, 0}, {300, 20, zf, 1, 0xFF00FF00u, 0}, {20, 300, zf, 1, 0xFF00FF00u, 0},
        {340, 20, zf, 1, 0xFF0000FFu, 0}, {620, 20, zf, 1, 0xFF0000FFu, 0}, {340, 300, zf, 1, 0xFF0000FFu, 0},
        {340, 20, zn, 1, 0x80FF0000u, 0}, {620, 20, zn, 1, 0x80FF0000u, 0}, {340, 300, zn, 1, 0x80FF0000u, 0},
    };
    gd_clear(&g_d, 0xFF000000u);
    /* One combiner stage passing the diffuse colour: r0 = diffuse x 1; the final combiner as before. */
    gd_m(&g_d, 0x0AC0, 0x04200000);
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x1E60, 1);
    /* Left: a near blue triangle, then a farther green one over it (depth test, less). Right:
       half-transparent red blended over blue (source alpha, one minus source alpha, add). */
    gd_m(&g_d, 0x030C, 1);
    gd_m(&g_d, 0x0354, 0x201);
    gd_m(&g_d, 0x035C, 1);
    arrays(tri, 12);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 9);
    gd_m(&g_d, 0x0304, 1);
    gd_m(&g_d, 0x0344, 0x302);
    gd_m(&g_d, 0x0348, 0x303);
    gd_m(&g_d, 0x0350, 0x8006);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 9, 3);
    gd_show(&g_d, "depth");
}

static void tex(void)
{
    ULONG pa;
    ULONG *texels = gd_mem(&g_d, 16 * 4, &pa);
    for (ULONG i = 0; i < 16; i++)
        texels[i] = 0xFFFFFFFFu;
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, 0x030C, 0);
    gd_m(&g_d, 0x0304, 0);
    /* Swizzled A8R8G8B8, 4 x 4, one level, 2D, no texel border (bit 3), context DMA A; clamped, nearest,
     * enabled. */
    gd_texture(&g_d, 0, pa, 2u << 24 | 2u << 20 | 1u << 16 | 0x06u << 8 | 2u << 4 | 8 | 1, 0x00030303u, 0x4003FFC0u,
               0, 0x01014000u, 0);
    gd_texture0_modulate(&g_d);
    gd_quad(&g_d, 40, 40, 200, 200, 0, 0, 1, 1, 0xFF3080C0u);
    gd_show(&g_d, "tex");
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ff();
    vp();
    rc();
    depth();
    tex();
    return 0;
}
