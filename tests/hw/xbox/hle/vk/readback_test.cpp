// Read-backs in their three modes, as the render thread runs them from a recorded ring: rows into the
// landing space, a packed image landed swizzled in guest RAM, a packed image into the upload arena; a
// request that does not fit is refused, yet its timeline value is still reached. Each test runs in its
// own process, with the validation layer on.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/tex/xg.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/hle/host.h"
#include "tests/support/vk_layer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

uint8_t g_ram[1 << 20];
constexpr uint32_t W = 32, H = 16, PA = 0x4000, LAND = 0x10000;

template <class T> T *rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

// Surface 1: W x H A8R8G8B8 (swizzled when pitch is 0, or of the given format), left half 0xFF102030,
// right half 0xFF405060; stored at the render scale.
void start(uint32_t pitch, int scale = 1, uint32_t format = 0)
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    nc_hle_set_render_scale(scale);
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
    memset(g_ram, 0xEE, sizeof g_ram);
    HleDeviceCmd *d = rec<HleDeviceCmd>(op_device);
    d->width = W;
    d->height = H;
    if (!format)
        format = pitch ? 0x12u : 0x06u;
    *rec<HleSurfaceDef>(op_surface_define) = {1, format, W, H, PA, pitch, 0, 0, 1, 1, 0, 0};
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = 0xF0;
    c->colour = 0xFF405060;
    c = rec<HleClearCmd>(op_clear);
    c->flags = 0xF0;
    c->colour = 0xFF102030;
    c->rects = 1;
    c->rect[0][2] = W / 2;
    c->rect[0][3] = H;
}

std::vector<uint32_t> linear()
{
    std::vector<uint32_t> v(W * H);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++)
            v[y * W + x] = x < W / 2 ? 0xFF102030 : 0xFF405060;
    return v;
}

}   // namespace

