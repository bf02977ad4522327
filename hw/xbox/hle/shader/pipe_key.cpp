// The pipeline key.
#include "hw/xbox/hle/shader/pipe_key.h"

#include <cstring>

#include "hw/xbox/hle/shader/glsl_iface.h"

uint32_t g_key_bytes = HLE_KEY_MAX_BYTES;

uint32_t hle_pipe_key_size(bool eds1, bool eds2, bool vids) {
    if (!eds1 || !eds2)
        return HLE_KEY_MAX_BYTES;
    return vids ? HLE_KEY_BYTES_EDS_VIDS : HLE_KEY_BYTES_EDS;
}

uint64_t hle_pipe_key_hash(const uint8_t *key, uint32_t bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    uint32_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        memcpy(&w, key + i, 8);
        h ^= w;
        h *= 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < bytes; i++)
        h = (h ^ key[i]) * 0x100000001B3ull;
    return h;
}

static void put32(uint8_t *key, uint32_t off, uint32_t v) { memcpy(key + off, &v, 4); }

// GL stencil operation to Vulkan.
static uint8_t stencil_op(uint32_t gl) {
    switch (gl) {
    case 0: return 1;         // zero
    case 0x150A: return 5;    // invert
    case 0x1E01: return 2;    // replace
    case 0x1E02: return 3;    // increment and clamp
    case 0x1E03: return 4;    // decrement and clamp
    case 0x8507: return 6;    // increment and wrap
    case 0x8508: return 7;    // decrement and wrap
    default: return 0;        // keep
    }
}

// A GL comparison (0x200..0x207) as Vulkan's; anything else is always.
static uint8_t compare_op(uint32_t gl) { return gl >= 0x200 && gl <= 0x207 ? (uint8_t)(gl - 0x200) : 7; }

// Blending on, with an unsigned equation and no constant factor: what the shader can blend in place of
// the device.
static bool shader_blendable(const uint32_t *s) {
    uint32_t eq = s[74];
    auto constant = [](uint32_t f) { return f >= 0x8001 && f <= 0x8004; };
    return s[59] && (eq == 0x8006 || eq == 0x8007 || eq == 0x8008 || eq == 0x800A || eq == 0x800B) &&
           !constant(s[62]) && !constant(s[63]);
}

bool hle_pipe_key_x_blend(const uint32_t *s) {
    return (s[HLE_STATE_TARGET_X] == HLE_XBITS_TOP_ZERO || s[HLE_STATE_TARGET_X] == HLE_XBITS_TOP_ONE) &&
           shader_blendable(s);
}

bool hle_pipe_key_blend16(const uint32_t *s, uint32_t vk_format) {
    // A1R5G5B5_UNORM_PACK16 (X1R5G5B5 targets), R5G6B5_UNORM_PACK16
    return (vk_format == 8 || vk_format == 4) && shader_blendable(s);
}

