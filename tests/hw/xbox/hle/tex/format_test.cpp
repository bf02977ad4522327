/*
 * Checks how texture and buffer header words are turned into a description and back.
 * hle_res_from_header decodes the words into an HleResDesc, hle_res_info derives the sizes, the
 * level count and new header words from it, and the level and subresource calls find a mip level
 * or cube face within the data. Where a test chains them it keeps that order, sometimes changing
 * one field of the description in between to provoke a refusal. Refusals show as false, or as 0
 * from the calls that return a size or offset.
 */
#include "hw/xbox/hle/tex/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

// Header words of a texture: Common type 4 (5 for a surface), and the Format and Size words.
static uint32_t swz_format(uint32_t code, uint32_t lw, uint32_t lh, uint32_t ld, uint32_t levels, uint32_t flags)
{
    // lw, lh and ld are powers of two: 8, 7, 0 means 256 x 128 x 1. levels has four bits before it
    // runs into lw.
    return flags | code << 8 | levels << 16 | lw << 20 | lh << 24 | ld << 28;
}
static uint32_t lin_size(uint32_t w, uint32_t h, uint32_t pitch)
{
    // Width and height are stored less one, the pitch in units of 64 bytes less one: 100 x 10 at
    // 512 gives 99, 9 and 7, so 0x07009063. A pitch that is not a multiple of 64 would be rounded
    // down here.
    return (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24;
}
#define TEXTURE 0x00040001u
#define NO_BORDER 0x8u
#define CUBE 0x4u
#define DIMS2 0x20u
#define DIMS3 0x30u

TEST(HleFormat, TheTableListsEachCodeOnce)
{
    static const uint8_t unlisted[] = {0x08, 0x09, 0x0A, 0x0D, 0x14, 0x15, 0x18, 0x21, 0x22, 0x23, 0x26, 0x34};
    uint32_t listed = 0;
    for (uint32_t c = 0; c < 0x42; c++) {
        const HleFmtInfo *f = hle_fmt_info(c);
        bool should = std::find(std::begin(unlisted), std::end(unlisted), c) == std::end(unlisted);
        EXPECT_EQ(f != nullptr, should) << c;
        if (f) {
            EXPECT_EQ(f->code, c);
            listed++;
        }
    }
    // 0x42 is 66 codes, less the 12 unlisted ones.
    EXPECT_EQ(listed, 54u);
    EXPECT_EQ(hle_fmt_info(0x42), nullptr);
    EXPECT_EQ(hle_fmt_info(0xFFFFFFFF), nullptr);
    ASSERT_NE(hle_fmt_info(0x0B), nullptr);
    EXPECT_EQ(hle_fmt_info(0x0B)->bits, 8);
    EXPECT_EQ(hle_fmt_info(0x0B)->flags, HLE_FMT_SWIZZLED);
    EXPECT_EQ(hle_fmt_info(0x0C)->bits, 4);
    EXPECT_EQ(hle_fmt_info(0x25)->flags, HLE_FMT_LINEAR | HLE_FMT_YUV);
}

TEST(HleFormat, ALinearPitchMustCoverARowRoundedUpTo64Bytes)
{
    HleResDesc d;
    HleResInfo info;
    const struct {
        uint32_t pitch;
        bool ok;
    } cases[] = {{384, false}, {448, true}, {512, true}};
    for (auto c : cases) {   // width 100 at 32 bits: 400 bytes, 448 rounded up
        EXPECT_EQ(hle_res_from_header(TEXTURE, 0x12 << 8, lin_size(100, 10, c.pitch), &d), c.ok) << c.pitch;
        // The pitch is filled in even when the header is refused.
        EXPECT_EQ(d.pitch, c.pitch);
    }
    ASSERT_TRUE(hle_res_from_header(TEXTURE, 0x12 << 8, lin_size(100, 10, 512), &d));
    ASSERT_TRUE(hle_res_info(&d, &info));
    EXPECT_EQ(info.data_size, 5120u);
    // The header went in with a level field of 0 and no flags; the derived word names one level,
    // two dimensions and no border.
    EXPECT_EQ(info.format, 0x10000u | 0x12u << 8 | DIMS2 | NO_BORDER | 1);
    EXPECT_EQ(info.size, lin_size(100, 10, 512));
    d.pitch = 0;   // takes the minimum
    ASSERT_TRUE(hle_res_info(&d, &info));
    EXPECT_EQ(info.pitch, 448u);
    // 16448 is 257 units of 64, one more than the size word's eight bits can hold; 400 is not a
    // multiple of 64; 384 is below the 448 minimum.
    for (uint32_t bad : {16448u, 400u, 384u}) {
        d.pitch = bad;
        EXPECT_FALSE(hle_res_info(&d, &info)) << bad;
    }
}

TEST(HleFormat, LevelCountsBordersAndLevelOffsets)
{
    HleResDesc d;
    HleResInfo info;
    // 256 x 256: level field 0 and 12 both give the full chain of 9.
    for (uint32_t lv : {0u, 12u}) {
        ASSERT_TRUE(hle_res_from_header(TEXTURE, swz_format(0x06, 8, 8, 0, lv, DIMS2 | NO_BORDER), 0, &d));
        ASSERT_TRUE(hle_res_info(&d, &info));
        EXPECT_EQ(info.levels, 9u);
    }

    // A plain swizzled 4 x 4 without the no-border bit carries a border: 16 x 16 with 4, then 8 x 8 with 2.
    ASSERT_TRUE(hle_res_from_header(TEXTURE, swz_format(0x06, 2, 2, 0, 1, DIMS2), 0, &d));
    EXPECT_TRUE(d.border);
    uint32_t w, h, b, pitch;
    EXPECT_EQ(hle_res_level(&d, 0, &w, &h, &b), 16u);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(b, 4u);
    hle_res_level(&d, 1, &w, &h, &b);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(b, 2u);
    // Level 40 is also past the width of a 32-bit shift, which C++ leaves undefined, so the level
    // has to be limited before any such shift.
    hle_res_level(&d, 40, &w, &h, &b);   // far past the chain: 1 x 1, no border
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(b, 0u);
    ASSERT_TRUE(hle_res_info(&d, &info));
    EXPECT_EQ(info.data_size, 1024u);
    EXPECT_EQ(info.format & NO_BORDER, 0u);

    // A bordered volume pads its depth as well: 4 x 4 x 4 is stored as 16 x 16 x 16, then 8 x 8 x 8.
    ASSERT_TRUE(hle_res_from_header(TEXTURE, swz_format(0x06, 2, 2, 2, 2, DIMS3), 0, &d));
    EXPECT_TRUE(d.border);
    EXPECT_EQ(hle_res_level_depth(&d, 0), 16u);
    EXPECT_EQ(hle_res_level_depth(&d, 1), 8u);
    ASSERT_TRUE(hle_res_info(&d, &info));
    EXPECT_EQ(info.data_size, (4096u + 512u) * 4u);
    EXPECT_EQ(info.format >> 28, 2u);   // the header keeps the texels' own depth
    // Level 1 starts after the whole padded level 0: 16 x 16 x 16 texels of 4 bytes.
    EXPECT_EQ(hle_res_subresource(&d, 0, 1, &pitch), 16384u);
    ASSERT_TRUE(hle_res_from_header(TEXTURE, swz_format(0x06, 2, 2, 2, 2, DIMS3 | NO_BORDER), 0, &d));
    EXPECT_EQ(hle_res_level_depth(&d, 0), 4u);

    // DXT1 64 x 64, 7 levels: 2048, 512, 128, 32, 8, 8, 8 bytes.
    ASSERT_TRUE(hle_res_from_header(TEXTURE, swz_format(0x0C, 6, 6, 0, 7, DIMS2 | NO_BORDER), 0, &d));
    EXPECT_FALSE(d.border);
    ASSERT_TRUE(hle_res_info(&d, &info));
    EXPECT_EQ(info.data_size, 2744u);
    EXPECT_EQ(info.pitch, 128u);   // 16 blocks of 8 bytes
    static const uint32_t offsets[] = {0, 2048, 2560, 2688, 2720, 2728, 2736};
    static const uint32_t pitches[] = {128, 64, 32, 16, 8, 8, 8};   // rows of 4 x 4 blocks
    for (uint32_t l = 0; l < 7; l++) {
        EXPECT_EQ(hle_res_subresource(&d, 0, l, &pitch), offsets[l]) << l;
        EXPECT_EQ(pitch, pitches[l]) << l;
    }
    // An offset of 0 is also the right answer for level 0, so the pitch of 0 is what tells a
    // refusal apart. Starting from 1 shows that the call really writes it.
    pitch = 1;
    EXPECT_EQ(hle_res_subresource(&d, 0, 7, &pitch), 0u);   // no such level
    EXPECT_EQ(pitch, 0u);
    EXPECT_EQ(hle_res_subresource(&d, 1, 0, &pitch), 0u);   // no such face
    EXPECT_EQ(pitch, 0u);
}

TEST(HleFormat, CubeFacesAreRoundedTo128Bytes)
{
    // DXT1 32 x 8, full chain: 128 + 32 + 16 + 8 + 8 + 8 = 200 bytes a face, 256 with the rounding.
    HleResDesc d;
    HleResInfo info;
    ASSERT_TRUE(hle_res_from_header(TEXTURE, swz_format(0x0C, 5, 3, 0, 0, DIMS2 | CUBE | NO_BORDER), 0, &d));
    EXPECT_EQ(d.type, HLE_RES_CUBE);
    ASSERT_TRUE(hle_res_info(&d, &info));
    EXPECT_EQ(info.levels, 6u);
    EXPECT_EQ(info.data_size, 1536u);
    uint32_t pitch;
    // Faces are 256 bytes apart, and level 2 follows 128 + 32 bytes within its face. It is 8 x 2
    // texels, so one row of two 8-byte blocks.
    EXPECT_EQ(hle_res_subresource(&d, 5, 2, &pitch), 5 * 256u + 160);
    EXPECT_EQ(pitch, 16u);
}

TEST(HleFormat, PalettesBuffersAndBadTypes)
{
    HleResDesc d;
    HleResInfo info;
    ASSERT_TRUE(hle_res_from_header(0xC0030001u, 0, 0, &d));
    EXPECT_EQ(d.type, HLE_RES_PALETTE);
    EXPECT_EQ(d.size, 32u);
    ASSERT_TRUE(hle_res_info(&d, &info));
    // The derived common word gains bit 24, here and for the index buffer below. The data is 32
    // entries of 4 bytes.
    EXPECT_EQ(info.common, 0xC1030001u);
    EXPECT_EQ(info.data_size, 128u);
    d.size = 100;
    EXPECT_FALSE(hle_res_info(&d, &info));

    // The same format word is accepted with the texture type, so the type alone causes this
    // refusal.
    EXPECT_FALSE(hle_res_from_header(0x00070001u, swz_format(0x06, 2, 2, 0, 1, DIMS2), 0, &d));
    EXPECT_FALSE(hle_res_from_header(TEXTURE, swz_format(0x08, 2, 2, 0, 1, DIMS2), 0, &d));   // no format
    ASSERT_TRUE(hle_res_from_header(0x00010001u, 0, 0, &d));
    EXPECT_EQ(d.type, HLE_RES_INDEX_BUFFER);
    EXPECT_FALSE(hle_res_info(&d, &info));   // a buffer's size is not in its header
    d.size = 96;
    ASSERT_TRUE(hle_res_info(&d, &info));
    EXPECT_EQ(info.common, 0x01010001u);
    EXPECT_EQ(info.gpu_read, 0);
}

TEST(HleFormat, TextureSizesAreComputedIn64BitsAndAWrappingVolumeIsRefused)
{
    struct Case {
        const char *what;
        uint32_t format;
        uint32_t bytes;   // 0: refused
    };
    // In the first case each level is an eighth of the one before until the depth reaches 1, then
    // a quarter: 2^30 + 2^27 and so on down to 64, 16 and 4. The bordered cube is accepted
    // although its stored width is 8192, so the width limit applies to the texels without their
    // border. One face is 2^28 bytes, already a multiple of 128, and six still fit in 32 bits.
    static const Case cases[] = {
        {"1024 x 1024 x 256 volume, 32-bit, full chain", swz_format(0x06, 10, 10, 8, 0, DIMS3 | NO_BORDER), 1227133524u},
        // 2^32 bytes at level 0: in 32 bits it would be 0 plus the small levels.
        {"4096 x 4096 x 64 volume, 32-bit", swz_format(0x06, 12, 12, 6, 1, DIMS3 | NO_BORDER), 0},
        {"4096 x 4096 x 512 volume, 32-bit", swz_format(0x06, 12, 12, 9, 0, DIMS3 | NO_BORDER), 0},
        {"a depth of 1024", swz_format(0x06, 1, 1, 10, 1, DIMS3 | NO_BORDER), 0},
        {"a width of 8192", swz_format(0x06, 13, 1, 0, 1, DIMS2 | NO_BORDER), 0},
        {"bordered 4096 x 4096 cube, 32-bit, one level", swz_format(0x06, 12, 12, 0, 1, DIMS2 | CUBE),
         8192u * 8192u * 4u / 128u * 128u * 6u},
    };
    for (const Case &c : cases) {
        HleTexHeader h = {TEXTURE, 0x00100000, 0, c.format, 0};
        EXPECT_EQ(hle_draw_tex_bytes(&h), c.bytes) << c.what;
    }
}

TEST(HleFormat, DerivedHeaderWordsDecodeToTheSameDescription)
{
    // The words must already be in derived form, with a real level count and the low bit set, or
    // the comparison with info.format would fail: a level field of 0 comes back as the actual
    // count.
    static const uint32_t formats[] = {
        swz_format(0x06, 8, 7, 0, 3, DIMS2 | NO_BORDER | 1), swz_format(0x0F, 6, 6, 0, 7, DIMS2 | NO_BORDER | 1),
        swz_format(0x02, 3, 3, 0, 4, DIMS2 | 1),             swz_format(0x07, 5, 5, 0, 6, DIMS2 | CUBE | 1),
        swz_format(0x19, 4, 3, 2, 5, DIMS3 | NO_BORDER | 1),
    };
    for (uint32_t f : formats) {
        HleResDesc d, again;
        HleResInfo info;
        ASSERT_TRUE(hle_res_from_header(TEXTURE, f, 0, &d)) << std::hex << f;
        ASSERT_TRUE(hle_res_info(&d, &info)) << std::hex << f;
        EXPECT_EQ(info.format, f) << std::hex << f;
        ASSERT_TRUE(hle_res_from_header(info.common, info.format, info.size, &again));
        EXPECT_EQ(again.width, d.width);
        EXPECT_EQ(again.levels, info.levels);
        EXPECT_EQ(again.border, d.border);
        EXPECT_EQ(again.type, d.type);
    }
}

TEST(HleFormat, DepthReadMaps)
{
    uint32_t map = 0;
    ASSERT_TRUE(hle_res_zread_map(0x1E, &map));
    EXPECT_EQ(map, 0x04000102u);
    ASSERT_TRUE(hle_res_zread_map(0x40, &map));
    EXPECT_EQ(map, 0x00030201u);
    // 0x13 is a listed format, so being in the table does not imply having a depth read map.
    EXPECT_FALSE(hle_res_zread_map(0x13, &map));
}
