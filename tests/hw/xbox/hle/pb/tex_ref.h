// The colours the console shows for texels: a CPU decoding of one texel of each non-block format and
// of a YUV 4:2:2 pair, written from the formats' descriptions, for the texture tests' pictures.
#pragma once

#include <cstdint>
#include <cstring>

namespace texref {

inline uint32_t expand5(uint32_t v) { return v << 3 | v >> 2; }
inline uint32_t expand6(uint32_t v) { return v << 2 | v >> 4; }

inline int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
inline uint32_t unorm16(uint32_t v) { return (v * 255u + 32767u) / 65535u; }

// The ARGB the console shows for one texel of a (non-block, non-YUV) format, from its bytes.
inline uint32_t decode(uint32_t code, const uint8_t *t, const uint32_t *palette)
{
    uint32_t v16 = t[0] | t[1] << 8, v32;
    memcpy(&v32, t, 4);
    auto argb = [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; };
    switch (code) {
    case 0x00: case 0x13: return argb(255, t[0], t[0], t[0]);                  // Y8
    case 0x01: case 0x1B: return argb(t[0], t[0], t[0], t[0]);                 // AY8
    case 0x02: case 0x10:                                                      // A1R5G5B5
        return argb(v16 >> 15 ? 255 : 0, expand5(v16 >> 10 & 31), expand5(v16 >> 5 & 31), expand5(v16 & 31));
    case 0x03: case 0x1C: return argb(255, expand5(v16 >> 10 & 31), expand5(v16 >> 5 & 31), expand5(v16 & 31));
    case 0x04: case 0x1D:                                                      // A4R4G4B4
        return argb((v16 >> 12) * 17, (v16 >> 8 & 15) * 17, (v16 >> 4 & 15) * 17, (v16 & 15) * 17);
    case 0x05: case 0x11: return argb(255, expand5(v16 >> 11), expand6(v16 >> 5 & 63), expand5(v16 & 31));
    case 0x06: case 0x12: return v32;
    case 0x07: case 0x1E: return v32 | 0xFF000000u;
    case 0x0B: return palette[t[0]];
    case 0x16: case 0x29: return argb(t[1], t[1], t[0], t[0]);
    case 0x17: case 0x28: return argb(t[1], t[0], t[1], t[0]);
    case 0x19: case 0x1F: return argb(t[0], 255, 255, 255);                    // A8
    case 0x1A: case 0x20: return argb(t[1], t[0], t[0], t[0]);                 // A8Y8
    case 0x27: case 0x37: return argb(255, expand6(v16 >> 10), expand5(v16 >> 5 & 31), expand5(v16 & 31));
    case 0x32: case 0x35: return argb(255, 255, unorm16(v16), unorm16(v16));   // Y16: red and alpha one
    case 0x33: case 0x36:                                                      // two 16-bit halves
        return argb(unorm16(v32 >> 16), unorm16(v32 >> 16), unorm16(v32 & 0xFFFF), unorm16(v32 & 0xFFFF));
    case 0x38: case 0x3D:                                                      // R5G5B5A1
        return argb((v16 & 1) * 255, expand5(v16 >> 11), expand5(v16 >> 6 & 31), expand5(v16 >> 1 & 31));
    case 0x39: case 0x3E:                                                      // R4G4B4A4
        return argb((v16 & 15) * 17, (v16 >> 12) * 17, (v16 >> 8 & 15) * 17, (v16 >> 4 & 15) * 17);
    case 0x3A: case 0x3F: return argb(t[3], t[0], t[1], t[2]);                 // bytes R, G, B, A
    case 0x3B: case 0x40: return argb(t[0], t[1], t[2], t[3]);                 // bytes A, R, G, B
    case 0x3C: case 0x41: return argb(t[0], t[3], t[2], t[1]);                 // bytes A, B, G, R
    }
    return 0;
}

inline uint32_t yuv(int y, int u, int v)
{
    y -= 16, u -= 128, v -= 128;
    int r = clamp255((298 * y + 409 * v + 128) >> 8), g = clamp255((298 * y - 100 * u - 208 * v + 128) >> 8),
        b = clamp255((298 * y + 516 * u + 128) >> 8);
    return 0xFF000000u | (uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b;
}

}   // namespace texref
