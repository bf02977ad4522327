#include "hw/xbox/hle/tex/texconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

static const uint32_t kFill = 0xDEADBEEFu;

// An 8-byte DXT colour block.
static void colour_block(uint8_t *b, uint16_t c0, uint16_t c1, uint32_t idx)
{
    b[0] = (uint8_t)c0;
    b[1] = (uint8_t)(c0 >> 8);
    b[2] = (uint8_t)c1;
    b[3] = (uint8_t)(c1 >> 8);
    memcpy(b + 4, &idx, 4);
}

static std::vector<uint32_t> decode(uint32_t fmt, const std::vector<uint8_t> &src, uint32_t w, uint32_t h,
                                    uint32_t d, size_t extra = 0)
{
    std::vector<uint32_t> out((size_t)w * h * d + extra, kFill);
    EXPECT_TRUE(hle_texconv_dxt_volume(fmt, src.data(), src.size(), w, h, d, out.data(), (uint64_t)w * h * d));
    return out;
}

TEST(TexConvDxt, ColourModesAndAlpha)
{
    const uint32_t idx = 0xE4;   // texels 0..3 take indices 0..3, the rest index 0
    struct Case {
        const char *name;
        uint32_t fmt;
        uint16_t c0, c1;
        uint32_t first4[4];
    } cases[] = {
        // Four-colour DXT1: thirds rounded down (0xAA, 0x55), then held as the texture cache holds them
        // at texels 2 and 3 of the block's first row.
        {"dxt1 white-black", HLE_TEXCONV_DXT1, 0xFFFF, 0x0000, {0xFFFFFFFF, 0xFF000000, 0xFFACABA9, 0xFF585555}},
        // c0 == c1 is three-colour: index 3 is transparent black.
        {"dxt1 equal", HLE_TEXCONV_DXT1, 0x001F, 0x001F, {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0x00000000}},
        // c0 < c1: the midpoint rounded down (0x7F), held by the cache at texel 2.
        {"dxt1 three", HLE_TEXCONV_DXT1, 0x0000, 0xFFFF, {0xFF000000, 0xFFFFFFFF, 0xFF7C7F81, 0x00000000}},
        // DXT3 is four-colour even when c0 <= c1; alpha from the nibbles (texel t has nibble t).
        {"dxt3 c0<c1", HLE_TEXCONV_DXT3, 0x0000, 0xFFFF, {0x00000000, 0x11FFFFFF, 0x22555555, 0x33AAAAAA}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> src(c.fmt == HLE_TEXCONV_DXT1 ? 8 : 16);
        if (c.fmt == HLE_TEXCONV_DXT3)
            for (uint32_t k = 0; k < 8; k++)
                src[k] = (uint8_t)((2 * k) | (2 * k + 1) << 4);
        colour_block(src.data() + src.size() - 8, c.c0, c.c1, idx);
        std::vector<uint32_t> out = decode(c.fmt, src, 4, 4, 1);
        for (uint32_t t = 0; t < 4; t++)
            EXPECT_EQ(out[t], c.first4[t]) << "texel " << t;
        EXPECT_EQ(out[15] & 0xFFFFFF, c.first4[0] & 0xFFFFFF);
    }
}

TEST(TexConvDxt, Dxt5AlphaTables)
{
    struct Case {
        uint8_t a0, a1;
        uint8_t alphas[8];
    } cases[] = {
        {255, 0, {255, 0, 218, 182, 145, 109, 72, 36}},
        {0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> src(16);
        src[0] = c.a0;
        src[1] = c.a1;
        uint64_t bits = 0;
        for (uint64_t t = 0; t < 16; t++)
            bits |= (t & 7) << (3 * t);   // texel t takes alpha index t mod 8
        for (uint32_t k = 0; k < 6; k++)
            src[2 + k] = (uint8_t)(bits >> (8 * k));
        colour_block(src.data() + 8, 0xF800, 0xF800, 0);   // red
        std::vector<uint32_t> out = decode(HLE_TEXCONV_DXT5, src, 4, 4, 1);
        for (uint32_t t = 0; t < 16; t++)
            EXPECT_EQ(out[t], (uint32_t)c.alphas[t % 8] << 24 | 0xFF0000u) << "a0 " << +c.a0 << " texel " << t;
    }
}

// A solid block whose red channel tells which block of the source it is.
static uint16_t id_colour(uint32_t id)
{
    return (uint16_t)(id << 11);
}

// Texel t (row-major in its block) of the solid block of that id, decoded alone.
static uint32_t id_texel(uint32_t id, uint32_t t)
{
    std::vector<uint8_t> b(8);
    colour_block(b.data(), id_colour(id), id_colour(id), 0);
    return decode(HLE_TEXCONV_DXT1, b, 4, 4, 1)[t];
}

TEST(TexConvDxt, Dxt1TexelsComeOutAsTheChipsTextureCacheHoldsThem)
{
    // Solid blocks (c0 == c1, every index 0). Each channel is cut to its 5 or 6 bits against a threshold
    // by the texel's place in the block and read back around the middle of its step; the lowest step
    // reads 0 and the highest 255. Values as the console draws them.
    struct Case {
        const char *name;
        uint16_t colour;
        uint32_t x, y;
        uint32_t want;
    } cases[] = {
        {"red level 1 above its threshold", 0x0800, 0, 0, 0xFF0B0000},
        {"red level 1 below it reads black", 0x0800, 1, 0, 0xFF000000},
        {"red level 2, threshold 0", 0x1000, 0, 0, 0xFF130000},
        {"red level 2, threshold 4", 0x1000, 1, 0, 0xFF0F0000},
        {"red level 2, threshold 1", 0x1000, 2, 0, 0xFF0C0000},
        {"red level 30", 0xF000, 0, 0, 0xFFF30000},
        {"green level 1, threshold 0", 0x0020, 3, 0, 0xFF000500},
        {"green level 1, threshold 3", 0x0020, 0, 0, 0xFF000000},
        {"blue level 1, threshold 0", 0x0001, 3, 1, 0xFF00000B},
        {"blue level 1, threshold 7", 0x0001, 0, 0, 0xFF000000},
        {"white stays white", 0xFFFF, 2, 3, 0xFFFFFFFF},
        {"black stays black", 0x0000, 1, 2, 0xFF000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> src(8);
        colour_block(src.data(), c.colour, c.colour, 0);
        EXPECT_EQ(decode(HLE_TEXCONV_DXT1, src, 4, 4, 1)[c.y * 4 + c.x], c.want);
    }

    // A flat mid red (level 15, 123) becomes the console's fine pattern over the whole block.
    const uint8_t red15[16] = {123, 119, 124, 120, 125, 121, 126, 122, 120, 124, 119, 123, 122, 126, 121, 125};
    std::vector<uint8_t> src(8);
    colour_block(src.data(), 0x7800, 0x7800, 0);
    std::vector<uint32_t> out = decode(HLE_TEXCONV_DXT1, src, 4, 4, 1);
    for (uint32_t t = 0; t < 16; t++)
        EXPECT_EQ(out[t] >> 16 & 255, red15[t]) << "texel " << t;

    // DXT3 and DXT5 colours are not held that way.
    std::vector<uint8_t> src3(16, 0xFF);
    colour_block(src3.data() + 8, 0x7800, 0x7800, 0);
    for (uint32_t texel : decode(HLE_TEXCONV_DXT3, src3, 4, 4, 1))
        EXPECT_EQ(texel, 0xFF7B0000u);
}

TEST(TexConvDxt, VolumeBlockOrderAndPartialBlocks)
{
    // 8 x 4 x 6: two block positions, slices in a group of four and a group of two.
    std::vector<uint8_t> src(12 * 8);
    for (uint32_t i = 0; i < 12; i++)
        colour_block(src.data() + 8 * i, id_colour(i), id_colour(i), 0);
    std::vector<uint32_t> out = decode(HLE_TEXCONV_DXT1, src, 8, 4, 6);
    const uint32_t expect[6][2] = {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {8, 10}, {9, 11}};
    for (uint32_t z = 0; z < 6; z++)
        for (uint32_t p = 0; p < 2; p++)
            EXPECT_EQ(out[z * 32 + 3 * 8 + p * 4 + 3], id_texel(expect[z][p], 15)) << "slice " << z << " pos " << p;

    // 6 x 6 from 2 x 2 blocks: exactly the 36 texels inside, each from its own block.
    std::vector<uint8_t> src2(4 * 8);
    for (uint32_t i = 0; i < 4; i++)
        colour_block(src2.data() + 8 * i, id_colour(i + 1), id_colour(i + 1), 0);
    std::vector<uint32_t> out2 = decode(HLE_TEXCONV_DXT1, src2, 6, 6, 1, 4);
    for (uint32_t y = 0; y < 6; y++)
        for (uint32_t x = 0; x < 6; x++)
            EXPECT_EQ(out2[y * 6 + x], id_texel((y / 4) * 2 + x / 4 + 1, (y % 4) * 4 + x % 4)) << x << "," << y;
    for (uint32_t i = 36; i < 40; i++)
        EXPECT_EQ(out2[i], kFill);
}

TEST(TexConvDxt, RefusesShortBuffersAndOtherFormats)
{
    std::vector<uint8_t> src(2 * 16);
    std::vector<uint32_t> dst(64, kFill);
    struct Case {
        const char *name;
        uint32_t fmt, w, h, d;
        uint64_t src_bytes, dst_texels;
        bool ok;
    } cases[] = {
        {"fits", HLE_TEXCONV_DXT5, 8, 4, 1, 32, 32, true},
        {"source a byte short", HLE_TEXCONV_DXT5, 8, 4, 1, 31, 32, false},
        {"destination a texel short", HLE_TEXCONV_DXT3, 8, 4, 1, 32, 31, false},
        {"not a DXT code", 0x06, 4, 4, 1, 32, 64, false},
        {"sizes that wrap 64 bits", HLE_TEXCONV_DXT1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 32, 64, false},
        {"empty", HLE_TEXCONV_DXT1, 0, 4, 1, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(dst.begin(), dst.end(), kFill);
        EXPECT_EQ(hle_texconv_dxt_volume(c.fmt, src.data(), c.src_bytes, c.w, c.h, c.d, dst.data(), c.dst_texels),
                  c.ok);
        if (!c.ok || !c.w) {
            EXPECT_EQ(dst[0], kFill);
        }
    }
    EXPECT_EQ(hle_texconv_dxt_bytes(HLE_TEXCONV_DXT1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), UINT64_MAX);
    EXPECT_EQ(hle_texconv_dxt_bytes(HLE_TEXCONV_DXT5, 6, 6, 5), 4u * 5 * 16);
}

TEST(TexConvYuv, TexelsRowsAndOddWidth)
{
    // Two rows of three texels at a pitch of 8: one pair per row, the odd texel left alone.
    // Row 0 black and white; row 1 a saturated red (clamped above) and a green from negative red and blue.
    const uint8_t yuy2[16] = {16, 128, 235, 128, 0xEE, 0xEE, 0xEE, 0xEE, 82, 90, 16, 240, 0, 0, 0, 0};
    uint8_t uyvy[16];
    memcpy(uyvy, yuy2, 16);
    for (uint32_t g = 0; g < 16; g += 4) {   // Y0 U Y1 V -> U Y0 V Y1
        uyvy[g] = yuy2[g + 1];
        uyvy[g + 1] = yuy2[g];
        uyvy[g + 2] = yuy2[g + 3];
        uyvy[g + 3] = yuy2[g + 2];
    }
    // Y 82, U 90, V 240: R 65604 >> 8 clamps to 255, G 300 >> 8 = 1, B 188 >> 8 = 0.
    // Y 16, U 90, V 240: R 45936 >> 8 = 179, G -19368 >> 8 clamps to 0, B -19480 >> 8 clamps to 0.
    const uint32_t expect[6] = {0xFF000000, 0xFFFFFFFF, kFill, 0xFFFF0100, 0xFFB30000, kFill};
    for (bool u : {false, true}) {
        SCOPED_TRACE(u ? "UYVY" : "YUY2");
        uint32_t out[6];
        std::fill(out, out + 6, kFill);
        EXPECT_TRUE(hle_texconv_yuv_convert(u ? uyvy : yuy2, 12, 8, 3, 2, u, out, 6));
        for (uint32_t i = 0; i < 6; i++)
            EXPECT_EQ(out[i], expect[i]) << "texel " << i;
    }
}

TEST(TexConvYuv, RefusesPitchAndShortBuffers)
{
    uint8_t src[32];
    for (uint32_t i = 0; i < 32; i++)
        src[i] = i % 2 ? 128 : 16;   // black
    uint32_t out[16];
    struct Case {
        const char *name;
        uint64_t src_bytes;
        uint32_t pitch, w, h;
        uint64_t dst_texels;
        bool ok;
    } cases[] = {
        {"fits", 16, 8, 4, 2, 8, true},
        {"pitch narrower than the row", 32, 6, 4, 2, 8, false},
        {"last row a byte short", 15, 8, 4, 2, 8, false},
        {"destination short", 16, 8, 4, 2, 7, false},
        {"width below two", 0, 0, 1, 2, 0, true},
        {"huge pitch and height", 32, 0xFFFFFFFF, 4, 0xFFFFFFFF, 16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(out, out + 16, kFill);
        EXPECT_EQ(hle_texconv_yuv_convert(src, c.src_bytes, c.pitch, c.w, c.h, false, out, c.dst_texels), c.ok);
        EXPECT_EQ(out[0], c.ok && c.w >= 2 ? 0xFF000000u : kFill);
    }
}

TEST(TexConv4444, WidensEachChannel)
{
    // 19 texels: past the vector width and a tail.
    const uint16_t pick[4] = {0xF0A5, 0x1234, 0x0000, 0xFFFF};
    const uint32_t want[4] = {0xFF00AA55, 0x11223344, 0x00000000, 0xFFFFFFFF};
    uint16_t src[19];
    uint32_t out[20];
    std::fill(out, out + 20, kFill);
    for (uint32_t i = 0; i < 19; i++)
        src[i] = pick[i % 4];
    hle_texconv_expand_4444(src, 19, out);
    for (uint32_t i = 0; i < 19; i++)
        EXPECT_EQ(out[i], want[i % 4]) << i;
    EXPECT_EQ(out[19], kFill);
}
