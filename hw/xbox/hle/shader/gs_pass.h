// What a geometry stage hands on from the vertex stage to the pixel shader: the vertex shaders'
// varyings by location (glsl_iface.h), flat where flat shading makes them so, vW when w-buffered, and
// the depth clip range's. The line stage (lines.h) and the flat quads' stage (quad_flat.h) share it.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/vsh.h"

// The varyings of the vertex shaders by location: type, name, and whether flat shading makes them flat.
struct HleGsVarying {
    const char *type, *name;
    bool shaded;
};
#define HLE_GS_VARYINGS 10u
extern const HleGsVarying k_hle_gs_varyings[HLE_GS_VARYINGS];

// Declares i<Name>[] in and v<Name> out for the locations set in varyings (bit i: location i); the set
// it declared (with vW's only when w-buffered). The texture coordinates of the stages in cyl (a cylinder
// wrapping mask, cylwrap.h) come in as iTex<s>In[] and i<Name> is an array of three the stage fills.
uint32_t hle_gs_pass_decl(HleGlslOut *o, const HleVshKey *k, uint32_t varyings, uint32_t cyl = 0);
// The lines that copy them into one emitted vertex: flat ones from input vertex fc, the others from input
// vertex at (both GLSL expressions).
void hle_gs_pass_copy(HleGlslOut *o, const HleVshKey *k, uint32_t varyings, const char *fc, const char *at);
// The lines that set them at a point between input vertices a and b (GLSL expressions): flat ones from
// input vertex fc, perspective-correct ones weighted by the vec2 m (a's, b's), screen-linear ones by s.
void hle_gs_pass_blend(HleGlslOut *o, const HleVshKey *k, uint32_t varyings, const char *fc, const char *a,
                       const char *b, const char *m, const char *s);
