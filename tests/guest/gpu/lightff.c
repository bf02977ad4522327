/* Fixed-function lighting, one picture each. "spec": one directional light whose half vector is the
 * normal's axis, so each quad's N.H is the length of its normal; the light has only a specular colour
 * (white), and the chip's specular curve comes from the six specular parameters, here
 * f(x) = (x - 0.5) / (2 - x), nothing below its zero, negative past its pole. Five quads in a row with normal
 * lengths 0.4, 0.8, 1.0, 1.5 and 2.5; then the same five with the specular output switched off, where the
 * lit specular adds to the diffuse colour, with separate specular off and then on. "twoside": the light's front
 * diffuse is red and its back diffuse blue; a clockwise (front) and a counter-clockwise (back) quad whose
 * normals face the light from their own side, with two-sided lighting on, then the back quad with it off
 * (lit from the front colours with its normal facing away: black). The back specular parameters stay
 * zero: their curve has no denominator, and the unlit specular colour stays unlit. "ldir": a directional
 * light whose direction register is (0, 0, 2), grey diffuse 0.25, over a quad with normal (0, 0, 1): the
 * chip takes the direction as written, N.L = 2. "point": a point light without a local viewer, far off along
 * (1, 0, -1) from a quad with normal (0, 0, -1), white specular only: the chip's half vector is the light's
 * direction itself, N.H = N.L = 0.707, and it takes the square of N.H (0.5) through the last three specular
 * parameters, here g(x) = x: 0.5 (the first curve of N.H would give 0.160; a viewer along -z, N.H 0.924,
 * 0.394). "lview": a directional light along +z over a quad with normal (0, 0, 1), a local viewer far off
 * along (1, 0, 1): N.H = 0.924 of the half vector the chip works out, squared 0.854 through g: 0.854 (the
 * first curve of N.H would give 0.394). "pole": one directional light, diffuse 0.5 over a quad it lights fully (N.L 1), white specular, the
 * curve above; a quad whose N.H (its light's half vector) is 2.5, past the pole (f = -4), then one at 0.4, below
 * the zero: with the specular joining the diffuse colour the first is black (the negative curve past the pole
 * takes the diffuse away), the second keeps its 0.5; with separate specular both keep it. Then, joined, with
 * f(x) = (x - 1) / 0 (on the pole at every x): N.H 2.5 saturates, N.H 0.4 keeps its 0.5. "spot": a white
 * diffuse spot light far off along -z over quads with normal (0, 0, -1), its direction register (0, 0, -1, w),
 * so the cone's ramp value is t = 1 + w: t = 0.5 goes through the falloff curve (t + a) / (b t + c) of the
 * three falloff registers, a driver's fit of t^2 (0.262, where the ramp alone gives 0.5); t = 0.25 through a
 * curve below its zero adds nothing; t = 1.25 lies inside the inner cone (full light), t = -0.5 outside the
 * cone (none). "att0": a point light with all three attenuation factors zero, so its attenuation is the
 * reciprocal of zero, infinity; diffuse (1, 0, 0.5), no ambient or specular colour. The chip's multiplier
 * gives zero for zero times anything: the quad facing the light is (1, 0, 1) once clamped, the quad facing
 * away (N.L 0) black; zero colours times infinity must not poison the sums. Positions are target pixels. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

/* Position (4 floats), normal (3 floats). */
typedef struct LitVtx {
    float x, y, z, w, nx, ny, nz;
} LitVtx;

#define LF_QUADS 5
static const float k_len[LF_QUADS] = {0.4f, 0.8f, 1.0f, 1.5f, 2.5f};

