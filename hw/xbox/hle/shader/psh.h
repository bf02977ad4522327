// Register combiners to GLSL: the fragment shader of a draw in register-combiner mode, generated from
// the pixel-shader key (the combiner words of the draw state and a few bytes of draw context). It samples
// the four texture stages by their NV2A modes, runs the general combiner stages and the final combiner on
// the register set, then alpha test, stored-depth test and the signed blend through frame-buffer fetch.
//
// Threads: pure functions over their arguments and the variant globals; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The pixel-shader key, part of the pipeline key and stored in pipeline record files: its bytes are
// persistent. Stage words of stages at or beyond the stage count are 0.
struct HlePshKey {
    uint32_t rgb_in[8];      // selectors A (bits 24-31), B (16-23), C (8-15), D (0-7)
    uint32_t rgb_out[8];
    uint32_t alpha_in[8];
    uint32_t alpha_out[8];
    uint32_t final0;         // final combiner A, B, C, D
    uint32_t final1;         // E, F, G; bit 5 complement r0, bit 6 complement v1, bit 7 clamp the sum
    uint32_t control;        // bits 0-7 stage count; bit 8 mux by r0.a > 0.5; bits 12, 16 per-stage constants
    uint32_t tex_modes;      // 5 bits per texture stage; bits 20-23 (HLE_PSH_CUBE_AS_2D << stage): a cube
                             // texture under a 2D or 3D lookup (modes 1, 2 and 13), which reads its first face;
                             // bits 24-27 (HLE_PSH_2D_TEX << stage) a 2D texture under a cube or a
                             // dot-product 3D lookup (modes 3, 11-14, 18); bits 28-31
                             // (HLE_PSH_TEXEL_BORDER << stage) an image holding its texels' border ring
    uint32_t dot_map;        // 3 bits for stages 1, 2, 3 at bits 0, 4, 8
    uint32_t stage_input;    // bit 16: stage 2 reads t1; bits 20-21: the stage stage 3 reads
    uint32_t clip_cmp;       // 4 bits per stage: set discards at >= 0, clear at < 0; bits 16 + 4s..19 + 4s:
                             // stage s's signed texel channels (alpha, red, green, blue)
    uint8_t alpha_test;
    uint8_t alpha_func;      // 0 never .. 7 always
    uint8_t flat;            // bit 0 flat colours; bit 1 two-sided: back faces take vBack0 and vBack1
    uint8_t fog_mode;        // 0 none, 1 coordinate, 2 exp, 3 exp2, 4+ linear
    uint8_t fog_abs;
    uint8_t debug_view;
    uint8_t point_sprite;
    uint8_t shadow;          // bits 0-3 stages with depth comparison; bits 4-6 the comparison
    uint8_t shadow_fmt;      // 2 bits per stage: depth range 1.0, 16777215.0, 65535.0, 511.9375 (a float
                             // buffer, whose texels are read as the floats their words stand for)
    uint8_t bgra;            // bit 0 swap red and blue; bits 1-3 the X bits stored
                             // (HLE_XBITS_*); bit 4 the colour before them to oSrc1
    uint8_t alpha_kill;
    uint8_t tex_flags;       // bits 0-3 3D texture where 2D is expected; bit 4 rectangle addressing; bit 5
                             // varyings interpolated in screen space
    uint8_t w_depth;         // HLE_ZOUT_* (glsl_iface.h)
    uint8_t fb;              // bits 0-3 stage reads uFb; 4 signed blend reads it; 5, 6 stored-depth test
    uint8_t spec_add;
    uint8_t fb_blend;        // 0 none, 1 dst + src, 2 dst - src, 3 an X1A7R8G8B8 target's (glsl_iface.h)
};
static_assert(sizeof(HlePshKey) == 172);

struct HleDrawState;
// The combiner words of the key from the draw-state block (slots 0-56); the context bytes stay 0.
void hle_psh_key(const HleDrawState *s, HlePshKey *k);

#define HLE_PSH_CUBE_AS_2D (1u << 20)
#define HLE_PSH_2D_TEX (1u << 24)       // << stage: a 2D texture under a cube or dot-product 3D lookup
#define HLE_PSH_TEXEL_BORDER (1u << 28) // << stage: the image holds the 4-texel border ring round the texels

// Fragment shader text; its length, or 0 when it does not fit. approx_modes (optional) gets bit m for
// every texture mode m sampled as a plain 2D projection in place of its meaning (and bit 18 for mode 18).
// ckey: the stages' colour key (HLE_CKEY_WORD, glsl_iface.h), their key words in Push scr.
// blend: the factors and equation of an X1A7R8G8B8 target's blend (fb_blend HLE_FB_BLEND_X), as the GL words
// of the blend methods.
size_t hle_psh_glsl(const HlePshKey *k, char *out, size_t size, uint32_t *approx_modes, uint32_t smooth = 0,
                    uint32_t ckey = 0, const uint32_t *blend = nullptr);
