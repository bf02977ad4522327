/*
 * Tests the conversion of images between linear rows and swizzled order, in which the bits of a
 * texel's coordinates are interleaved into one offset. ref_offset works that offset out
 * independently, and the tests use it to find a texel in the swizzled bytes and compare it with
 * its linear or palette counterpart. Coverage goes from the masks alone through whole images and
 * regions to palette lookups and volumes. Each test builds its own buffers, so order does not
 * matter.
 */
#include "hw/xbox/hle/tex/xg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The swizzled offset of (x, y, z) by walking the sizes as the layout is defined, bit by bit: an oracle
// written apart from the masks and the deposit.
static uint64_t ref_offset(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d)
{
    // Each pass places one bit of each coordinate, x lowest, and an axis drops out once s reaches
    // its size, leaving the high bits to the longer axes. For (3, 2) in 4 x 4 the first pass sets
    // bit 0 from x, the second sets bit 2 from x and bit 3 from y: 1 + 4 + 8 = 13.
    uint64_t off = 0;
    uint32_t bit = 0, xi = 0, yi = 0, zi = 0;
    // s is 64 bits wide so that doubling it can pass any 32-bit size and end the loop.
    for (uint64_t s = 1; s < w || s < h || s < d; s <<= 1) {
        if (s < w)
            off |= (uint64_t)((x >> xi++) & 1) << bit++;
        if (s < h)
            off |= (uint64_t)((y >> yi++) & 1) << bit++;
        if (s < d)
            off |= (uint64_t)((z >> zi++) & 1) << bit++;
    }
    return off;
}

static uint32_t pow2_at_least(uint32_t v)
{
    uint32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

TEST(HleXg, MasksAndOffsets)
{
    struct Case {
        uint32_t w, h, d, mx, my, mz, x, y, z;
        uint64_t off;
    };
    // In 8 x 2 y has a single bit, so x takes bits 0, 2 and 3: x = 5 deposits as 1 + 8 and y = 1
    // as 2, giving 11. In 4 x 4 x 4 the three deposits are 1, 16 and 36, giving 53.
    static const Case cases[] = {
        {4, 4, 1, 0b0101, 0b1010, 0, 3, 2, 0, 13},
        {8, 2, 1, 0b1101, 0b0010, 0, 5, 1, 0, 11},
        {1, 8, 1, 0, 0b111, 0, 0, 5, 0, 5},
        {4, 4, 4, 0b001001, 0b010010, 0b100100, 1, 2, 3, 53},
        {6, 3, 1, 0b10101, 0b01010, 0, 5, 2, 0, ref_offset(5, 2, 0, 8, 4, 1)},   // as 8 x 4
    };
    for (const Case &c : cases) {
        HleXgMasks m = hle_xg_masks(c.w, c.h, c.d);
        EXPECT_EQ(m.x, c.mx) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_EQ(m.y, c.my);
        EXPECT_EQ(m.z, c.mz);
        EXPECT_EQ(hle_xg_deposit(c.x, m.x) | hle_xg_deposit(c.y, m.y) | hle_xg_deposit(c.z, m.z), c.off);
        EXPECT_EQ(ref_offset(c.x, c.y, c.z, c.w, c.h, c.d), c.off);
    }
    // Huge sizes stop at 32 bits instead of shifting past them.
    HleXgMasks m = hle_xg_masks(0xFFFFFFFFu, 0xFFFFFFFFu, 2);
    // Both full axes would need 64 bits and z one more, yet the masks must fill exactly 32, with
    // no bit in both x and y.
    EXPECT_EQ(m.x | m.y | m.z, 0xFFFFFFFFu);
    EXPECT_EQ(m.x & m.y, 0u);
}

// n bytes in which no short run repeats, so a texel in the wrong place shows.
static std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    // 131 is odd, so each 256-byte block holds every byte value once, and the shifted terms move
    // the sequence along from block to block.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint8_t)(i * 131 + (i >> 8) * 7 + (i >> 16));
    return v;
}

