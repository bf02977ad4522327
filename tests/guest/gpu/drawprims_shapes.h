/* The shapes of the primitive-type picture, shared by the guest program that draws them and the host
 * test that probes them: one 64 x 120 cell per primitive type (columns) and vertex source (rows:
 * arrays, index lists, inline words, immediate vertices). Lines and points come in bands at least two
 * pixels thick so that the window's bilinear scaling leaves their middle whole. Each shape has two
 * points inside it, chosen where a wrong reading of the type (a strip as separate lines, a loop as a
 * strip) would leave a gap, and the cell's right margin stays empty. Plain C for both sides. */
#ifndef OMBRIX_DRAWPRIMS_SHAPES_H
#define OMBRIX_DRAWPRIMS_SHAPES_H

#define DP_CELL_W 64
#define DP_CELL_H 120
#define DP_ROWS 4
#define DP_MAX_VERTS 9

typedef struct DpShape {
    unsigned prim;                       /* the begin method's type */
    unsigned n;
    float v[DP_MAX_VERTS][2];            /* cell-local positions */
    int in[2][2];                        /* cell-local pixels inside */
} DpShape;

static const DpShape k_dp_shapes[10] = {
    /* points: a 3 x 3 block */
    {1, 9, {{31.5f, 59.5f}, {32.5f, 59.5f}, {33.5f, 59.5f}, {31.5f, 60.5f}, {32.5f, 60.5f}, {33.5f, 60.5f},
            {31.5f, 61.5f}, {32.5f, 61.5f}, {33.5f, 61.5f}}, {{32, 60}, {32, 60}}},
    /* lines: three rows */
    {2, 6, {{8, 59.5f}, {56, 59.5f}, {8, 60.5f}, {56, 60.5f}, {8, 61.5f}, {56, 61.5f}}, {{20, 60}, {44, 60}}},
    /* line loop: row 61 out, row 60 back only through the closing segment */
    {3, 4, {{8, 60.5f}, {8, 61.5f}, {56, 61.5f}, {56, 60.5f}}, {{20, 60}, {44, 60}}},
    /* line strip: row 60 in two segments (separate lines would stop at x 32), row 61 back */
    {4, 5, {{8, 60.5f}, {32, 60.5f}, {56, 60.5f}, {56, 61.5f}, {8, 61.5f}}, {{20, 60}, {44, 60}}},
    /* triangles: two halves of a rectangle */
    {5, 6, {{8, 20}, {56, 20}, {8, 100}, {56, 20}, {56, 100}, {8, 100}}, {{16, 30}, {48, 90}}},
    /* triangle strip: the rectangle; its second triangle holds the lower right */
    {6, 4, {{8, 20}, {56, 20}, {8, 100}, {56, 100}}, {{16, 30}, {48, 90}}},
    /* triangle fan: around the middle; the last triangle holds the left edge */
    {7, 6, {{32, 60}, {8, 20}, {56, 20}, {56, 100}, {8, 100}, {8, 20}}, {{12, 60}, {48, 90}}},
    /* quads: one rectangle */
    {8, 4, {{8, 20}, {56, 20}, {56, 100}, {8, 100}}, {{16, 30}, {48, 90}}},
    /* quad strip: two rectangles stacked */
    {9, 6, {{8, 20}, {56, 20}, {8, 60}, {56, 60}, {8, 100}, {56, 100}}, {{48, 30}, {16, 90}}},
    /* polygon: a pentagon */
    {10, 5, {{32, 20}, {56, 50}, {48, 100}, {16, 100}, {8, 50}}, {{32, 60}, {20, 90}}},
};

/* The cell's colour (0xRRGGBB): one per column, the same in every row. */
static const unsigned k_dp_colours[10] = {0xFF4040, 0x40FF40, 0x4040FF, 0xFFFF40, 0x40FFFF,
                                          0xFF40FF, 0xC08020, 0x2080C0, 0x80C020, 0xFFFFFF};

#endif
