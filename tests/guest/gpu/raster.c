/* Rasterisation read back by the CPU once the GPU went idle, one line per case with the colours at its
 * probe points:
 *   "attrs"  quads whose vertices take one attribute from each named attribute method (position as
 *            shorts, normal, diffuse and specular colours, texture coordinates, fog, weight), each shown
 *            as the diffuse colour by a two-slot vertex program;
 *   "w"      triangles from a vertex program whose corner has w 0 (its colour everywhere: the corner's
 *            weight 1 / w is infinite) or an infinite w (none of its colour);
 *   "cull"   a clockwise and a counter-clockwise triangle (on screen, y down) under each culling setting;
 *   "alpha"  quads whose alpha lies between two 8-bit steps, alpha-tested against reference 0x7F;
 *   "alpha ramp" a rising and a falling alpha ramp tested for equality with 0x7F (the passing columns);
 *   "clear16" a 16-bit target cleared (R5G6B5 twice, X1R5G5B5 with its top bit 1 or 0), each time its
 *            memory then sampled as 32-bit texels (colour without alpha);
 *   "lines"  vertical lines of widths 1, 3 and 5 through pixel centres (probes inside and just outside),
 *            a diagonal of width 4 (a pixel its perpendicular width covers), one of slope 1/2 and width
 *            4 (a pixel beyond its perpendicular half width, within the chip's wider one), a line of
 *            width 0, and one after a width too large for the chip's register (the width before stays);
 *   "smooth" smooth lines of width 1 blended by their alpha over black: a horizontal one a quarter pixel
 *            below the pixel centres (the two rows it covers, and the rows beyond them), a vertical one
 *            at x 30.3125 (the two columns it covers and the next) and one of slope 1/2 (a column across
 *            it); a smooth triangle with its top edge at y 300.75 and its left at x 50.3125 (a pixel of
 *            the row above its top edge, of the column its left edge crosses, left of it, and inside);
 *   "smooth aa" a smooth vertical line at x 30.3125 on a 320 x 240 target anti-aliased two pixels
 *            across (both stored pixels of the two columns it covers);
 *   "points" points of a vertex program writing oPts 16, with point parameters off (the centre pixel
 *            only) and on (a 16 x 16 square);
 *   "psizereg" the same program's points with point parameters off, sized by the point size register
 *            (the count of lit pixels around each);
 *   "psize"  fixed-function points with point parameters on, sized by the attenuation alone (a constant
 *            distance term A): the upper clamp's 24, 16 and 40, a size of 2 plus a sixteenth (A 4, range 1/8,
 *            minimum 2), 36 / sqrt(4) + 4 and (1 / sqrt(4) + 0.5) x 14 + 16; each as the lit pixels left and
 *            right of its centre's pixel on its centre row;
 *   "fill"   a quad drawn as its edges without and with culling (its edges, not its diagonal or inside;
 *            culled as a back face), and as its corners; a flat triangle drawn as its edges (all in its
 *            colour);
 *   "quadflat" a flat quad and a flat quad strip, textured by a coordinate only one corner holds: each
 *            cut as the smooth type is (a quad on its 0-2 diagonal, a strip as a triangle strip) and
 *            coloured by its last vertex (a probe on each side of the diagonal);
 *   "begin2" a begin of triangles, three vertices, a begin of a quad while the first is open, three more
 *            and one end: the open primitive keeps its type and all six vertices (two triangles);
 *   "zeroarea" a triangle of three points on one vertical line drawn as its edges, back faces culled: it
 *            counts as counter-clockwise, so drawn with counter-clockwise front faces, culled with
 *            clockwise ones;
 *   "rcp"    a quad placed by a vertex program that divides by w = 3 through RCP: its left edge at
 *            100.5625 and right edge at 140.5625 when divided exactly, a hair less on the chip, whose
 *            reciprocal lies a step below the rounded one; kept to 1/16 pixel that is 100.5 and 140.5,
 *            so pixel 100 is inside and pixel 140 outside. */
#include "sdk/gpu_draw.h"

#define CELL 20u                  /* the cases' quads: 16 x 16 at (8 + CELL x i, 8) */
#define QUAD 16u

static GpuDraw g_d;

static ULONG px(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x];
}

/* "name: v v v ..." with the pixels at the n probe points, each as its low digits hex digits (6: alpha
 * left out). */
static void report_hex(const char *name, const USHORT (*at)[2], ULONG n, int digits)
{
    static const char k_hex[] = "0123456789abcdef";
    char line[512];
    ULONG len = 0;
    for (const char *p = name; *p && len < 64; p++)
        line[len++] = *p;
    line[len++] = ':';
    for (ULONG i = 0; i < n && len + digits + 1 < sizeof line - 1; i++) {
        ULONG v = px(at[i][0], at[i][1]);
        line[len++] = ' ';
        for (int s = 4 * digits - 4; s >= 0; s -= 4)
            line[len++] = k_hex[(v >> s) & 15];
    }
    line[len] = 0;
    DbgPrint("%s\n", line);
}

