// Textures that lie on render-target memory, end to end through the draw layer and the render thread,
// checked in the pixels read back from the targets: a cube map whose six faces were drawn as six
// targets, a linear texture that is a window into a larger target, texture formats that order a
// target's bytes differently, and a target never drawn before over another one's drawn memory.
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "tests/support/pbd_drain.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_surf_read.h"
#include "tests/support/vsh_asm.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The main target is 128 x 128, so pitched targets of a 512-byte pitch are 128 x 128 too.
constexpr uint32_t W = 128, PITCH = W * 4;
constexpr uint32_t k_vb = 0x20000, k_big = 0x40000, k_cube = 0x80000, k_sw = 0x90000, k_pt = 0xA0000,
                   k_rt = 0x100000;
alignas(64) uint8_t g_ram[2 << 20];

void m(uint32_t method, uint32_t value)
{
    hle_kelvin_method(method, value);
    hle_pbd_method(method, value);
}

uint32_t log2u(uint32_t v)
{
    uint32_t l = 0;
    while ((1u << l) < v)
        l++;
    return l;
}

void pitched_target(uint32_t addr, uint32_t w, uint32_t h)
{
    m(0x0200, w << 16);
    m(0x0204, h << 16);
    m(0x0208, 0x108);   // A8R8G8B8, no depth, pitched
    m(0x020C, PITCH);
    m(0x0210, addr);
}

void swizzled_target(uint32_t addr, uint32_t side)
{
    m(0x0208, 0x8 | 2u << 8 | log2u(side) << 16 | log2u(side) << 24);
    m(0x0210, addr);
}

void clear(uint32_t argb, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    m(0x1D98, x1 << 16 | x0);
    m(0x1D9C, y1 << 16 | y0);
    m(0x1D90, argb);
    m(0x1D94, 0xF0);
}

// Guest memory of an earlier life (0xEE), the main target bound, a pass-through program (positions in
// pixels, oT0 from v9) and a final combiner that shows texture 0, colour and alpha, sampled nearest.
void start()
{
    vk_layer_on();
    memset(g_ram, 0xEE, sizeof g_ram);
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    hle_barrier_init(sizeof g_ram);
    hle_barrier_guard_init(sizeof g_ram);
    hle_kelvin_init();
    ASSERT_EQ(hle_gpu_start(), 0);
    ASSERT_TRUE(hle_pbd_start());
    pitched_target(k_rt, W, W);
    m(0x0358, 0x01010101);
    m(0x03A0, 0x900);
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm("MOV oPos, v0\nMOV oT0, v9\n", &w, &err)) << err;
    m(0x1E9C, 0);
    for (size_t i = 0; i < w.size(); i++)
        m(0x0B00 + 4 * (uint32_t)i, w[i]);
    m(0x1EA0, 0);
    m(0x1E94, 2);
    m(0x0288, 0x00000008);   // final combiner: D = t0
    m(0x028C, 0x00001800);   // alpha: t0's
    m(0x1E60, 1);
    m(0x1B08, 0x00030303);   // clamp to edge
    m(0x1B14, 0x01010000);   // nearest, no mip filter
}

// Stage 0 samples one level at addr: a 2D texture, or a cube of side w.
void stage(uint32_t addr, uint32_t code, uint32_t w, uint32_t h, bool cube = false, uint32_t pitch = 0)
{
    uint32_t fmt = 1u | (cube ? 4u : 0) | 8u | 0x20u | code << 8 | 1u << 16;
    if (!(hle_fmt_info(code)->flags & HLE_FMT_LINEAR))
        fmt |= log2u(w) << 20 | log2u(h) << 24;
    m(0x1B00, addr);
    m(0x1B04, fmt);
    m(0x1B0C, 1u << 30 | 0xFFFu << 6);
    m(0x1B10, pitch << 16);
    m(0x1B1C, w << 16 | h);
    m(0x1B20, 0);
    m(0x1E70, cube ? 3 : 1);
}

struct Vtx {
    float x, y, z, w;
    float u, v, s, pad;
};

