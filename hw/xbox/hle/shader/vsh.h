// NV2A vertex programs to GLSL: each transform-program slot becomes a block of straight-line GLSL over
// the chip's registers, with a small function library where the chip's arithmetic differs from GLSL's;
// a fixed prologue declares the shader interface (glsl_iface.h) and loads the attributes, a fixed
// epilogue writes the varyings and applies the screen transform, depth scale and point size. The
// fixed-function "FHW1" programs reuse the prologue and epilogue through hle_vsh_glsl_wrap.
//
// Threads: pure functions over their arguments and the variant globals; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The vertex-program part of the pipeline key; its bytes are persistent.
#pragma pack(push, 1)
struct HleVshKey {
    uint32_t attributes;      // bit i: attribute i is fetched; clear: read from vcur
    uint16_t int_attrs;       // bit i: an integer attribute (ivec4)
    uint16_t packed_attrs;    // bit i: a packed 11:11:10 normal (uvec2)
    uint8_t flat;             // flat colour varyings
    uint8_t no_specular;      // 1: specular and back specular are (0, 0, 0, 1); 2: their alpha is 1.0
    uint8_t w_depth;          // bit 0: w-buffered depth, z is 0 and vW carries w; bit 1: vW carries z x w;
                              // HLE_Z_FROM_FAR (glsl_iface.h)
    uint8_t z_zero;           // z is 0
    uint8_t out_flags;        // bit 1 (HLE_VSH_POINT_REG): points take the size register, oPts unused;
                              // bit 2 (HLE_VSH_FOG_FAR): the fog coordinate is far past any end
    uint8_t depth_clamp;      // clamp z to 0..w when the device has no depth clamp
    uint8_t lines;            // the geometry stage drawing lines (lines.h), 0 without: vPx carries the pixel scale
};
#pragma pack(pop)
static_assert(sizeof(HleVshKey) == 15);

#define HLE_VSH_POINT_REG 2u   // in out_flags: point parameters off, points take the point size register
#define HLE_VSH_FOG_FAR 4u     // in out_flags: fog from the eye distance, the coordinate is beyond any end

// point_eighths: with HLE_VSH_POINT_REG, the point size register (eighths of a pixel).
size_t hle_vsh_glsl(const uint32_t *tokens, uint32_t slots, const HleVshKey *k, char *out, size_t size,
                    uint32_t point_eighths = 0);
size_t hle_vsh_glsl_wrap(const HleVshKey *k, const char *body, bool fog_written, char *out, size_t size);
