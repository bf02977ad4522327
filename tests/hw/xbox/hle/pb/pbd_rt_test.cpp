// Render targets and clears of the draw layer: the Kelvin surface registers become surfaces, targets,
// a display size and a viewport; clear methods become clears the renderer carries out, read back from
// its images. Each test runs in its own process with the back end on this machine's driver and the
// validation layer on.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_clear.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "tests/support/pbd_drain.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_surf_read.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

namespace {

uint8_t g_ram[1 << 16];

// Surface format register: colour format, zeta format, type (1 pitched, 2 swizzled), anti-aliasing.
constexpr uint32_t surf_format(uint32_t colour, uint32_t zeta, uint32_t type = 1, uint32_t aa = 0)
{
    return colour | zeta << 4 | type << 8 | aa << 12;
}
constexpr uint32_t A8R8G8B8 = 8, R5G6B5 = 3, B8 = 9, Z24S8 = 2;

void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0);
    ASSERT_TRUE(hle_pbd_start());
}

void m(uint32_t method, uint32_t value)
{
    hle_pbd_method(method, value);
}

// A pitched target of w x h at 0x1000 (colour) and 0x8000 (depth) with the given format.
void targets(uint32_t format, uint32_t w, uint32_t h, uint32_t colour_pitch, uint32_t zeta_pitch)
{
    m(0x0200, w << 16);
    m(0x0204, h << 16);
    m(0x020C, zeta_pitch << 16 | colour_pitch);
    m(0x0210, 0x1000);
    m(0x0214, 0x8000);
    m(0x0208, format);
}

uint32_t texel32(const std::vector<uint8_t> &img, uint32_t w, uint32_t x, uint32_t y)
{
    uint32_t v;
    memcpy(&v, &img[4 * (y * w + x)], 4);
    return v;
}

}   // namespace

TEST(PbdRt, TheVideoModeGivesTheDisplaySize)
{
    struct Case {
        uint32_t pitch, format, hz, hint;
        bool ok;
        uint32_t w, h;
    } cases[] = {
        {2560, 0x12, 60, 576, true, 640, 576},   // the hint picks the lines
        {2560, 0x12, 60, 500, true, 640, 480},   // no usable hint: by the refresh rate
        {2560, 0x12, 50, 0, true, 640, 576},
        {2880, 0x12, 60, 1152, true, 720, 576},  // a doubled hint is halved
        {3072, 0x12, 60, 480, true, 720, 480},   // 720 x 4 bytes on its tile pitch
        {5120, 0x12, 60, 0, true, 1280, 720},
        {8192, 0x12, 60, 0, true, 1920, 1080},   // 7680 bytes on the 8192 tile
        {1280, 0x11, 60, 480, true, 640, 480},   // 16-bit pixels
        {4000, 0x12, 60, 480, false, 0, 0},      // fits no width
        {2560, 0x2E, 60, 480, false, 0, 0},      // a depth format
        {0, 0x12, 60, 480, false, 0, 0},
    };
    for (const Case &c : cases) {
        hle_pb_display_mode(c.pitch, c.format, c.hz);
        uint32_t w = 0, h = 0, modes = 0;
        EXPECT_EQ(pbd_mode_size(c.hint, &w, &h, &modes), c.ok) << c.pitch << " " << c.hint;
        if (c.ok) {
            EXPECT_EQ(w * 10000 + h, c.w * 10000 + c.h) << c.pitch << " " << c.hint;
        }
    }
}

TEST(PbdRt, PitchedTargetsTakeTheirSizeFromThePitchAndTheDisplay)
{
    start();
    pbd_device(720, 480);   // no video mode: the given size
    struct Case {
        uint32_t pitch, aa_x, aa_y, w, h, want_w, want_h;
    } cases[] = {
        {2048, 1, 1, 640, 480, 640, 480},    // the pitch holds fewer pixels than the clip: kept
        {3072, 1, 1, 640, 400, 720, 480},    // the display's width on its tile pitch, display height
        {4096, 1, 1, 640, 400, 1024, 400},   // otherwise the pitch's pixels
        {2880, 1, 1, 640, 400, 720, 480},    // exactly the display's width
    };
    for (const Case &c : cases) {
        uint32_t w = c.w, h = c.h;
        pbd_linear_size(c.pitch, 0x12, c.aa_x, c.aa_y, &w, &h);
        EXPECT_EQ(w * 10000 + h, c.want_w * 10000 + c.want_h) << c.pitch;
    }
}

