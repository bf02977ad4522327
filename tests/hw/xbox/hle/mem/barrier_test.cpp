// The guest-memory barrier on its own: write sequences, copied spans and the catch-up, page use and the
// waits it makes, with the timeline stood in for by counters (no core: write tracking is not set up).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "tests/support/settings_env.h"

#define RAM (64ull << 20)
#define PAGE 4096u

static uint64_t g_completed;
static std::vector<uint64_t> g_waits, g_flushes;
static int g_catch_ups;

static uint64_t completed()
{
    return g_completed;
}

static void wait_for(uint64_t v)
{
    g_waits.push_back(v);
    g_completed = v;
}

static void flush(uint64_t v)
{
    g_flushes.push_back(v);
}

static uint32_t g_seq_seen = ~0u;   // the armed page's write sequence as the decoder saw it while caught up

static void catch_up()
{
    g_catch_ups++;
    g_seq_seen = hle_mem_wseq_sum(0x20000, PAGE, nullptr, nullptr);
}

class Barrier : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { test_env("MORVO_HLE_NO_CLEAN", nullptr); }
    static void start()
    {
        hle_guestmem_init(nullptr, RAM, 0);
        hle_barrier_init(RAM);
        hle_barrier_set_waiter(completed, wait_for);
        hle_barrier_set_flush(flush);
        hle_barrier_set_catch_up(catch_up);
        g_completed = 0;
        g_waits.clear();
        g_flushes.clear();
        g_catch_ups = 0;
    }
};

TEST_F(Barrier, WritesMoveThePageAndBlockSequencesAndTheEpoch)
{
    uint32_t first, last;
    hle_mem_first_write(0x10FFF, 0);   // length 0 counts as one byte: one page
    EXPECT_EQ(hle_mem_wseq_sum(0x10000, 2 * PAGE, &first, &last), 1u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 0u);
    hle_mem_host_wrote(0x10800, 0x1000);   // straddles two pages
    EXPECT_EQ(hle_mem_wseq_sum(0x10000, 2 * PAGE, &first, &last), 3u);
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(hle_mem_write_epoch(), 2u);
    EXPECT_EQ(hle_mem_wseq_blocks(0, 0x40000), 3u);      // both pages lie in the first 256 KiB block
    EXPECT_EQ(hle_mem_wseq_blocks(0x40000, 0x40000), 0u);
    // Ranges past RAM are ignored whole.
    hle_mem_host_wrote((uint32_t)RAM - PAGE, 2 * PAGE);
    EXPECT_EQ(hle_mem_write_epoch(), 2u);
    EXPECT_EQ(hle_mem_wseq_sum((uint32_t)RAM - PAGE, 2 * PAGE, nullptr, nullptr), 0u);
}

TEST_F(Barrier, AWriteInsideACopiedSpanCatchesTheDecoderUpAndClearsTheSpan)
{
    struct Case {
        uint32_t offset;
        int catch_ups;
    } cases[] = {{0x1FF, 1}, {0x200, 0}, {0x0FF, 0}, {0x100, 1}};
    for (const Case &c : cases) {
        start();
        hle_barrier_arm_copied(0x20100, 0x100);
        hle_mem_first_write(0x20000 + c.offset, 4);
        EXPECT_EQ(g_catch_ups, c.catch_ups) << std::hex << c.offset;
        hle_mem_first_write(0x20100, 4);   // the span is gone either way
        EXPECT_EQ(g_catch_ups, c.catch_ups) << std::hex << c.offset;
    }
    // The draws the decoder takes while the write waits do not see it yet: it lands after them.
    start();
    hle_barrier_arm_copied(0x20100, 0x100);
    hle_mem_first_write(0x20180, 4);
    EXPECT_EQ(g_seq_seen, 0u);
    EXPECT_EQ(hle_mem_wseq_sum(0x20000, PAGE, nullptr, nullptr), 1u);
    // Spans merge to their hull; without a catch-up nothing is recorded.
    start();
    hle_barrier_arm_copied(0x30010, 0x10);
    hle_barrier_arm_copied(0x30F00, 0x10);
    hle_mem_first_write(0x30800, 4);
    EXPECT_EQ(g_catch_ups, 1);
    hle_barrier_set_catch_up(nullptr);
    hle_barrier_arm_copied(0x40000, PAGE);
    hle_barrier_set_catch_up(catch_up);
    hle_mem_first_write(0x40010, 4);
    EXPECT_EQ(g_catch_ups, 1);
}

// A span the game wrote into is armed again at its next kick (the draws it pushes may read what it wrote
// there), and stays armed through kicks only while the game keeps rewriting it.
TEST_F(Barrier, AKickArmsARewrittenSpanAgain)
{
    hle_barrier_arm_copied(0x20100, 0x100);
    hle_mem_first_write(0x20180, 4);
    EXPECT_EQ(g_catch_ups, 1);
    hle_mem_first_write(0x20180, 4);   // the span is gone until the kick
    EXPECT_EQ(g_catch_ups, 1);
    hle_barrier_kicked();
    hle_mem_first_write(0x20100, 4);
    EXPECT_EQ(g_catch_ups, 2);
    hle_barrier_kicked();
    hle_mem_first_write(0x20080, 4);   // outside the span: clears it, nothing rewritten
    EXPECT_EQ(g_catch_ups, 2);
    hle_barrier_kicked();
    hle_mem_first_write(0x20180, 4);
    EXPECT_EQ(g_catch_ups, 2);
}

