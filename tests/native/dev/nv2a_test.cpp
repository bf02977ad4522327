// The NV2A register block through the device-window dispatch: computed registers, write-one-to-clear,
// the interrupt line, the flip counter, FIFO status, push-buffer routing to the front end's entry
// points, the palette port, the census, and the event trace the block appends to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hw/xbox/hle/pb/pbmode.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/pages.h"
#include "native/core/rec.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "native/dev/nv2a_vblank.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

static uint64_t rd(uint32_t offset, uint32_t size = 4)
{
    // Starting from all ones keeps a read that leaves v untouched from passing for a register that
    // reads 0.
    uint64_t v = ~0ull;
    EXPECT_TRUE(nc_mmio_access(NC_NV2A_BASE + offset, size, false, &v));
    return v;
}

static void wr(uint32_t offset, uint64_t value, uint32_t size = 4)
{
    EXPECT_TRUE(nc_mmio_access(NC_NV2A_BASE + offset, size, true, &value));
}

// Looks at the pending bit alone. Whether the interrupt controller has the line enabled plays no
// part in these tests.
static bool line3()
{
    uint32_t enabled, pending;
    nc_irq_state(&enabled, &pending);
    return pending & (1u << NC_IRQ_NV2A);
}

class Nv2a : public testing::Test {
protected:
    void SetUp() override
    {
        // The interrupt and window state is process-wide, so it is cleared before the block is set
        // up, and the front end's counters and the trace start from zero for the counts the tests
        // expect.
        nc_irq_init();
        nc_mmio_reset();
        ASSERT_TRUE(nc_dev_nv2a_block_init());
        hle_pb_reset();
        nc_gpu_trace_reset();
    }
    // The mode is global too. Left on, it would change how the block acts in tests that don't use
    // this fixture.
    void TearDown() override { hle_host_pb_mode(false); }
};

TEST_F(Nv2a, PresetsAndPlainStorageOfEverySize)
{
    EXPECT_EQ(rd(NV_PMC_BOOT), 0x02A000A1u);
    EXPECT_EQ(rd(NV_PFB_SIZE), 0x04000000u);
    EXPECT_EQ(rd(NV_PRAMDAC_NVPLL), 0x00011C01u);
    EXPECT_EQ(rd(NV_PFB_CFG0) & 3, 3u);
    // A title's writes replace a preset; the next boot's init presets it again.
    wr(NV_PRAMDAC_NVPLL, 0x00011E01);
    // A one-byte write changes just its own byte of the word: 0x03070103 becomes 0x03070503.
    wr(NV_PFB_CFG0 + 1, 0x05, 1);
    EXPECT_EQ(rd(NV_PRAMDAC_NVPLL), 0x00011E01u);
    EXPECT_EQ(rd(NV_PFB_CFG0), 0x03070503u);
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    EXPECT_EQ(rd(NV_PRAMDAC_NVPLL), 0x00011C01u);
    EXPECT_EQ(rd(NV_PFB_CFG0), 0x03070103u);
    wr(0x123450, 0x1122334455667788ull, 8);
    EXPECT_EQ(rd(0x123450, 8), 0x1122334455667788ull);
    // In memory the value is 88 77 66 55 44 33 22 11, so two bytes from offset 2 read as 0x5566.
    // The byte write at offset 1 below then replaces 77, which gives 0x5566AB88 for the low word.
    EXPECT_EQ(rd(0x123452, 2), 0x5566u);
    wr(0x123451, 0xAB, 1);
    EXPECT_EQ(rd(0x123450), 0x5566AB88u);
    EXPECT_EQ(hle_host_gpu_reg(0x123450), 0x5566AB88u);
}