bool hle_pipe_key_state(const HleDrawState *st, const HleKeyDraw *d, uint8_t key[HLE_KEY_MAX_BYTES]) {
    const uint32_t *s = st->s;
    bool combiner = s[313] != 0;
    bool bgra = d->color_format == 9 || d->color_format == 16;    // R8_UNORM, R8G8_UNORM targets
    uint8_t flat = s[66] == 0x1D00;
    uint8_t alpha_func = s[58] >= 0x200 ? (uint8_t)(s[58] & 7) : 7;
    uint8_t fog = s[92] ? (uint8_t)((s[93] & 3) + 1) : 0;
    put32(key, HLE_KEY_PIXEL_PATH, combiner);
    if (combiner) {
        key[HLE_KEY_PSH_ALPHA_TEST] = s[60] != 0;
        key[HLE_KEY_PSH_ALPHA_FUNC] = alpha_func;
        key[HLE_KEY_PSH_FLAT] = flat;
        key[HLE_KEY_PSH_FOG] = fog;
        key[HLE_KEY_PSH_FOG_ABS] = (s[93] >> 8) & 1;
        key[HLE_KEY_PSH_BGRA] = bgra;
        key[HLE_KEY_PSH_SPEC_ADD] = s[103] != 0;
        key[HLE_KEY_PSH_TEX_FLAGS] |= s[317] ? 0x20 : 0;
    } else {
        key[HLE_KEY_FF_ALPHA_TEST] = s[60] != 0;
        key[HLE_KEY_FF_ALPHA_FUNC] = alpha_func;
        key[HLE_KEY_FF_SPEC_ADD] = s[103] != 0;
        key[HLE_KEY_FF_FLAT] = flat;
        key[HLE_KEY_FF_FOG] = fog ? (uint8_t)(fog | ((s[93] >> 5) & 8)) : 0;
        key[HLE_KEY_FF_BGRA] = bgra;
        key[HLE_KEY_FF_AFFINE] = s[317] != 0;
    }

    uint32_t blend = s[59] != 0, eq = s[74];
    bool shader_blend = false, x_blend = false;
    uint8_t &fb_blend = key[combiner ? HLE_KEY_PSH_FB_BLEND : HLE_KEY_FF_FB_BLEND];
    bool b16 = d->once && hle_pipe_key_blend16(s, d->color_format);
    bool by_shader = (d->once && hle_pipe_key_x_blend(s)) || b16;
    if (by_shader && d->color_format && d->color_aspect && (d->fbfetch || d->blend_copy)) {
        // The factors and equation stay in the key for the shader, which blends in place of the device.
        blend = 0;
        fb_blend = (uint8_t)(HLE_FB_BLEND_X | (d->fbfetch ? 0 : d->blend_copy << 2) | (b16 ? HLE_FB_BLEND_16 : 0) |
                             (b16 && d->color_format == 4 ? HLE_FB_BLEND_G6 : 0) |
                             (s[HLE_STATE_TARGET_X] == HLE_XBITS_TOP_ONE ? HLE_FB_BLEND_X_ONE : 0));
        shader_blend = x_blend = true;
    } else if (blend && (eq == 0xF005 || eq == 0xF006)) {
        // Signed equations: in the shader when it can read the target (frame-buffer fetch, or a copy of
        // the target made before the draw), else the nearest unsigned equation.
        if (d->color_format && d->color_aspect && (d->fbfetch || d->blend_copy)) {
            blend = 0;
            fb_blend = (uint8_t)((eq == 0xF006 ? 1 : 2) | (d->fbfetch ? 0 : d->blend_copy << 2));
            shader_blend = true;
            eq = 0x8006;
        } else {
            eq = eq == 0xF005 ? 0x800B : 0x8006;
        }
    }
    // Factors and equation count only while the device blends: other draws share their pipelines.
    put32(key, HLE_KEY_BLEND_ENABLE, blend);
    put32(key, HLE_KEY_SRC_FACTOR, blend || x_blend ? s[62] : 0);
    put32(key, HLE_KEY_DST_FACTOR, blend || x_blend ? s[63] : 0);
    put32(key, HLE_KEY_BLEND_EQ, blend || x_blend ? eq : 0);
    uint32_t m = s[67];
    uint32_t r = (m >> 16) & 1, b = m & 1;
    if (bgra) {
        uint32_t t = r;
        r = b, b = t;
    }
    // A target's X bits: the shader stores them. A blending draw's factors read the source alpha from the
    // shader's second output then; without dual-source blending the X bits are left to the blend. An
    // X1A7R8G8B8 target's shader blend stores them itself.
    uint32_t x = d->color_format && d->color_aspect && s[HLE_STATE_TARGET_X] <= HLE_XBITS_TOP_ONE
                     ? s[HLE_STATE_TARGET_X] : HLE_XBITS_NONE;
    if ((blend && !d->dual_src) || (x_blend && !b16))
        x = HLE_XBITS_NONE;
    key[combiner ? HLE_KEY_PSH_BGRA : HLE_KEY_FF_BGRA] |= (uint8_t)(x << 1 | (blend && x) << 4);
    put32(key, HLE_KEY_WRITE_MASK, r | ((m >> 8) & 1) << 1 | b << 2 | ((m >> 24) & 1) << 3 | x << 4);
    put32(key, HLE_KEY_COLOR_FORMAT, d->color_format);
    put32(key, HLE_KEY_DEPTH_FORMAT, d->depth_format);
    // Lines with adjacency (topology 6) are flat quads' triangles through their own geometry stage.
    put32(key, HLE_KEY_PRIM_CLASS, d->primitive == 0 ? 0 : d->primitive <= 2 ? 1 : d->primitive == 6 ? 3 : 2);

    bool depth = d->depth_format && s[143] != 0;
    key[HLE_KEY_TOPOLOGY] = (uint8_t)d->primitive;
    uint32_t c = s[147];
    key[HLE_KEY_CULL] = c == 0 ? 0 : c == 0x408 ? 3 : c == s[146] ? 1 : 2;
    key[HLE_KEY_FRONT_FACE] = s[146] == 0x901 ? 0 : 1;
    key[HLE_KEY_DEPTH_TEST] = depth;
    key[HLE_KEY_DEPTH_WRITE] = depth && s[64] != 0;
    key[HLE_KEY_DEPTH_OP] = compare_op(s[57]);
    key[HLE_KEY_STENCIL_TEST] = d->depth_format && d->stencil_aspect && s[144] != 0;
    key[HLE_KEY_STENCIL_FAIL] = stencil_op(s[145]);
    key[HLE_KEY_STENCIL_PASS] = stencil_op(s[69]);
    key[HLE_KEY_STENCIL_DEPTH_FAIL] = stencil_op(s[68]);
    key[HLE_KEY_STENCIL_OP] = compare_op(s[70]);
    return shader_blend;
}

void hle_pipe_key_shadow_stage(uint8_t key[HLE_KEY_MAX_BYTES], uint32_t stage, uint32_t format) {
    // The range a stored depth is measured in: 3 the float forms, 2 the 16-bit integer ones, 1 the
    // 24-bit integer ones (and anything else).
    uint32_t range = format == 0x2B || format == 0x2D || format == 0x2F || format == 0x31 ? 3
                     : format == 0x2C || format == 0x30                                   ? 2
                                                                                          : 1;
    key[HLE_KEY_PSH_SHADOW] |= (uint8_t)(1u << (stage & 3));
    key[HLE_KEY_PSH_SHADOW_FMT] |= (uint8_t)(range << (2 * (stage & 3)));
}