static void lit_setup(void)
{
    gd_fixed_identity(&g_d);
    gd_m(&g_d, 0x0314, 1);                  /* lighting */
    gd_m(&g_d, 0x03A4, 0);                  /* the normal keeps its length */
    gd_m(&g_d, 0x0298, 0);                  /* colours from the material */
    gd_m(&g_d, 0x0294, 0);                  /* specular added to the diffuse colour */
    gd_mf(&g_d, 0x03B4, 1);
    for (ULONG i = 0; i < 3; i++) {
        gd_mf(&g_d, 0x03A8 + 4 * i, 0);     /* emission */
        gd_mf(&g_d, 0x0A10 + 4 * i, 0);     /* scene ambient */
        gd_mf(&g_d, 0x1000 + 4 * i, 0);     /* light 0: ambient, diffuse, specular */
        gd_mf(&g_d, 0x100C + 4 * i, 0);
        gd_mf(&g_d, 0x1018 + 4 * i, 1);
        gd_mf(&g_d, 0x1028 + 4 * i, i == 2); /* half vector and direction: +z */
        gd_mf(&g_d, 0x1034 + 4 * i, i == 2);
    }
    static const float k_params[6] = {-0.5f, -1.0f, 2.0f, -0.5f, -1.0f, 2.0f};
    for (ULONG i = 0; i < 6; i++)
        gd_mf(&g_d, 0x09E0 + 4 * i, k_params[i]);
    gd_m(&g_d, 0x03BC, 1);                  /* light 0 directional */
}

/* Five quads at row y, quad i with normal (0, 0, k_len[i]). */
static void quad_row(float y)
{
    ULONG pa;
    LitVtx *v = gd_mem(&g_d, LF_QUADS * 4 * sizeof(LitVtx), &pa);
    for (ULONG i = 0; i < LF_QUADS; i++) {
        float x = 20.0f + 120.0f * (float)i;
        const float c[4][2] = {{x, y}, {x + 100, y}, {x + 100, y + 100}, {x, y + 100}};
        for (ULONG k = 0; k < 4; k++)
            v[4 * i + k] = (LitVtx){c[k][0], c[k][1], 0, 1, 0, 0, k_len[i]};
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(LitVtx));
    gd_array(&g_d, GD_NORMAL, pa + 16, GD_F, 3, sizeof(LitVtx));
    gd_draw_arrays(&g_d, GD_QUADS, 0, LF_QUADS * 4);
}

static void spec(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_m(&g_d, 0x03B8, 1);
    quad_row(40);
    gd_m(&g_d, 0x03B8, 0);
    quad_row(200);
    gd_m(&g_d, 0x0294, 1);                  /* separate specular */
    quad_row(340);
    gd_show(&g_d, "spec");
    gd_m(&g_d, 0x0314, 0);
}

/* A quad at (x, y), 100 pixels wide, clockwise on screen unless ccw, normal (0, 0, nz). */
static void side_quad(float x, float y, int ccw, float nz)
{
    ULONG pa;
    LitVtx *v = gd_mem(&g_d, 4 * sizeof(LitVtx), &pa);
    const float c[4][2] = {{x, y}, {x + 100, y}, {x + 100, y + 100}, {x, y + 100}};
    for (ULONG k = 0; k < 4; k++) {
        ULONG j = ccw ? (4 - k) % 4 : k;
        v[k] = (LitVtx){c[j][0], c[j][1], 0, 1, 0, 0, nz};
    }
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(LitVtx));
    gd_array(&g_d, GD_NORMAL, pa + 16, GD_F, 3, sizeof(LitVtx));
    gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
}

static void twoside(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_m(&g_d, 0x03B8, 0);
    gd_m(&g_d, 0x0308, 0);                  /* no culling */
    gd_m(&g_d, 0x03A0, 0x900);              /* clockwise faces are the front */
    for (ULONG i = 0; i < 3; i++) {
        gd_mf(&g_d, 0x1018 + 4 * i, 0);     /* no specular */
        gd_mf(&g_d, 0x100C + 4 * i, i == 0);
        gd_mf(&g_d, 0x0C00 + 4 * i, 0);     /* back: ambient, diffuse, specular */
        gd_mf(&g_d, 0x0C0C + 4 * i, i == 2);
        gd_mf(&g_d, 0x0C18 + 4 * i, 0);
        gd_mf(&g_d, 0x17A0 + 4 * i, 0);     /* back scene ambient and emission */
        gd_mf(&g_d, 0x17B0 + 4 * i, 0);
    }
    gd_mf(&g_d, 0x17AC, 1);
    gd_m(&g_d, 0x17C4, 1);
    side_quad(20, 40, 0, 1);
    side_quad(140, 40, 1, -1);
    gd_m(&g_d, 0x17C4, 0);
    side_quad(260, 40, 1, -1);
    gd_show(&g_d, "twoside");
    gd_m(&g_d, 0x0314, 0);
}