TEST_F(Nv2a, PmcStatusIsComputedAndTheLineFollowsThePmcEnable)
{
    EXPECT_EQ(rd(NV_PMC_INTR), 0u);
    hle_host_gpu_reg_mask(NV_PCRTC_INTR, 1, 1);   // as the vertical-blank thread raises it
    wr(NV_PCRTC_INTR_EN, 1);
    // A source shows in the PMC status, here as bit 24, once it is both pending and enabled in its
    // own unit. The interrupt line needs the PMC enable as well, so the status can be non-zero
    // while the line is low.
    EXPECT_EQ(rd(NV_PMC_INTR), 0x01000000u);
    EXPECT_FALSE(line3());
    wr(NV_PMC_INTR_EN, 1);
    EXPECT_TRUE(line3());
    wr(NV_PMC_INTR_EN, 0);
    EXPECT_FALSE(line3());
    EXPECT_EQ(rd(NV_PMC_INTR), 0x01000000u);
    wr(NV_PMC_INTR, 0xFFFFFFFF);                 // not stored
    // This call returns the stored word, where rd would return the computed status and hide a
    // write that had been kept.
    EXPECT_EQ(hle_host_gpu_reg(NV_PMC_INTR), 0u);
    // A read inside the word but not at its offset sees the stored bytes.
    EXPECT_EQ(rd(NV_PMC_INTR + 3, 1), 0u);
}

TEST_F(Nv2a, StatusWordsClearOnlyTheBitsWrittenAndRecomputeTheLine)
{
    wr(NV_PMC_INTR_EN, 1);
    wr(NV_PCRTC_INTR_EN, 3);
    hle_host_gpu_reg_mask(NV_PCRTC_INTR, 3, 3);
    // Both bits are pending and enabled. Clearing bit 0 leaves bit 1, so the line must stay up
    // until the second write clears that one too.
    wr(NV_PCRTC_INTR, 1);
    EXPECT_EQ(rd(NV_PCRTC_INTR), 2u);
    EXPECT_TRUE(line3());
    wr(NV_PCRTC_INTR, 2);
    EXPECT_FALSE(line3());

    hle_host_gpu_reg_mask(NV_PTIMER_INTR, 1, 1);
    EXPECT_EQ(rd(NV_PMC_INTR), 0u);   // not enabled
    wr(NV_PTIMER_INTR_EN, 1);
    EXPECT_EQ(rd(NV_PMC_INTR), 1u << 20);
    EXPECT_TRUE(line3());
    wr(NV_PTIMER_INTR, 1);
    EXPECT_FALSE(line3());
    EXPECT_EQ(rd(NV_PTIMER_INTR), 0u);
}

TEST_F(Nv2a, GraphicsInterruptsCountOnlyInPushBufferMode)
{
    wr(NV_PMC_INTR_EN, 1);
    // Sets the word directly, since in push-buffer mode a guest write to this register clears bits
    // instead of setting them.
    hle_host_gpu_reg_set(NV_PGRAPH_INTR, 0x100);
    wr(NV_PGRAPH_INTR_EN, 0x100);
    hle_host_gpu_irq_update();
    EXPECT_EQ(rd(NV_PMC_INTR), 0u);
    EXPECT_FALSE(line3());
    // Outside push-buffer mode the status word is plain storage.
    wr(NV_PGRAPH_INTR, 0x100);
    EXPECT_EQ(rd(NV_PGRAPH_INTR), 0x100u);

    hle_host_pb_mode(true);
    hle_host_gpu_irq_update();
    EXPECT_EQ(rd(NV_PMC_INTR), 1u << 12);
    EXPECT_TRUE(line3());
    wr(NV_PGRAPH_INTR, 0x100);
    EXPECT_EQ(rd(NV_PGRAPH_INTR), 0u);
    EXPECT_FALSE(line3());
    // The one kick comes from the acknowledge just above. The write to the enable register was
    // made before push-buffer mode was on and doesn't count.
    EXPECT_EQ(hle_pb_stats().kicks, 1u);
}

