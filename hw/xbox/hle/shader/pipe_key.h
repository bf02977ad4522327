// The pipeline key: one byte string per draw naming everything a draw pipeline depends on. It is stored
// verbatim in pipeline record files, so its layout is a file format; bytes not written are zero. Only the
// first g_key_bytes bytes (by device) are hashed, compared and stored; builders always fill all 680.
//
// This module holds the layout, the hash and the part of the key that comes from the draw-state block
// and the bound targets alone (pixel-path bytes, blending, write mask, formats, primitive class, and the
// static depth, stencil and cull state).
//
// Threads: pure functions; g_key_bytes is set once by draw set-up before the first draw.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/xbox/hle/util/ring_records.h"

#define HLE_KEY_MAX_BYTES 680u
#define HLE_KEY_BYTES_EDS_VIDS 448u    // extended dynamic state 1 and 2 with vertex-input dynamic state
#define HLE_KEY_BYTES_EDS 592u         // both extended dynamic states, static vertex input

// Byte offsets.
#define HLE_KEY_FVF 0u
#define HLE_KEY_FF_VS 0u               // HleFfVsKey, 43 bytes
#define HLE_KEY_VSH_POINT 4u           // u16 of a program's key (the fixed-function bytes are unused): with
                                       // HLE_VSH_POINT_REG, the point size register in eighths
#define HLE_KEY_FILL 43u               // triangles drawn as 0 filled, 1 edges, 2 corners
#define HLE_KEY_FF_PS 44u              // HleFfPsKey, 172 bytes
#define HLE_KEY_FF_ALPHA_TEST 205u
#define HLE_KEY_FF_ALPHA_FUNC 206u
#define HLE_KEY_FF_SPEC_ADD 207u
#define HLE_KEY_FF_FLAT 208u
#define HLE_KEY_FF_FOG 209u
#define HLE_KEY_FF_BGRA 211u            // bit 0 swap red and blue; bits 1-3 the X bits stored (HLE_XBITS_*);
                                       // bit 4 the colour as it was goes to the second output
#define HLE_KEY_FF_FB_BLEND 213u
#define HLE_KEY_FF_AFFINE 215u
#define HLE_KEY_BLEND_ENABLE 216u
#define HLE_KEY_SRC_FACTOR 220u
#define HLE_KEY_DST_FACTOR 224u
#define HLE_KEY_BLEND_EQ 228u
#define HLE_KEY_WRITE_MASK 232u         // bits 0-3 the channels; bits 4-6 the X bits the shader stores
#define HLE_KEY_CYLWRAP 233u            // the coordinates wrapped round (cylwrap.h), 0 without
#define HLE_KEY_CKEY_STEPS 234u         // the colour-keyed stages' texel steps (HLE_CKEY_STEPS_*, 2 bits a stage)
#define HLE_KEY_STIPPLE 235u           // 1: a filled polygon's pixel shader drops what the stipple pattern clears
#define HLE_KEY_COLOR_FORMAT 236u
#define HLE_KEY_DEPTH_FORMAT 240u
#define HLE_KEY_PRIM_CLASS 244u        // 0 points, 1 lines, 2 triangles, 3 flat quads (quad_flat.h)
#define HLE_KEY_SMOOTH 245u            // smooth lines (coverage.h: HLE_SMOOTH_*), 0 without
#define HLE_KEY_CKEY 246u              // u16: the pixel shader's stages' texture colour key (glsl_iface.h:
                                       // HLE_CKEY_*, 4 bits a stage), 0 without
