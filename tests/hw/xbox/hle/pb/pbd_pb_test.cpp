// A push buffer through the decoder's method dispatch into the draw layer and the renderer: the surface
// methods, a scissored clear, a masked clear, a depth/stencil clear and a swap, as a game's D3D writes
// them, end as bytes in the renderer's images and presents.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "tests/guest/sdk/pb_asm.h"
#include "tests/support/pbd_drain.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_surf_read.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

#define PB_PA 0x10000u
#define RAMHT 0x10000u

std::vector<uint8_t> g_ram(0x400000);

void kelvin_object()
{
    uint32_t handle = 0x97, inst = 0x11000, hash = 0;
    for (uint32_t v = handle; v; v >>= 11)
        hash ^= v & 0x7FF;
    hle_host_gpu_reg_set(0x700000 + inst, 0x97);
    hle_host_gpu_reg_set(0x700000 + RAMHT + 8 * (hash & 511), handle);
    hle_host_gpu_reg_set(0x700000 + RAMHT + 8 * (hash & 511) + 4, 0x80000000u | inst >> 4);
}

uint32_t texel32(const std::vector<uint8_t> &img, uint32_t w, uint32_t x, uint32_t y)
{
    uint32_t v;
    memcpy(&v, &img[4 * (y * w + x)], 4);
    return v;
}

}   // namespace

TEST(PbdPushBuffer, ClearsAndASwapFromThePushBufferReachTheRenderer)
{
    vk_layer_on();
    nc_irq_init();
    nc_mmio_reset();
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    hle_guestmem_init(g_ram.data(), g_ram.size(), 0);
    hle_pb_reset();
    hle_host_gpu_reg_set(0x400720, 1);
    hle_host_gpu_reg_set(0x2210, 0x100);
    kelvin_object();
    ASSERT_EQ(hle_gpu_start(), 0);
    ASSERT_TRUE(hle_pbd_start());
    PbAsm a;
    pb_asm_init(&a, (unsigned int *)(g_ram.data() + PB_PA), 0);
    const uint32_t W = 64, H = 32;
    pb_m(&a, 0, 0, 0x97);
    pb_begin(&a, 0, 0x0200, 6);   // clip, format, pitches, colour and depth addresses
    pb_word(&a, W << 16);
    pb_word(&a, H << 16);
    pb_word(&a, 8 | 2 << 4 | 1 << 8);   // A8R8G8B8, Z24S8, pitched
    pb_word(&a, (W * 4) << 16 | W * 4);
    pb_word(&a, 0x100000);
    pb_word(&a, 0x200000);
    pb_begin(&a, 0, 0x1D8C, 2);   // depth/stencil and colour clear values
    pb_word(&a, 0xFFFFFF00u | 0x42);
    pb_word(&a, 0xFF0000FF);
    pb_begin(&a, 0, 0x1D98, 2);
    pb_word(&a, (W - 1) << 16);
    pb_word(&a, (H - 1) << 16);
    pb_m(&a, 0, 0x1D94, 0xF3);
    pb_begin(&a, 0, 0x1D98, 2);   // x 8..15, y 4..7
    pb_word(&a, 15u << 16 | 8);
    pb_word(&a, 7u << 16 | 4);
    pb_m(&a, 0, 0x1D90, 0x0000FF00);
    pb_m(&a, 0, 0x1D94, 0x20);    // green only
    pb_m(&a, 0, 0x012C, 0);       // swap
    ASSERT_EQ(hle_pb_walk_here(PB_PA, 0xFFFF, 0, pb_here(&a)), 0u);
    EXPECT_EQ(hle_pbd_swap_counts().swap_no, 1u);
    pbd_drain();
    const HlePbdTargets *t = pbd_targets();
    std::vector<uint8_t> c = vk_surf_read(t->colour, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(c.size(), W * H * 4);
    EXPECT_EQ(texel32(c, W, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(texel32(c, W, 8, 4), 0xFF00FFFFu);   // green added to blue
    EXPECT_EQ(texel32(c, W, 15, 7), 0xFF00FFFFu);
    EXPECT_EQ(texel32(c, W, 16, 7), 0xFF0000FFu);
    std::vector<uint8_t> s = vk_surf_read(t->depth, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    ASSERT_EQ(s.size(), W * H);
    EXPECT_EQ(s[W * H / 2], 0x42);
    EXPECT_EQ(hle_back_swap_count(), 1u);
    EXPECT_EQ(vk_layer_errors(), "");
}
