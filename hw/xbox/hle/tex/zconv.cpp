/*
 * Converts depth and stencil texels between the renderer's stored planes and the guest's depth
 * words, in both directions. The image functions check their arguments, pick the matching texel at
 * the given scale and hand it to hle_zconv_texel or hle_zconv_stored. An integer depth of equal
 * size on both sides is passed through as it is; other combinations go through a fraction held in
 * a double. Writing to the guest can also swizzle, one row at a time, while reading from it takes
 * pitched rows only.
 */
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/tex/xg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#define Z24_MAX 0xFFFFFFu
#define Z16_MAX 0xFFFFu

float hle_zfloat_scale(bool depth24)
{
    static const float s_scale[2] = {
        [] {
            float u = 1.0f / 511.9375f;
            // The rounded quotient may lie just above the true reciprocal, so it is stepped down a
            // float at a time until the product no longer exceeds 1. The statics are computed
            // once, on the first call.
            while (u * 511.9375f > 1.0f)
                u = std::nextafter(u, 0.0f);
            return u;
        }(),
        [] {
            float u = 1.0f / 1.0e30f;
            while (u * 1.0e30f > 1.0f)
                u = std::nextafter(u, 0.0f);
            return u;
        }(),
    };
    return s_scale[depth24];
}

float hle_zfloat_stored(uint32_t word, bool depth24)
{
    // Up to 24 bits fit a float's significand and the factor is a power of two, so nothing is
    // rounded: 0x8000 gives 0.5 for a 16-bit word. The caller must already have shifted the
    // stencil out of a 24-bit one.
    return depth24 ? (float)(word & Z24_MAX) * 0x1p-24f : (float)(word & Z16_MAX) * 0x1p-16f;
}

uint32_t hle_zstore_bytes(uint8_t store)
{
    switch (store) {
    case HLE_ZSTORE_D24S8: case HLE_ZSTORE_D32FS8: case HLE_ZSTORE_D32F: return 4;
    case HLE_ZSTORE_D16: return 2;
    default: return 0;
    }
}

bool hle_zstore_stencil(uint8_t store)
{
    return store == HLE_ZSTORE_D24S8 || store == HLE_ZSTORE_D32FS8;
}

bool hle_zconv_format(uint32_t code)
{
    return code >= 0x2A && code <= 0x31;
}

static bool is_24(uint32_t code)
{
    return code == 0x2A || code == 0x2B || code == 0x2E || code == 0x2F;
}

uint32_t hle_zconv_word_bytes(uint32_t code)
{
    return is_24(code) ? 4 : 2;
}

static bool is_float(uint32_t code)
{
    return code == 0x2B || code == 0x2D || code == 0x2F || code == 0x31;
}

// A float buffer's word from its stored fraction (exact: the word times a power of two).
static uint32_t float_word(double d, uint32_t max)
{
    // Written as a negated comparison so that NaN gives 0 as well.
    if (!(d > 0.0))
        return 0;
    double w = std::nearbyint(d * (max + 1.0));
    // A depth of 1.0 scales to max + 1, one past the largest word, and is held at max.
    return w >= max ? max : (uint32_t)w;
}

static uint32_t unorm(double d, uint32_t max)
{
    double c = d > 0.0 ? (d < 1.0 ? d : 1.0) : 0.0;   // NaN reads as 0
    return (uint32_t)std::nearbyint(c * max);
}

uint32_t hle_zconv_texel(uint8_t store, const uint8_t *depth, uint8_t stencil, uint32_t code)
{
    bool z24 = is_24(code), fl = is_float(code);
    uint32_t raw = 0;
    double d = 0.0;
    switch (store) {
    case HLE_ZSTORE_D24S8:
        memcpy(&raw, depth, 4);
        raw &= Z24_MAX;
        d = raw / (double)Z24_MAX;
        break;
    case HLE_ZSTORE_D16: {
        uint16_t v;
        memcpy(&v, depth, 2);
        raw = v;
        d = raw / (double)Z16_MAX;
        break;
    }
    case HLE_ZSTORE_D32FS8:
    case HLE_ZSTORE_D32F: {
        float f;
        memcpy(&f, depth, 4);
        d = f;
        break;
    }
    default: return 0;
    }
    // Raw bits are kept only between integer depths of the same size. Otherwise d is rescaled: a
    // D16 value of 0xFFFF becomes 1.0 and then 0xFFFFFF in a 24-bit format.
    uint32_t z;
    if (fl)
        z = float_word(d, z24 ? Z24_MAX : Z16_MAX);
    else if (z24)
        z = store == HLE_ZSTORE_D24S8 ? raw : unorm(d, Z24_MAX);
    else
        z = store == HLE_ZSTORE_D16 ? raw : unorm(d, Z16_MAX);
    return z24 ? z << 8 | stencil : z;
}

