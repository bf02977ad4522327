// The render thread's video overlay: op_overlay fills the overlay image from the upload arena, and
// every swap blits it over the frame in the display slot, scaled from guest display pixels, mirrored,
// cropped at the display's edge, hidden and shown again, replaced by a frame of another size. The ring
// is filled as the front end fills it and the display slots are read back from the device.
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_readback.h"
#include "tests/support/vk_ring.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

uint8_t g_ram[1 << 16];

// Display slot bytes as read back (R8G8B8A8) of the BGRA texels below.
const uint32_t BG = 0xFF302010u, RED = 0xFF0000F0u, BLUE = 0xFFF00000u, GREEN = 0xFF00F000u;

// A w x h overlay frame in the upload arena: the top half red, the bottom half blue (green when plain);
// texels as the front end converts them (B, G, R, A in memory).
uint32_t frame(uint32_t w, uint32_t h, bool plain)
{
    uint8_t *p;
    uint32_t off = hle_draw_arena_alloc16(w * h * 4, &p);
    EXPECT_NE(off, HLE_ARENA_NONE);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t t = plain ? 0xFF00F000u : y < h / 2 ? 0xFFF00000u : 0xFF0000F0u;
            memcpy(p + 4 * (y * w + x), &t, 4);
        }
    return off;
}

void overlay(bool show, uint32_t off, uint32_t w, uint32_t h, const std::vector<int32_t> &dst)
{
    HleOverlayCmd *c = vk_ring_rec<HleOverlayCmd>(op_overlay);
    c->show = show;
    c->offset = off;
    c->width = w;
    c->height = h;
    c->src[2] = (int32_t)w;
    c->src[3] = (int32_t)h;
    std::copy(dst.begin(), dst.end(), c->dst);
    c->shown_width = 32;   // the display image is twice that
    c->shown_height = 16;
}

// Clears the frame, swaps, and reads the display slot back.
std::vector<uint8_t> swap_and_read(uint32_t swap)
{
    vk_ring_rec<HleBindTargetsCmd>(op_bind_targets)->colour = 1;
    vk_ring_clear(0xF0, 0xFF102030u, 1, 0);
    uint64_t v = hle_fe_next_value(), swaps = hle_back_swap_count();
    *vk_ring_rec<HlePresentCmd>(op_present) = {v, swap, 1, -1, 0, 0, 0};
    hle_fe_commit();
    wait_until([&] { return hle_back_swap_count() != swaps; });
    hle_tl_wait(v);
    EXPECT_TRUE(hle_disp_present(swap));
    HleDispFrame f{};
    EXPECT_TRUE(hle_disp_acquire(&f));
    EXPECT_EQ(f.width, 64u);
    std::vector<uint8_t> px = vk_read_image(f.image, f.width, f.height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    hle_disp_release(f.slot);
    return px;
}

}   // namespace

TEST(VkOverlay, IsDrawnOverEveryShownFrameScaledMirroredCroppedHiddenAndReplaced)
{
    vk_ring_start(g_ram, sizeof g_ram);
    *vk_ring_rec<HleDeviceCmd>(op_device) = {64, 32, 0, 0};
    vk_ring_define(1, 6, 64, 32, 0);
    struct Probe {
        uint32_t x, y, rgba;
    };
    struct Case {
        const char *what;
        bool show;
        uint32_t w, h;
        bool plain;
        bool past_end;              // the payload names pixels beyond the arena's end
        std::vector<int32_t> dst;   // guest display pixels; the display is twice as large
        std::vector<Probe> probes;
    } cases[] = {
        // Linear filtering blends the two halves over the middle rows: the probes keep clear of them.
        {"placed at (4, 2)-(12, 10): display pixels (8, 4)-(24, 20)", true, 4, 4, false, false, {4, 2, 12, 10},
         {{8, 4, RED}, {23, 9, RED}, {9, 14, BLUE}, {23, 19, BLUE}, {7, 5, BG}, {24, 5, BG}, {9, 3, BG}, {9, 20, BG}}},
        {"rows upside down: mirrored", true, 4, 4, false, false, {4, 10, 12, 2},
         {{9, 5, BLUE}, {23, 19, RED}, {9, 20, BG}}},
        {"past the bottom right corner: cropped, not squeezed", true, 4, 4, false, false, {28, 12, 36, 20},
         {{56, 24, RED}, {63, 29, RED}, {55, 24, BG}, {56, 23, BG}}},
        {"hidden", false, 0, 0, false, false, {}, {{9, 5, BG}, {56, 24, BG}}},
        {"shown again", true, 4, 4, false, false, {4, 2, 12, 10}, {{9, 5, RED}, {23, 19, BLUE}}},
        {"a frame of another size", true, 8, 2, true, false, {0, 0, 16, 4},
         {{0, 0, GREEN}, {31, 7, GREEN}, {32, 0, BG}}},
        {"entirely off the display", true, 8, 2, true, false, {40, 0, 50, 4}, {{0, 0, BG}, {63, 0, BG}}},
        {"pixels past the arena's end: hidden", true, 4, 4, false, true, {0, 0, 32, 16}, {{9, 5, BG}}},
    };
    uint32_t swap = 1;
    std::string log = capture_stderr([&] {
        for (const Case &c : cases) {
            uint32_t off = c.past_end ? (uint32_t)g_harena.arena.capacity - 16 : c.show ? frame(c.w, c.h, c.plain) : 0;
            overlay(c.show, off, c.w, c.h, c.dst);
            std::vector<uint8_t> px = swap_and_read(swap++);
            for (const Probe &p : c.probes)
                EXPECT_EQ(vk_texel32(px, 64, p.x, p.y), p.rgba) << c.what << " at " << p.x << ", " << p.y;
        }
    });
    EXPECT_NE(log.find("overlay: 4x4 drawn at 8,4-24,20\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("overlay: 4x4 drawn at", log.find("overlay: 4x4 drawn at") + 1), std::string::npos)
        << "logged once";
    EXPECT_NE(log.find("overlay 4x4 at arena offset"), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}
