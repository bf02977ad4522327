#include "hw/xbox/hle/tex/texconv.h"

#include <cstring>
#include <emmintrin.h>

static uint32_t block_bytes(uint32_t format)
{
    switch (format) {
    case HLE_TEXCONV_DXT1:
        return 8;
    case HLE_TEXCONV_DXT3:
    case HLE_TEXCONV_DXT5:
        return 16;
    default:
        return 0;
    }
}

// a x b x c x d, or all ones when it does not fit 64 bits (no buffer is that large, so it is refused).
static uint64_t product(uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    unsigned __int128 p = (unsigned __int128)a * b;
    if (p >> 64)
        return UINT64_MAX;
    p *= c;
    if (p >> 64)
        return UINT64_MAX;
    p *= d;
    return p >> 64 ? UINT64_MAX : (uint64_t)p;
}

uint64_t hle_texconv_dxt_bytes(uint32_t format, uint32_t width, uint32_t height, uint32_t depth)
{
    return product(((uint64_t)width + 3) / 4, ((uint64_t)height + 3) / 4, depth, block_bytes(format));
}

static inline uint32_t rd16(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static inline uint32_t widen565(uint32_t c)
{
    uint32_t r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
}

// (wa x a + wb x b) / div per 8-bit channel of the red, green and blue bytes.
static inline uint32_t mix(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb, uint32_t div)
{
    uint32_t out = 0;
    for (uint32_t sh = 0; sh < 24; sh += 8)
        out |= ((wa * ((a >> sh) & 255) + wb * ((b >> sh) & 255)) / div) << sh;
    return out;
}

// The chip keeps decoded DXT1 texels in its 16-bit (5:6:5) texture cache. Each channel is cut to its
// five or six bits against an ordered-dither threshold s that depends on the texel's place in its block
// (one table per channel, rows top down), and read back as the middle of its step moved by the same s:
// a flat colour between two levels comes out as a fine pattern around its value rather than a band. The
// lowest step reads 0 and the highest 255, so black and full channels stay exact.
static const uint8_t k_dxt1_dither[3][4][4] = {
    {{0, 4, 1, 5}, {2, 6, 3, 7}, {5, 1, 4, 0}, {7, 3, 6, 2}},   // red, steps of 8
    {{3, 1, 2, 0}, {2, 0, 1, 3}, {1, 3, 0, 2}, {0, 2, 3, 1}},   // green, steps of 4
    {{7, 3, 6, 2}, {5, 1, 4, 0}, {2, 6, 3, 7}, {0, 4, 1, 5}},   // blue, steps of 8
};

// The thresholds as bytes of texels in memory order (blue, green, red, alpha), per block row.
struct Dxt1Thresholds {
    alignas(16) uint8_t bytes[4][16];
    Dxt1Thresholds()
    {
        for (uint32_t y = 0; y < 4; y++)
            for (uint32_t x = 0; x < 4; x++) {
                uint8_t *b = bytes[y] + 4 * x;
                b[0] = k_dxt1_dither[2][y][x];
                b[1] = k_dxt1_dither[1][y][x];
                b[2] = k_dxt1_dither[0][y][x];
                b[3] = 0;   // alpha passes through
            }
    }
};

static const Dxt1Thresholds s_dxt1;

// A row of four texels. Per channel d = v - s cut to its step (alpha kept whole): a cut of 0 (below one
// step) reads 0, the highest step reads 255, any other reads the cut plus half a step less one plus s.
static inline __m128i dxt1_hold_row(__m128i v, __m128i s)
{
    const __m128i cut = _mm_set1_epi32((int)0xFFF8FCF8u), mid = _mm_set1_epi32(0x00030103);
    __m128i d = _mm_and_si128(_mm_subs_epu8(v, s), cut);
    __m128i r = _mm_add_epi8(_mm_add_epi8(d, mid), s);
    r = _mm_andnot_si128(_mm_cmpeq_epi8(d, _mm_setzero_si128()), r);
    return _mm_or_si128(r, _mm_cmpeq_epi8(d, cut));
}

// Row y of a DXT1 block as the texture cache holds it.
static inline __m128i dxt1_held(const uint32_t texels[16], uint32_t y)
{
    return dxt1_hold_row(_mm_loadu_si128((const __m128i *)(texels + 4 * y)),
                         _mm_load_si128((const __m128i *)s_dxt1.bytes[y]));
}

// One 4 x 4 block into 16 texels, row-major.
static void decode_block(uint32_t format, const uint8_t *b, uint32_t out[16])
{
    const uint8_t *cb = format == HLE_TEXCONV_DXT1 ? b : b + 8;
    uint32_t c0 = rd16(cb), c1 = rd16(cb + 2), idx = rd32(cb + 4);
    uint32_t col[4];
    col[0] = widen565(c0);
    col[1] = widen565(c1);
    bool three = format == HLE_TEXCONV_DXT1 && c0 <= c1;
    if (three) {
        col[2] = mix(col[0], col[1], 1, 1, 2);
        col[3] = 0;
    } else {
        col[2] = mix(col[0], col[1], 2, 1, 3);
        col[3] = mix(col[0], col[1], 1, 2, 3);
    }
    if (format == HLE_TEXCONV_DXT1) {
        for (uint32_t i = 0; i < 4; i++)
            col[i] |= three && i == 3 ? 0 : 0xFF000000u;
        for (uint32_t t = 0; t < 16; t++)
            out[t] = col[(idx >> (2 * t)) & 3];   // held as the cache holds them when copied out
        return;
    }
    uint32_t alpha[16];
    if (format == HLE_TEXCONV_DXT3) {
        for (uint32_t k = 0; k < 8; k++) {
            alpha[2 * k] = (b[k] & 15u) * 17;
            alpha[2 * k + 1] = (uint32_t)(b[k] >> 4) * 17;
        }
    } else {
        uint32_t a0 = b[0], a1 = b[1], av[8] = {a0, a1, 0, 0, 0, 0, 0, 255};
        if (a0 > a1) {
            for (uint32_t i = 1; i <= 6; i++)
                av[i + 1] = ((7 - i) * a0 + i * a1) / 7;
        } else {
            for (uint32_t i = 1; i <= 4; i++)
                av[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        }
        uint64_t bits = 0;
        for (uint32_t k = 0; k < 6; k++)
            bits |= (uint64_t)b[2 + k] << (8 * k);
        for (uint32_t t = 0; t < 16; t++)
            alpha[t] = av[(bits >> (3 * t)) & 7];
    }
    for (uint32_t t = 0; t < 16; t++)
        out[t] = alpha[t] << 24 | col[(idx >> (2 * t)) & 3];
}

bool hle_texconv_dxt_volume(uint32_t format, const void *src, uint64_t src_bytes, uint32_t width,
                            uint32_t height, uint32_t depth, uint32_t *dst, uint64_t dst_texels)
{
    uint32_t bb = block_bytes(format);
    if (!bb)
        return false;
    if (!width || !height || !depth)
        return true;
    if (hle_texconv_dxt_bytes(format, width, height, depth) > src_bytes ||
        product(width, height, depth, 1) > dst_texels)
        return false;
    const uint8_t *s = (const uint8_t *)src;
    uint64_t bw = ((uint64_t)width + 3) / 4, bh = ((uint64_t)height + 3) / 4;
    uint64_t slice_texels = (uint64_t)width * height;
    uint32_t texels[16];
    for (uint32_t z = 0; z < depth; z++) {
        // Slices come in groups of four; within a group the blocks of one position follow slice by slice.
        uint64_t group = z / 4, in_group = depth - group * 4 < 4 ? depth - group * 4 : 4;
        const uint8_t *gbase = s + group * 4 * bw * bh * bb;
        uint32_t *slice = dst + slice_texels * z;
        for (uint64_t by = 0; by < bh; by++) {
            for (uint64_t bx = 0; bx < bw; bx++) {
                decode_block(format, gbase + ((by * bw + bx) * in_group + z % 4) * bb, texels);
                uint32_t x0 = (uint32_t)bx * 4, y0 = (uint32_t)by * 4;
                uint32_t cw = width - x0 < 4 ? width - x0 : 4, ch = height - y0 < 4 ? height - y0 : 4;
                for (uint32_t ty = 0; ty < ch; ty++) {
                    uint32_t *row = slice + (uint64_t)(y0 + ty) * width + x0;
                    if (format != HLE_TEXCONV_DXT1) {
                        memcpy(row, texels + ty * 4, cw * 4);
                    } else if (cw == 4) {
                        _mm_storeu_si128((__m128i *)row, dxt1_held(texels, ty));
                    } else {
                        uint32_t held[4];
                        _mm_storeu_si128((__m128i *)held, dxt1_held(texels, ty));
                        memcpy(row, held, cw * 4);
                    }
                }
            }
        }
    }
    return true;
}

static inline uint32_t clamp255(int32_t v)
{
    return v < 0 ? 0 : v > 255 ? 255 : (uint32_t)v;
}

// One texel from its luma and the chroma terms it shares with its neighbour.
static inline uint32_t yuv_texel(int32_t y, int32_t rv, int32_t guv, int32_t bu)
{
    int32_t c = 298 * (y - 16);
    return 0xFF000000u | clamp255((c + rv) >> 8) << 16 | clamp255((c + guv) >> 8) << 8 | clamp255((c + bu) >> 8);
}

bool hle_texconv_yuv_convert(const void *src, uint64_t src_bytes, uint32_t pitch, uint32_t width,
                             uint32_t height, bool uyvy, uint32_t *dst, uint64_t dst_texels)
{
    if (width < 2 || !height)
        return true;
    uint64_t pairs = width / 2, row_bytes = pairs * 4;
    if (pitch < row_bytes || (uint64_t)(height - 1) * pitch + row_bytes > src_bytes ||
        (uint64_t)width * height > dst_texels)
        return false;
    // Byte positions of Y0, U, Y1, V in a group.
    const uint32_t y0 = uyvy ? 1 : 0, u = uyvy ? 0 : 1, y1 = uyvy ? 3 : 2, v = uyvy ? 2 : 3;
    const uint8_t *s = (const uint8_t *)src;
    for (uint32_t row = 0; row < height; row++) {
        const uint8_t *g = s + (uint64_t)row * pitch;
        uint32_t *d = dst + (uint64_t)row * width;
        for (uint64_t p = 0; p < pairs; p++, g += 4) {
            int32_t cu = g[u] - 128, cv = g[v] - 128;
            int32_t rv = 409 * cv + 128, guv = -100 * cu - 208 * cv + 128, bu = 516 * cu + 128;
            d[2 * p] = yuv_texel(g[y0], rv, guv, bu);
            d[2 * p + 1] = yuv_texel(g[y1], rv, guv, bu);
        }
    }
    return true;
}

static inline uint32_t widen4444(uint32_t t)
{
    // Each nibble moves to the low half of its own byte; v x 17 is then v | v << 4, with no carry.
    uint32_t n = (t & 0xFu) | (t & 0xF0u) << 4 | (t & 0xF00u) << 8 | (t & 0xF000u) << 12;
    return n | n << 4;
}

static inline __m128i widen4444_x4(__m128i t)
{
    __m128i n = _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0xF)),
                             _mm_and_si128(_mm_slli_epi32(t, 4), _mm_set1_epi32(0xF00)));
    n = _mm_or_si128(n, _mm_and_si128(_mm_slli_epi32(t, 8), _mm_set1_epi32(0xF0000)));
    n = _mm_or_si128(n, _mm_and_si128(_mm_slli_epi32(t, 12), _mm_set1_epi32(0xF000000)));
    return _mm_or_si128(n, _mm_slli_epi32(n, 4));
}