/* MOV oPos, v0 / MOV oD0, v<attr>: the attribute shown as the colour. */
static void show_attr(ULONG attr)
{
    const ULONG words[] = {
        0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
        0x00000000u, 0x0020001Bu | attr << 9, 0x08000000u, 0x0000F819u,
    };
    gd_program(&g_d, words, 2);
}

/* One named attribute method: its n words, set before every corner of a quad: a colour word as it is,
 * else floats of the bytes given / 255. */
struct Named {
    ULONG method, shown, n, word;
    ULONG v[4];
};

static void attrs(void)
{
    static const struct Named k_rows[] = {
        {0x156C, 3, 1, 1, {0x80402010u}},                  /* diffuse, a colour word */
        {0x1550, 3, 4, 0, {0x11, 0x22, 0x33, 0x99}},       /* diffuse, four floats */
        {0x1560, 3, 3, 0, {0x44, 0x55, 0x66}},             /* diffuse, three floats: alpha 1 */
        {0x158C, 4, 1, 1, {0x40C08020u}},                  /* specular, a colour word */
        {0x1580, 4, 3, 0, {0x0A, 0x0B, 0x0C}},             /* specular, three floats */
        {0x1530, 2, 3, 0, {0x12, 0x34, 0x56}},             /* normal */
        {0x15A0, 9, 4, 0, {0x01, 0x02, 0x03, 0x04}},       /* texture 0, four floats */
        {0x15B8, 10, 2, 0, {0x21, 0x43}},                  /* texture 1, two floats: r 0, q 1 */
        {0x15F0, 11, 4, 0, {0x31, 0x32, 0x33, 0x34}},      /* texture 2, four floats */
        {0x1608, 12, 2, 0, {0x5A, 0xA5}},                  /* texture 3, two floats */
        {0x1698, 5, 1, 0, {0x77}},                         /* fog: y and z 0, w 1 */
        {0x16A0, 1, 2, 0, {0x66, 0x99}},                   /* weight, two floats */
    };
    static USHORT at[sizeof k_rows / sizeof k_rows[0] + 1][2];
    const ULONG rows = sizeof k_rows / sizeof k_rows[0];
    gd_clear(&g_d, 0xFF000000u);
    for (ULONG i = 0; i < rows; i++) {
        const struct Named *r = &k_rows[i];
        float x0 = 8.0f + CELL * i, x1 = x0 + QUAD;
        const float corner[4][2] = {{x0, 8}, {x1, 8}, {x1, 8 + QUAD}, {x0, 8 + QUAD}};
        show_attr(r->shown);
        gd_begin(&g_d, GD_QUADS);
        for (ULONG c = 0; c < 4; c++) {
            for (ULONG k = 0; k < r->n; k++)
                gd_m(&g_d, r->method + 4 * k, r->word ? r->v[k] : gd_f(r->v[k] / 255.0f));
            gd_mfv(&g_d, GD_M_VERTEX4F, (const float[]){corner[c][0], corner[c][1], 0, 1}, 4);
        }
        gd_end(&g_d);
        at[i][0] = (USHORT)(x0 + QUAD / 2);
        at[i][1] = 8 + QUAD / 2;
    }
    /* A quad placed by the position-as-shorts method, coloured by the diffuse word. */
    show_attr(3);
    gd_begin(&g_d, GD_QUADS);
    static const short k_s[4][2] = {{8, 40}, {24, 40}, {24, 56}, {8, 56}};
    for (ULONG c = 0; c < 4; c++) {
        gd_m(&g_d, 0x156C, 0xFF00FF00u);
        gd_m(&g_d, 0x1528, (USHORT)k_s[c][1] << 16 | (USHORT)k_s[c][0]);
        gd_m(&g_d, 0x152C, 1u << 16);            /* z 0, w 1: the second word ends the vertex */
    }
    gd_end(&g_d);
    at[rows][0] = 16;
    at[rows][1] = 48;
    gd_run(&g_d);
    report_hex("attrs", at, rows + 1, 8);
}

/* One vertex at (x, y) with w as bits and the colour word (red in its low byte). */
static void vertex(float x, float y, ULONG w, ULONG colour)
{
    gd_m(&g_d, 0x156C, colour);
    pb_begin(g_d.a, GD_SC, GD_M_VERTEX4F, 4);
    pb_word(g_d.a, gd_f(x));
    pb_word(g_d.a, gd_f(y));
    pb_word(g_d.a, 0);
    pb_word(g_d.a, w);
}

#define W1 0x3F800000u
#define RED 0xFF0000FFu
#define GREEN 0xFF00FF00u
#define BLUE 0xFFFF0000u
#define WHITE 0xFFFFFFFFu