static void ldir(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_m(&g_d, 0x03B8, 0);
    for (ULONG i = 0; i < 3; i++) {
        gd_mf(&g_d, 0x1018 + 4 * i, 0);
        gd_mf(&g_d, 0x100C + 4 * i, 0.25f);
        gd_mf(&g_d, 0x1034 + 4 * i, i == 2 ? 2.0f : 0.0f);
    }
    side_quad(20, 40, 0, 1);
    gd_show(&g_d, "ldir");
    gd_m(&g_d, 0x0314, 0);
}

static void point(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_m(&g_d, 0x03B8, 1);
    gd_m(&g_d, 0x0294, 0);                  /* no local viewer */
    for (ULONG i = 0; i < 3; i++) {
        gd_mf(&g_d, 0x105C + 4 * i, i == 0 ? 10070.0f : i == 1 ? 90.0f : -10000.0f);   /* position */
        gd_mf(&g_d, 0x1068 + 4 * i, i == 0 ? 1.0f : 0.0f);                             /* attenuation 1 */
    }
    gd_mf(&g_d, 0x1024, 1e30f);             /* range */
    gd_mf(&g_d, 0x09EC, 0.0f);              /* the last three parameters: g(x) = x */
    gd_mf(&g_d, 0x09F0, 0.0f);
    gd_mf(&g_d, 0x09F4, 1.0f);
    gd_m(&g_d, 0x03BC, 2);                  /* light 0 local */
    side_quad(20, 40, 0, -1);
    gd_show(&g_d, "point");
    gd_m(&g_d, 0x0314, 0);
}

static void lview(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_m(&g_d, 0x03B8, 1);
    gd_m(&g_d, 0x0294, 0x10000);            /* local viewer */
    gd_mf(&g_d, 0x0A50, 10070.0f);          /* eye position */
    gd_mf(&g_d, 0x0A54, 90.0f);
    gd_mf(&g_d, 0x0A58, 10000.0f);
    gd_mf(&g_d, 0x0A5C, 1.0f);
    gd_mf(&g_d, 0x09EC, 0.0f);              /* g(x) = x */
    gd_mf(&g_d, 0x09F0, 0.0f);
    gd_mf(&g_d, 0x09F4, 1.0f);
    side_quad(20, 40, 0, 1);
    gd_show(&g_d, "lview");
    gd_m(&g_d, 0x0294, 0);
    gd_m(&g_d, 0x0314, 0);
}

/* A quad at (x, y) facing +z, lit by light 0 whose half vector is (0, 0, nh). */
static void pole_quad(float x, float y, float nh)
{
    gd_mf(&g_d, 0x1030, nh);
    side_quad(x, y, 0, 1);
}

static void pole(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_m(&g_d, 0x03B8, 1);
    for (ULONG i = 0; i < 3; i++)
        gd_mf(&g_d, 0x100C + 4 * i, 0.5f);  /* diffuse */
    pole_quad(20, 40, 2.5f);
    pole_quad(140, 40, 0.4f);
    gd_m(&g_d, 0x0294, 1);                  /* separate specular */
    pole_quad(20, 200, 2.5f);
    pole_quad(140, 200, 0.4f);
    gd_m(&g_d, 0x0294, 0);
    gd_mf(&g_d, 0x09E0, -1.0f);             /* f(x) = (x - 1) / 0: on the pole everywhere */
    gd_mf(&g_d, 0x09E4, 0.0f);
    gd_mf(&g_d, 0x09E8, 0.0f);
    pole_quad(20, 340, 2.5f);
    pole_quad(140, 340, 0.4f);
    gd_show(&g_d, "pole");
    gd_m(&g_d, 0x0314, 0);
}

