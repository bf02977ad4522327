#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/tex/xg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

uint32_t texel(uint8_t store, uint32_t raw, float d, uint8_t stencil, uint32_t code)
{
    uint8_t b[4];
    if (store == HLE_ZSTORE_D32FS8 || store == HLE_ZSTORE_D32F)
        memcpy(b, &d, 4);
    else
        memcpy(b, &raw, 4);
    return hle_zconv_texel(store, b, stencil, code);
}

}   // namespace

// Each stored form into each guest form: integer depth as it is stored or rounded from 0..1, stencil in
// the low byte of a 24-bit word, float depth as the console's word it keeps (the smallest and largest
// words, one with a 16-bit mantissa's every bit), the far plane as all ones, nothing below 0.
TEST(ZConv, StoredDepthBecomesTheConsolesWord)
{
    const float nan = std::nanf("");
    struct Case {
        const char *name;
        uint8_t store;
        uint32_t raw;
        float d;
        uint8_t stencil;
        uint32_t code;
        uint32_t want;
    } cases[] = {
        {"d24s8 raw, bits above 24 ignored", HLE_ZSTORE_D24S8, 0xAB123456u, 0, 0x78, 0x2E, 0x12345678u},
        {"d24s8 far, swizzled code", HLE_ZSTORE_D24S8, 0xFFFFFFu, 0, 0x5A, 0x2A, 0xFFFFFF5Au},
        {"float store, z 0x400000", HLE_ZSTORE_D32FS8, 0, 0.25f + 0x1p-26f, 0x78, 0x2E, 0x40000078u},
        {"float store, far", HLE_ZSTORE_D32FS8, 0, 1.0f, 0, 0x2E, 0xFFFFFF00u},
        {"float store, NaN", HLE_ZSTORE_D32FS8, 0, nan, 1, 0x2E, 0x00000001u},
        {"d16 raw", HLE_ZSTORE_D16, 0xABCDu, 0, 0, 0x30, 0xABCDu},
        {"float store into z16, ties to even", HLE_ZSTORE_D32F, 0, 0.5f, 0, 0x30, 0x8000u},
        {"f24 1.0", HLE_ZSTORE_D32FS8, 0, hle_zfloat_stored(0x7F0000u, true), 0x33, 0x2F, 0x7F000033u},
        {"f24 every mantissa bit", HLE_ZSTORE_D32FS8, 0, hle_zfloat_stored(0x3FFFFFu, true), 0x33, 0x2F, 0x3FFFFF33u},
        {"f24 smallest", HLE_ZSTORE_D32FS8, 0, hle_zfloat_stored(1u, true), 0x33, 0x2F, 0x00000133u},
        {"f24 largest", HLE_ZSTORE_D32FS8, 0, hle_zfloat_stored(0xFFFFFFu, true), 0x33, 0x2F, 0xFFFFFF33u},
        {"f24 far", HLE_ZSTORE_D32FS8, 0, 1.0f, 0x33, 0x2B, 0xFFFFFF33u},
        {"f24 zero", HLE_ZSTORE_D32FS8, 0, 0.0f, 0x33, 0x2F, 0x00000033u},
        {"f24 negative", HLE_ZSTORE_D32FS8, 0, -0.5f, 0, 0x2F, 0},
        {"f16 word", HLE_ZSTORE_D32F, 0, hle_zfloat_stored(0x1234u, false), 0, 0x31, 0x1234u},
        {"f16 swizzled", HLE_ZSTORE_D32F, 0, hle_zfloat_stored(0x4000u, false), 0, 0x2D, 0x4000u},
        {"f16 largest", HLE_ZSTORE_D32F, 0, hle_zfloat_stored(0xFFFFu, false), 0, 0x31, 0xFFFFu},
        {"f16 far", HLE_ZSTORE_D32F, 0, 1.0f, 0, 0x31, 0xFFFFu},
        {"f16 zero", HLE_ZSTORE_D32F, 0, 0.0f, 0, 0x31, 0},
        {"d24s8 store read as f24", HLE_ZSTORE_D24S8, 0xFFFFFFu, 0, 7, 0x2F, 0xFFFFFF07u},
        {"unknown store", HLE_ZSTORE_NONE, 0x1234u, 0, 0, 0x2E, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(texel(c.store, c.raw, c.d, c.stencil, c.code), c.want) << c.name;
    EXPECT_FLOAT_EQ(hle_zfloat_scale(false), 8193.0f / 4194304.0f);
    EXPECT_LE(hle_zfloat_scale(true) * 1.0e30f, 1.0f);
}

// Every guest word goes into each store its format can have and comes back the same: integer depth
// in its own width or as a float in 0..1 (every 24-bit step survives the float), float depth as its
// fraction, stencil beside a 24-bit depth; rows narrower than the buffer or an unknown store are refused.
TEST(ZConv, GuestWordsComeBackFromTheirStoredForm)
{
    const struct {
        uint8_t store;
        uint32_t code;
        uint32_t words[4];
    } cases[] = {
        {HLE_ZSTORE_D24S8, 0x2E, {0x0000005Au, 0x123456A5u, 0xFFFFFF00u, 0x00000101u}},
        {HLE_ZSTORE_D32FS8, 0x2A, {0x0000005Au, 0x123456A5u, 0xFFFFFF00u, 0x00000101u}},
        {HLE_ZSTORE_D32FS8, 0x2F, {0x7F00005Au, 0x000001A5u, 0xFFFFFF33u, 0x3FFFFF00u}},
        {HLE_ZSTORE_D16, 0x30, {0, 0x1234u, 0xFFFFu, 1}},
        {HLE_ZSTORE_D32F, 0x31, {0, 0x7000u, 0xFFFFu, 1}},
        {HLE_ZSTORE_D32F, 0x2D, {0x8001u, 0xCD80u, 0xFFFEu, 2}},
    };
    for (const auto &c : cases)
        for (uint32_t w : c.words) {
            uint8_t depth[4] = {}, stencil = 0;
            hle_zconv_stored(c.store, w, c.code, depth, &stencil);
            EXPECT_EQ(hle_zconv_texel(c.store, depth, stencil, c.code), w) << c.code << " " << std::hex << w;
        }
    // Each 24-bit integer step through a float in 0..1, at the top of the range where the float is coarsest.
    for (uint32_t z = 0xFFFF00u; z <= 0xFFFFFFu; z++) {
        uint8_t depth[4], stencil;
        hle_zconv_stored(HLE_ZSTORE_D32FS8, z << 8, 0x2E, depth, &stencil);
        ASSERT_EQ(hle_zconv_texel(HLE_ZSTORE_D32FS8, depth, stencil, 0x2E), z << 8) << std::hex << z;
    }
    uint8_t rows[8] = {}, depth[64], stencil[16];
    EXPECT_FALSE(hle_zconv_from_guest(HLE_ZSTORE_D16, rows, 6, 0x30, 4, 2, 1, 4, 2, depth, nullptr));
    EXPECT_FALSE(hle_zconv_from_guest(HLE_ZSTORE_NONE, rows, 8, 0x30, 4, 2, 1, 4, 2, depth, nullptr));
    EXPECT_FALSE(hle_zconv_from_guest(HLE_ZSTORE_D24S8, rows, 8, 0x2E, 2, 1, 1, 2, 1, depth, nullptr));
    EXPECT_TRUE(hle_zconv_from_guest(HLE_ZSTORE_D24S8, rows, 8, 0x2E, 2, 1, 2, 4, 2, depth, stencil));
}

// A 4 x 2 buffer from planes stored at twice its size: each guest texel takes the stored texel at twice
// its place; pitched rows leave the bytes past the row alone, a swizzled buffer is in interleaved order.
TEST(ZConv, BuffersTakeEveryScaledTexelIntoTheirLayout)
{
    const uint32_t w = 4, h = 2, scale = 2, sw = w * scale, sh = h * scale;
    std::vector<uint32_t> depth(sw * sh);
    std::vector<uint8_t> stencil(sw * sh);
    std::vector<uint32_t> want(w * h);
    for (uint32_t y = 0; y < sh; y++)
        for (uint32_t x = 0; x < sw; x++) {
            depth[y * sw + x] = y << 12 | x;
            stencil[y * sw + x] = (uint8_t)(0x80 | y << 4 | x);
        }
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            want[y * w + x] = ((2 * y) << 12 | 2 * x) << 8 | (0x80 | (2 * y) << 4 | 2 * x);

    const uint32_t pitch = 20;
    std::vector<uint8_t> rows(pitch * h, 0xEE);
    ASSERT_TRUE(hle_zconv_to_guest(HLE_ZSTORE_D24S8, (const uint8_t *)depth.data(), stencil.data(), sw, scale, 0x2E,
                                   w, h, pitch, rows.data()));
    for (uint32_t y = 0; y < h; y++) {
        EXPECT_EQ(memcmp(rows.data() + y * pitch, want.data() + y * w, w * 4), 0) << "row " << y;
        EXPECT_EQ(rows[y * pitch + w * 4], 0xEE) << "past row " << y;
    }

    std::vector<uint32_t> swz(w * h, 0), want_swz(w * h, 0);
    hle_xg_swizzle_rect(want.data(), w * 4, nullptr, want_swz.data(), w, h, 0, 0, 4);
    ASSERT_TRUE(hle_zconv_to_guest(HLE_ZSTORE_D24S8, (const uint8_t *)depth.data(), stencil.data(), sw, scale, 0x2A,
                                   w, h, 0, (uint8_t *)swz.data()));
    EXPECT_EQ(swz, want_swz);

    // 16-bit values two bytes apart.
    std::vector<uint16_t> d16(sw * sh, 0x1111), out16(w * h, 0);
    d16[2 * sw + 2] = 0xBEEF;   // guest (1, 1)
    ASSERT_TRUE(hle_zconv_to_guest(HLE_ZSTORE_D16, (const uint8_t *)d16.data(), nullptr, sw, scale, 0x30, w, h, w * 2,
                                   (uint8_t *)out16.data()));
    EXPECT_EQ(out16[w + 1], 0xBEEF);
    EXPECT_EQ(out16[0], 0x1111);

    EXPECT_FALSE(hle_zconv_to_guest(HLE_ZSTORE_NONE, (const uint8_t *)depth.data(), stencil.data(), sw, scale, 0x2E, w,
                                    h, pitch, rows.data()));
    EXPECT_FALSE(hle_zconv_to_guest(HLE_ZSTORE_D24S8, (const uint8_t *)depth.data(), stencil.data(), sw, scale, 0x12, w,
                                    h, pitch, rows.data()));
    EXPECT_FALSE(hle_zconv_to_guest(HLE_ZSTORE_D24S8, (const uint8_t *)depth.data(), nullptr, sw, scale, 0x2E, w, h,
                                    pitch, rows.data()))
        << "a store with stencil needs its plane";
}
