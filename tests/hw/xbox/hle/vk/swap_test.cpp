// The render thread's swap: the shown surface copied into a display slot by a scaling blit or through
// the game's gamma ramp, the shown region by the payload's size and the render scale, swaps that show
// nothing, and the per-swap poll of live debug properties. The ring is filled here as the front end
// would fill it; the display images are read back from the device. Each test runs in its own process,
// with the validation layer on.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/core/props.h"
#include "native/hle/host.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_readback.h"
#include "tests/support/wait.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

uint8_t g_ram[1 << 16];
uint64_t g_sent;   // records written into the ring

template <class T> T *rec(uint16_t op)
{
    g_sent++;
    return (T *)hle_fe_begin(op, sizeof(T));
}

void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
}

void device(uint32_t w, uint32_t h)
{
    *rec<HleDeviceCmd>(op_device) = {w, h, 0, 0};
}

// fmt 6: 32-bit ARGB colour
void define(uint32_t id, uint32_t fmt, uint32_t w, uint32_t h)
{
    *rec<HleSurfaceDef>(op_surface_define) = {id, fmt, w, h, 0x1000, w * 4, 0, 0, 1, 1, 0, 0};
}

void clear(uint32_t surface, uint32_t argb)
{
    *rec<HleBindTargetsCmd>(op_bind_targets) = {surface, 0};
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = 0xF0;
    c->colour = argb;
}

void gamma(const uint8_t ramp[768])
{
    HleGammaCmd *g = rec<HleGammaCmd>(op_gamma);
    g->one = 1;
    memcpy(g->ramp, ramp, 768);
}

// Sends the swap; with wait, waits until the render thread has taken it and the GPU has done it.
uint64_t present(uint32_t swap, uint32_t surface, uint32_t w = 0, uint32_t h = 0, bool wait = true)
{
    uint64_t v = hle_fe_next_value(), swaps = hle_back_swap_count();
    *rec<HlePresentCmd>(op_present) = {v, swap, surface, -1, w, h, 0};
    hle_fe_commit();
    if (!wait)
        return v;
    wait_until([&] { return hle_back_swap_count() != swaps; });
    EXPECT_GT(hle_back_swap_count(), swaps) << "swap " << swap;
    hle_tl_wait(v);
    return v;
}

// Waits (bounded) until the render thread has taken every record sent.
void drained()
{
    wait_until([&] { return hle_back_records() >= g_sent; });
    ASSERT_EQ(hle_back_records(), g_sent);
}

// The RGBA bytes of texel (x, y) of the display slot that holds swap, made front for the look.
uint32_t shown(uint32_t swap, uint32_t x, uint32_t y)
{
    EXPECT_TRUE(hle_disp_present(swap)) << "swap " << swap;
    HleDispFrame f{};
    EXPECT_TRUE(hle_disp_acquire(&f));
    EXPECT_EQ(f.swap, swap);
    EXPECT_EQ(f.submitted, 1u);
    std::vector<uint8_t> px = vk_read_image(f.image, f.width, f.height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    hle_disp_release(f.slot);
    uint32_t v;
    memcpy(&v, &px[((size_t)y * f.width + x) * 4], 4);
    return v;
}

void ramp_of(uint8_t out[768], uint8_t (*r)(int), uint8_t (*g)(int), uint8_t (*b)(int))
{
    for (int i = 0; i < 256; i++) {
        out[i] = r(i);
        out[256 + i] = g(i);
        out[512 + i] = b(i);
    }
}

}   // namespace

