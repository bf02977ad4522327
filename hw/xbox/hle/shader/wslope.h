// The slope offset of w-buffered triangles as the chip makes it: one value per triangle, the slope
// factor times the larger step of the stored w from one pixel to its neighbours right and below. That
// pixel lies in the even column of the pair and the third row of the 4-row band that hold the first
// pixel of the triangle's top vertex (the pixel whose centre lies at or just below and right of it),
// once the triangle is cut to the columns of the drawing rectangle (the viewport and the windows). Its
// rows do not cut, but a rectangle whose first row lies below the target's top keeps the pixel no
// higher than the third row of that row's band. The pixel is kept on the target and not past the cut
// triangle's last column and row; the device's offset takes each pixel's own slope instead. A geometry
// stage between the vertex and pixel shaders works it out from the three vertices and hands it on flat
// (vWs, HLE_W_SLOPE in glsl_iface.h).
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/xbox/hle/shader/vsh.h"

// The geometry shader for the vertex key k (its w_depth byte: the varyings carried beside the colours),
// passing on the varyings at the locations set in varyings (bit i: location i). vWs.y is 1 where the
// 24-bit integer buffer wraps the offset depth around (a vertex program's), 0 where it saturates; a
// triangle with a vertex behind the eye gets vWs.x = -1 (the pixel's own slope). Its length, 0 on
// overflow. clip: the Push block holds the drawing rectangle's columns (word bump[2]: the first in its
// low half, the past-last in its high half) and its first row (word bump[3]), else the target's are
// taken. f64: the step is worked out in double precision, as closely as the chip's (in single precision
// it can be a few parts in ten million off, a whole step of a large offset).
size_t hle_wslope_glsl(const HleVshKey *k, uint32_t varyings, bool wrap, bool clip, bool f64, char *out, size_t size);
