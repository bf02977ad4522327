/* Vertex and raster state read back once the GPU went idle, one line a case: attributes given one at a
 * time by the methods that name them (colour words, float colours, texture coordinates), the colour a
 * flat face takes (first or last vertex of a triangle, the last of a quad, the first of a polygon), the
 * attribute value a draw from arrays leaves behind for a later draw without that array, the fog
 * coordinate of a vertex program writing several lanes of the fog output, a w-buffered depth, and window
 * clips that keep a quad inside one rectangle or cut two out of it. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

/* MOV oPos, v0 / MOV oD0, v3 / MOV oFog.yw, c[120].yw */
static const ULONG k_fog_yw[] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F818u,
    0x00000000u, 0x002F007Fu, 0x0C000000u, 0x00005829u,
};

enum {
    M_SHADE_MODEL = 0x037C,       /* 0x1D00 flat, 0x1D01 smooth */
    M_FLAT_SHADE_OP = 0x09FC,     /* 0 the last vertex, 1 the first */
    M_FOG_ENABLE = 0x02A4,
    M_FOG_MODE = 0x029C,
    M_FOG_GEN = 0x02A0,
    M_FOG_COLOR = 0x02A8,
    M_FOG_PARAMS = 0x09C0,
};

static ULONG px(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x] & 0xFFFFFFu;
}

static ULONG zpx(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.depth_pa))[y * GD_W + x];
}

/* One immediate vertex at target pixel (x, y). */
static void vertex(float x, float y)
{
    const float v[4] = {x, y, 0, 1};
    gd_mfv(&g_d, GD_M_VERTEX4F, v, 4);
}

static void setters(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_begin(&g_d, GD_QUADS);
    gd_m(&g_d, 0x156C, 0xFF2080C0u);           /* colour word: bytes x, y, z, w from the low one */
    vertex(10, 10), vertex(60, 10), vertex(60, 60), vertex(10, 60);
    const float c4[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    gd_mfv(&g_d, 0x1550, c4, 4);               /* four floats */
    vertex(70, 10), vertex(120, 10), vertex(120, 60), vertex(70, 60);
    gd_end(&g_d);
    gd_run(&g_d);
    DbgPrint("setters: word %06lx floats %06lx\n", px(35, 35), px(95, 35));
}

typedef struct Vtx {
    float x, y, z, w;
    ULONG argb;
} Vtx;

static void arrays(const Vtx *v, ULONG n)
{
    ULONG pa;
    Vtx *p = gd_mem(&g_d, n * sizeof(Vtx), &pa);
    for (ULONG i = 0; i < n; i++)
        p[i] = v[i];
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
    gd_array(&g_d, GD_DIFFUSE, pa + 16, GD_UB_D3D, 4, sizeof(Vtx));
}

/* A triangle, a quad and a polygon with a colour a vertex, drawn flat by the convention op. */
static void flat(ULONG op)
{
    static const Vtx v[] = {
        {10, 100, 0, 1, 0xFFFF0000u}, {90, 100, 0, 1, 0xFF00FF00u}, {10, 180, 0, 1, 0xFF0000FFu},
        {110, 100, 0, 1, 0xFFFF0000u}, {190, 100, 0, 1, 0xFF00FF00u}, {190, 180, 0, 1, 0xFF0000FFu},
        {110, 180, 0, 1, 0xFFFFFF00u},
        {210, 100, 0, 1, 0xFFFF0000u}, {290, 100, 0, 1, 0xFF00FF00u}, {290, 180, 0, 1, 0xFF0000FFu},
        {250, 200, 0, 1, 0xFFFFFF00u}, {210, 180, 0, 1, 0xFF00FFFFu},
    };
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, M_SHADE_MODEL, 0x1D00);
    gd_m(&g_d, M_FLAT_SHADE_OP, op);
    arrays(v, sizeof v / sizeof v[0]);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 3);
    gd_draw_arrays(&g_d, GD_QUADS, 3, 4);
    gd_draw_arrays(&g_d, GD_POLYGON, 7, 5);
    gd_run(&g_d);
    gd_m(&g_d, M_SHADE_MODEL, 0x1D01);
    DbgPrint("flat %s: triangle %06lx quad %06lx %06lx polygon %06lx %06lx\n", op ? "first" : "last", px(30, 120),
             px(170, 120), px(130, 170), px(250, 120), px(230, 185));
}