TEST(VkSwap, TheShownSurfaceReachesItsDisplaySlotThroughTheGammaRamp)
{
    start();
    device(24, 16);   // the display is smaller than the surface: scaled
    define(1, 6, 48, 32);
    uint8_t identity[768], invert[768], zero[768];
    ramp_of(identity, [](int i) { return (uint8_t)i; }, [](int i) { return (uint8_t)i; }, [](int i) { return (uint8_t)i; });
    ramp_of(invert, [](int i) { return (uint8_t)(255 - i); }, [](int i) { return (uint8_t)(i / 2); },
            [](int) { return (uint8_t)7; });
    memset(zero, 0, sizeof zero);
    // RGBA bytes in memory as the display slot holds them (R8G8B8A8), from an ARGB clear.
    struct Case {
        const char *what;
        const uint8_t *ramp;   // null: no op_gamma before this swap
        uint32_t argb;
        uint32_t rgba;
    } cases[] = {
        {"before any ramp: blit", nullptr, 0x80402010u, 0x80102040u},
        {"inverted red, halved green, constant blue", invert, 0x80402010u, 0x800710BFu},
        {"everything to 0: black, alpha kept", zero, 0x33FFFFFFu, 0x33000000u},
        {"identity: blit", identity, 0xFF0A0B0Cu, 0xFF0C0B0Au},
    };
    uint32_t swap = 1;
    std::string log = capture_stderr([&] {
        for (const Case &c : cases) {
            if (c.ramp)
                gamma(c.ramp);
            clear(1, c.argb);
            present(swap, 1);
            for (uint32_t xy : {0u, 11u, 23u})
                EXPECT_EQ(shown(swap, xy, xy * 15 / 23), c.rgba) << c.what << " at " << xy;
            swap++;
        }
    });
    EXPECT_NE(log.find("gamma: display pass ready"), std::string::npos) << log;
    // The presenter applies the ramp itself: the render thread copies the plain surface.
    hle_disp_gamma_by_consumer(true);
    gamma(invert);
    clear(1, 0x80402010u);
    present(swap, 1);
    EXPECT_EQ(shown(swap, 5, 5), 0x80102040u);
    uint8_t got[768];
    bool id = true;
    uint32_t seen = 0;
    ASSERT_TRUE(hle_disp_gamma(got, &id, &seen));
    EXPECT_FALSE(id);
    EXPECT_EQ(memcmp(got, invert, 768), 0);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkSwap, EachFrameInFlightKeepsItsOwnRamp)
{
    start();
    const uint32_t N = 1024;   // large enough that the GPU is still at one frame while the next is recorded
    device(N, N);
    define(1, 6, N, N);
    auto swap_with_level = [](uint32_t swap, uint8_t level, bool wait) {
        uint8_t ramp[768];
        memset(ramp, level, sizeof ramp);
        gamma(ramp);
        clear(1, 0xFF808080u);
        return present(swap, 1, 0, 0, wait);
    };
    // Display slots 0 to 2 take swaps 1 to 3; then the presenter holds slot 1 and slot 2 is front, so the
    // next two swaps go to display slots 0 and 3, recorded back to back in consecutive frame slots.
    for (uint32_t swap = 1; swap <= 3; swap++)
        swap_with_level(swap, 0x10, true);
    ASSERT_TRUE(hle_disp_present(2));
    HleDispFrame held;
    ASSERT_TRUE(hle_disp_acquire(&held));
    ASSERT_EQ(held.slot, 1u);
    ASSERT_TRUE(hle_disp_present(3));
    swap_with_level(4, 0x44, false);
    uint64_t last = swap_with_level(5, 0x55, false);
    hle_tl_wait(last);
    wait_until([&] { return hle_back_swap_count() >= 5; });
    const struct {
        int slot;
        uint32_t swap, level;
    } want[] = {{0, 4, 0x44}, {3, 5, 0x55}};
    for (const auto &w : want) {
        bool h;
        uint32_t swap;
        ASSERT_NE(hle_disp_slot_state(w.slot, &h, &swap), HLE_DISP_FREE);
        ASSERT_EQ(swap, w.swap);
        std::vector<uint8_t> px = vk_read_image(hle_disp_image(w.slot), N, N, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        uint32_t texel = w.level | w.level << 8 | w.level << 16 | 0xFF000000u;
        for (size_t at : {(size_t)0, px.size() / 2, px.size() - 4}) {
            uint32_t v;
            memcpy(&v, &px[at], 4);
            EXPECT_EQ(v, texel) << "display slot " << w.slot << " at byte " << at;
        }
    }
    hle_disp_release(held.slot);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkSwap, ThePayloadsSizeChoosesTheRegionAtTheSurfacesScale)
{
    start();
    const uint32_t A = 0xFF0000FFu, B = 0xFF00FF00u;   // RGBA bytes: red, green
    uint8_t invert[768];
    ramp_of(invert, [](int i) { return (uint8_t)(255 - i); }, [](int i) { return (uint8_t)(255 - i); },
            [](int i) { return (uint8_t)(255 - i); });
    struct Case {
        int scale;
        uint32_t guest;            // the surface's guest size (square)
        uint32_t payload;          // the swap's region, 0 = whole surface
        bool ramp;
        uint32_t far;              // the texel far from the top-left quadrant of the display
    } cases[] = {
        {1, 32, 16, false, A},     // only the top-left 16 x 16 of a 32 x 32 surface: all red
        {1, 32, 0, false, B},      // the whole surface: red quadrant, green beyond
        {2, 16, 16, false, B},     // 16 x 16 at scale 2 is the whole 32 x 32 surface
        {1, 32, 16, true, A},      // the gamma pass takes the same region
        {2, 16, 16, true, B},
    };
    uint32_t swap = 1, id = 1;
    for (const Case &c : cases) {
        nc_hle_set_render_scale(c.scale);
        device(32 / c.scale, 32 / c.scale);   // the display slots are 32 x 32 either way
        define(id, 6, c.guest, c.guest);
        clear(id, 0xFF00FF00u);
        uint64_t v = hle_fe_next_value();
        rec<HleSubmitCmd>(op_submit)->value = v;
        hle_fe_commit();
        hle_tl_wait(v);
        drained();
        // The top-left 16 x 16 stored texels red, through the surface's own image.
        HleSurf *s = hle_surf_get(id);
        ASSERT_TRUE(s && s->image);
        ASSERT_EQ(s->width, 32u);
        vk_fill_rect(s->image, (VkImageLayout)s->layout, 0, 0, 16, 16, 0xFFFF0000u);   // BGRA bytes: red
        if (c.ramp)
            gamma(invert);
        present(swap, id, c.payload, c.payload);
        uint32_t near = shown(swap, 4, 4), far = shown(swap, 28, 28);
        uint32_t want_near = c.ramp ? (~A | 0xFF000000u) : A, want_far = c.ramp ? (~c.far | 0xFF000000u) : c.far;
        EXPECT_EQ(near, want_near) << "scale " << c.scale << " payload " << c.payload << " ramp " << c.ramp;
        EXPECT_EQ(far, want_far) << "scale " << c.scale << " payload " << c.payload << " ramp " << c.ramp;
        if (c.ramp) {
            uint8_t identity[768];
            ramp_of(identity, [](int i) { return (uint8_t)i; }, [](int i) { return (uint8_t)i; },
                    [](int i) { return (uint8_t)i; });
            gamma(identity);
        }
        swap++;
        id++;
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkSwap, ASwapWithNothingToShowIsCountedAndKeepsThePreviousFrame)
{
    start();
    device(16, 16);
    define(1, 6, 16, 16);
    define(2, 46, 16, 16);   // depth-stencil: not a picture
    clear(1, 0xFF102030u);
    present(1, 1);
    ASSERT_TRUE(hle_disp_present(1));
    uint64_t swaps = hle_back_swap_count();
    std::string log = capture_stderr([] {
        present(2, 99);   // no such surface
        present(3, 2);
        *rec<HlePresentCmd>(op_present) = {0, 4, 1, -1, 0, 0, 0};   // no timeline value
        hle_fe_commit();
        wait_until([&] { return hle_back_swap_count() >= 4; });
    });
    EXPECT_NE(log.find("swap 4 without a timeline value: not shown"), std::string::npos) << log;
    EXPECT_EQ(hle_back_swap_count(), swaps + 3);
    for (uint32_t swap : {2u, 3u, 4u})
        EXPECT_FALSE(hle_disp_present(swap)) << swap;
    uint32_t gen, swap;
    ASSERT_TRUE(hle_disp_front(&gen, &swap));
    EXPECT_EQ(swap, 1u);
    EXPECT_EQ(shown(1, 8, 8), 0xFF302010u);
    // A guest display size whose product with the render scale passes 32 bits is refused, not wrapped.
    nc_hle_set_render_scale(4);
    log = capture_stderr([] {
        device(0x40000001u, 16);
        present(5, 1);
    });
    EXPECT_NE(log.find("display disabled: slot creation failed"), std::string::npos) << log;
    EXPECT_EQ(hle_disp_image(0), VK_NULL_HANDLE);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkSwap, TheRampIsNotAppliedWhenGammaIsSwitchedOff)
{
    test_env("MORVO_HLE_NOGAMMA", "1");
    start();
    device(8, 8);
    define(1, 6, 8, 8);
    uint8_t zero[768] = {};
    gamma(zero);
    clear(1, 0xFF405060u);
    present(1, 1);
    EXPECT_EQ(shown(1, 4, 4), 0xFF605040u);
    // The display is told the ramp is the identity, as it already was: the presenter sees no change.
    EXPECT_EQ(hle_disp_gamma_seq(), 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkSwap, LiveDebugPropertiesAreReadEveryThirdSwap)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    nc_win_prop_set("debug.morvo.gpulose", "1");   // there before the first poll: only recorded
    nc_win_prop_set("debug.morvo.pendus", "250");
    start();
    device(8, 8);
    define(1, 6, 8, 8);
    std::string log = capture_stderr([] { present(1, 1); });
    EXPECT_NE(log.find("boundaries wait at most 250 us"), std::string::npos) << log;
    EXPECT_EQ(g_pend_ns, 250000);
    EXPECT_FALSE(hle_vk_lost());
    nc_win_prop_set("debug.morvo.pendus", "0");
    nc_win_prop_set("debug.morvo.dryhold", "1");
    log = capture_stderr([] {
        present(2, 1);
        present(3, 1);   // swaps 1 and 2 are not polls
    });
    EXPECT_EQ(g_pend_ns, 250000) << log;
    log = capture_stderr([] { present(4, 1); });
    EXPECT_NE(log.find("boundaries wait at most 1000 us"), std::string::npos) << log;
    EXPECT_NE(log.find("a dry ring holds its boundaries"), std::string::npos) << log;
    EXPECT_EQ(g_pend_ns, 1000000);
    EXPECT_EQ(g_dry_hold, 1);
    nc_win_prop_set("debug.morvo.gpulose", "now");
    log = capture_stderr([] {
        for (uint32_t s = 5; s <= 7; s++)
            present(s, 1);
    });
    EXPECT_TRUE(hle_vk_lost());
    EXPECT_NE(log.find("debug.morvo.gpulose"), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The switches of the GPU cut and of the frame-buffer-fetch barriers, read at the poll: each change is
// logged with what it now does; a text the cut does not know is no cut.
TEST(VkSwap, TheCutAndTheBarrierSwitchesAreReadAtThePollAndLogged)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    start();
    device(8, 8);
    define(1, 6, 8, 8);
    struct Row {
        const char *name, *value, *line;
        uint32_t cut;
        uint8_t barriers_off;
    };
    const Row rows[] = {
        {"debug.morvo.fbbar", "0", "fb fetch barriers off\n", HLE_CUT_NONE, 1},
        {"debug.morvo.fbbar", "1", "fb fetch barriers on\n", HLE_CUT_NONE, 0},
        {"debug.morvo.gpucut", "frag", "gpu cut: draws scissored to a pixel\n", HLE_CUT_FRAG, 0},
        {"debug.morvo.gpucut", "tri", "gpu cut: 3-vertex draws scissored to a pixel\n", HLE_CUT_TRI, 0},
        {"debug.morvo.gpucut", "pixel", "gpu cut: none\n", HLE_CUT_NONE, 0},
    };
    uint32_t swap = 0;
    for (const Row &r : rows) {
        nc_win_prop_set(r.name, r.value);
        std::string log = capture_stderr([&] {
            for (int i = 0; i < 3; i++)
                present(++swap, 1);
        });
        EXPECT_NE(log.find(r.line), std::string::npos) << r.name << "=" << r.value << "\n" << log;
        drained();
        EXPECT_EQ(g_hle_gpucut, r.cut) << r.value;
        EXPECT_EQ(g_hle_fbbar_off, r.barriers_off) << r.value;
    }
    EXPECT_EQ(vk_layer_errors(), "");
}
