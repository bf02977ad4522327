// The draw layer's start, runs and boundaries, with the back end on this machine's driver.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "tests/support/vk_layer.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

uint8_t g_ram[1 << 16];

void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0);
    ASSERT_TRUE(hle_pbd_start());
    ASSERT_TRUE(hle_back_running());
}

}   // namespace

TEST(PbdStart, StartsTheBackEndAndBoundariesReachTheTimeline)
{
    start();
    EXPECT_EQ(hle_pbd_phase(), nullptr);
    EXPECT_TRUE(hle_pbd_ff_reg(0x043C));
    EXPECT_TRUE(hle_pbd_ff_reg(0x1E3C));
    EXPECT_FALSE(hle_pbd_ff_reg(0x1E40));
    hle_pbd_boundary(1);   // a new value: one op_submit
    EXPECT_EQ(hle_fe_last_value(), 1u);
    hle_pbd_boundary(1);   // already issued: nothing sent, the back end still urged
    EXPECT_EQ(hle_pbd_submits(), 1u);
    hle_tl_wait(1);
    EXPECT_EQ(hle_tl_completed(), 1u);
    hle_pbd_idle();        // nothing pending: nothing sent
    EXPECT_EQ(hle_pbd_submits(), 1u);
    hle_pbd_vis_pending();
    hle_pbd_idle();
    EXPECT_EQ(hle_pbd_submits(), 2u);
    hle_tl_wait(2);
    uint64_t reports, idle;
    hle_pbd_vis_counts(&reports, &idle);
    EXPECT_EQ(idle, 1u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdStart, AnIndexRunLongerThanTheRoomFillsTheLastSlotWithALowHalf)
{
    start();
    hle_pbd_method(0x17FC, 5);   // begin a draw
    std::vector<uint32_t> words(HLE_PBD_INDEX_CAP / 2 - 1, 0x00020001);
    hle_pbd_run(0x1800, true, words.data(), (uint32_t)words.size());   // two slots left
    uint32_t tail[3] = {0x00040003, 0x00060005, 0x00080007};
    hle_pbd_run(0x1800, true, tail, 3);
    const uint32_t *idx;
    ASSERT_EQ(hle_pbd_index_count(&idx), HLE_PBD_INDEX_CAP);
    EXPECT_EQ(idx[HLE_PBD_INDEX_CAP - 2], 3u);
    EXPECT_EQ(idx[HLE_PBD_INDEX_CAP - 1], 4u);
    EXPECT_EQ(hle_pbd_reg(0x1800), 0x00080007u);   // the mirror holds the run's last word
    uint32_t inl[4] = {1, 2, 3, 4};
    hle_pbd_run(0x1818, true, inl, 4);
    EXPECT_EQ(hle_pbd_inline_count(), 4u);
    hle_pbd_run(0x0100, false, inl, 2);   // an incrementing run goes word by word
    EXPECT_EQ(hle_pbd_reg(0x0104), 2u);
    char buf[64];
    hle_pbd_skip_reasons(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}