TEST(HleXg, SwizzleAndUnswizzleRoundTripForEveryPowerOfTwoSizeUpTo1024)
{
    for (uint32_t b : {4u, 1u, 2u, 3u}) {
        uint32_t top = b == 4 ? 1024 : 256;
        for (uint32_t w = 1; w <= top; w <<= 1) {
            for (uint32_t h = 1; h <= top; h <<= 1) {
                uint32_t pitch = w * b;
                std::vector<uint8_t> lin = pattern((size_t)pitch * h), swz((size_t)w * h * b), back(lin.size());
                // A null rectangle stands for the whole image. The round trip alone would also
                // pass if both directions shared one wrong layout, hence the probes below.
                hle_xg_swizzle_rect(lin.data(), pitch, nullptr, swz.data(), w, h, 0, 0, b);
                hle_xg_unswizzle_rect(swz.data(), w, h, nullptr, back.data(), pitch, 0, 0, b);
                ASSERT_EQ(back, lin) << w << "x" << h << " bytes " << b;
                // Spot checks against the oracle: the corners and the middle.
                const uint32_t probes[][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, h / 3}};
                for (auto &p : probes)
                    ASSERT_EQ(memcmp(&swz[ref_offset(p[0], p[1], 0, w, h, 1) * b], &lin[(size_t)p[1] * pitch + p[0] * b], b),
                              0)
                        << w << "x" << h << " at " << p[0] << "," << p[1];
            }
        }
    }
}

TEST(HleXg, EveryTexelLandsWhereTheLayoutSaysIncludingSizesThatAreNotPowersOfTwo)
{
    const uint32_t sizes[][2] = {{16, 8}, {2, 32}, {6, 5}, {5, 3}, {1, 7}, {64, 64}};
    for (auto &sz : sizes) {
        uint32_t w = sz[0], h = sz[1], pw = pow2_at_least(w), ph = pow2_at_least(h);
        for (uint32_t b : {1u, 2u, 4u, 8u}) {
            uint32_t pitch = w * b + 8;   // a pitch wider than the row
            // Sizes are laid out as the next power of two, so the buffer is pw x ph: in 6 x 5,
            // texel (5, 4) goes to 17 + 32 = 49, past the image's own 30 texels.
            std::vector<uint8_t> lin = pattern((size_t)pitch * h), swz((size_t)pw * ph * b, 0xEE);
            hle_xg_swizzle_rect(lin.data(), pitch, nullptr, swz.data(), w, h, 0, 0, b);
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++)
                    ASSERT_EQ(memcmp(&swz[ref_offset(x, y, 0, w, h, 1) * b], &lin[(size_t)y * pitch + x * b], b), 0)
                        << w << "x" << h << " b" << b << " at " << x << "," << y;
            std::vector<uint8_t> back(lin.size(), 0);
            hle_xg_unswizzle_rect(swz.data(), w, h, nullptr, back.data(), pitch, 0, 0, b);
            for (uint32_t y = 0; y < h; y++)
                ASSERT_EQ(memcmp(&back[(size_t)y * pitch], &lin[(size_t)y * pitch], (size_t)w * b), 0) << y;
        }
    }
}

