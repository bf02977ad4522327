// Depth and colour reinterpretation: a depth buffer sampled as colour gets the console's 32-bit words of
// depth and stencil, channel by channel as the map asks; colour words drawn into memory that becomes a
// depth buffer turn into its depth and stencil. Records go through the ring as the front end sends them;
// the images are read back and compared with the depth buffer's own contents.
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "tests/support/vk_ring.h"
#include "tests/support/vk_surf_read.h"

#include <cmath>

namespace {

uint8_t g_ram[1 << 16];

// The 24-bit depth of texel i of a depth surface as the console stores it, whichever of the two
// depth-stencil formats the device gave the surface.
uint32_t depth24(uint32_t id, size_t i)
{
    std::vector<uint8_t> z = vk_surf_read(id, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    EXPECT_GT(z.size(), 4 * i);
    if (z.size() <= 4 * i)
        return 0;
    uint32_t v;
    memcpy(&v, &z[4 * i], 4);
    if (hle_surf_get(id)->vk_format == VK_FORMAT_D24_UNORM_S8_UINT)
        return v & 0xFFFFFF;
    float f;
    memcpy(&f, &v, 4);
    return (uint32_t)std::lround(f * 16777215.0);
}

// Depth surface 2 (16 x 8): depth 0.25 / stencil 0x5A, with columns 8.. at depth 0.75 / stencil 0xC3.
void two_halves_depth()
{
    vk_ring_define(2, 46, 16, 8, 64);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 2};
    vk_ring_clear(0x03, 0, 0.25f, 0x5A);
    const int32_t right[4] = {8, 0, 16, 8};
    vk_ring_clear(0x03, 0, 0.75f, 0xC3, right);
}

}   // namespace