TEST(PbdRt, SurfaceRegistersGiveTargetsAndRecordsAreReused)
{
    start();
    targets(surf_format(A8R8G8B8, Z24S8), 640, 480, 2560, 2560);
    pbd_sync_rt();
    const HlePbdTargets *t = pbd_targets();
    ASSERT_NE(t->colour, 0u);
    ASSERT_NE(t->depth, 0u);
    EXPECT_EQ(t->width, 640u);
    EXPECT_EQ(t->height, 480u);
    const HlePbdSurf *z = pbd_surf(t->depth);
    EXPECT_EQ(z->def.format, 0x2Eu);
    EXPECT_EQ(z->def.width * 10000 + z->def.height, 640u * 10000 + 480);
    // A taller record at one address serves a shorter request.
    uint32_t tall = pbd_object(0x40000, 0x12, 2560, 640, 576);
    EXPECT_EQ(pbd_object(0x40000, 0x12, 2560, 640, 480), tall);
    EXPECT_NE(pbd_object(0x40000, 0x12, 2560, 640, 600), tall);
    // Swizzled: the size comes from the format's powers of two.
    m(0x0208, surf_format(A8R8G8B8, 0, 2) | 8u << 16 | 7u << 24);
    pbd_sync_rt();
    EXPECT_EQ(t->depth, 0u);
    EXPECT_EQ(t->width * 10000 + t->height, 256u * 10000 + 128);
    EXPECT_EQ(pbd_surf(t->colour)->def.pitch, 0u);
    pbd_drain();
    EXPECT_EQ(vk_layer_errors(), "");
}

// A pitch shorter than the target's rows is refused, also when anti-aliasing doubles the width after
// the registers' own check: a surface of 640 x 4 bytes on a 1536-byte pitch would make every copy of it
// run past its rows.
TEST(PbdRt, APitchBelowTheWidthGivesNoTarget)
{
    start();
    std::string log = capture_stderr([] {
        targets(surf_format(A8R8G8B8, 0), 640, 480, 2048, 0);
        pbd_sync_rt();
        EXPECT_EQ(pbd_targets()->colour, 0u);
        targets(surf_format(A8R8G8B8, 0, 1, 1), 320, 240, 1536, 0);   // 2x wide: 640 samples
        pbd_sync_rt();
        EXPECT_EQ(pbd_targets()->colour, 0u);
        EXPECT_EQ(pbd_object(0x1000, 0x12, 100, 640, 480), 0u);
    });
    EXPECT_NE(log.find("colour pitch 2048 is below the width 640 x 4 bytes: no colour target"), std::string::npos)
        << log;
    EXPECT_NE(log.find("surface 00001000: pitch 1536 is below its width 640 x 4 bytes: not made"), std::string::npos)
        << log;
    EXPECT_EQ(pbd_surface_count(), 0u);
    pbd_drain();
    EXPECT_EQ(vk_layer_errors(), "");
}

