// The render thread's clears: whole clears before the first draw merge into its pass's load operations,
// rectangles are scaled to the render scale and clamped, and flags for aspects a target lacks are
// dropped. Records are written into the ring as the front end would; the images are read back.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/hle/host.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_surf_read.h"
#include "tests/support/wait.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

uint8_t g_ram[1 << 16];

template <class T> T *rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
}

void define(uint32_t id, uint32_t fmt, uint32_t w, uint32_t h)
{
    *rec<HleSurfaceDef>(op_surface_define) = {id, fmt, w, h, 0x1000 * id, w * 4, 0, 0, 1, 1, 0, 0};
}

void clear(uint32_t flags, uint32_t argb, float depth, uint32_t stencil, const int32_t *rect = nullptr)
{
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = flags;
    c->colour = argb;
    c->depth = depth;
    c->stencil = stencil;
    if (rect) {
        c->rects = 1;
        memcpy(c->rect[0], rect, 16);
    }
}

void finish()
{
    uint64_t v = hle_fe_next_value();
    rec<HleSubmitCmd>(op_submit)->value = v;
    hle_fe_commit();
    hle_tl_wait(v);
    wait_until([&] { return hle_ring_used(hle_fe_ring()) == 0; });
}

uint32_t texel32(const std::vector<uint8_t> &img, uint32_t w, uint32_t x, uint32_t y)
{
    uint32_t v;
    memcpy(&v, &img[4 * (y * w + x)], 4);
    return v;
}

}   // namespace

TEST(VkClear, WholeClearsBeforeTheFirstDrawBecomeItsPassLoadOperations)
{
    start();
    define(1, 6, 16, 16);
    define(2, 46, 16, 16);
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 2};
    clear(0xF0, 0xFF111111, 1.0f, 0);
    clear(0xF0, 0xFF223344, 1.0f, 0);   // the latest colour wins
    clear(0x03, 0, 0.25f, 7);           // depth and stencil join the same pending clear
    rec<uint8_t[320]>(op_draw);
    finish();
    EXPECT_EQ(hle_back_stats().passes_opened, 1u);
    std::vector<uint8_t> c = vk_surf_read(1, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(texel32(c, 16, 15, 15), 0xFF223344u);
    std::vector<uint8_t> s = vk_surf_read(2, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], 7);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkClear, RectanglesFollowTheRenderScaleAndStayInsideTheTarget)
{
    start();
    nc_hle_set_render_scale(2);
    rec<HleDeviceCmd>(op_device)->width = 32;
    define(1, 6, 32, 32);   // stored at 64 x 64
    define(2, 44, 32, 32);  // 16-bit depth, no stencil
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 2};
    clear(0xF0, 0xFF000000, 1.0f, 0);
    const int32_t r[4] = {-4, -4, 10, 10};
    clear(0xF3, 0xFFFFFFFF, 0.5f, 9, r);   // stencil dropped: the depth buffer has none
    finish();
    std::vector<uint8_t> c = vk_surf_read(1, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(c.size(), 64u * 64 * 4);
    EXPECT_EQ(texel32(c, 64, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(texel32(c, 64, 19, 19), 0xFFFFFFFFu);
    EXPECT_EQ(texel32(c, 64, 20, 19), 0xFF000000u);
    EXPECT_EQ(texel32(c, 64, 19, 20), 0xFF000000u);
    std::vector<uint8_t> z = vk_surf_read(2, VK_IMAGE_ASPECT_DEPTH_BIT, 2);
    ASSERT_EQ(z.size(), 64u * 64 * 2);
    uint16_t d0, d1;
    memcpy(&d0, &z[0], 2);
    memcpy(&d1, &z[2 * (20 * 64 + 20)], 2);
    EXPECT_NEAR(d0, 32768, 1);
    EXPECT_EQ(d1, 65535);
    EXPECT_EQ(vk_layer_errors(), "");
}

// A read-back whose pitch cannot hold a row of the cleared surface is refused with the reason, and the
// guest's memory stays as it was.
TEST(VkClear, AReadbackWithAPitchBelowTheRowIsRefusedWithItsReason)
{
    start();
    static uint8_t ram_copy[64];
    memset(g_ram + 0x4000, 0xEE, 16 * 60);
    memcpy(ram_copy, g_ram + 0x4000, sizeof ram_copy);
    define(1, 6, 16, 16);
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    clear(0xF0, 0xFF00FF00, 1.0f, 0);
    finish();
    uint64_t v = hle_fe_next_value();
    ASSERT_TRUE(hle_tl_land(v, 0, 0x4000, 60 * 16));
    std::string log = capture_stderr([v] {
        *rec<HleReadbackCmd>(op_readback) = {v, 1, 0x4000, 60, HLE_RB_ROWS, 0, 0, 0, 0, 1, 60 * 16};
        rec<HleSubmitCmd>(op_submit)->value = v;
        hle_fe_commit();
        hle_tl_wait(v);
        wait_until([&] { return hle_ring_used(hle_fe_ring()) == 0; });
    });
    EXPECT_NE(log.find("readback of surface 1 skipped (linear=0 zero_copy=0 arena copy=too small fmt=0x6 16x16 aspect 1 "
                       "pitch 60 fb_len 960)"),
              std::string::npos)
        << log;
    EXPECT_EQ(memcmp(g_ram + 0x4000, ram_copy, sizeof ram_copy), 0);
    EXPECT_EQ(vk_layer_errors(), "");
}