TEST(VkReadback, APackedImageLandsSwizzledInGuestRam)
{
    start(0);
    uint64_t v = hle_fe_next_value();
    ASSERT_TRUE(hle_tl_land_swz(v, LAND, PA, W, H, 4, nullptr, 0));
    HleReadbackCmd *rb = rec<HleReadbackCmd>(op_readback);
    *rb = {v, 1, PA, 0, HLE_RB_PACKED, 0, 0, W, H, LAND + 1, W * H * 4};
    hle_fe_commit();
    hle_tl_wait(v);
    std::vector<uint32_t> lin = linear();
    std::vector<uint8_t> want(W * H * 4);
    hle_xg_swizzle_rect(lin.data(), W * 4, nullptr, want.data(), W, H, 0, 0, 4);
    EXPECT_EQ(memcmp(g_ram + PA, want.data(), want.size()), 0);
    EXPECT_EQ(g_ram[PA + W * H * 4], 0xEE) << "nothing past the image";
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkReadback, APackedImageGoesToTheUploadArenaAtItsOffset)
{
    start(W * 4);
    uint64_t v = hle_fe_next_value();
    const uint32_t off = 0x2000;
    HleReadbackCmd *rb = rec<HleReadbackCmd>(op_readback);
    *rb = {v, 1, PA, W * 4, (int32_t)off, 0, 0, W, H, 0, 0};
    hle_fe_commit();
    hle_tl_wait(v);
    std::vector<uint32_t> lin = linear();
    EXPECT_EQ(memcmp((uint8_t *)g_harena.mapped + off, lin.data(), lin.size() * 4), 0);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkReadback, ASurfaceStoredAtTwiceGuestSizeIsReadBackAtGuestSize)
{
    start(W * 4, 2);
    uint64_t v = hle_fe_next_value();
    const uint32_t off = 0x2000;
    ASSERT_TRUE(hle_tl_land(v, LAND, PA, W * H * 4));
    *rec<HleReadbackCmd>(op_readback) = {v, 1, PA, W * 4, HLE_RB_ROWS, 0, 0, 0, 0, LAND + 1, W * H * 4};
    uint64_t v2 = hle_fe_next_value();
    *rec<HleReadbackCmd>(op_readback) = {v2, 1, PA, W * 4, (int32_t)off, 0, 0, W, H, 0, 0};
    hle_fe_commit();
    hle_tl_wait(v2);
    std::vector<uint32_t> lin = linear();
    EXPECT_EQ(memcmp(g_ram + PA, lin.data(), lin.size() * 4), 0) << "rows landed in guest RAM";
    EXPECT_EQ(memcmp((uint8_t *)g_harena.mapped + off, lin.data(), lin.size() * 4), 0) << "packed in the arena";
    EXPECT_EQ(hle_back_stats().readback_skips, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkReadback, RequestsThatDoNotFitAreRefusedAndStillReachTheirValue)
{
    start(W * 4);
    struct Case {
        const char *what;
        HleReadbackCmd rb;
    } cases[] = {
        {"packed width not the level's", {0, 1, PA, 0, HLE_RB_PACKED, 0, 0, W / 2, H, LAND + 1, W * H * 4}},
        {"packed level beyond the surface", {0, 1, PA, 0, 0, 1, 0, W / 2, H / 2, 0, 0}},
        {"rows: pitch not whole texels", {0, 1, PA, W * 4 + 2, HLE_RB_ROWS, 0, 0, 0, 0, LAND + 1, 0x10000}},
        {"rows: landing length one byte short", {0, 1, PA, W * 4, HLE_RB_ROWS, 0, 0, 0, 0, LAND + 1, W * H * 4 - 1}},
        {"rows: no such surface", {0, 9, PA, W * 4, HLE_RB_ROWS, 0, 0, 0, 0, LAND + 1, W * H * 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t skips = hle_back_stats().readback_skips;
        uint64_t v = hle_fe_next_value();
        HleReadbackCmd *rb = rec<HleReadbackCmd>(op_readback);
        *rb = c.rb;
        rb->value = v;
        hle_fe_commit();
        hle_tl_wait(v);
        EXPECT_GE(hle_tl_completed(), v);
        EXPECT_EQ(hle_back_stats().readback_skips, skips + 1);
    }
    EXPECT_EQ(g_ram[PA], 0xEE) << "the guest keeps its memory";
    EXPECT_EQ(vk_layer_errors(), "");
}

// The rows were written for any surface with a pitch, so a swizzled format's image landed as rows over
// memory the guest holds swizzled.
TEST(VkReadback, RowsOfAPitchedSurfaceWhoseFormatIsNotLinearAreRefused)
{
    start(W * 4, 1, 0x06);
    uint64_t v = hle_fe_next_value();
    ASSERT_TRUE(hle_tl_land(v, LAND, PA, W * H * 4));
    *rec<HleReadbackCmd>(op_readback) = {v, 1, PA, W * 4, HLE_RB_ROWS, 0, 0, 0, 0, LAND + 1, W * H * 4};
    hle_fe_commit();
    hle_tl_wait(v);
    EXPECT_EQ(hle_back_stats().readback_skips, 1u);
    EXPECT_EQ(g_ram[PA], 0xEE) << "the guest keeps its memory";
    EXPECT_EQ(vk_layer_errors(), "");
}

// Down-scaled read-backs took one of 8 scratch images per size and never gave one back: from the ninth
// size on, every read-back of a scaled surface copied nothing.
TEST(VkReadback, AScaledSurfaceReadBackAtManySizesGetsEveryOne)
{
    start(W * 4, 2);
    for (uint32_t k = 0; k < 12; k++) {
        SCOPED_TRACE(k);
        uint32_t h = H - k;
        memset(g_ram + PA, 0xEE, W * H * 4);
        uint64_t v = hle_fe_next_value();
        ASSERT_TRUE(hle_tl_land(v, LAND, PA, W * h * 4));
        *rec<HleReadbackCmd>(op_readback) = {v, 1, PA, W * 4, HLE_RB_ROWS, 0, 0, W, h, LAND + 1, W * h * 4};
        hle_fe_commit();
        hle_tl_wait(v);
        uint32_t first, last;
        memcpy(&first, g_ram + PA + (h - 1) * W * 4, 4);
        memcpy(&last, g_ram + PA + (h - 1) * W * 4 + (W - 1) * 4, 4);
        EXPECT_EQ(first, 0xFF102030u);
        EXPECT_EQ(last, 0xFF405060u);
    }
    EXPECT_EQ(hle_back_stats().readback_skips, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}
