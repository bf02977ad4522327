// Primitive types of the chip's begin/end method and the renderer's topologies: the chip draws ten
// types, the Vulkan device has no quads, quad strips, polygons or line loops, so those map to the
// nearest topology and quads and line loops get a converted 16-bit index list. Under flat shading a
// type whose colour-giving vertex is not the device's (the first of each triangle) is drawn as a
// triangle list led by the chip's one.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

#define HLE_PRIM_LINE_LOOP 3u
#define HLE_PRIM_QUADS 8u
#define HLE_PRIM_FLAT 0x100u       // flag on a type: drawn as a triangle list led by its flat-shading vertex

// The type to draw with flat shading: the chip colours a whole quad or quad-strip quad with its last
// vertex and a polygon with its first, and a triangle with its first or last vertex by the shade op
// (last: true); the type gains HLE_PRIM_FLAT where that vertex is not the device's first one.
uint32_t hle_draw_prim_flat(uint32_t type, bool last);
// Whether the type is drawn from a converted index list (quads, line loops, flat re-lists).
bool hle_draw_prim_converted(uint32_t type);
// Vulkan primitive topology code of a chip primitive type (a triangle list for unknown types).
uint32_t hle_draw_prim_topology(uint32_t type);
// Indices needed to draw n vertices of the type.
uint32_t hle_draw_prim_count(uint32_t type, uint32_t n);
// Writes the u16 index list of n vertices (src null: 0, 1, .. n - 1), each index less base, modulo
// 65536; dst holds hle_draw_prim_count(type, n) entries.
void hle_draw_prim_indices(uint32_t type, const uint16_t *src, uint32_t n, uint32_t base, uint16_t *dst);
