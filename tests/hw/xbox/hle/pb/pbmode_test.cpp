// The decoder thread against the NV2A registers, without a guest: what it does with the channel's
// registers between passes (no channel, a game that moves GET, a game's DMA_SUBROUTINE write), and a
// looping stream that it gives up on instead of holding the thread.
#include <gtest/gtest.h>

#include <vector>

#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "tests/guest/sdk/pb_asm.h"
#include "tests/support/wait.h"

namespace {

#define PB_PA 0x10000u
#define INST 0x11000u
#define WAIT_NS ((uint64_t)TEST_HANG_MS * 1000000)   // only against a hang

class Decoder : public testing::Test {
protected:
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x100000);
    PbAsm a;

    void SetUp() override
    {
        nc_irq_init();
        nc_mmio_reset();
        ASSERT_TRUE(nc_dev_nv2a_block_init());
        hle_guestmem_init(ram.data(), ram.size(), 0);
        hle_pb_reset();
        pb_asm_init(&a, (unsigned int *)(ram.data() + PB_PA), 0);
        // The channel's DMA object: 64 KiB at PB_PA.
        hle_host_gpu_reg_set(0x700000 + INST, 0x3D);
        hle_host_gpu_reg_set(0x700000 + INST + 4, 0xFFFF);
        hle_host_gpu_reg_set(0x700000 + INST + 8, PB_PA);
        hle_gpu_start();
        hle_pb_start();
        ASSERT_TRUE(hle_pb_active());
    }
    void TearDown() override { hle_pb_stop(); }

    // The game's PUT write, then a wait until the decoder published GET = PUT.
    bool push(uint32_t put)
    {
        hle_host_gpu_reg_set(NV_PFIFO_C1_PUT, put);
        hle_pb_put();
        uint64_t until = nc_mono_ns() + WAIT_NS;
        while (hle_host_gpu_reg(NV_PFIFO_C1_GET) != put) {
            if (nc_mono_ns() > until)
                return false;
            nc_usleep(100);
        }
        return true;
    }
};

TEST_F(Decoder, WithoutAChannelGetFollowsPut)
{
    EXPECT_TRUE(push(0x1234));
    EXPECT_EQ(hle_pb_stats().headers, 0u);
}

TEST_F(Decoder, AGameThatMovesGetOrItsSubroutineIsFollowed)
{
    hle_host_gpu_reg_set(0x322C, INST >> 4);
    pb_m(&a, 0, 0x100, 0);
    ASSERT_TRUE(push(pb_here(&a)));

    // The game skips a word that is no command by writing GET itself.
    pb_word(&a, 0x00030000);
    uint32_t skip_to = pb_here(&a);
    pb_m(&a, 0, 0x100, 0);
    hle_host_gpu_reg_set(NV_PFIFO_C1_GET, skip_to);
    hle_pb_get();
    ASSERT_TRUE(push(pb_here(&a)));

    // The game says the GPU is inside a call that returns to 0x800; the stream's return goes there.
    PbAsm back;
    pb_asm_init(&back, a.buf + 0x800 / 4, 0x800);
    pb_m(&back, 0, 0x100, 0);
    hle_host_gpu_reg_set(0x324C, 0x800 | 1);
    hle_pb_subroutine_written(0x800 | 1);
    pb_return(&a);
    ASSERT_TRUE(push(pb_here(&back)));
    EXPECT_EQ(hle_host_gpu_reg(0x324C), 0u);   // published: no longer inside a call
    HlePbStats s = hle_pb_stats();
    EXPECT_EQ(s.faults, 0u);
    EXPECT_EQ(s.sub_writes, 1u);
    uint32_t get, put;
    hle_pb_debug_pos(&get, &put);
    EXPECT_EQ(get, pb_here(&back));
    EXPECT_EQ(put, pb_here(&back));
}