TEST_F(Nv2a, TimerWordsAreGuestNanoseconds)
{
    uint64_t lo = rd(NV_PTIMER_TIME_LO), hi = rd(NV_PTIMER_TIME_HI);
    EXPECT_EQ(lo & 0x1F, 0u);
    EXPECT_EQ(hi & ~0x1FFFFFFFull, 0u);
    EXPECT_EQ(rd(NV_PTIMER_TIME_LO + 1, 1), 0u);   // inside the word: stored bytes
    wr(NV_PTIMER_TIME_LO, 5);                      // plain: no effect on the time
    // The check doesn't depend on timing: the computed time has its low five bits clear, so it
    // can't be 5 by chance.
    EXPECT_NE(rd(NV_PTIMER_TIME_LO), 5u);
}

// Flip counter: modulo 28-30, read index 24-26, write index 20-22.
TEST_F(Nv2a, FlipReadIncrementCountsModuloItsField)
{
    struct Case {
        uint32_t counter, written, want;
    };
    // The read index goes up by one and wraps at the modulo: 1 gives 2, and 2 gives 3 mod 3 = 0. A
    // modulo of 0 can't be divided by, so the index becomes 0, as the row that starts at 5 shows.
    // The fourth row sets bits 31 and 0-3, outside the three fields, to show that they survive.
    const Case cases[] = {
        {0x30000000u | 1u << 24 | 2u << 20, 2, 0x30000000u | 2u << 24 | 2u << 20},   // read 1 -> 2
        {0x30000000u | 2u << 24 | 2u << 20, 2, 0x30000000u | 0u << 24 | 2u << 20},   // 2 -> 0 (modulo 3)
        {0x00000000u | 5u << 24 | 1u << 20, 2, 1u << 20},                            // modulo 0 -> 0
        {0x8000000Fu | 1u << 24, 2, 0x8000000Fu | 0u << 24},                          // other bits kept
        {0x30000000u | 1u << 24, 1, 0x30000000u | 1u << 24},                          // bit 1 clear: nothing
    };
    hle_host_pb_mode(true);
    // Written once before the loop: the flips in the rows below must report this address to the
    // front end.
    wr(NV_PCRTC_START, 0x03C00000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.counter);
        // Clears the call counts so that flipped can be compared with 0 or 1 for this row alone.
        hle_pb_reset();
        hle_host_gpu_reg_set(NV_PGRAPH_FLIP, c.counter);
        wr(NV_PGRAPH_INCREMENT, c.written);
        EXPECT_EQ(rd(NV_PGRAPH_FLIP), c.want);
        EXPECT_EQ(rd(NV_PGRAPH_INCREMENT), 0u);   // never stored in push-buffer mode
        HlePbStats calls = hle_pb_stats();
        EXPECT_EQ(calls.flipped, c.written & 2 ? 1u : 0u);
        if (c.written & 2) {
            EXPECT_EQ(calls.flip_start, 0x03C00000u);
        }
    }
    // Outside push-buffer mode the increment register is plain storage.
    hle_host_pb_mode(false);
    hle_host_gpu_reg_set(NV_PGRAPH_FLIP, 0x30000000u | 1u << 24);
    wr(NV_PGRAPH_INCREMENT, 2);
    EXPECT_EQ(rd(NV_PGRAPH_FLIP), 0x30000000u | 1u << 24);
    EXPECT_EQ(rd(NV_PGRAPH_INCREMENT), 2u);
}