bool hle_zconv_to_guest(uint8_t store, const uint8_t *depth, const uint8_t *stencil, uint32_t src_width,
                        uint32_t scale, uint32_t code, uint32_t width, uint32_t height, uint32_t pitch, uint8_t *dst)
{
    uint32_t sb = hle_zstore_bytes(store);
    if (!sb || !hle_zconv_format(code) || !scale || (hle_zstore_stencil(store) && !stencil))
        return false;
    uint32_t gb = is_24(code) ? 4 : 2;
    // A swizzled row is not contiguous in dst, so it is first built in this buffer and then
    // scattered by hle_xg_swizzle_rect.
    uint8_t *row = pitch ? nullptr : (uint8_t *)malloc((size_t)width * gb);
    if (!pitch && !row)
        return false;
    const HleXgRect line = {0, 0, width, 1};
    for (uint32_t y = 0; y < height; y++) {
        uint8_t *out = pitch ? dst + (size_t)y * pitch : row;
        // The stored texel is the top left one of its scale x scale block: at scale 2 with rows of
        // 1280, guest texel (3, 1) reads index 2 x 1280 + 6 = 2566.
        size_t sy = (size_t)y * scale * src_width;
        for (uint32_t x = 0; x < width; x++) {
            size_t at = sy + (size_t)x * scale;
            uint32_t v = hle_zconv_texel(store, depth + at * sb, stencil ? stencil[at] : 0, code);
            if (gb == 4) {
                memcpy(out + (size_t)x * 4, &v, 4);
            } else {
                uint16_t h = (uint16_t)v;
                memcpy(out + (size_t)x * 2, &h, 2);
            }
        }
        if (!pitch)
            hle_xg_swizzle_rect(row, width * gb, &line, dst, width, height, 0, y, gb);
    }
    free(row);
    return true;
}

void hle_zconv_stored(uint8_t store, uint32_t word, uint32_t code, uint8_t *depth, uint8_t *stencil)
{
    bool z24 = is_24(code), fl = is_float(code);
    uint32_t z = z24 ? word >> 8 : word & Z16_MAX, max = z24 ? Z24_MAX : Z16_MAX;
    *stencil = z24 ? (uint8_t)word : 0;
    // A float buffer's word as its fraction, an integer one as its share of the range.
    double d = fl ? (double)hle_zfloat_stored(z, z24) : z / (double)max;
    switch (store) {
    case HLE_ZSTORE_D24S8: {
        // The top byte of the stored word is written as 0, because the stencil goes to its own
        // plane.
        uint32_t v = !fl && z24 ? z : unorm(d, Z24_MAX);
        memcpy(depth, &v, 4);
        break;
    }
    case HLE_ZSTORE_D16: {
        uint16_t v = (uint16_t)(!fl && !z24 ? z : unorm(d, Z16_MAX));
        memcpy(depth, &v, 2);
        break;
    }
    case HLE_ZSTORE_D32FS8:
    case HLE_ZSTORE_D32F: {
        float f = (float)d;
        memcpy(depth, &f, 4);
        break;
    }
    default: break;
    }
}

bool hle_zconv_from_guest(uint8_t store, const uint8_t *src, uint32_t pitch, uint32_t code, uint32_t width,
                          uint32_t height, uint32_t scale, uint32_t dst_width, uint32_t dst_height, uint8_t *depth,
                          uint8_t *stencil)
{
    uint32_t sb = hle_zstore_bytes(store), gb = hle_zconv_word_bytes(code);
    // The 64-bit product matters: a width of 0x40000000 at 4 bytes would wrap to 0 and pass any
    // pitch. Zero sizes are refused because the clamps below subtract 1 from them.
    if (!sb || !hle_zconv_format(code) || !scale || !width || !height || (uint64_t)pitch < (uint64_t)width * gb ||
        (hle_zstore_stencil(store) && !stencil))
        return false;
    for (uint32_t y = 0; y < dst_height; y++) {
        uint32_t gy = y / scale < height ? y / scale : height - 1;
        const uint8_t *row = src + (size_t)gy * pitch;
        size_t at = (size_t)y * dst_width;
        for (uint32_t x = 0; x < dst_width; x++, at++) {
            // word starts at 0 because a 16-bit format fills just two of its bytes.
            uint32_t gx = x / scale < width ? x / scale : width - 1, word = 0;
            memcpy(&word, row + (size_t)gx * gb, gb);
            uint8_t s;
            hle_zconv_stored(store, word, code, depth + at * sb, &s);
            if (stencil)
                stencil[at] = s;
        }
    }
    return true;
}