void hle_texconv_expand_4444(const uint16_t *src, size_t count, uint32_t *dst)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i t = _mm_loadu_si128((const __m128i *)(src + i));
        __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128((__m128i *)(dst + i), widen4444_x4(_mm_unpacklo_epi16(t, zero)));
        _mm_storeu_si128((__m128i *)(dst + i + 4), widen4444_x4(_mm_unpackhi_epi16(t, zero)));
    }
    for (; i < count; i++)
        dst[i] = widen4444(src[i]);
}

void hle_texconv_expand_packed(uint32_t code, const uint16_t *src, size_t count, uint32_t *dst)
{
    auto x5 = [](uint32_t v) { return v << 3 | v >> 2; };
    for (size_t i = 0; i < count; i++) {
        uint32_t t = src[i], a, r, g, b;
        if (code == 0x27 || code == 0x37)
            a = 255, r = (t >> 10) << 2 | t >> 14, g = x5(t >> 5 & 31), b = x5(t & 31);
        else if (code == 0x38 || code == 0x3D)
            a = (t & 1) * 255, r = x5(t >> 11), g = x5(t >> 6 & 31), b = x5(t >> 1 & 31);
        else if (code == 0x39 || code == 0x3E)
            a = (t & 15) * 17, r = (t >> 12) * 17, g = (t >> 8 & 15) * 17, b = (t >> 4 & 15) * 17;
        else
            return;
        dst[i] = a << 24 | r << 16 | g << 8 | b;
    }
}