TEST_F(Barrier, AFirstWriteWaitsForTheGpuWorkThatStillReadsThePage)
{
    hle_barrier_arm(0x50000, 2 * PAGE, 7);
    hle_barrier_arm(0x51000, PAGE, 9);
    EXPECT_EQ(hle_barrier_page_use(0x50000, 2 * PAGE), 9u);
    EXPECT_FALSE(hle_barrier_contended(0x50000, PAGE));
    g_completed = 3;
    hle_mem_first_write(0x50010, 4);
    EXPECT_EQ(g_flushes, std::vector<uint64_t>{7});
    EXPECT_EQ(g_waits, std::vector<uint64_t>{7});
    EXPECT_TRUE(hle_barrier_contended(0x50000, PAGE));
    EXPECT_FALSE(hle_barrier_contended(0x52000, PAGE));
    EXPECT_TRUE(hle_barrier_contended(0x52000, 0));   // an empty request counts as contended
    // The wait moved the page's sequence on twice: the GPU may have written it meanwhile.
    EXPECT_EQ(hle_mem_wseq_sum(0x50000, PAGE, nullptr, nullptr), 2u);
    hle_mem_first_write(0x50010, 4);   // now completed: no second wait
    EXPECT_EQ(g_waits.size(), 1u);
    HleBarrierStats st;
    hle_barrier_stats(&st);
    EXPECT_EQ(st.traps, 2u);
    EXPECT_EQ(st.waits, 1u);
    EXPECT_EQ(st.traps_in_use, 2u);
    EXPECT_EQ(st.pages_armed, 2u);
}

TEST_F(Barrier, HostDmaFencesOnlyForWorkNotYetCompleted)
{
    EXPECT_EQ(hle_mem_write_fence(0x60000, PAGE), 0u);   // nothing ever armed
    hle_barrier_arm(0x60000, PAGE, 5);
    g_completed = 5;
    EXPECT_EQ(hle_mem_write_fence(0x60000, PAGE), 0u);   // already done: write at once
    g_completed = 4;
    EXPECT_EQ(hle_mem_write_fence(0x60000, 0), 0u);
    EXPECT_EQ(hle_mem_write_fence(0x60FFF, 2), 5u);
    EXPECT_EQ(g_flushes, std::vector<uint64_t>{5});
    hle_mem_wait_fence(0);
    EXPECT_TRUE(g_waits.empty());
    hle_mem_wait_fence(5);
    EXPECT_EQ(g_waits, std::vector<uint64_t>{5});
    // Without a completed callback nothing waits.
    hle_barrier_set_waiter(nullptr, nullptr);
    EXPECT_EQ(hle_mem_write_fence(0x60000, PAGE), 0u);
}

TEST_F(Barrier, KeepArmsWholeInnerPagesAndSourceEveryTouchedPage)
{
    hle_barrier_arm_keep(0x70800, 0x2000, 3);   // only page 0x71000 lies whole inside
    hle_barrier_arm_src(0x80800, 0x1000, 4);    // touches 0x80000 and 0x81000
    struct Case {
        uint32_t pa;
        uint64_t use;
    } cases[] = {{0x70000, 0}, {0x71000, 3}, {0x72000, 0}, {0x80000, 4}, {0x81000, 4}, {0x82000, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(hle_barrier_page_use(c.pa, 1), c.use) << std::hex << c.pa;
    hle_barrier_arm_keep(0x90800, 0x400, 6);   // no whole page: nothing
    EXPECT_EQ(hle_barrier_page_use(0x90000, PAGE), 0u);
}

TEST_F(Barrier, WithoutSequencesQueriesAreZeroButWritesStillWait)
{
    test_env("MORVO_HLE_NO_CLEAN", "1");
    start();
    hle_barrier_arm(0xA0000, PAGE, 2);
    hle_mem_first_write(0xA0000, 4);
    hle_mem_host_wrote(0xA0000, PAGE);
    EXPECT_EQ(hle_mem_wseq_sum(0xA0000, PAGE, nullptr, nullptr), 0u);
    EXPECT_EQ(hle_mem_wseq_blocks(0xA0000, PAGE), 0u);
    EXPECT_EQ(g_waits, std::vector<uint64_t>{2});
}

TEST_F(Barrier, RecentWaitsKeepTheLastEightNewestFirst)
{
    for (uint32_t i = 0; i < 10; i++) {
        hle_barrier_arm(0x100000 + i * PAGE, PAGE, i + 1);
        hle_mem_first_write(0x100000 + i * PAGE, 4);
    }
    uint32_t pages[16];
    ASSERT_EQ(hle_barrier_wait_pages(pages, 16), 8u);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(pages[i], 0x100u + 9 - i);
    EXPECT_EQ(hle_barrier_wait_pages(pages, 3), 3u);
}