TEST(HleXg, RegionsMoveOnlyTheirTexels)
{
    const uint32_t w = 32, h = 16, b = 2;
    std::vector<uint8_t> lin = pattern((size_t)w * h * b), swz((size_t)w * h * b, 0);
    // Source rows 3..8, columns 5..15, into the swizzled image at (10, 2).
    HleXgRect r = {5, 3, 11, 6};
    // Here the rectangle selects from the linear source and the point is in the swizzled image;
    // for hle_xg_unswizzle_rect the sides are reversed.
    hle_xg_swizzle_rect(lin.data(), w * b, &r, swz.data(), w, h, 10, 2, b);
    size_t placed = 0;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t *got = &swz[ref_offset(x, y, 0, w, h, 1) * b];
            bool inside = x >= 10 && x < 21 && y >= 2 && y < 8;
            if (inside) {
                ASSERT_EQ(memcmp(got, &lin[(size_t)(y - 2 + 3) * w * b + (x - 10 + 5) * b], b), 0) << x << "," << y;
                placed++;
            } else {
                ASSERT_EQ(got[0] | got[1], 0) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(placed, 66u);
    // And back: the swizzled region at (10, 2) into a linear image at (1, 1).
    std::vector<uint8_t> out(20 * 10 * b, 0);
    HleXgRect back = {10, 2, 11, 6};
    hle_xg_unswizzle_rect(swz.data(), w, h, &back, out.data(), 20 * b, 1, 1, b);
    for (uint32_t y = 0; y < 6; y++)
        ASSERT_EQ(memcmp(&out[(size_t)(y + 1) * 20 * b + 1 * b], &lin[(size_t)(y + 3) * w * b + 5 * b], 11 * b), 0);
}

TEST(HleXg, PaletteTilesAndSingleTexelsGiveTheSameColours)
{
    const uint32_t w = 16, h = 16;
    // 7 is odd, so the low byte of i * 0x010307 differs for all 256 entries and a wrong index
    // shows as a wrong colour. A product that spills into bit 24 meets a bit already set.
    uint32_t palette[256];
    for (uint32_t i = 0; i < 256; i++)
        palette[i] = 0xFF000000u | i * 0x010307u;
    std::vector<uint8_t> idx((size_t)w * h);
    for (size_t i = 0; i < idx.size(); i++)
        idx[i] = (uint8_t)(i * 37 + 11);
    std::vector<uint32_t> whole((size_t)w * h), part((size_t)w * 14);
    hle_xg_unswizzle_rect_p8(idx.data(), w, h, nullptr, palette, whole.data(), w * 4, 0, 0);   // tiles
    // Starting at row 2 keeps this region off the tile path, so the comparison sets the two paths
    // against each other; row 0 of part is row 2 of whole.
    HleXgRect r = {0, 2, 16, 14};
    hle_xg_unswizzle_rect_p8(idx.data(), w, h, &r, palette, part.data(), w * 4, 0, 0);   // texels
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            ASSERT_EQ(whole[y * w + x], palette[idx[ref_offset(x, y, 0, w, h, 1)]]) << x << "," << y;
    for (uint32_t y = 2; y < h; y++)
        ASSERT_EQ(memcmp(&part[(y - 2) * w], &whole[y * w], w * 4), 0) << y;
    // A tile-aligned region into an offset destination takes the tile path too.
    std::vector<uint32_t> sub(12 * 12, 0);
    HleXgRect t = {4, 8, 8, 8};
    hle_xg_unswizzle_rect_p8(idx.data(), w, h, &t, palette, sub.data(), 12 * 4, 4, 4);
    for (uint32_t y = 0; y < 8; y++)
        ASSERT_EQ(memcmp(&sub[(y + 4) * 12 + 4], &whole[(y + 8) * w + 4], 8 * 4), 0) << y;
}

TEST(HleXg, VolumeBoxes)
{
    const uint32_t w = 8, h = 4, d = 4, b = 4;
    std::vector<uint8_t> swz = pattern((size_t)w * h * d * b);
    std::vector<uint8_t> out((size_t)w * h * d * b, 0);
    hle_xg_unswizzle_box(swz.data(), w, h, d, nullptr, out.data(), w * b, w * h * b, 0, 0, 0, b);
    for (uint32_t z = 0; z < d; z++)
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                ASSERT_EQ(memcmp(&out[((size_t)z * h * w + y * w + x) * b], &swz[ref_offset(x, y, z, w, h, d) * b], b), 0);
    // A 3 x 2 x 2 box at (4, 1, 2) into a small linear block at (1, 0, 1).
    std::vector<uint8_t> small(5 * 3 * 4 * b, 0);
    HleXgBox box = {4, 1, 2, 3, 2, 2};
    hle_xg_unswizzle_box(swz.data(), w, h, d, &box, small.data(), 5 * b, 5 * 3 * b, 1, 0, 1, b);
    // A slice of the small block is 5 x 3 = 15 texels. The box's first texel, (4, 1, 2), is at
    // swizzled offset 64 + 2 + 32 = 98 and must land at 15 + 1 = 16.
    for (uint32_t k = 0; k < 2; k++)
        for (uint32_t j = 0; j < 2; j++)
            for (uint32_t i = 0; i < 3; i++)
                ASSERT_EQ(memcmp(&small[((size_t)(k + 1) * 15 + j * 5 + (i + 1)) * b],
                                 &swz[ref_offset(4 + i, 1 + j, 2 + k, w, h, d) * b], b),
                          0);
}