static void w_corners(void)
{
    static const USHORT at[2][2] = {{25, 85}, {100, 80}};
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_begin(&g_d, GD_TRIANGLES);
    vertex(10, 70, W1, RED);
    vertex(70, 70, W1, GREEN);
    vertex(10, 130, 0, BLUE);
    vertex(90, 70, 0x7F800000u, RED);
    vertex(150, 70, W1, BLUE);
    vertex(90, 130, W1, BLUE);
    gd_end(&g_d);
    gd_run(&g_d);
    report_hex("w", at, 2, 8);
}

static void cull(void)
{
    /* Culling on or off, the face culled, the front face's winding. */
    static const ULONG k_rows[][3] = {
        {0, 0x405, 0x900}, {1, 0x405, 0x900}, {1, 0x404, 0x900}, {1, 0x408, 0x900}, {1, 0x405, 0x901},
    };
    const ULONG rows = sizeof k_rows / sizeof k_rows[0];
    static USHORT at[2 * 5][2];
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    for (ULONG i = 0; i < rows; i++) {
        float y = 150.0f + 30.0f * i;
        gd_m(&g_d, 0x0308, k_rows[i][0]);
        gd_m(&g_d, 0x039C, k_rows[i][1]);
        gd_m(&g_d, 0x03A0, k_rows[i][2]);
        gd_begin(&g_d, GD_TRIANGLES);
        vertex(10, y, W1, WHITE);           /* right, then down-left: clockwise */
        vertex(30, y, W1, WHITE);
        vertex(10, y + 20, W1, WHITE);
        vertex(50, y, W1, GREEN);           /* down, then up-right: counter-clockwise */
        vertex(50, y + 20, W1, GREEN);
        vertex(70, y, W1, GREEN);
        gd_end(&g_d);
        at[2 * i][0] = 15, at[2 * i][1] = (USHORT)(y + 5);
        at[2 * i + 1][0] = 55, at[2 * i + 1][1] = (USHORT)(y + 5);
    }
    gd_m(&g_d, 0x0308, 0);
    gd_run(&g_d);
    report_hex("cull", at, 2 * rows, 8);
}

static void alpha(void)
{
    /* The comparison, the quad's alpha x 255. */
    static const struct {
        ULONG func;
        float a255;
    } k_rows[] = {{0x204, 127.2f}, {0x201, 126.8f}, {0x202, 127.3f}, {0x206, 126.6f}, {0x204, 127.6f}};
    const ULONG rows = sizeof k_rows / sizeof k_rows[0];
    static USHORT at[5][2];
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x0300, 1);
    gd_m(&g_d, 0x0340, 0x7F);
    for (ULONG i = 0; i < rows; i++) {
        float x0 = 8.0f + CELL * i, y0 = 320;
        const float corner[4][2] = {{x0, y0}, {x0 + QUAD, y0}, {x0 + QUAD, y0 + QUAD}, {x0, y0 + QUAD}};
        gd_m(&g_d, 0x033C, k_rows[i].func);
        gd_begin(&g_d, GD_QUADS);
        for (ULONG c = 0; c < 4; c++) {
            gd_mfv(&g_d, 0x1550, (const float[]){1, 1, 1, k_rows[i].a255 / 255.0f}, 4);
            gd_mfv(&g_d, GD_M_VERTEX4F, (const float[]){corner[c][0], corner[c][1], 0, 1}, 4);
        }
        gd_end(&g_d);
        at[i][0] = (USHORT)(x0 + QUAD / 2);
        at[i][1] = (USHORT)(y0 + QUAD / 2);
    }
    gd_m(&g_d, 0x0300, 0);
    gd_run(&g_d);
    report_hex("alpha", at, rows, 8);
}

static void clear16(void)
{
    enum { W = 32, H = 16 };
    /* The 16-bit colour format, the clear value. */
    static const ULONG k_rows[][2] = {{3, 0x0000CABAu}, {3, 0x00001234u}, {2, 0x00004ABAu}, {1, 0x0000CABAu}};
    const ULONG rows = sizeof k_rows / sizeof k_rows[0];
    static USHORT at[4][2];
    ULONG pa;
    if (!gd_mem(&g_d, W * H * 2, &pa))
        return;
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    for (ULONG i = 0; i < rows; i++) {
        gd_targets(&g_d, W, H, 0x100 | k_rows[i][0], W * 2, W * 2, pa, 0);
        gd_clear_rect(&g_d, 0, 0, W - 1, H - 1, k_rows[i][1]);
        gd_main_target(&g_d);
        /* Linear A8R8G8B8 over the target's rows: 16 texels of 4 bytes a row. */
        gd_texture(&g_d, 0, pa, 0x12u << 8 | 1u << 16 | 2u << 4 | 1, 0x00030303u, 0x4003FFC0u, (W * 2) << 16,
                   0x01014000u, 16u << 16 | H);
        gd_texture0_modulate(&g_d);
        float x = 300.0f + 24.0f * i;
        gd_quad(&g_d, x, 10, x + 16, 26, 0, 0, 16, 16, 0xFFFFFFFFu);
        gd_m(&g_d, 0x1B0C, 0);
        at[i][0] = (USHORT)(x + 8), at[i][1] = 18;
    }
    gd_m(&g_d, 0x1E60, 0);
    gd_run(&g_d);
    report_hex("clear16", at, rows, 6);
}