TEST_F(Nv2a, FifoStatusFollowsGetAndPutInPushBufferMode)
{
    struct Case {
        bool pb;
        uint32_t get, put;
        uint32_t status, push;   // 0x2400/0x3214 and 0x3220 with 0x3220 stored as 0xAB00 | 0x10
    };
    // GET equal to PUT means an empty FIFO: the status reads 0x10 and bit 4 of the push word reads
    // clear, though 0xAB10 is stored. Outside push-buffer mode the FIFO reads as empty even with
    // GET at 0x100 and PUT at 0x200.
    const Case cases[] = {
        {true, 0x100, 0x200, 0, 0xAB10},
        {true, 0x200, 0x200, 0x10, 0xAB00},
        {false, 0x100, 0x200, 0x10, 0xAB00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pb << " " << c.get << " " << c.put);
        hle_host_pb_mode(c.pb);
        hle_host_gpu_reg_set(NV_PFIFO_C1_GET, c.get);
        hle_host_gpu_reg_set(NV_PFIFO_C1_PUT, c.put);
        hle_host_gpu_reg_set(NV_PFIFO_C1_PUSH, 0xAB10);
        EXPECT_EQ(rd(NV_PFIFO_RUNOUT), c.status);
        EXPECT_EQ(rd(NV_PFIFO_C1_STATUS), c.status);
        EXPECT_EQ(rd(NV_PFIFO_C1_STATUS, 1), c.status);
        EXPECT_EQ(rd(NV_PFIFO_C1_PUSH), c.push);
        // A byte from inside this word matches the full read: 0xAB10 >> 8 is 0xAB.
        EXPECT_EQ(rd(NV_PFIFO_C1_PUSH + 1, 1), c.push >> 8);
    }
    hle_host_gpu_reg_set(NV_PFB_WBC, 7);
    EXPECT_EQ(rd(NV_PFB_WBC), 0u);   // the flush is always done
}

// Each row: a 4-byte write and where it lands, in push-buffer mode and outside it.
TEST_F(Nv2a, PushBufferModeRoutesWritesToTheFrontEnd)
{
    struct Case {
        const char *what;
        uint32_t offset, value;
        bool pb;
        uint32_t stored_at;                // word that holds the value afterwards
        uint32_t unchanged_at;             // word that stays 0 (0: none)
        uint32_t HlePbStats::*count;       // entry point called once (null: none)
    };
    // The channel PUT write appears twice because it makes two calls, pushes and puts, and a row
    // can name one counter. The rows outside push-buffer mode repeat a write to show that it then
    // stays at its own offset and calls nothing.
    const Case cases[] = {
        {"channel PUT", NV_USER_PUT, 0x1000, true, NV_PFIFO_C1_PUT, NV_USER_PUT, &HlePbStats::pushes},
        {"channel PUT wakes", NV_USER_PUT, 0x1000, true, NV_PFIFO_C1_PUT, NV_USER_PUT, &HlePbStats::puts},
        {"channel PUT, no pb", NV_USER_PUT, 0x1000, false, NV_USER_PUT, NV_PFIFO_C1_PUT, nullptr},
        {"channel GET", NV_USER_GET, 0x2000, true, NV_PFIFO_C1_GET, NV_USER_GET, &HlePbStats::gets},
        {"channel reference", NV_USER_REF, 0x3000, true, NV_PFIFO_C1_REF, NV_USER_REF, nullptr},
        {"CACHE1 GET", NV_PFIFO_C1_GET, 0x40, true, NV_PFIFO_C1_GET, 0, &HlePbStats::gets},
        {"CACHE1 PUT", NV_PFIFO_C1_PUT, 0x40, true, NV_PFIFO_C1_PUT, 0, nullptr},
        {"subroutine", NV_PFIFO_C1_SUB, 0x55, true, NV_PFIFO_C1_SUB, 0, &HlePbStats::subroutines},
        {"subroutine, no pb", NV_PFIFO_C1_SUB, 0x55, false, NV_PFIFO_C1_SUB, 0, nullptr},
        {"FIFO access", NV_PGRAPH_FIFO, 1, true, NV_PGRAPH_FIFO, 0, &HlePbStats::kicks},
        {"PGRAPH enable", NV_PGRAPH_INTR_EN, 4, true, NV_PGRAPH_INTR_EN, 0, &HlePbStats::kicks},
        {"display start", NV_PCRTC_START, 0x03C00000, true, NV_PCRTC_START, 0, &HlePbStats::display_starts},
        {"display start, no pb", NV_PCRTC_START, 0x03C00000, false, NV_PCRTC_START, 0, nullptr},
        {"overlay", NV_PVIDEO_BUFFER, 1, true, NV_PVIDEO_BUFFER, 0, &HlePbStats::overlays},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the preset block and zero counts. Otherwise a value stored by an
        // earlier row, such as PUT at 0x1000, could satisfy or break a later one.
        ASSERT_TRUE(nc_dev_nv2a_block_init());
        hle_pb_reset();
        hle_host_pb_mode(c.pb);
        wr(c.offset, c.value);
        EXPECT_EQ(rd(c.stored_at), c.value);
        if (c.unchanged_at) {
            EXPECT_EQ(hle_host_gpu_reg(c.unchanged_at), 0u);
        }
        HlePbStats calls = hle_pb_stats();
        if (c.count) {
            EXPECT_EQ(calls.*c.count, 1u);
        } else {
            // A row without an entry point must leave these six counters at 0; overlay calls
            // aren't part of the sum.
            EXPECT_EQ(calls.pushes + calls.puts + calls.gets + calls.subroutines + calls.kicks + calls.display_starts, 0u);
        }
    }
    // These are the counts of the last row run, so the overlay row has to stay at the end of the
    // table.
    HlePbStats calls = hle_pb_stats();
    EXPECT_EQ(calls.overlay_shown, 1);
    EXPECT_EQ(calls.flip_wait_cb, 1);
}