// A depth buffer is as wide as its colour target only as far as its own rows reach: under an 8-bit
// target of 512 pixels on a 512-byte pitch, the 32-bit depth buffer of that pitch holds 128.
TEST(PbdRt, ADepthBufferUnderASmallerPixelTargetKeepsToItsRows)
{
    start();
    pbd_device(64, 32);   // the display: no tile pitch of its width is 512
    targets(surf_format(B8, Z24S8), 128, 32, 512, 512);
    pbd_sync_rt();
    const HlePbdTargets *t = pbd_targets();
    ASSERT_NE(t->colour, 0u);
    EXPECT_EQ(pbd_surf(t->colour)->def.width, 512u);
    ASSERT_NE(t->depth, 0u) << "the depth buffer was refused";
    EXPECT_EQ(pbd_surf(t->depth)->def.width * 10000 + pbd_surf(t->depth)->def.height, 128u * 10000 + 32);
    pbd_drain();
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdRt, AWindowClipAloneSendsAViewportButNoBind)
{
    start();
    targets(surf_format(A8R8G8B8, 0, 1, 1), 320, 240, 2560, 0);   // 2x horizontal anti-aliasing
    pbd_sync_rt();
    pbd_drain();
    uint64_t records = hle_back_records();
    uint64_t passes = hle_back_stats().pass_ends[2];
    m(0x02C0, 99u << 16 | 10);   // window 0: x 10..99, y 20..49
    m(0x02E0, 49u << 16 | 20);
    pbd_sync_rt();
    hle_fe_commit();
    wait_until([&] { return hle_back_records() >= records + 1; });
    EXPECT_EQ(hle_back_records(), records + 1);
    EXPECT_EQ(hle_back_stats().pass_ends[2], passes);
    HleViewportCmd v;
    memcpy(&v, g_back.viewport, sizeof v);
    EXPECT_EQ(v.width * 10000 + v.height, 640u * 10000 + 240);
    EXPECT_EQ(v.scissor, 1u);
    EXPECT_EQ(v.sx0, 20);   // the window doubled in x
    EXPECT_EQ(v.sx1, 200);
    EXPECT_EQ(v.sy0, 20);
    EXPECT_EQ(v.sy1, 50);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdClear, ClearValuesInTheRenderersForm)
{
    struct Case {
        uint32_t format, control, zs, colour;
        uint32_t want_colour;
        float want_depth;
        uint32_t want_stencil;
    } cases[] = {
        {surf_format(R5G6B5, 1), 0, 0, 0xF800, 0xFFFF0000, 0.0f, 0},
        {surf_format(R5G6B5, 1), 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 1.0f, 0},
        // X1R5G5B5, its top bit zero (1) or one (2) whatever the value's.
        {surf_format(1, 1), 0, 0, 0x00DACABA, 0x0094ACD5, 0.0f, 0},
        {surf_format(2, 1), 0, 0, 0x00DA4ABA, 0xFF94ACD5, 0.0f, 0},
        {surf_format(A8R8G8B8, Z24S8), 0, 0xFFFFFF00, 0x12345678, 0x12345678, 1.0f, 0},
        {surf_format(A8R8G8B8, Z24S8), 0, 0x000000A5, 0, 0, 0.0f, 0xA5},
        {surf_format(A8R8G8B8, Z24S8), 0x1000, 0xFF, 0, 0, 0.0f, 0xFF},         // float, below 256
        {surf_format(A8R8G8B8, Z24S8), 0x1000, 0xFF000000, 0, 0, 0xFF0000 * 0x1p-24f, 0},   // float: the word
        {surf_format(A8R8G8B8, Z24S8), 0x1000, 0x00000100, 0, 0, 0x1p-24f, 0},
        {surf_format(A8R8G8B8, 1), 0x1000, 0, 0, 0, 0.0f, 0},                    // 16-bit float zero
        {surf_format(A8R8G8B8, 1), 0x1000, 0x1234, 0, 0, 0x1234 * 0x1p-16f, 0},
    };
    for (const Case &c : cases) {
        HleClearCmd out{};
        pbd_clear_values(c.format, c.control, c.zs, c.colour, &out);
        EXPECT_EQ(out.colour, c.want_colour) << std::hex << c.zs;
        EXPECT_FLOAT_EQ(out.depth, c.want_depth) << std::hex << c.zs;
        EXPECT_EQ(out.stencil, c.want_stencil) << std::hex << c.zs;
    }
    HleClearCmd top{};
    pbd_clear_values(surf_format(A8R8G8B8, 1), 0x1000, 0xFFFF, 0, &top);
    EXPECT_GT(top.depth, 0.9f);
    EXPECT_LE(top.depth, 1.0f);
    EXPECT_FLOAT_EQ(hle_zfloat_scale(false), 8193.0f / 4194304.0f);
}