static void line(float x0, float y0, float x1, float y1, ULONG colour)
{
    gd_begin(&g_d, GD_LINES);
    vertex(x0, y0, W1, colour);
    vertex(x1, y1, W1, colour);
    gd_end(&g_d);
}

/* Alpha ramps from 0 to 1 and back across x 64..576, alpha-tested for equality with 0x7F: the columns
 * that pass, first and last, on a row of each. The chip takes the alpha once per pixel pair, at the
 * pair's right edge, where the pixel centres would pass 318-319 on the rising ramp. */
static void alpha_ramp(void)
{
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x0300, 1);
    gd_m(&g_d, 0x0340, 0x7F);
    gd_m(&g_d, 0x033C, 0x202);
    for (ULONG q = 0; q < 2; q++) {
        float y0 = 100.0f + 20.0f * q, left = q ? 1.0f : 0.0f;
        const float corner[4][3] = {{64, y0, left}, {576, y0, 1 - left}, {576, y0 + 16, 1 - left}, {64, y0 + 16, left}};
        gd_begin(&g_d, GD_QUADS);
        for (ULONG c = 0; c < 4; c++) {
            gd_mfv(&g_d, 0x1550, (const float[]){1, 1, 1, corner[c][2]}, 4);
            gd_mfv(&g_d, GD_M_VERTEX4F, (const float[]){corner[c][0], corner[c][1], 0, 1}, 4);
        }
        gd_end(&g_d);
    }
    gd_m(&g_d, 0x0300, 0);
    gd_run(&g_d);
    LONG ends[2][2];
    for (ULONG q = 0; q < 2; q++) {
        ends[q][0] = ends[q][1] = -1;
        for (ULONG x = 0; x < GD_W; x++)
            if ((px(x, 108 + 20 * q) & 0xFFFFFF) == 0xFFFFFF) {
                if (ends[q][0] < 0)
                    ends[q][0] = (LONG)x;
                ends[q][1] = (LONG)x;
            }
    }
    DbgPrint("alpha ramp: %ld-%ld %ld-%ld\n", ends[0][0], ends[0][1], ends[1][0], ends[1][1]);
}

static void lines(void)
{
    static USHORT at[15][2];
    ULONG n = 0;
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    static const ULONG k_widths[3] = {1, 3, 5};
    for (ULONG i = 0; i < 3; i++) {
        ULONG x = 20 + 20 * i, half = k_widths[i] / 2;
        gd_m(&g_d, 0x0380, k_widths[i] * 8);
        line(x + 0.5f, 300, x + 0.5f, 340, WHITE);
        at[n][0] = (USHORT)(x - half), at[n++][1] = 320;       /* its outermost pixel */
        at[n][0] = (USHORT)(x - half - 1), at[n++][1] = 320;   /* the first beyond */
    }
    gd_m(&g_d, 0x0380, 4 * 8);
    line(100.5f, 300.5f, 140.5f, 340.5f, WHITE);
    at[n][0] = 118, at[n++][1] = 320;   /* 1.41 from the line: inside its width, beyond its minor-axis half */
    at[n][0] = 117, at[n++][1] = 320;   /* 2.12 from it */
    line(200.25f, 300.5f, 240.25f, 320.5f, WHITE);
    at[n][0] = 223, at[n++][1] = 314;   /* 2.12 from a line of slope 1/2: inside its width of 4 x 1.118 */
    gd_m(&g_d, 0x0380, 0);
    line(160.5f, 300, 160.5f, 340, WHITE);
    at[n][0] = 160, at[n++][1] = 320;
    gd_m(&g_d, 0x0380, 3 * 8);
    gd_m(&g_d, 0x0380, 0x200);
    line(180.5f, 300, 180.5f, 340, WHITE);
    at[n][0] = 179, at[n++][1] = 320;
    gd_m(&g_d, 0x0380, 8);
    gd_run(&g_d);
    report_hex("lines", at, n, 6);
}