/* A quad at (x, y) under the spot light with the ramp value 1 + w and the falloff curve f. */
static void spot_quad(float x, float y, float w, const float f[3])
{
    gd_mfv(&g_d, 0x1040, f, 3);
    gd_mfv(&g_d, 0x104C, (const float[]){0, 0, -1, w}, 4);
    side_quad(x, y, 0, -1);
}

static void spot(void)
{
    static const float k_square[3] = {-0.170208f, -0.855843f, 1.685635f}, k_low[3] = {-0.5f, -1.0f, 2.0f};
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_m(&g_d, 0x03B8, 1);
    for (ULONG i = 0; i < 3; i++) {
        gd_mf(&g_d, 0x1018 + 4 * i, 0);                                     /* no specular */
        gd_mf(&g_d, 0x100C + 4 * i, 1);                                     /* white diffuse */
        gd_mf(&g_d, 0x105C + 4 * i, i == 0 ? 130.0f : i == 1 ? 150.0f : -1e6f);   /* position */
        gd_mf(&g_d, 0x1068 + 4 * i, i == 0 ? 1.0f : 0.0f);                 /* attenuation 1 */
    }
    gd_mf(&g_d, 0x1024, 1e30f);             /* range */
    gd_m(&g_d, 0x03BC, 3);                  /* light 0 a spot */
    spot_quad(20, 40, -0.5f, k_square);
    spot_quad(140, 40, -0.75f, k_low);
    spot_quad(20, 200, 0.25f, k_square);
    spot_quad(140, 200, -1.5f, k_square);
    gd_show(&g_d, "spot");
    gd_m(&g_d, 0x0314, 0);
}

static void att0(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    for (ULONG i = 0; i < 3; i++) {
        gd_mf(&g_d, 0x1018 + 4 * i, 0);                                     /* no specular */
        gd_mf(&g_d, 0x100C + 4 * i, i == 0 ? 1.0f : i == 1 ? 0.0f : 0.5f); /* diffuse */
        gd_mf(&g_d, 0x105C + 4 * i, i == 0 ? 130.0f : i == 1 ? 150.0f : -1e6f);
        gd_mf(&g_d, 0x1068 + 4 * i, 0);                                     /* attenuation 1 / 0 */
    }
    gd_mf(&g_d, 0x1024, 1e30f);             /* range */
    gd_m(&g_d, 0x03BC, 2);                  /* light 0 a point light */
    side_quad(20, 40, 0, -1);
    side_quad(140, 40, 0, 1);
    gd_show(&g_d, "att0");
    gd_m(&g_d, 0x0314, 0);
}

/* Lighting on under a vertex program: the chip lights the vertices as in fixed-function mode and the lit
 * colours take the place of the program's. The pass-through program writes the vertex's diffuse colour,
 * blue; a white directional light of diffuse 0.5 over a quad facing it gives grey 0.5, and with no light on
 * the scene's ambient colour (0.25, 0, 0) alone; with lighting off the program's blue stays. */
static void vshlit(void)
{
    gd_clear(&g_d, 0xFF000000u);
    lit_setup();
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x03B8, 0);
    for (ULONG i = 0; i < 3; i++) {
        gd_mf(&g_d, 0x1018 + 4 * i, 0);     /* no specular */
        gd_mf(&g_d, 0x100C + 4 * i, 0.5f);  /* grey diffuse */
    }
    gd_m(&g_d, 0x156C, 0xFFFF0000u);        /* the vertices' diffuse colour: blue (R, G, B, A bytes) */
    side_quad(20, 40, 0, 1);
    gd_m(&g_d, 0x03BC, 0);                  /* no light */
    gd_mf(&g_d, 0x0A10, 0.25f);             /* scene ambient */
    side_quad(140, 40, 0, 1);
    gd_m(&g_d, 0x0314, 0);
    side_quad(260, 40, 0, 1);
    gd_show(&g_d, "vshlit");
    gd_mf(&g_d, 0x0A10, 0);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    spec();
    twoside();
    ldir();
    point();
    lview();
    pole();
    spot();
    att0();
    vshlit();
    return 0;
}