/* A triangle from arrays, then a quad without the colour array: it takes the last vertex's colour. */
static void carry(void)
{
    static const Vtx v[] = {
        {10, 220, 0, 1, 0xFFFF0000u}, {90, 220, 0, 1, 0xFF00FF00u}, {10, 300, 0, 1, 0xFF204060u},
        {110, 220, 0, 1, 0}, {190, 220, 0, 1, 0}, {190, 300, 0, 1, 0}, {110, 300, 0, 1, 0},
    };
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, 0x156C, 0xFFFFFFFFu);           /* white until a draw reads the array */
    arrays(v, sizeof v / sizeof v[0]);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 3);
    gd_m(&g_d, GD_M_ARRAY_FORMAT + 4 * GD_DIFFUSE, GD_F);
    gd_draw_arrays(&g_d, GD_QUADS, 3, 4);
    gd_run(&g_d);
    DbgPrint("carry: %06lx\n", px(150, 260));
}

/* Linear fog whose factor is the coordinate, white; the program writes lanes y and w of the fog output
 * from (0, 0.5, 0, 1) swizzled .ywww. */
static void fog_lanes(void)
{
    static const float c[4] = {0.0f, 0.5f, 0.0f, 1.0f};
    gd_clear(&g_d, 0xFF000000u);
    gd_program(&g_d, k_fog_yw, sizeof k_fog_yw / 16);
    gd_constants(&g_d, 120, c, 1);
    gd_m(&g_d, M_FOG_ENABLE, 1);
    gd_m(&g_d, M_FOG_GEN, 4);
    gd_m(&g_d, M_FOG_MODE, 0x2601);
    gd_mf(&g_d, M_FOG_PARAMS, 1);
    gd_mf(&g_d, M_FOG_PARAMS + 4, 1);
    gd_m(&g_d, M_FOG_COLOR, 0xFFFFFFFFu);
    gd_quad(&g_d, 10, 320, 90, 400, 0, 0, 1, 1, 0xFF000000u);
    gd_run(&g_d);
    gd_m(&g_d, M_FOG_ENABLE, 0);
    gd_pass_program(&g_d);
    DbgPrint("fog lanes: %06lx\n", px(50, 360));
}

/* A w-buffered quad at w 60.75 in a 24-bit integer buffer: the whole steps of w are kept. */
static void wbuffer(void)
{
    ULONG v[4 * 5];
    const float c[4][2] = {{300, 300}, {380, 300}, {380, 380}, {300, 380}};
    for (ULONG i = 0; i < 4; i++) {
        v[5 * i] = gd_f(c[i][0]);
        v[5 * i + 1] = gd_f(c[i][1]);
        v[5 * i + 2] = gd_f(0.0f);
        v[5 * i + 3] = gd_f(60.75f);
        v[5 * i + 4] = 0xFFFFFFFFu;
    }
    gd_m(&g_d, 0x0290, 1u << 16 | 1);          /* w-buffered, stencil writes */
    gd_m(&g_d, 0x030C, 1);
    gd_m(&g_d, 0x0354, 0x207);
    gd_m(&g_d, 0x035C, 1);
    gd_clear(&g_d, 0xFF000000u);
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(&g_d, GD_QUADS, v, 4 * 5);
    gd_run(&g_d);
    gd_m(&g_d, 0x030C, 0);
    gd_m(&g_d, 0x0290, 1);
    DbgPrint("w-buffer: depth %lx\n", zpx(340, 340) >> 8);
}

/* A quad over the bottom of the target with window 0 at (100, 400)-(199, 449) and window 1 at
 * (150, 430)-(249, 469). Inclusive, window 0 alone keeps its part of the quad; exclusive, window 0
 * alone is cut out of it. Then window 0 over the whole target with window 1 left as it was: inclusive,
 * the quad is whole. */
static void window_clip(ULONG exclusive, ULONG whole)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_m(&g_d, 0x02B4, exclusive);
    gd_m(&g_d, 0x02C0, whole ? 639u << 16 : 199u << 16 | 100);
    gd_m(&g_d, 0x02E0, whole ? 479u << 16 : 449u << 16 | 400);
    gd_m(&g_d, 0x02C4, 249u << 16 | 150);
    gd_m(&g_d, 0x02E4, 469u << 16 | 430);
    gd_quad(&g_d, 0, 380, 640, 470, 0, 0, 1, 1, 0xFFFFFFFFu);
    gd_run(&g_d);
    gd_m(&g_d, 0x02B4, 0);
    gd_m(&g_d, 0x02C0, 639u << 16);
    gd_m(&g_d, 0x02E0, 479u << 16);
    gd_m(&g_d, 0x02C4, 0);
    gd_m(&g_d, 0x02E4, 0);
    DbgPrint("window %s%s: first %06lx second %06lx outside %06lx\n", exclusive ? "exclusive" : "inclusive",
             whole ? " whole" : "", px(120, 410), px(230, 460), px(300, 420));
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    setters();
    flat(0);
    flat(1);
    carry();
    fog_lanes();
    wbuffer();
    window_clip(0, 0);
    window_clip(1, 0);
    window_clip(0, 1);
    return 0;
}