static void smooth(void)
{
    static const USHORT at[14][2] = {{40, 399},  {40, 400},  {40, 401},  {40, 402}, {29, 390},
                                     {30, 390},  {31, 390},  {120, 409}, {120, 410}, {120, 411},
                                     {60, 300},  {50, 320},  {49, 320},  {60, 320}};
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x0304, 1);        /* blending: source alpha, one minus source alpha */
    gd_m(&g_d, 0x0344, 0x0302);
    gd_m(&g_d, 0x0348, 0x0303);
    gd_m(&g_d, 0x0320, 1);        /* smooth lines */
    line(20.0f, 400.75f, 60.0f, 400.75f, WHITE);
    line(30.3125f, 380.0f, 30.3125f, 420.0f, WHITE);
    line(100.0f, 400.0f, 140.0f, 420.0f, WHITE);
    gd_m(&g_d, 0x0320, 0);
    gd_m(&g_d, 0x0324, 1);        /* smooth polygons */
    gd_begin(&g_d, GD_TRIANGLES);
    vertex(50.3125f, 300.75f, W1, WHITE);
    vertex(90.3125f, 300.75f, W1, WHITE);
    vertex(50.3125f, 340.75f, W1, WHITE);
    gd_end(&g_d);
    gd_m(&g_d, 0x0324, 0);
    gd_m(&g_d, 0x0304, 0);
    gd_run(&g_d);
    report_hex("smooth", at, 14, 6);
}

/* A smooth vertical line at x 30.3125 on a 320 x 240 target anti-aliased two across (stored 640 wide):
 * both stored pixels of the guest's columns 29 and 30. */
static void smooth_aa(void)
{
    static const USHORT at[4][2] = {{58, 120}, {59, 120}, {60, 120}, {61, 120}};
    gd_targets(&g_d, 320, 240, 0x1128, 640 * 4, 640 * 4, g_d.colour_pa, g_d.depth_pa);
    gd_clear_rect(&g_d, 0, 0, 319, 239, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x0304, 1);
    gd_m(&g_d, 0x0344, 0x0302);
    gd_m(&g_d, 0x0348, 0x0303);
    gd_m(&g_d, 0x0320, 1);
    line(30.3125f, 100.0f, 30.3125f, 140.0f, WHITE);
    gd_m(&g_d, 0x0320, 0);
    gd_m(&g_d, 0x0304, 0);
    gd_run(&g_d);
    report_hex("smooth aa", at, 4, 6);   /* stored 640 across, as the main target */
    gd_main_target(&g_d);
}

static void points(void)
{
    /* MOV oPos, v0 / MOV oD0, v3 / MOV oPts, v1 */
    static const ULONG k_words[] = {
        0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
        0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F818u,
        0x00000000u, 0x0020021Bu, 0x08000000u, 0x0000F831u,
    };
    static USHORT at[4][2];
    gd_clear(&g_d, 0xFF000000u);
    gd_program(&g_d, k_words, 3);
    gd_mfv(&g_d, 0x1A10, (const float[]){16, 16, 16, 16}, 4);
    for (ULONG i = 0; i < 2; i++) {
        float x = 300.0f + 40.0f * i;
        gd_m(&g_d, 0x0318, i);   /* point parameters */
        gd_begin(&g_d, GD_POINTS);
        vertex(x + 0.5f, 400.5f, W1, WHITE);
        gd_end(&g_d);
        at[2 * i][0] = (USHORT)x, at[2 * i][1] = 400;           /* the centre's pixel */
        at[2 * i + 1][0] = (USHORT)(x + 4), at[2 * i + 1][1] = 403;
    }
    gd_m(&g_d, 0x0318, 0);
    gd_run(&g_d);
    report_hex("points", at, 4, 6);
}

/* Points of the same program (oPts 16) with point parameters off, sized by the point size register: its
 * eighths 0, 1 (about a pixel centre), 4, 7, 8, 9, 16, 64 and 255, each but the second about a pixel
 * corner; each as the count of lit pixels around it, in decimal. */
static void point_reg(void)
{
    static const ULONG k_eighths[] = {0, 1, 4, 7, 8, 9, 16, 64, 255};
    const ULONG n = sizeof k_eighths / sizeof k_eighths[0];
    char line[128];
    ULONG len = 0;
    gd_clear(&g_d, 0xFF000000u);
    gd_mfv(&g_d, 0x1A10, (const float[]){16, 16, 16, 16}, 4);
    for (ULONG i = 0; i < n; i++) {
        float x = 20.0f + 40.0f * i, c = i == 1 ? 0.5f : 0.0f;
        gd_m(&g_d, 0x043C, k_eighths[i]);
        gd_begin(&g_d, GD_POINTS);
        vertex(x + c, 440.0f + c, W1, WHITE);
        gd_end(&g_d);
    }
    gd_m(&g_d, 0x043C, 8);
    gd_run(&g_d);
    for (const char *h = "psizereg:"; *h; h++)
        line[len++] = *h;
    for (ULONG i = 0; i < n; i++) {
        ULONG lit = 0, x0 = 40 * i;
        for (ULONG y = 420; y < 460; y++)
            for (ULONG x = x0; x < x0 + 40; x++)
                lit += (px(x, y) & 0xFFFFFFu) != 0;
        char d[8];
        ULONG k = 0;
        do
            d[k++] = (char)('0' + lit % 10), lit /= 10;
        while (lit);
        line[len++] = ' ';
        while (k)
            line[len++] = d[--k];
    }
    line[len] = 0;
    DbgPrint("%s\n", line);
}