// A quad over the pixels [x0, x1) x [y0, y1) with texture coordinates (u0, v0) .. (u1, v1), s the third.
void quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1, float s = 0,
          bool uvw = false)
{
    Vtx q[4] = {{x0, y0, 0, 1, u0, v0, s, 0},
                {x1, y0, 0, 1, u1, v0, s, 0},
                {x1, y1, 0, 1, u1, v1, s, 0},
                {x0, y1, 0, 1, u0, v1, s, 0}};
    memcpy(g_ram + k_vb, q, sizeof q);
    for (uint32_t k = 0; k < 16; k++) {
        uint32_t f = k == 0   ? (uint32_t)sizeof(Vtx) << 8 | 0x42
                     : k == 9 ? (uint32_t)sizeof(Vtx) << 8 | (uvw ? 0x32 : 0x22)
                              : 2;
        m(0x1760 + 4 * k, f);
        m(0x1720 + 4 * k, k == 0 ? k_vb : k == 9 ? k_vb + 16 : 0);
    }
    m(0x17FC, 8);
    m(0x1810, 3u << 24);
    m(0x17FC, 0);
}

// The image of a surface, W pixels a row; empty when it has none.
std::vector<uint8_t> image(uint32_t id)
{
    pbd_drain();
    return vk_surf_read(id, VK_IMAGE_ASPECT_COLOR_BIT, 4);
}

uint32_t px(const std::vector<uint8_t> &img, uint32_t x, uint32_t y)
{
    uint32_t v = 0;
    if (img.size() >= (size_t)(y * W + x + 1) * 4)
        memcpy(&v, &img[4 * (y * W + x)], 4);
    return v;
}

}   // namespace

