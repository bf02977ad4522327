// Fixed-function shaders: the vertex shader of a draw without a vertex program (transform, skinning,
// up to 8 lights, texture-coordinate generation and matrices, fog coordinate, point size) and the pixel
// shader of a draw without register combiners (up to 4 texture stages of colour and alpha operations,
// fog, alpha test, stored-depth test, signed blend, w-buffered depth). Both read the FfConst and Push
// blocks of glsl_iface.h.
//
// Threads: pure functions over their arguments and the variant globals; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The fixed-function vertex fields at the start of the pipeline key; persistent bytes.
#pragma pack(push, 1)
struct HleFfVsKey {
    uint32_t fvf;              // bits 1-3 position kind (4 pre-transformed), 0x10 normal, 0x20 point size,
                               // 0x40 diffuse, 0x80 specular, bits 8-11 coordinate count, 16+2k size code k
    uint8_t tc_index[4];       // source coordinate of output stage i (low 3 bits)
    uint8_t texgen[4];         // 1 eye normal, 2 eye position, 3 reflection, 4 sphere map
    uint8_t tex_matrix[4];     // low 4 bits coordinate count (0 no matrix), 0x10 projective
    uint8_t stages;            // output texture stages, at most 4
    uint8_t flat;
    uint8_t lighting;
    uint8_t light_count;       // at most 8
    uint8_t light_kind[8];     // 3 directional, 2 spot, else point
    uint8_t specular;
    uint8_t local_viewer;
    uint8_t normalize;
    uint8_t color_material;
    uint8_t material_src[4];   // diffuse, ambient, specular, emissive: 1 vertex diffuse, 2 vertex specular
    uint8_t skin_weights;      // 0..4
    uint8_t last_weight_implicit;
    uint8_t fog_source;        // 2 range, 3 specular alpha; pre-transformed: non-zero means w
    uint8_t point_mode;        // 0 none, 1 plain, 2 attenuated
    uint8_t w_depth;           // bit 0: vW carries w (z is the device's); bit 1: vW carries z x w;
                               // HLE_Z_FROM_FAR (glsl_iface.h)
    uint8_t packed_normal;
    uint8_t depth_clamp;
};

// One texture stage of the fixed-function pixel key.
struct HleFfPsStage {
    uint32_t words[9];         // colour op, colour args 0-2, alpha op, alpha args 0-2, result (5: tmp)
    uint8_t has_texture;       // bit 0; bit 1 the image holds the 4-texel border ring round the texels
    uint8_t signed_channels;   // the texel's signed channels: bit 0 alpha, 1 red, 2 green, 3 blue
    uint8_t alpha_kill;
    uint8_t missing;           // the texture is missing: texture-reading operations are simplified
};

struct HleFfPsKey {
    HleFfPsStage stage[4];
    uint8_t stage_count;
    uint8_t alpha_test;
    uint8_t alpha_func;        // 0 never .. 7 always
    uint8_t specular_add;
    uint8_t flat;              // bit 0 flat colours; bit 1 two-sided: back faces take vBack0 and vBack1
    uint8_t fog_mode;          // bits 0-2: 0 none, 1 coordinate, 2 exp, 3 exp2, others linear; 8 absolute
    uint8_t point_sprite;
    uint8_t bgra;            // bit 0 swap red and blue; bits 1-3 the X bits stored
                             // (HLE_XBITS_*); bit 4 the colour before them to oSrc1
    uint8_t w_depth;           // HLE_ZOUT_* (glsl_iface.h)
    uint8_t fb_blend;          // 0 none, 1 dst + src, 2 dst - src, 3 an X1A7R8G8B8 target's (glsl_iface.h)
    uint8_t fb;                // bits 0-3 stage reads uFb; 5, 6 stored-depth test
    uint8_t affine;            // varyings interpolated in screen space (no perspective correction)
};
#pragma pack(pop)
static_assert(sizeof(HleFfVsKey) == 0x2B);
static_assert(sizeof(HleFfPsKey) == 172);

#define HLE_FF_CONST_SLOTS 106u

// px: the shader hands the line stage the pixel scale (lines.h). smooth: the pixel shader weighs alpha by
// the pixel's coverage (coverage.h). ckey: the stages' colour key (HLE_CKEY_WORD, glsl_iface.h), their
// key words in Push psc[0..3].
size_t hle_ff_vs_glsl(const HleFfVsKey *k, char *out, size_t size, bool px = false);
// blend: as for hle_psh_glsl.
size_t hle_ff_ps_glsl(const HleFfPsKey *k, char *out, size_t size, uint32_t smooth = 0, uint32_t ckey = 0,
                      const uint32_t *blend = nullptr);
