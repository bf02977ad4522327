// Texture coordinates as the chip interpolates them across a fixed-function triangle: each stage's
// coordinate is the value at the triangle's last vertex plus its float gradient times the pixel's
// distance from that vertex, one fused multiply-add per axis, and the sampler resolves the result to
// 1/131072 of a texel. A coordinate whose exact value sits on a texel boundary at a pixel centre thus
// lands on the same side every time (float rounding of the gradient decides it), where the host's
// interpolation tips it either way. A geometry stage works out the planes from the three vertices and
// hands them on flat; the pixel shader evaluates them. Only triangles whose vertices share one clip w
// (no perspective across them) take the planes; the others keep the interpolated coordinates. The same
// stage can hand on the plane of a float depth buffer's z, whose tiny differences the chip flushes.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/vsh.h"

// The smooth-bits flag (coverage.h's set) telling a pixel shader generator the planes come in, the
// place of the four bits of the stages whose planes they are, and the flag for a device with double
// precision, which evaluates the planes' multiply-adds exactly fused (a driver may split fma()).
#define HLE_TIE_PLANES 0x80u
#define HLE_TIE_STAGE_SHIFT 8u
#define HLE_TIE_EXACT 0x1000u
#define HLE_Z_PLANE 0x2000u     // the depth plane comes in too
#define HLE_TIE_BITS (HLE_TIE_PLANES | 15u << HLE_TIE_STAGE_SHIFT | HLE_TIE_EXACT | HLE_Z_PLANE)

// The geometry shader for the vertex key k passing on the varyings set in varyings (bit i: location
// i) and the planes of the coordinates of the stages set in stages (bit s: stage s; locations 16-28):
// only those, for each output costs the driver at every vertex. quads: the triangles come two a quad
// as p0 p1 p2 and p0 p2 p3, where the chip draws p2 p3 p0: every second one is anchored at its first
// vertex. cyl: the coordinates wrapped round first (cylwrap.h). zplane: the stage also hands on the plane
// of a float buffer's depth (vW carrying z x w): the chip takes the depth's differences from the anchor
// in single precision, and one below the smallest normal float (a tiny depth's, across a few pixels)
// comes out 0, so that direction of the triangle keeps the anchor's depth. Flat vZp (location 29): the
// anchor's z and the two differences, x 2^64, and 1 in w where a difference was flushed (else 0);
// screen-linear vZb (location 30): the weights of the two other vertices. Stages may then be 0 (no
// texture planes, and no pixel scale wanted from the vertex stage). Its length, 0 on overflow.
size_t hle_tie_planes_glsl(const HleVshKey *k, uint32_t varyings, unsigned stages, bool quads, uint32_t cyl,
                           bool zplane, char *out, size_t size);
// In a pixel shader: the plane inputs of the stages set in stages (bit s: stage s) and their evaluation,
// in double precision when exact.
void hle_tie_planes_decl(HleGlslOut *o, unsigned stages, bool exact);
// In a pixel shader's main: vec4 <name> from stage s's plane where the triangle has one, else from in.
void hle_tie_planes_eval(HleGlslOut *o, unsigned s, const char *name, const char *in);