TEST(VkZread, ADepthBufferReadAsColourGivesTheConsolesWordsByteForByte)
{
    vk_ring_start(g_ram, sizeof g_ram);
    two_halves_depth();
    vk_ring_define(3, 0x12, 16, 8, 64);   // linear A8R8G8B8 over the same memory
    *vk_ring_rec<HleZreadCmd>(op_zread) = {3, 2, {2, 1, 0, 3}};
    vk_ring_finish();
    std::vector<uint8_t> t = vk_surf_read(3, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(t.size(), 16u * 8 * 4);
    EXPECT_EQ(vk_texel32(t, 16, 3, 5), depth24(2, 5 * 16 + 3) << 8 | 0x5A);
    EXPECT_EQ(vk_texel32(t, 16, 12, 2), depth24(2, 2 * 16 + 12) << 8 | 0xC3);

    // A clear of the still-bound depth buffer, not yet recorded when the next read comes, is read too.
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 2};
    vk_ring_clear(0x03, 0, 0.5f, 0x11);
    *vk_ring_rec<HleZreadCmd>(op_zread) = {3, 2, {2, 1, 0, 3}};
    vk_ring_finish();
    t = vk_surf_read(3, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(t.size(), 16u * 8 * 4);
    EXPECT_EQ(vk_texel32(t, 16, 12, 2), depth24(2, 2 * 16 + 12) << 8 | 0x11);
    EXPECT_EQ(vk_layer_errors(), "");
}

// A 16-bit texture twice as wide as the depth buffer reads each word as two texels: the low half in
// even columns, the high half in odd ones. Other maps pick single bytes, and channels 4 and up are one.
TEST(VkZread, HalvesModeAndSingleChannelMapsPickTheirPartsOfTheWord)
{
    vk_ring_start(g_ram, sizeof g_ram);
    two_halves_depth();
    vk_ring_define(3, 0x35, 32, 8, 64);
    *vk_ring_rec<HleZreadCmd>(op_zread) = {3, 2, {5, 0, 0, 0}};
    vk_ring_define(4, 0x12, 16, 8, 64);
    *vk_ring_rec<HleZreadCmd>(op_zread) = {4, 2, {0, 3, 4, 1}};
    vk_ring_finish();
    uint32_t w0 = depth24(2, 0) << 8 | 0x5A, w9 = depth24(2, 9) << 8 | 0xC3;
    std::vector<uint8_t> h = vk_surf_read(3, VK_IMAGE_ASPECT_COLOR_BIT, 2);
    ASSERT_EQ(h.size(), 32u * 8 * 2);
    EXPECT_EQ(vk_texel16(h, 32, 0, 0), w0 & 0xFFFF);
    EXPECT_EQ(vk_texel16(h, 32, 1, 0), w0 >> 16);
    EXPECT_EQ(vk_texel16(h, 32, 18, 0), w9 & 0xFFFF);
    EXPECT_EQ(vk_texel16(h, 32, 19, 0), w9 >> 16);
    std::vector<uint8_t> c = vk_surf_read(4, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(c.size(), 16u * 8 * 4);
    // B8G8R8A8 bytes: B = map[2] (one), G = map[1], R = map[0], A = map[3].
    uint32_t want = 0x5Au << 16 | (w0 >> 24) << 8 | 0xFF | ((w0 >> 8) & 0xFF) << 24;
    EXPECT_EQ(vk_texel32(c, 16, 0, 0), want);
    EXPECT_EQ(vk_layer_errors(), "");
}

// Colour word 0xAARRGGBB as depth is (AA RR GG) / 16777215 with stencil BB. A colour surface older than
// the depth buffer leaves it alone.
TEST(VkZread, ColourWordsBecomeDepthAndStencilOnlyWhenNewerThanTheDepth)
{
    vk_ring_start(g_ram, sizeof g_ram);
    vk_ring_define(1, 6, 16, 8, 64);
    vk_ring_define(2, 46, 16, 8, 64);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 2};
    vk_ring_clear(0x03, 0, 1.0f, 0);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    vk_ring_clear(0xF0, 0x80402010, 1.0f, 0);
    *vk_ring_rec<HleZwriteCmd>(op_zwrite) = {2, 1};
    vk_ring_finish();
    EXPECT_EQ(depth24(2, 7 * 16 + 15), 0x804020u);
    std::vector<uint8_t> s = vk_surf_read(2, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    ASSERT_EQ(s.size(), 16u * 8);
    EXPECT_EQ(s[0], 0x10);
    EXPECT_EQ(s[127], 0x10);

    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 2};
    vk_ring_clear(0x03, 0, 0.5f, 0x22);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 0};
    *vk_ring_rec<HleZwriteCmd>(op_zwrite) = {2, 1};
    vk_ring_finish();
    EXPECT_NEAR((double)depth24(2, 0), 8388608.0, 1.0);
    EXPECT_EQ(vk_surf_read(2, VK_IMAGE_ASPECT_STENCIL_BIT, 1)[0], 0x22);
    EXPECT_EQ(g_back.zread_skips, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// One recording holds 16 passes: the 17th is refused and its texture keeps its contents (none here);
// a repeated read of an unchanged depth buffer with the same map records nothing.
TEST(VkZread, ASeventeenthPassInOneRecordingIsRefusedAndRepeatsCostNothing)
{
    vk_ring_start(g_ram, sizeof g_ram);
    two_halves_depth();
    for (uint32_t i = 0; i < 17; i++) {
        vk_ring_define(10 + i, 0x12, 16, 8, 64);
        *vk_ring_rec<HleZreadCmd>(op_zread) = {10 + i, 2, {2, 1, 0, 3}};
    }
    *vk_ring_rec<HleZreadCmd>(op_zread) = {10, 2, {2, 1, 0, 3}};
    vk_ring_finish();
    EXPECT_EQ(g_back.zread_skips, 1u);
    EXPECT_FALSE(vk_surf_read(25, VK_IMAGE_ASPECT_COLOR_BIT, 4).empty());
    EXPECT_TRUE(vk_surf_read(26, VK_IMAGE_ASPECT_COLOR_BIT, 4).empty());
    EXPECT_EQ(vk_layer_errors(), "");
}