// Bytes of one texel of the codes hle_texconv_to_argb takes; 0 for another code.
static uint32_t to_argb_bytes(uint32_t code)
{
    switch (code) {
    case 0x00: case 0x13: case 0x01: case 0x1B: case 0x19: case 0x1F: return 1;
    case 0x1A: case 0x20: case 0x16: case 0x29: case 0x17: case 0x28: case 0x03: case 0x1C: case 0x05: case 0x11:
    case 0x32: case 0x35:
        return 2;
    case 0x07: case 0x1E: case 0x3B: case 0x40: case 0x3C: case 0x41: case 0x33: case 0x36: return 4;
    default: return 0;
    }
}

bool hle_texconv_to_argb(uint32_t code, const uint8_t *src, size_t count, uint32_t *dst)
{
    uint32_t n = to_argb_bytes(code);
    if (!n)
        return false;
    auto argb = [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; };
    auto x5 = [](uint32_t v) { return v << 3 | v >> 2; };
    auto x16 = [](uint32_t v) { return (v * 255 + 32767) / 65535; };
    for (size_t i = 0; i < count; i++) {
        uint8_t q[4] = {};
        memcpy(q, src + i * n, n);
        uint32_t lo = q[0], hi = q[1], t16 = lo | hi << 8, t;
        switch (code) {
        case 0x00: case 0x13: t = argb(255, lo, lo, lo); break;   // Y8
        case 0x01: case 0x1B: t = argb(lo, lo, lo, lo); break;    // AY8
        case 0x19: case 0x1F: t = argb(lo, 255, 255, 255); break; // A8
        case 0x1A: case 0x20: t = argb(hi, lo, lo, lo); break;    // A8Y8
        case 0x16: case 0x29: t = argb(hi, hi, lo, lo); break;    // R8B8
        case 0x17: case 0x28: t = argb(hi, lo, hi, lo); break;    // G8B8
        case 0x03: case 0x1C: t = argb(255, x5(t16 >> 10 & 31), x5(t16 >> 5 & 31), x5(t16 & 31)); break;
        case 0x05: case 0x11: t = argb(255, x5(t16 >> 11), (t16 >> 5 & 63) << 2 | (t16 >> 9 & 3), x5(t16 & 31)); break;
        case 0x07: case 0x1E: t = argb(255, q[2], hi, lo); break; // X8R8G8B8
        case 0x3B: case 0x40: t = argb(lo, hi, q[2], q[3]); break;
        case 0x32: case 0x35: t = argb(255, 255, x16(t16), x16(t16)); break;   // 16-bit channel
        case 0x33: case 0x36: {                                                  // two 16-bit channels
            uint32_t g16 = x16((uint32_t)q[2] | (uint32_t)q[3] << 8), r16 = x16(t16);
            t = argb(g16, g16, r16, r16);
            break;
        }
        default: t = argb(lo, q[3], q[2], hi); break;             // 0x3C, 0x41
        }
        dst[i] = t;
    }
    return true;
}