// A stream that loops through a method header for ever: the decoder gives up after its word budget,
// skips to PUT, and can still be stopped.
TEST_F(Decoder, ALoopThroughMethodHeadersEndsInAFault)
{
    hle_host_gpu_reg_set(0x322C, INST >> 4);
    pb_m(&a, 0, 0x100, 0);
    pb_jump(&a, 0);
    ASSERT_TRUE(push(0x100));
    HlePbStats s = hle_pb_stats();
    EXPECT_EQ(s.faults, 1u);
    EXPECT_EQ(s.last_error, 6u);
}

// The barrier's flush: a host write into a page the GPU still reads waits for a value nothing submitted
// yet; the decoder gives it a boundary at once (the flush callback was never installed).
TEST_F(Decoder, TheBarriersFlushMakesTheDecoderSubmitTheValueAWriterWaitsFor)
{
    hle_pb_stop();
    hle_barrier_init(ram.size());
    hle_gpu_start();
    hle_pb_start();
    if (!hle_pbd_started())
        GTEST_SKIP() << "no back end on this host";
    hle_barrier_set_waiter(hle_tl_completed, hle_tl_wait);
    uint64_t v = hle_fe_last_value() + 1;
    hle_barrier_arm(0x20000, 4096, v);
    EXPECT_EQ(hle_mem_write_fence(0x20000, 64), v);
    uint64_t until = nc_mono_ns() + WAIT_NS;
    while (hle_fe_last_value() < v && nc_mono_ns() < until)
        nc_usleep(100);
    EXPECT_GE(hle_fe_last_value(), v);
    hle_mem_wait_fence(v);
    EXPECT_GE(hle_tl_completed(), v);
}

}   // namespace

namespace {

// The barrier's catch-up wakes the decoder itself and returns once it reached the PUT of that moment, or
// once it stopped on a trap only the game can clear; with nothing to do it returns at once. Each
// catch-up gives up after 50 ms, which a loaded host can exceed: the test repeats it until it succeeds.
static bool catch_up_until(uint64_t HlePbStats::*count)
{
    uint64_t until = nc_mono_ns() + WAIT_NS, before = hle_pb_stats().*count;
    while (hle_pb_stats().*count == before) {
        if (nc_mono_ns() > until)
            return false;
        hle_pb_catch_up();
    }
    return true;
}

TEST_F(Decoder, CatchUpWaitsForPutOrForWhatOnlyTheGameResolves)
{
    hle_host_gpu_reg_set(0x322C, INST >> 4);
    hle_pb_catch_up();
    EXPECT_EQ(hle_pb_stats().catch_ups, 0u);   // GET already at PUT

    for (int i = 0; i < 8; i++)
        pb_m(&a, 0, 0x100, 0);
    hle_host_gpu_reg_set(NV_PFIFO_C1_PUT, pb_here(&a));   // no wake: only the catch-up moves it
    ASSERT_TRUE(catch_up_until(&HlePbStats::cu_reached));
    EXPECT_EQ(hle_host_gpu_reg(NV_PFIFO_C1_GET), pb_here(&a));

    pb_m(&a, 0, 0x100, 0x42);   // a software trap
    pb_m(&a, 0, 0x100, 0);
    hle_host_gpu_reg_set(NV_PFIFO_C1_PUT, pb_here(&a));
    ASSERT_TRUE(catch_up_until(&HlePbStats::cu_stopped_trap));
    EXPECT_EQ(hle_host_gpu_reg(NV_PFIFO_C1_GET), pb_here(&a) - 8);   // after the trap word
    EXPECT_EQ(hle_pb_stats().cu_reached, 1u);

    hle_host_gpu_reg_mask(0x400100, 0x100000, 0);   // the game acknowledges
    ASSERT_TRUE(catch_up_until(&HlePbStats::cu_reached));
    EXPECT_EQ(hle_host_gpu_reg(NV_PFIFO_C1_GET), pb_here(&a));
}

}   // namespace
