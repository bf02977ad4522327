// The render thread consuming a recorded ring: passes open and close with their reasons, submits signal
// the timeline, waits by value return, read-backs land in guest RAM, surfaces are made, transitioned and
// destroyed by timeline value, device loss stops the work. The ring is filled here as the front end
// would fill it. Each test runs in its own process, with the validation layer on.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/hle/host.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/wait.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

uint8_t g_ram[1 << 20];   // guest RAM of these tests

template <class T> T *rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
    ASSERT_EQ(hle_gpu_start(), 0);   // once only
}

void define(uint32_t id, uint32_t fmt, uint32_t w, uint32_t h, uint32_t pitch)
{
    HleSurfaceDef *d = rec<HleSurfaceDef>(op_surface_define);
    *d = {id, fmt, w, h, 0x1000, pitch, 0, 0, 1, 1, 0, 0};
}

void bind(uint32_t colour, uint32_t depth)
{
    *rec<HleBindTargetsCmd>(op_bind_targets) = {colour, depth};
}

void clear(uint32_t flags, uint32_t argb)
{
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = flags;
    c->colour = argb;
    c->depth = 1.0f;
}

void submit(uint64_t v)
{
    rec<HleSubmitCmd>(op_submit)->value = v;
}

// Waits (bounded) until the render thread has taken n records in all.
void drained(uint64_t n)
{
    wait_until([&] { return hle_back_records() >= n; });
    ASSERT_EQ(hle_back_records(), n);
}

}   // namespace