static void psize(void)
{
    /* The attenuation's A, size range, bias, minimum. */
    static const float k_cases[][4] = {
        {0, 16, 0, 8}, {0, 15, 0, 1}, {0, 39, 0, 1}, {4, 0.125f, 0, 2}, {4, 36, 0, 4}, {4, 14, 0.5f, 16},
    };
    const ULONG n = sizeof k_cases / sizeof k_cases[0];
    char line[128];
    ULONG len = 0;
    gd_clear(&g_d, 0xFF000000u);
    gd_fixed_identity(&g_d);
    gd_m(&g_d, 0x0318, 1);
    for (ULONG i = 0; i < n; i++) {
        const float p[8] = {k_cases[i][0], 0, 0, k_cases[i][1], 0, 0, k_cases[i][2], k_cases[i][3]};
        gd_mfv(&g_d, 0x0A30, p, 8);
        gd_begin(&g_d, GD_POINTS);
        vertex(60.0f + 60.0f * i + 0.5f, 300.5f, W1, WHITE);
        gd_end(&g_d);
    }
    gd_m(&g_d, 0x0318, 0);
    gd_run(&g_d);
    const char *head = "psize:";
    for (const char *c = head; *c; c++)
        line[len++] = *c;
    for (ULONG i = 0; i < n; i++) {
        ULONG x = 60 + 60 * i, l = 0, r = 0;
        while (l < 29 && (px(x - l - 1, 300) & 0xFFFFFFu))
            l++;
        while (r < 29 && (px(x + r + 1, 300) & 0xFFFFFFu))
            r++;
        line[len++] = ' ';
        line[len++] = (char)('0' + l / 10), line[len++] = (char)('0' + l % 10), line[len++] = ',';
        line[len++] = (char)('0' + r / 10), line[len++] = (char)('0' + r % 10);
    }
    line[len] = 0;
    DbgPrint("%s\n", line);
    gd_pass_program(&g_d);
}

/* A quad of (x, y) to (x + 40, y + 40), its corners at pixel centres, clockwise on screen. */
static void quad40(float x, float y, ULONG colour)
{
    gd_begin(&g_d, GD_QUADS);
    vertex(x + 0.5f, y + 0.5f, W1, colour);
    vertex(x + 40.5f, y + 0.5f, W1, colour);
    vertex(x + 40.5f, y + 40.5f, W1, colour);
    vertex(x + 0.5f, y + 40.5f, W1, colour);
    gd_end(&g_d);
}

static void fill(void)
{
    /* Polygon mode, culling on, the face culled (the front face is clockwise). */
    static const ULONG k_rows[][3] = {{0x1B01, 0, 0x405}, {0x1B01, 1, 0x405}, {0x1B01, 1, 0x404}, {0x1B00, 0, 0x405}};
    const ULONG rows = sizeof k_rows / sizeof k_rows[0];
    static USHORT at[4 * 4 + 1][2];
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x03A0, 0x900);
    for (ULONG i = 0; i < rows; i++) {
        float x = 200.0f + 50.0f * i, y = 300;
        gd_m(&g_d, 0x038C, k_rows[i][0]);
        gd_m(&g_d, 0x0390, k_rows[i][0]);
        gd_m(&g_d, 0x0308, k_rows[i][1]);
        gd_m(&g_d, 0x039C, k_rows[i][2]);
        quad40(x, y, GREEN);
        at[4 * i][0] = (USHORT)x, at[4 * i][1] = (USHORT)(y + 20);            /* on the left edge */
        at[4 * i + 1][0] = (USHORT)(x + 20), at[4 * i + 1][1] = (USHORT)(y + 20);   /* on the diagonal */
        at[4 * i + 2][0] = (USHORT)(x + 10), at[4 * i + 2][1] = (USHORT)(y + 30);   /* inside */
        at[4 * i + 3][0] = (USHORT)x, at[4 * i + 3][1] = (USHORT)y;                /* a corner */
    }
    /* A flat triangle drawn as its edges, its first vertex colouring it: the edge from its last vertex
     * back to its first takes that colour too. */
    gd_m(&g_d, 0x038C, 0x1B01);
    gd_m(&g_d, 0x0390, 0x1B01);
    gd_m(&g_d, 0x0308, 0);
    gd_m(&g_d, 0x037C, 0x1D00);
    gd_m(&g_d, 0x09FC, 1);
    gd_begin(&g_d, GD_TRIANGLES);
    vertex(420.5f, 300.5f, W1, RED);
    vertex(460.5f, 300.5f, W1, GREEN);
    vertex(420.5f, 340.5f, W1, BLUE);
    gd_end(&g_d);
    at[4 * rows][0] = 420, at[4 * rows][1] = 320;
    gd_m(&g_d, 0x037C, 0x1D01);
    gd_m(&g_d, 0x09FC, 0);
    gd_m(&g_d, 0x038C, 0x1B02);
    gd_m(&g_d, 0x0390, 0x1B02);
    gd_run(&g_d);
    report_hex("fill", at, 4 * rows + 1, 6);
}