// Full, scissored and masked colour clears and a depth/stencil clear, from the methods to the bytes in
// the renderer's images.
TEST(PbdClear, ClearsReachTheTargetsImages)
{
    start();
    const uint32_t W = 32, H = 16;
    targets(surf_format(A8R8G8B8, Z24S8), W, H, W * 4, W * 4);
    m(0x1D98, (W - 1) << 16);
    m(0x1D9C, (H - 1) << 16);
    m(0x1D90, 0xFF204060);
    m(0x1D8C, 0x80000000u | 0x3C);
    m(0x1D94, 0xF3);   // everything
    m(0x1D98, 9u << 16 | 4);   // x 4..9, y 2..5
    m(0x1D9C, 5u << 16 | 2);
    m(0x1D90, 0x00FF0000);
    m(0x1D94, 0xF0);
    m(0x1D98, (W - 1) << 16 | 16);   // the right half, green and alpha only
    m(0x1D9C, (H - 1) << 16);
    m(0x1D90, 0x11AA2233);
    m(0x1D94, 0xA0);
    EXPECT_EQ(pbd_clears(), 3u);
    pbd_drain();
    const HlePbdTargets *t = pbd_targets();
    std::vector<uint8_t> c = vk_surf_read(t->colour, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(c.size(), W * H * 4);
    EXPECT_EQ(texel32(c, W, 0, 0), 0xFF204060u);
    EXPECT_EQ(texel32(c, W, 4, 2), 0x00FF0000u);
    EXPECT_EQ(texel32(c, W, 9, 5), 0x00FF0000u);
    EXPECT_EQ(texel32(c, W, 10, 5), 0xFF204060u);
    EXPECT_EQ(texel32(c, W, 9, 6), 0xFF204060u);
    EXPECT_EQ(texel32(c, W, 20, 8), 0x11202260u);   // red and blue kept
    EXPECT_EQ(texel32(c, W, 15, 8), 0xFF204060u);
    std::vector<uint8_t> s = vk_surf_read(t->depth, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    ASSERT_EQ(s.size(), W * H);
    EXPECT_EQ(s[0], 0x3C);
    EXPECT_EQ(s[W * H - 1], 0x3C);
    std::vector<uint8_t> z = vk_surf_read(t->depth, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    ASSERT_EQ(z.size(), W * H * 4);
    uint32_t zw = texel32(z, W, 31, 15);
    if (g_hvk.caps.d24s8) {
        EXPECT_EQ(zw & 0xFFFFFF, 0x800000u);
    } else {
        float f;
        memcpy(&f, &zw, 4);
        EXPECT_NEAR(f, (double)0x800000 / 16777215.0, 1e-6);
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

// A B8 target keeps the guest's blue channel in the image's only component: a blue-only clear writes
// it, a red-only clear leaves it.
TEST(PbdClear, OneChannelTargetsTakeTheBlueChannel)
{
    start();
    targets(surf_format(B8, 0), 16, 8, 16, 0);
    m(0x1D98, 15u << 16);
    m(0x1D9C, 7u << 16);
    m(0x1D90, 0x000000C8);
    m(0x1D94, 0x40);
    m(0x1D90, 0x00330000);
    m(0x1D94, 0x10);
    pbd_drain();
    std::vector<uint8_t> c = vk_surf_read(pbd_targets()->colour, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    ASSERT_EQ(c.size(), 16u * 8);
    EXPECT_EQ(c[0], 0xC8);
    EXPECT_EQ(c[16 * 8 - 1], 0xC8);
    EXPECT_EQ(vk_layer_errors(), "");
}

// Swaps are presented at once and wait in the flip queue (at most 8) until the game flips; a
// display-start write right after a swap is the swap's own, a later one shows what changed there.
TEST(PbdSwap, SwapsWaitForFlipsAndDisplayStartsShowWhatChanged)
{
    start();
    targets(surf_format(A8R8G8B8, 0), 64, 32, 256, 0);
    m(0x1D98, 63u << 16);
    m(0x1D9C, 31u << 16);
    m(0x1D94, 0xF0);
    EXPECT_EQ(hle_pbd_trap(), 0x1000u);   // drawn since the last swap: a flip is awaited there
    m(0x012C, 0);
    m(0x012C, 0);
    EXPECT_EQ(hle_pbd_trap(), 0u);
    HlePbdSwapCounts c = hle_pbd_swap_counts();
    EXPECT_EQ(c.swap_no, 2u);
    EXPECT_EQ(c.pending, 2u);
    hle_pbd_flipped(0x1000);
    c = hle_pbd_swap_counts();
    EXPECT_EQ(c.flips, 1u);
    EXPECT_EQ(c.pending, 1u);   // one swap per flip
    for (int i = 0; i < 8; i++)
        m(0x012C, 0);
    c = hle_pbd_swap_counts();
    EXPECT_EQ(c.swap_no, 10u);   // every swap presented
    EXPECT_EQ(c.pending, 8u);    // the ninth waiting one was not queued
    hle_pbd_display(0x1000, false);   // right after a swap: nothing
    EXPECT_EQ(hle_pbd_swap_counts().swap_no, 10u);
    m(0x1D94, 0xF0);
    hle_pbd_display(0x1000, false);   // drawn since: shown at once
    hle_pbd_display(0x1000, false);   // unchanged: a repeat
    hle_pbd_display(0x9000, false);   // nothing there
    c = hle_pbd_swap_counts();
    EXPECT_EQ(c.swap_no, 11u);
    EXPECT_EQ(c.display_shows, 1u);
    EXPECT_EQ(c.display_repeats, 1u);
    pbd_drain();
    EXPECT_EQ(hle_back_swap_count(), 11u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// With the video mode's display size known, a swap while a small target is bound shows the frame-sized
// target when that was drawn since the last swap, else the small one.
TEST(PbdSwap, ASmallTargetSwappedAfterTheFrameWasDrawnShowsTheFrame)
{
    start();
    hle_pb_display_mode(2560, 0x12, 60);
    targets(surf_format(A8R8G8B8, 0), 640, 480, 2560, 0);
    m(0x1D98, 639u << 16);
    m(0x1D9C, 479u << 16);
    m(0x1D94, 0xF0);
    uint32_t frame = pbd_targets()->colour;
    ASSERT_NE(frame, 0u);
    EXPECT_EQ(pbd_targets()->cand, frame);
    m(0x0200, 64u << 16);
    m(0x0204, 64u << 16);
    m(0x020C, 256);
    m(0x0210, 0x200000);
    m(0x012C, 0);
    EXPECT_EQ(hle_pbd_swap_counts().shown, frame);
    m(0x012C, 0);   // the frame was not drawn since
    uint32_t small = pbd_targets()->colour;
    EXPECT_NE(small, frame);
    EXPECT_EQ(hle_pbd_swap_counts().shown, small);
    pbd_drain();
    EXPECT_EQ(vk_layer_errors(), "");
}

// The 129th surface takes the record of the least recently bound one that no target holds.
TEST(PbdRt, AFullTableEvictsTheLeastRecentlyBoundSurface)
{
    start();
    targets(surf_format(A8R8G8B8, 0), 64, 64, 256, 0);
    pbd_sync_rt();
    uint32_t bound = pbd_targets()->colour;
    uint32_t first = 0;
    for (uint32_t i = 1; i < HLE_PBD_SURFS; i++) {
        uint32_t id = pbd_object(0x100000 + 0x10000 * i, 0x12, 256, 64, 64);
        ASSERT_NE(id, 0u);
        first = first ? first : id;
    }
    EXPECT_EQ(pbd_surface_count(), HLE_PBD_SURFS);
    uint32_t extra = pbd_object(0x3000000, 0x12, 256, 64, 64);
    EXPECT_NE(extra, 0u);
    EXPECT_EQ(pbd_surface_count(), HLE_PBD_SURFS);
    EXPECT_NE(pbd_surf(bound), nullptr);   // bound: kept
    EXPECT_EQ(pbd_surf(first), nullptr);
    pbd_drain();
    EXPECT_EQ(vk_layer_errors(), "");
}

// With 2x horizontal anti-aliasing the clear rectangle is doubled in x: a clear of the registers'
// whole 32 x 16 reaches all 64 sample columns.
TEST(PbdClear, AnAntiAliasedClearCoversTheDoubledTarget)
{
    start();
    targets(surf_format(A8R8G8B8, 0, 1, 1), 32, 16, 256, 0);
    m(0x1D98, 15u << 16);   // the left half first
    m(0x1D9C, 15u << 16);
    m(0x1D90, 0xFF0000FF);
    m(0x1D94, 0xF0);
    m(0x1D98, 31u << 16 | 16);   // then the right half
    m(0x1D90, 0xFFFF0000);
    m(0x1D94, 0xF0);
    pbd_drain();
    ASSERT_EQ(pbd_targets()->width, 64u);
    std::vector<uint8_t> c = vk_surf_read(pbd_targets()->colour, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(c.size(), 64u * 16 * 4);
    EXPECT_EQ(texel32(c, 64, 31, 15), 0xFF0000FFu);
    EXPECT_EQ(texel32(c, 64, 32, 0), 0xFFFF0000u);
    EXPECT_EQ(texel32(c, 64, 63, 15), 0xFFFF0000u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// The game's flip makes its swap's display slot the front one, also when the flip comes before the
// renderer has copied the frame; a swap without a flip stays behind.
TEST(PbdSwap, AFlipMakesItsSwapTheFrontDisplaySlot)
{
    start();
    targets(surf_format(A8R8G8B8, 0), 64, 32, 256, 0);
    m(0x1D98, 63u << 16);
    m(0x1D9C, 31u << 16);
    m(0x1D94, 0xF0);
    m(0x012C, 0);
    hle_pbd_flipped(0x1000);
    pbd_drain();
    uint32_t gen = 0, swap = 0;
    ASSERT_TRUE(hle_disp_front(&gen, &swap));
    EXPECT_EQ(swap, 1u);
    m(0x1D94, 0xF0);
    m(0x012C, 0);
    pbd_drain();
    ASSERT_TRUE(hle_disp_front(&gen, &swap));
    EXPECT_EQ(swap, 1u);
    hle_pbd_flipped(0x1000);
    ASSERT_TRUE(hle_disp_front(&gen, &swap));
    EXPECT_EQ(swap, 2u);
    EXPECT_EQ(vk_layer_errors(), "");
}