TEST(VkBack, AClearedTargetIsReadBackAndLandsInGuestRam)
{
    start();
    memset(g_ram, 0xEE, sizeof g_ram);
    const uint32_t W = 16, H = 8, PITCH = 80, PA = 0x2000;
    uint64_t v = hle_fe_next_value();
    ASSERT_TRUE(hle_tl_land(v, 256, PA, PITCH * H));
    define(1, 0x12, W, H, PITCH);
    bind(1, 0);
    clear(0xF0, 0x80402010);
    HleReadbackCmd *rb = rec<HleReadbackCmd>(op_readback);
    *rb = {v, 1, PA, PITCH, HLE_RB_ROWS, 0, 0, 0, 0, 257, PITCH * H};
    submit(v);
    hle_fe_commit();
    hle_tl_wait(v);
    EXPECT_GE(hle_tl_completed(), v);
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            const uint8_t *p = g_ram + PA + y * PITCH + 4 * x;
            ASSERT_EQ(p[0], 0x10) << x << "," << y;
            ASSERT_EQ(p[1], 0x20);
            ASSERT_EQ(p[2], 0x40);
            ASSERT_EQ(p[3], 0x80);
        }
        ASSERT_EQ(g_ram[PA + y * PITCH + 4 * W], 0xEE) << "the row's padding is not written";
    }
    drained(5);
    HleBackStats s = hle_back_stats();
    EXPECT_EQ(s.passes_opened, 1u);
    EXPECT_EQ(s.pass_ends[0], 1u);   // "other": the read-back ended the clear's pass
    EXPECT_EQ(hle_back_submits(), 1u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkBack, PassesEndWithTheirReasonsAndBoundariesShareSubmits)
{
    start();
    define(1, 6, 32, 32, 128);
    define(2, 46, 32, 32, 128);   // depth-stencil: a never-rendered one is cleared by its first pass
    bind(1, 2);
    rec<uint8_t[320]>(op_draw);
    bind(1, 0);                   // target change: "target"
    rec<uint8_t[320]>(op_draw);
    rec<uint8_t[32]>(op_present); // "swap"
    clear(0xF0, 0xFF000000);      // a pending clear, then a target change: opened and closed at once
    bind(2, 0);
    uint64_t last = 0;
    for (int i = 0; i < 16; i++)
        submit(last = hle_fe_next_value());
    hle_fe_commit();
    hle_tl_wait(last);
    drained(25);
    HleBackStats s = hle_back_stats();
    EXPECT_EQ(s.draws, 2u);
    EXPECT_EQ(s.pass_ends[2], 2u);
    EXPECT_EQ(s.pass_ends[6], 1u);
    EXPECT_EQ(s.passes_opened, 3u);
    // Sixteen boundaries close together: at most a few submits, the rest folded in.
    EXPECT_GE(s.merged, 14u);
    EXPECT_LE(hle_back_submits(), 2u);
    EXPECT_EQ(hle_tl_completed(), last);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkBack, ATimelineValueNotAboveTheLastIsSubmittedWithoutASignal)
{
    start();
    define(1, 6, 8, 8, 32);
    bind(1, 0);
    clear(0xF0, 0);
    submit(5);
    hle_fe_commit();
    hle_tl_wait(5);
    clear(0xF0, 0);
    submit(4);
    submit(5);
    hle_fe_commit();
    drained(7);
    wait_until([&] { return hle_back_stats().unsignalled >= 1; });
    EXPECT_EQ(hle_back_stats().unsignalled, 1u);
    EXPECT_EQ(hle_tl_submitted(), 5u);
    EXPECT_EQ(hle_tl_completed(), 5u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkBack, SurfacesAreMadeTransitionedAndDestroyedByTimelineValue)
{
    start();
    define(7, 6, 64, 64, 256);
    define(8, 6, 20000, 16, 80000);   // wider than any image the device makes
    bind(7, 0);
    clear(0xF0, 0xFF00FF00);
    *rec<HleSurfaceDestroyCmd>(op_surface_destroy) = {0, 7, 0};   // during the recording: parked
    bind(8, 0);
    std::string log = capture_stderr([] {
        rec<uint8_t[320]>(op_draw);
        uint64_t v = hle_fe_next_value();
        submit(v);
        hle_fe_commit();
        hle_tl_wait(v);
        drained(8);
    });
    EXPECT_NE(log.find("surface 8: 20000x16 x1 levels 1 layers 1 exceeds the device: not created"), std::string::npos)
        << log;
    EXPECT_NE(log.find("draw #1 without a pass: rt 8: 20000x16"), std::string::npos) << log;
    // The destroyed surface goes at the reap after its value completed: the next dry ring.
    rec<HleViewportCmd>(op_viewport);
    hle_fe_commit();
    drained(9);
    wait_until([&] { return hle_surf_live() == 1; });
    EXPECT_EQ(hle_surf_live(), 1u);   // only the one that was never made
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkBack, AfterDeviceLossRecordsAreConsumedUncountedAndNothingIsSubmitted)
{
    start();
    define(1, 6, 8, 8, 32);
    submit(hle_fe_next_value());
    hle_fe_commit();
    drained(2);
    hle_tl_wait(1);
    uint64_t submits = hle_back_submits();
    std::string log = capture_stderr([] { hle_vk_lose(VK_ERROR_DEVICE_LOST, "an injected loss"); });
    EXPECT_NE(log.find("FATAL: the GPU stopped responding (VK_ERROR_DEVICE_LOST in an injected loss)"),
              std::string::npos);
    bind(1, 0);
    clear(0xF0, 0);
    submit(hle_fe_next_value());
    hle_fe_commit();
    wait_until([&] { return hle_ring_used(hle_fe_ring()) == 0; });
    EXPECT_EQ(hle_ring_used(hle_fe_ring()), 0u);
    EXPECT_EQ(hle_back_records(), 2u);
    EXPECT_EQ(hle_back_submits(), submits);
    hle_tl_wait(1000);   // returns at once
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkBack, ADeviceOpWithANewScaleSubmitsTheOpenRecordingThenRemakesTheSurfaces)
{
    start();
    define(1, 6, 64, 64, 256);
    bind(1, 0);
    clear(0xF0, 0xFF123456);   // a pass is open, its recording not yet submitted
    nc_hle_set_render_scale(2);
    HleDeviceCmd *d = rec<HleDeviceCmd>(op_device);
    d->width = 640;
    d->height = 480;
    d->count = 9;   // only six fit in the payload
    for (uint32_t i = 0; i < HLE_DEVICE_DEFS; i++)
        d->defs[i] = {10 + i, 6, 640, 480, 0, 2560, 0, 0, 1, 1, 0, 0};
    std::string log = capture_stderr([] {
        hle_fe_commit();
        drained(4);
    });
    EXPECT_NE(log.find("DEVICE_CREATE 640x480 surfaces=9 present=0 scale=2"), std::string::npos) << log;
    EXPECT_EQ(log.find("BUG: destroying surface"), std::string::npos) << log;
    EXPECT_EQ(hle_surf_live(), 6u);
    bind(10, 0);
    clear(0xF0, 0);
    uint64_t v = hle_fe_next_value();
    submit(v);
    hle_fe_commit();
    hle_tl_wait(v);
    EXPECT_EQ(hle_tl_completed(), v);
    EXPECT_EQ(vk_layer_errors(), "");
}