/* One vertex at (x, y) with the colour word and texture coordinate s (t 0). */
static void vertex_s(float x, float y, ULONG colour, float s)
{
    gd_m(&g_d, 0x156C, colour);
    gd_mfv(&g_d, 0x1590, (const float[]){s, 0}, 2);
    gd_mfv(&g_d, GD_M_VERTEX4F, (const float[]){x, y, 0, 1}, 4);
}

static void quad_flat(void)
{
    static const USHORT at[4][2] = {{130, 435}, {135, 405}, {210, 405}, {235, 438}};
    ULONG pa;
    unsigned *texels = gd_mem(&g_d, 64, &pa);
    if (!texels)
        return;
    texels[0] = 0xFFFFFFFFu;   /* s below 1 */
    texels[1] = 0xFF404040u;   /* s from 1 */
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    /* Linear A8R8G8B8, 2 x 1 texels, clamped, nearest; r0 = texture 0 x diffuse. */
    gd_texture(&g_d, 0, pa, 0x12u << 8 | 1u << 16 | 2u << 4 | 1, 0x00030303u, 0x4003FFC0u, 64u << 16, 0x01014000u,
               2u << 16 | 1);
    gd_texture0_modulate(&g_d);
    gd_m(&g_d, 0x037C, 0x1D00);
    gd_m(&g_d, 0x09FC, 1);
    /* The quad's corner 1 alone has s 16: the chip's triangle 0 2 3 samples texel 0 throughout. */
    gd_begin(&g_d, GD_QUADS);
    vertex_s(100.5f, 400.5f, RED, 0);
    vertex_s(140.5f, 400.5f, GREEN, 16);
    vertex_s(140.5f, 440.5f, BLUE, 0);
    vertex_s(100.5f, 440.5f, WHITE, 0);
    gd_end(&g_d);
    /* The strip a0 b0 a1 b1 with s 16 at b1 alone: the chip's triangle a0 b0 a1 samples texel 0. */
    gd_begin(&g_d, GD_QUAD_STRIP);
    vertex_s(200.5f, 400.5f, RED, 0);
    vertex_s(200.5f, 440.5f, GREEN, 0);
    vertex_s(240.5f, 400.5f, BLUE, 0);
    vertex_s(240.5f, 440.5f, WHITE, 16);
    gd_end(&g_d);
    gd_m(&g_d, 0x037C, 0x1D01);
    gd_m(&g_d, 0x09FC, 0);
    gd_m(&g_d, 0x1B0C, 0);
    gd_run(&g_d);
    report_hex("quadflat", at, 4, 6);
}

static void begin_twice(void)
{
    static const USHORT at[2][2] = {{105, 405}, {155, 405}};
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_begin(&g_d, GD_TRIANGLES);
    vertex(100.5f, 400.5f, W1, RED);
    vertex(130.5f, 400.5f, W1, RED);
    vertex(100.5f, 430.5f, W1, RED);
    gd_begin(&g_d, GD_QUADS);
    vertex(150.5f, 400.5f, W1, GREEN);
    vertex(180.5f, 400.5f, W1, GREEN);
    vertex(150.5f, 430.5f, W1, GREEN);
    gd_end(&g_d);
    gd_run(&g_d);
    report_hex("begin2", at, 2, 6);
}

static void zero_area(void)
{
    static const USHORT at[2][2] = {{300, 410}, {320, 410}};
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x038C, 0x1B01);
    gd_m(&g_d, 0x0390, 0x1B01);
    gd_m(&g_d, 0x0308, 1);
    gd_m(&g_d, 0x039C, 0x405);
    for (ULONG i = 0; i < 2; i++) {
        float x = 300.5f + 20.0f * i;
        gd_m(&g_d, 0x03A0, i ? 0x900 : 0x901);
        gd_begin(&g_d, GD_TRIANGLES);
        vertex(x, 400.5f, W1, GREEN);
        vertex(x, 420.5f, W1, GREEN);
        vertex(x, 440.5f, W1, GREEN);
        gd_end(&g_d);
    }
    gd_m(&g_d, 0x0308, 0);
    gd_m(&g_d, 0x038C, 0x1B02);
    gd_m(&g_d, 0x0390, 0x1B02);
    gd_run(&g_d);
    report_hex("zeroarea", at, 2, 6);
}

/* A primitive of the corners of the 40 x 40 square at (x, 400) that v names ({corner, edge flag}; corners
 * clockwise from the top left), white. */