// Six 16 x 16 swizzled targets at the cube's face stride, each cleared to its colour, then sampled as a
// cube: each direction shows its face. The faces become faces of the cube: a later clear of one of them
// shows in the cube without another assembly, and the old targets are gone.
TEST(PbdTexRt, ACubeWhoseFacesWereDrawnAsSixTargetsShowsEachFace)
{
    start();
    const uint32_t colour[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
    const float dir[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    uint32_t face_id[6];
    for (uint32_t f = 0; f < 6; f++) {
        swizzled_target(k_cube + 1024 * f, 16);
        clear(colour[f], 0, 0, 15, 15);
        face_id[f] = pbd_targets()->colour;
    }
    pitched_target(k_rt, W, W);
    clear(0xFF000000, 0, 0, W - 1, W - 1);
    stage(k_cube, 0x06, 16, 16, true);
    for (uint32_t f = 0; f < 6; f++)
        quad(10.0f * f, 40, 10.0f * f + 8, 48, dir[f][0], dir[f][1], dir[f][0], dir[f][1], dir[f][2], true);
    std::vector<uint8_t> img = image(pbd_targets()->colour);
    ASSERT_EQ(img.size(), W * W * 4u);
    for (uint32_t f = 0; f < 6; f++) {
        EXPECT_EQ(px(img, 10 * f + 4, 44), colour[f]) << "face " << f;
        EXPECT_EQ(pbd_surf(face_id[f]), nullptr) << "face " << f << ": its target is now a face of the cube";
    }
    swizzled_target(k_cube + 1024 * 2, 16);
    clear(0xFF808080, 0, 0, 15, 15);
    pitched_target(k_rt, W, W);
    stage(k_cube, 0x06, 16, 16, true);
    quad(0, 60, 8, 68, 0, 1, 0, 1, 0, true);
    img = image(pbd_targets()->colour);
    EXPECT_EQ(px(img, 4, 64), 0xFF808080u) << "face +y drawn again, straight into the cube";
    EXPECT_EQ(g_back.copy_skips, 0u);
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

// A linear 48 x 32 texture 16 rows and 40 texels into a drawn 128 x 128 target of the same pitch shows
// the target's pixels there (its guest memory is older), also through a reordered format. When the
// target is drawn again, so is the texture.
TEST(PbdTexRt, ALinearTextureInsideALargerTargetShowsTheTargetsPixels)
{
    start();
    pitched_target(k_big, W, W);
    clear(0xFFFF0000, 0, 0, 63, 31);
    clear(0xFF00FF00, 64, 0, 127, 31);
    clear(0xFF0000FF, 0, 32, 63, 127);
    clear(0xFFFFFF00, 64, 32, 127, 127);
    pitched_target(k_rt, W, W);
    stage(k_big + 16 * PITCH + 40 * 4, 0x12, 48, 32, false, PITCH);
    quad(0, 0, 48, 32, 0, 0, 48, 32);
    std::vector<uint8_t> img = image(pbd_targets()->colour);
    ASSERT_EQ(img.size(), W * W * 4u);
    struct {
        const char *what;
        uint32_t x, y, want;
    } const k_probe[] = {
        {"target (50, 21): red", 10, 5, 0xFFFF0000},
        {"target (70, 21): green", 30, 5, 0xFF00FF00},
        {"target (50, 36): blue", 10, 20, 0xFF0000FF},
        {"target (86, 46): yellow", 46, 30, 0xFFFFFF00},
    };
    for (const auto &p : k_probe)
        EXPECT_EQ(px(img, p.x, p.y), p.want) << p.what;
    // A window 8 rows into the target read as A8B8G8R8: red's bytes (0, 0, 0xFF, 0xFF) show blue.
    stage(k_big + 8 * PITCH, 0x3F, 48, 32, false, PITCH);
    quad(0, 64, 48, 96, 0, 0, 48, 32);
    img = image(pbd_targets()->colour);
    EXPECT_EQ(px(img, 10, 69), 0xFF0000FFu) << "red read as A8B8G8R8";
    stage(k_big + 16 * PITCH + 40 * 4, 0x12, 48, 32, false, PITCH);
    pitched_target(k_big, W, W);
    clear(0xFFFFFFFF, 0, 0, 63, 31);
    pitched_target(k_rt, W, W);
    quad(0, 0, 48, 32, 0, 0, 48, 32);
    img = image(pbd_targets()->colour);
    EXPECT_EQ(px(img, 10, 5), 0xFFFFFFFFu) << "the target's new pixels";
    EXPECT_EQ(px(img, 30, 5), 0xFF00FF00u);
    EXPECT_EQ(g_back.copy_skips, 0u);
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

// An A8R8G8B8 target holds the bytes B 0x90, G 0x60, R 0x30, A 0xC0. Formats that order the bytes of a
// texel differently read those bytes in their own order, from a swizzled and from a pitched target.
TEST(PbdTexRt, FormatsWithAnotherChannelOrderReadATargetsBytesInTheirOrder)
{
    start();
    swizzled_target(k_sw, 16);
    clear(0xC0306090, 0, 0, 15, 15);
    pitched_target(k_pt, W, W);
    clear(0xC0306090, 0, 0, W - 1, W - 1);
    pitched_target(k_rt, W, W);
    // Components (r, g, b, a) read memory bytes (2, 1, 0, 3) for A8R8G8B8, (0, 1, 2, 3) for A8B8G8R8,
    // (1, 2, 3, 0) for B8G8R8A8 and (3, 2, 1, 0) for R8G8B8A8.
    struct {
        uint32_t code;
        bool linear;
        uint32_t want;
    } const k_case[] = {
        {0x06, false, 0xC0306090}, {0x3A, false, 0xC0906030}, {0x3B, false, 0x906030C0}, {0x3C, false, 0x90C03060},
        {0x12, true, 0xC0306090},  {0x3F, true, 0xC0906030},  {0x40, true, 0x906030C0},  {0x41, true, 0x90C03060},
    };
    for (uint32_t i = 0; i < 8; i++) {
        if (k_case[i].linear)
            stage(k_pt, k_case[i].code, 16, 16, false, PITCH);
        else
            stage(k_sw, k_case[i].code, 16, 16);
        float u1 = k_case[i].linear ? 16.0f : 1.0f;
        quad(10.0f * i, 0, 10.0f * i + 8, 8, 0, 0, u1, u1);
    }
    std::vector<uint8_t> img = image(pbd_targets()->colour);
    ASSERT_EQ(img.size(), W * W * 4u);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(px(img, 10 * i + 4, 4), k_case[i].want) << "format 0x" << std::hex << k_case[i].code;
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

// Target B, never drawn, lies over the lower rows of drawn target A. Before B's first partial write the
// GPU's image of A reaches guest memory, so B starts from A's pixels, not from the older memory.
TEST(PbdTexRt, ANeverDrawnTargetOverAnotherStartsFromItsPixels)
{
    start();
    pitched_target(k_big, W, W);
    clear(0xFFFF0000, 0, 0, W - 1, W - 1);
    const HlePbdSurf *a = pbd_surf(pbd_targets()->colour);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(coh_tracked(a));
    HleCohCounts before = coh_counts();
    pitched_target(k_big + 32 * PITCH, W, 64);
    clear(0xFF00FF00, 0, 0, 31, 31);
    HleCohCounts after = coh_counts();
    uint32_t b = pbd_targets()->colour;
    ASSERT_NE(b, a->def.id);
    EXPECT_EQ(after.landings, before.landings + 1) << "A landed first";
    EXPECT_EQ(after.waits, before.waits + 1);
    std::vector<uint8_t> img = image(b);
    ASSERT_GE(img.size(), W * 96 * 4u);
    EXPECT_EQ(px(img, 10, 10), 0xFF00FF00u) << "B's own clear";
    EXPECT_EQ(px(img, 100, 10), 0xFFFF0000u) << "A's row 42";
    EXPECT_EQ(px(img, 10, 90), 0xFFFF0000u) << "A's row 122";
    // A second draw into B takes nothing more.
    clear(0xFF0000FF, 32, 0, 63, 31);
    EXPECT_EQ(coh_counts().landings, after.landings);
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

// A texture defined from memory inside a drawn target that nothing wrote since: the target's image is
// what that memory holds, so it is landed before the texels are read.
TEST(PbdTexRt, ATextureOverADrawnTargetsUntouchedMemoryReadsWhatTheGpuDrew)
{
    start();
    pitched_target(k_big, W, W);
    clear(0xFFFF0000, 0, 0, W - 1, W - 1);
    pitched_target(k_rt, W, W);
    stage(k_big + 0x1000, 0x06, 16, 16);
    quad(0, 0, 16, 16, 0, 0, 1, 1);
    std::vector<uint8_t> img = image(pbd_targets()->colour);
    EXPECT_EQ(px(img, 8, 8), 0xFFFF0000u) << "the target's picture, not the memory of an earlier life";
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

// A texture defined from memory inside a drawn target (the guest put texels there after the draw): the
// target's image is no longer what that memory holds, so writing back the range keeps the memory.
TEST(PbdTexRt, ATextureDefinedOverATargetsMemoryKeepsItFromBeingWrittenBack)
{
    start();
    pitched_target(k_big, W, W);
    clear(0xFFFF0000, 0, 0, W - 1, W - 1);
    pitched_target(k_rt, W, W);
    // The guest's texels (a host write, as a disc read puts them there).
    memset(g_ram + k_big + 0x1000, 0xEE, 16 * 16 * 4);
    hle_mem_host_wrote(k_big + 0x1000, 16 * 16 * 4);
    stage(k_big + 0x1000, 0x06, 16, 16);
    quad(0, 0, 16, 16, 0, 0, 1, 1);
    uint64_t value = 0;
    uint64_t kept = pbd_wb_counts().kept;
    EXPECT_EQ(writeback_range(k_big, k_big + W * PITCH, true, "test", &value), 0u);
    EXPECT_EQ(pbd_wb_counts().kept, kept + 1);
    std::vector<uint8_t> img = image(pbd_targets()->colour);
    EXPECT_EQ(px(img, 8, 8), 0xEEEEEEEEu) << "the texels in memory";
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}
