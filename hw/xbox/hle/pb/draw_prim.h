// Primitive types of the chip's begin/end method and the renderer's topologies: the chip draws ten
// types, the Vulkan device has no quads, quad strips, polygons or line loops, so those map to the
// nearest topology and quads and line loops get a converted 16-bit index list. Polygons drawn as
// their edges or corners become line or point lists here when the device's polygon modes would show
// the edges of their triangulation too.
//
// Edge flags: in line mode each vertex of a triangle, quad or polygon starts an edge that is drawn only
// when its flag (method 0x16BC, latched with the vertex) is set; strips and fans draw every edge. Where
// a flag is clear the triangles become their outlines too, and the edges the clear vertices start are
// left out. In point mode a vertex whose flag is clear is not drawn.
//
// Flat shading: a face takes the colour of one of its vertices. The chip takes the first or the last
// vertex of a triangle or line by its flat-shade convention, the last of each quad and the first of a
// polygon, whatever the convention; the renderer always takes the first vertex of a list face. Where the
// two differ the type is drawn as a list whose faces each lead with the chip's vertex. The chip cuts a
// flat quad as a smooth one, so one of its triangles lacks its last vertex: where the device has a
// geometry stage the triangles come with that vertex beside them (HLE_PRIM_LAST_FLAT), else they lead
// with it and the quad is cut on its other diagonal. Flat outlines
// (the geometry stage draws each triangle's first edge) come in groups of four triangles whose
// colouring vertex is at places 0, 1, 2 and 2 (lines.h).
//
// Threads: pure functions; any thread.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

#define HLE_PRIM_POINTS 1u
#define HLE_PRIM_LINE_LOOP 3u
#define HLE_PRIM_QUADS 8u
#define HLE_PRIM_QUAD_STRIP 9u
#define HLE_PRIM_POLYGON 10u
#define HLE_PRIM_EDGES 0x10u     // added to quads, quad strips and polygons: their outlines as a line list;
                                 // to points: the corners that start a drawn edge, as a point list
#define HLE_PRIM_OUTLINE 0x20u   // added to them: triangles whose first edges are the outline, facing as they do
#define HLE_PRIM_LAST_FLAT 0x40u // added to flat quads and quad strips: each triangle and the vertex colouring it
                                 // as four vertices of a line list with adjacency (quad_flat.h)

// Shading of a draw: smooth, or flat with the first or the last vertex of a face giving its colour.
enum : uint32_t {
    HLE_SHADE_SMOOTH = 0,
    HLE_SHADE_FLAT_FIRST = 1,
    HLE_SHADE_FLAT_LAST = 2,
};

// True when the type drawn with the shading needs a converted index list (outlines always do).
bool hle_draw_prim_listed(uint32_t type, uint32_t shade);
// Vulkan primitive topology code of a chip primitive type (a triangle list for unknown types).
uint32_t hle_draw_prim_topology(uint32_t type, uint32_t shade);
// The type a primitive type is drawn as under a polygon mode: polygons in point mode become points,
// quads, quad strips and polygons in line mode their outlines (type + HLE_PRIM_EDGES); anything else,
// and triangles, whose edges the device draws itself, stay as they are. With culling, whose facing only
// the renderer knows, polygons stay polygons, except that quads, quad strips and polygons in line mode
// become triangles that each draw one outline edge (type + HLE_PRIM_OUTLINE). Outlines are listed
// whatever the shading.
// hidden_edges: some vertex of the draw starts an edge left out; triangles in line mode then become
// triangles that each draw one edge (5 + HLE_PRIM_OUTLINE) as well, and point mode draws only the
// corners that start drawn edges (HLE_PRIM_POINTS + HLE_PRIM_EDGES).
uint32_t hle_draw_prim_filled(uint32_t type, uint32_t mode, bool cull, bool hidden_edges = false);
// Indices needed to draw n vertices of the type.
uint32_t hle_draw_prim_count(uint32_t type, uint32_t shade, uint32_t n);
// The vertices of a draw whose edges are left out, by their place in the draw: the set bits of bits, or
// every vertex with all.
struct HlePrimHidden {
    const uint32_t *bits;
    bool all;
};
// Writes the u16 index list of n vertices (src null: 0, 1, .. n - 1), each index less base, modulo
// 65536; dst holds hle_draw_prim_count(type, shade, n) entries. With hidden, an outline's edges that
// hidden vertices start, and such corners drawn as points, are left out (a flat outline's triangle keeps
// its place, as its first vertex three times). Returns the entries written.
uint32_t hle_draw_prim_indices(uint32_t type, uint32_t shade, const uint16_t *src, uint32_t n, uint32_t base,
                               uint16_t *dst, const HlePrimHidden *hidden = nullptr);