#define HLE_KEY_PROGRAM_HASH 248u
#define HLE_KEY_VSH 256u               // HleVshKey, 15 bytes
#define HLE_KEY_LINES 270u             // its last: the geometry stage drawing lines (lines.h), 0 without
#define HLE_KEY_LINE_WIDTH 271u        // low 8 bits of the width the geometry stage draws, in eighths
#define HLE_KEY_PIXEL_PATH 272u
#define HLE_KEY_PSH 276u               // HlePshKey, 172 bytes (with 432..447)
#define HLE_KEY_PSH_ALPHA_TEST 432u
#define HLE_KEY_PSH_ALPHA_FUNC 433u
#define HLE_KEY_PSH_FLAT 434u
#define HLE_KEY_PSH_FOG 435u
#define HLE_KEY_PSH_FOG_ABS 436u
#define HLE_KEY_PSH_SHADOW 439u        // bits 0-3 stages comparing a depth surface; bits 4-6 the function
#define HLE_KEY_PSH_SHADOW_FMT 440u    // 2 bits a stage: the compared depth's range (psh.h)
#define HLE_KEY_PSH_BGRA 441u           // as HLE_KEY_FF_BGRA
#define HLE_KEY_PSH_TEX_FLAGS 443u     // bit 5: varyings interpolated in screen space
#define HLE_KEY_PSH_SPEC_ADD 446u
#define HLE_KEY_PSH_FB_BLEND 447u
#define HLE_KEY_TOPOLOGY 592u
#define HLE_KEY_CULL 600u
#define HLE_KEY_FRONT_FACE 608u
#define HLE_KEY_DEPTH_TEST 616u
#define HLE_KEY_DEPTH_WRITE 624u
#define HLE_KEY_DEPTH_OP 632u
#define HLE_KEY_STENCIL_TEST 640u
#define HLE_KEY_STENCIL_FAIL 641u
#define HLE_KEY_STENCIL_PASS 642u
#define HLE_KEY_STENCIL_DEPTH_FAIL 643u
#define HLE_KEY_STENCIL_OP 644u

extern uint32_t g_key_bytes;           // 680, 592 or 448 by device

// What the key takes from the draw record, the bound targets and the device.
struct HleKeyDraw {
    uint32_t primitive;                // the record's NV2A primitive (0 points, 1 lines, ...)
    uint32_t color_format;             // Vulkan format of the colour target; 0 without one
    uint32_t depth_format;             // Vulkan format of the depth target; 0 without one
    uint8_t color_aspect;              // the colour target has a colour aspect
    uint8_t stencil_aspect;            // the depth target has a stencil aspect
    uint8_t fbfetch;                   // the device has frame-buffer fetch
    uint8_t dual_src;                  // the device has dual-source blending
    uint8_t blend_copy;                // without frame-buffer fetch: 1 + the stage whose texture word
                                       // holds a copy of the target for the signed blend, 0 none
    uint8_t once;                      // no pixel can be covered twice by the draw (one primitive)
};

uint32_t hle_pipe_key_size(bool eds1, bool eds2, bool vids);
uint64_t hle_pipe_key_hash(const uint8_t *key, uint32_t bytes);
// Whether the state slots s blend into an X1A7R8G8B8 target in a way the shader takes over where it can
// read the target (its X bit is stored over the blended 7 bits, which the device's blend cannot give):
// unsigned equations without constant factors. The shader takes it over only for a draw of one primitive
// (HleKeyDraw::once): it cannot see what the draw's own earlier primitives wrote, so one that may overlap
// itself keeps the device's blend, whose order is the primitives' (the colour right, the alpha byte
// blended whole).
bool hle_pipe_key_x_blend(const uint32_t *s);
// The same for a 16-bit target (Vulkan format vk_format A1R5G5B5 or R5G6B5): the chip blends the source
// cut to the target's steps and rounds the result up only from 15/16 of a step, which the device's blend
// cannot give; a draw that may overlap itself keeps the device's blend and its rounding.
bool hle_pipe_key_blend16(const uint32_t *s, uint32_t vk_format);
// Fills the state part of the key (the bytes listed above that the block and targets decide). The
// caller zeroed the key. Returns whether a blend was emulated in the shader (a signed equation, or an
// X1A7R8G8B8 or 16-bit target's: HLE_FB_BLEND_X, its factors and equation left in the key).
bool hle_pipe_key_state(const HleDrawState *s, const HleKeyDraw *d, uint8_t key[HLE_KEY_MAX_BYTES]);
// Marks combiner stage `stage` as comparing against a depth surface of NV2A format code `format` (its
// depth range: float, 16-bit or 24-bit integer).
void hle_pipe_key_shadow_stage(uint8_t key[HLE_KEY_MAX_BYTES], uint32_t stage, uint32_t format);