static void edge_shape(ULONG prim, float x, const ULONG (*v)[2], ULONG n)
{
    static const float k_corner[4][2] = {{0, 0}, {40, 0}, {40, 40}, {0, 40}};
    gd_begin(&g_d, prim);
    for (ULONG i = 0; i < n; i++) {
        gd_m(&g_d, 0x16BC, v[i][1]);
        vertex(x + 0.5f + k_corner[v[i][0]][0], 400.5f + k_corner[v[i][0]][1], W1, WHITE);
    }
    gd_end(&g_d);
}

static void edge_flags(void)
{
    static const USHORT at[13][2] = {{120, 400}, {120, 420}, {100, 420}, {220, 400}, {240, 420},
                                     {220, 440}, {200, 420}, {320, 400}, {340, 420}, {420, 400},
                                     {500, 400}, {540, 400}, {540, 440}};
    gd_clear(&g_d, 0xFF000000u);
    gd_pass_program(&g_d);
    gd_m(&g_d, 0x038C, 0x1B01);
    gd_m(&g_d, 0x0390, 0x1B01);
    gd_m(&g_d, 0x03A0, 0x900);
    gd_m(&g_d, 0x039C, 0x405);
    /* A triangle whose second vertex's flag is clear: its edge to the third is left out. */
    edge_shape(GD_TRIANGLES, 100, (const ULONG[][2]){{0, 1}, {1, 0}, {3, 1}}, 3);
    /* A quad, culling on (its front faces kept), flags clear, set, clear, set: only its right and
     * left edges. */
    gd_m(&g_d, 0x0308, 1);
    edge_shape(GD_QUADS, 200, (const ULONG[][2]){{0, 0}, {1, 1}, {2, 0}, {3, 1}}, 4);
    gd_m(&g_d, 0x0308, 0);
    /* A polygon with every flag clear draws nothing; a strip draws every edge whatever its flags. */
    edge_shape(GD_POLYGON, 300, (const ULONG[][2]){{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 4);
    edge_shape(GD_TRIANGLE_STRIP, 400, (const ULONG[][2]){{0, 0}, {1, 0}, {3, 0}}, 3);
    /* In point mode a polygon draws only the corners whose flags are set. */
    gd_m(&g_d, 0x038C, 0x1B00);
    gd_m(&g_d, 0x0390, 0x1B00);
    edge_shape(GD_POLYGON, 500, (const ULONG[][2]){{0, 1}, {1, 0}, {2, 1}, {3, 0}}, 4);
    gd_m(&g_d, 0x16BC, 1);
    gd_m(&g_d, 0x038C, 0x1B02);
    gd_m(&g_d, 0x0390, 0x1B02);
    gd_run(&g_d);
    report_hex("edgeflag", at, 13, 6);
}

static void rcp_edges(void)
{
    /* RCP R1.x, v0.w / MUL oPos.xy, v0, R1.x / MOV oPos.zw, v0 / MOV oD0, v3 */
    static const ULONG k_words[] = {
        0x00000000u, 0x04000000u, 0x000003FCu, 0x20180000u,
        0x00000000u, 0x0040001Bu, 0x08002800u, 0x0000C800u,
        0x00000000u, 0x0020001Bu, 0x0C000000u, 0x00003800u,
        0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F819u,
    };
    static const USHORT at[2][2] = {{100, 410}, {140, 410}};
    static const float k_corners[4][2] = {{100.5625f, 400.25f}, {140.5625f, 400.25f}, {140.5625f, 420.25f},
                                          {100.5625f, 420.25f}};
    for (int ff = 0; ff < 2; ff++) {
        gd_clear(&g_d, 0xFF000000u);
        if (ff) {
            /* The fixed-function stages with an identity composite matrix divide by w the same way. */
            gd_m(&g_d, GD_M_SHADER_MODE, 0);
            for (ULONG r = 0; r < 4; r++)
                for (ULONG c = 0; c < 4; c++)
                    gd_mf(&g_d, 0x0680 + 16 * r + 4 * c, r == c ? 1.0f : 0.0f);
            gd_mf(&g_d, 0x0A20, 0.0f);   /* viewport offset */
            gd_mf(&g_d, 0x0A24, 0.0f);
        } else {
            gd_program(&g_d, k_words, 4);
        }
        gd_begin(&g_d, GD_QUADS);
        for (ULONG c = 0; c < 4; c++) {
            gd_m(&g_d, 0x156C, GREEN);
            gd_mfv(&g_d, GD_M_VERTEX4F, (const float[]){3 * k_corners[c][0], 3 * k_corners[c][1], 0, 3}, 4);
        }
        gd_end(&g_d);
        gd_run(&g_d);
        report_hex(ff ? "rcp fixed" : "rcp", at, 2, 6);
    }
    gd_pass_program(&g_d);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    attrs();
    w_corners();
    cull();
    alpha();
    alpha_ramp();
    lines();
    smooth();
    smooth_aa();
    points();
    point_reg();
    psize();
    fill();
    begin_twice();
    zero_area();
    edge_flags();
    rcp_edges();
    clear16();   /* last but one: it leaves the combiners on */
    quad_flat();
    return 0;
}