TEST_F(Nv2a, OverlayBitsAccumulateUntilStopped)
{
    hle_host_pb_mode(true);
    wr(NV_PVIDEO_BUFFER, 0x10);
    wr(NV_PVIDEO_BUFFER, 0x01);
    EXPECT_EQ(rd(NV_PVIDEO_BUFFER), 0x11u);
    // Stopping clears the gathered bits and hides the overlay, but doesn't count as another
    // overlay call: overlays stays at the 2 made by the writes above.
    wr(NV_PVIDEO_STOP, 1);
    EXPECT_EQ(rd(NV_PVIDEO_BUFFER), 0u);
    HlePbStats calls = hle_pb_stats();
    EXPECT_EQ(calls.overlays, 2u);
    EXPECT_EQ(calls.overlay_shown, 0);
}

TEST_F(Nv2a, PaletteReachesTheFrontEndWhenAnUploadPassesEntry255)
{
    hle_host_pb_mode(true);
    wr(NV_PRMDIO_INDEX, 0, 1);
    // 256 entries of three components make 768 bytes, and the table goes to the front end in one
    // call on the last of them.
    for (uint32_t i = 0; i < 768; i++) {
        wr(NV_PRMDIO_DATA, i & 0xFF, 1);
        ASSERT_EQ(hle_pb_stats().gammas, i == 767 ? 1u : 0u) << i;
    }
    HlePbStats calls = hle_pb_stats();
    // Bytes arrive entry by entry but are handed over as three tables of 256, one per component.
    // Entry 100, component 1 is byte 301 of the upload, value 301 & 0xFF = 45, and lands at 256 +
    // 100 = 356.
    for (uint32_t e = 0; e < 256; e++)
        for (uint32_t c = 0; c < 3; c++)
            ASSERT_EQ(calls.gamma[c * 256 + e], (3 * e + c) & 0xFF) << e << " " << c;
    EXPECT_EQ(rd(NV_PRMDIO_INDEX & ~3u), 0u);   // nothing stored

    // An upload from entry 250 arrives once it passes 255.
    hle_pb_reset();
    wr(NV_PRMDIO_INDEX, 250, 1);
    // Five entries of three bytes fill 250 to 254, so nothing is sent yet. The three bytes after
    // that complete entry 255 and trigger the call.
    for (uint32_t i = 0; i < 3 * 5; i++)
        wr(NV_PRMDIO_DATA, 9, 1);
    EXPECT_EQ(hle_pb_stats().gammas, 0u);
    for (uint32_t i = 0; i < 3; i++)
        wr(NV_PRMDIO_DATA, 9, 1);
    EXPECT_EQ(hle_pb_stats().gammas, 1u);
}

