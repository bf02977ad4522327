#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/tex/xg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#define Z24_MAX 0xFFFFFFu
#define Z16_MAX 0xFFFFu
#define Z16F_BASE 0x3C000000u   // a 16-bit float depth's bits sit above this
#define FLOAT_SLACK 4u

float hle_zfloat_scale(bool depth24)
{
    static const float s_scale[2] = {
        [] {
            float u = 1.0f / 511.9375f;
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

static bool is_float(uint32_t code)
{
    return code == 0x2B || code == 0x2D || code == 0x2F || code == 0x31;
}

// The bits of the float nearest x (x positive and finite as a float).
static uint32_t float_bits(double x)
{
    float f = (float)x;
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// The stored depth of a float buffer back in its range. The renderer's depth is the value times the
// scale, rounded there and again where the rasteriser interpolates it, so the quotient lies a few ulps
// either side of the float the chip would keep: a value on one of the buffer's steps (a flat quad at a
// round depth) must not fall to the step below. FLOAT_SLACK ulps, 1/32 of a 24-bit float's step, are
// added before the low bits are dropped.
static uint32_t float_24(double d)
{
    if (!(d > 0.0))
        return 0;
    if (d >= 1.0)
        return Z24_MAX;   // the renderer's far plane stands for everything from the range up
    return (float_bits(d / hle_zfloat_scale(true)) + FLOAT_SLACK) >> 7;
}

static uint32_t float_16(double d)
{
    if (!(d > 0.0))
        return 0;
    uint32_t b = float_bits(d / hle_zfloat_scale(false)) + FLOAT_SLACK;
    if (b < Z16F_BASE)
        return 0;
    uint32_t v = (b - Z16F_BASE) >> 11;
    return v > Z16_MAX ? Z16_MAX : v;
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
    uint32_t z;
    if (fl)
        z = z24 ? float_24(d) : float_16(d);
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
    uint8_t *row = pitch ? nullptr : (uint8_t *)malloc((size_t)width * gb);
    if (!pitch && !row)
        return false;
    const HleXgRect line = {0, 0, width, 1};
    for (uint32_t y = 0; y < height; y++) {
        uint8_t *out = pitch ? dst + (size_t)y * pitch : row;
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
