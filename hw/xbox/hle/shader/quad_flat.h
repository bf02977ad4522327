// Flat quads as the chip draws them, by a geometry stage between the vertex and pixel shaders: the chip
// cuts a quad into triangles as it does a smooth one (a quad on its 0-2 diagonal, a quad strip as a
// triangle strip) but colours both from the quad's last vertex, which one of them does not hold. The
// draw comes as lines with adjacency, four vertices a primitive: a triangle's corners at places 0, 1
// and 2, the vertex colouring it at 3 (draw_prim.h, HLE_PRIM_LAST_FLAT); the stage emits the triangle
// with the flat varyings of place 3. (Lines with adjacency: triangles with adjacency reached
// the stage with the wrong corners on lavapipe.)
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/xbox/hle/shader/vsh.h"

// The geometry shader passing on the varyings at the locations set in varyings (bit i: location i), the
// flat ones by k->flat. Its length, 0 on overflow.
size_t hle_quad_flat_glsl(const HleVshKey *k, uint32_t varyings, char *out, size_t size);