TEST_F(Nv2a, FrontEndAccessStaysInsideTheBlock)
{
    hle_host_gpu_reg_set(0xFFFFFC, 0x12345678);
    EXPECT_EQ(hle_host_gpu_reg(0xFFFFFC), 0x12345678u);
    // Four bytes from 0xFFFFFD would run past the 16 MiB block, and 0x1000000 is the first offset
    // beyond it. Both writes are dropped and the last word keeps its value.
    hle_host_gpu_reg_set(0xFFFFFD, 1);
    hle_host_gpu_reg_mask(0x1000000, ~0u, 1);
    EXPECT_EQ(hle_host_gpu_reg(0xFFFFFD), 0u);
    EXPECT_EQ(hle_host_gpu_reg(0xFFFFFC), 0x12345678u);
    // The value is masked in place, not shifted: 0xABCD & 0xFF00 is 0xAB00, which replaces 0x56 in
    // 0x12345678.
    hle_host_gpu_reg_mask(0xFFFFFC, 0xFF00, 0xABCD);
    EXPECT_EQ(hle_host_gpu_reg(0xFFFFFC), 0x1234AB78u);
}

TEST_F(Nv2a, RegisterEventsLandInTheTraceOnlyInPushBufferMode)
{
    wr(NV_PCRTC_INTR, 1);
    wr(NV_PMC_INTR_EN, 1);
    // The two writes above were made outside push-buffer mode, so the event count is still 0 and
    // the dump prints nothing.
    EXPECT_EQ(hle_host_gpu_trace_mark(), 0u);
    std::string log = capture_stderr([] { hle_host_gpu_trace_dump("test", 0); });
    EXPECT_EQ(log, "");

    hle_host_pb_mode(true);
    wr(NV_PCRTC_INTR, 1);
    wr(NV_PMC_INTR_EN, 1);
    wr(NV_PCRTC_START, 0x1000);
    hle_host_gpu_trace(NC_GTR_IRQL, 0x01000200);
    // A kind the trace has no name for is still recorded, and the dump prints it as "?". With the
    // three register writes and the IRQL event that makes five.
    hle_host_gpu_trace(99, 1);
    EXPECT_EQ(hle_host_gpu_trace_mark(), 5u);
    log = capture_stderr([] { hle_host_gpu_trace_dump("stall", 0); });
    EXPECT_NE(log.find("Morvo-native-trace: stall: 5 GPU events, from 150 before the mark"), std::string::npos) << log;
    EXPECT_NE(log.find(" +0.00 pcrtc-clr 1"), std::string::npos) << log;
    EXPECT_NE(log.find(" pmc-en 1 "), std::string::npos) << log;
    EXPECT_NE(log.find(" start 1000 "), std::string::npos) << log;
    EXPECT_NE(log.find(" irql 1000200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" ? 1\n"), std::string::npos) << log;
}

TEST(GpuTrace, DumpWindowCoversTheMarkAndWhatTheRingStillHolds)
{
    struct Case {
        uint32_t mark, end;
        bool shows;
        uint32_t start, stop;
    };
    // The window runs from 150 before the mark to 6000 after it, cut at 0 and at the end. The ring
    // keeps the last 32768 events, so with the end at 40000 the oldest is 40000 - 32768 = 7232.
    // For mark 0 that lies past the stop at 6000, and there is nothing to show.
    const Case cases[] = {
        {100, 200, true, 0, 200},              // fewer than 150 before the mark
        {1000, 9000, true, 850, 7000},         // 150 before, 6000 after
        {39000, 40000, true, 38850, 40000},
        {0, 40000, false, 7232, 6000},         // the ring no longer holds the events after the mark
        {0, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mark << " " << c.end);
        // Starting both at 1 shows that they are written even when the call returns false: the
        // empty trace must give 0 and 0.
        uint32_t start = 1, stop = 1;
        EXPECT_EQ(nc_gpu_trace_window(c.mark, c.end, &start, &stop), c.shows);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(stop, c.stop);
    }
}

TEST(Nv2aCensus, CountsAccessesAndReportsTheBusiestRegisters)
{
    // Set before the block is initialised inside the capture. After the capture the variable is
    // removed and the block initialised once more, so that the census doesn't carry over.
    test_env("NC_NV2A_CENSUS", "1");
    nc_mmio_reset();
    std::string log = capture_stderr([] {
        ASSERT_TRUE(nc_dev_nv2a_block_init());
        for (int i = 0; i < 5; i++)
            rd(NV_PTIMER_TIME_LO);
        wr(0x1234, 7);
        wr(0x1234, 8);
        nc_dev_nv2a_census_report();
        nc_dev_nv2a_census_report();   // counts start afresh: nothing new to report
    });
    test_env("NC_NV2A_CENSUS", nullptr);
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    EXPECT_NE(log.find("Morvo-native-nv2a: new register 009400: first read "), std::string::npos) << log;
    EXPECT_NE(log.find("Morvo-native-nv2a: new register 001234: first write 00000007"), std::string::npos) << log;
    EXPECT_NE(log.find("Morvo-native-nv2a: registers/s: 009400:r5/w0="), std::string::npos) << log;
    // The report gives the last value seen, 8, whereas the "first write" line above holds the 7
    // that came first.
    EXPECT_NE(log.find(" 001234:r0/w2=00000008\n"), std::string::npos) << log;
    // The first and the last match are at the same place, so the heading occurs once and the
    // second report printed none.
    EXPECT_EQ(log.find("registers/s:"), log.rfind("registers/s:")) << log;
}

TEST_F(Nv2a, RestoredBlockRecomputesTheLine)
{
    uint8_t *block = nc_dev_nv2a_block();
    ASSERT_NE(block, nullptr);
    uint32_t one = 1;
    // Copying straight into the block goes round the register writes, as a restored state does, so
    // the line stays low until nc_dev_nv2a_restored works it out from the stored words.
    memcpy(block + NV_PMC_INTR_EN, &one, 4);
    memcpy(block + NV_PCRTC_INTR, &one, 4);
    memcpy(block + NV_PCRTC_INTR_EN, &one, 4);
    EXPECT_FALSE(line3());
    nc_dev_nv2a_restored();
    EXPECT_TRUE(line3());
}

namespace {

std::vector<uint8_t> nv2a_saved()
{
    NcBuf buf = {};
    EXPECT_TRUE(nc_nv2a_state_save(&buf));
    std::vector<uint8_t> out(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    return out;
}

bool nv2a_loaded(const std::vector<uint8_t> &section)
{
    NcRd rd = nc_rd_make(section.data(), section.size());
    return nc_nv2a_state_load(&rd, 1);
}

// A section by hand: {vblanks 7, 50 Hz period, npages}, then {index, page of the index's low byte + 1}.
std::vector<uint8_t> nv2a_section(uint32_t npages, std::vector<uint32_t> indexes)
{
    // The 20 bytes are two 64-bit values, the count and the period, followed by the 32-bit page
    // count at offset 16.
    std::vector<uint8_t> out(20);
    uint64_t head[2] = {7, NC_VB_NS_50};
    memcpy(out.data(), head, 16);
    memcpy(out.data() + 16, &npages, 4);
    for (uint32_t i : indexes) {
        out.insert(out.end(), (const uint8_t *)&i, (const uint8_t *)&i + 4);
        out.insert(out.end(), NC_PAGES_SIZE, (uint8_t)(i + 1));
    }
    return out;
}

}  // namespace

TEST_F(Nv2a, StateKeepsTheCountThePeriodAndTheNonZeroPages)
{
    nc_dev_nv2a_vblank_reset();
    std::vector<uint8_t> presets = nv2a_saved();
    uint32_t npages;
    memcpy(&npages, presets.data() + 16, 4);
    // The presets' pages: PMC, PBUS, PFB, PCRTC and PRAMDAC.
    EXPECT_EQ(npages, 5u);
    ASSERT_EQ(presets.size(), 20u + 5 * (4 + NC_PAGES_SIZE));

    nc_dev_nv2a_vblank_restore(1234, NC_VB_NS_50);
    wr(NV_PCRTC_INTR_EN, 1);
    wr(NV_PMC_INTR_EN, 1);
    wr(NV_PCRTC_START, 0x00F00000);
    wr(NC_NV2A_SIZE - 4, 0x55AA55AA);                 // the last page
    uint32_t one = 1;
    // Copied into the block because a register write of 1 would clear the bit. The copy doesn't
    // touch the interrupt line, hence the update call that follows.
    memcpy(nc_dev_nv2a_block() + NV_PCRTC_INTR, &one, 4);   // a vertical blank pending
    nc_dev_nv2a_update_irq();
    ASSERT_TRUE(line3());
    std::vector<uint8_t> block(nc_dev_nv2a_block(), nc_dev_nv2a_block() + NC_NV2A_SIZE);
    std::vector<uint8_t> section = nv2a_saved();

    // Drops the line and the registers, so that the line seen after the load can come from nothing
    // but the loaded state.
    nc_irq_init();                                    // another machine
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    nc_dev_nv2a_vblank_reset();
    // Dirties a page the saved state doesn't have; the comparison of the whole block fails if the
    // load leaves it in place.
    wr(0x123450, 0x99);
    ASSERT_FALSE(line3());
    ASSERT_TRUE(nv2a_loaded(section));
    EXPECT_EQ(memcmp(nc_dev_nv2a_block(), block.data(), NC_NV2A_SIZE), 0);
    EXPECT_EQ(nc_dev_nv2a_vblanks(), 1234u);
    EXPECT_EQ(hle_host_vblank_period_ns(), NC_VB_NS_50);
    EXPECT_TRUE(line3());
    // Puts the count and the period back, so the 50 Hz setting doesn't reach later tests.
    nc_dev_nv2a_vblank_reset();
}

TEST_F(Nv2a, DamagedStatesAreRefusedAndLeaveTheBlockClear)
{
    nc_dev_nv2a_vblank_reset();
    std::vector<uint8_t> cut = nv2a_section(2, {0, 256});
    cut.pop_back();
    std::vector<uint8_t> no_head = nv2a_section(0, {});
    no_head.pop_back();
    const struct {
        const char *what;
        std::vector<uint8_t> section;
    } cases[] = {
        {"index past the block", nv2a_section(1, {4096})},
        {"index repeated", nv2a_section(2, {3, 3})},
        {"indexes out of order", nv2a_section(2, {256, 0})},
        {"short last page", cut},
        {"fewer pages than counted", nv2a_section(3, {0, 1})},
        {"short record", no_head},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Raised again for every row, because the refused load before it cleared the enables along
        // with the rest of the block. Without a line that is up, the check that it drops would
        // prove nothing.
        wr(NV_PMC_INTR_EN, 1);
        wr(NV_PCRTC_INTR_EN, 1);
        uint32_t one = 1;
        memcpy(nc_dev_nv2a_block() + NV_PCRTC_INTR, &one, 4);
        nc_dev_nv2a_update_irq();
        ASSERT_TRUE(line3());
        EXPECT_FALSE(nv2a_loaded(c.section));
        EXPECT_EQ(nc_pages_count(nc_dev_nv2a_block(), NC_NV2A_PAGES), 0u);
        EXPECT_FALSE(line3());
        // The sections with a full header carry a count of 7, so 0 shows that the header isn't
        // applied before the pages have been accepted.
        EXPECT_EQ(nc_dev_nv2a_vblanks(), 0u);   // the count is set only by a load that succeeds
    }
    ASSERT_TRUE(nv2a_loaded(nv2a_section(1, {4094})));   // the same kind of section, whole
    // The fill is the low byte of 4094 + 1 = 0xFFF, which is 0xFF. One non-zero page in total
    // means that the load brings back none of the presets.
    EXPECT_EQ(nc_dev_nv2a_block()[4094 * NC_PAGES_SIZE], 0xFFu);
    EXPECT_EQ(nc_pages_count(nc_dev_nv2a_block(), NC_NV2A_PAGES), 1u);
    EXPECT_EQ(nc_dev_nv2a_vblanks(), 7u);
    nc_dev_nv2a_vblank_reset();
}
