// Vertical-blank timing as arithmetic: the frame period from the video mode and the mods multiplier,
// the host-display period learner, the next host vsync, the presenter's pick-up offset, the phase-locked
// deadline, the uncapped wait's decisions, the raster line, and the PTIMER alarm thread on an injected
// guest clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "hw/xbox/hle/pb/pbmode.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "native/dev/nv2a_ptimer.h"
#include "native/dev/nv2a_vblank.h"
#include "native/kernel/ke_time.h"
#include "tests/support/stderr_capture.h"

#define MS 1000000ull

class Nv2aVblank : public testing::Test {
protected:
    void SetUp() override { nc_dev_nv2a_vblank_reset(); }
};

TEST_F(Nv2aVblank, PeriodFollowsTheModeAndTheMultiplier)
{
    struct Case {
        uint32_t hz, mul;
        uint64_t frame_ns;
        const char *line;   // logged when the period changed; null: no line
    };
    const Case cases[] = {
        {60, 1, 16683333, nullptr},   // the start value: no change, no line
        {50, 1, 20000000, "nv2a: vblank at 50 Hz (the video mode)"},
        {60, 2, 8341666, "nv2a: vblank at 120 Hz (the video mode, a mod's rate)"},
        {60, 5, 16683333, "nv2a: vblank at 60 Hz (the video mode)"},   // 5 counts as 1
        {57, 1, 16683333, nullptr},                                     // anything but 50 is 60
        {50, 4, 5000000, "nv2a: vblank at 200 Hz (the video mode, a mod's rate)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz x" << c.mul);
        std::string log = capture_stderr([&] {
            nc_dev_nv2a_vblank_multiply(c.mul);
            nc_dev_nv2a_refresh(c.hz);
        });
        EXPECT_EQ(hle_host_vblank_period_ns(), c.frame_ns);
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("vblank at"), std::string::npos) << log;
        }
    }
}

TEST_F(Nv2aVblank, HostDisplayPeriodIsLearnedFromPlausibleIntervalsOnly)
{
    struct Case {
        std::vector<uint64_t> vsyncs;
        uint64_t period;
    };
    const Case cases[] = {
        {{1000 * MS}, 0},                                          // one vsync: no interval
        {{1000 * MS, 1000 * MS}, 0},                               // the same time twice
        {{1000 * MS, 1004 * MS}, 0},                               // 4 ms: too short
        {{1000 * MS, 1060 * MS}, 0},                               // 60 ms: too long
        {{1000 * MS, 1016 * MS}, 16 * MS},                         // learned
        {{1000 * MS, 1016 * MS, 1033 * MS}, 16 * MS + MS / 16},    // a sixteenth of the way to 17
        {{1000 * MS, 1016 * MS, 1048 * MS}, 16 * MS},              // two periods: q = 16
        {{1000 * MS, 1016 * MS, 1116 * MS}, 16 * MS},              // six periods: ignored
        {{1000 * MS, 1016 * MS, 1024 * MS}, 16 * MS - MS / 2},     // n = 1 (rounded), q = 8
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vsyncs.size());
        nc_dev_nv2a_vblank_reset();
        for (uint64_t t : c.vsyncs)
            nc_dev_nv2a_display_vsync(t);
        uint64_t vsync, period;
        int64_t off;
        nc_dev_nv2a_display_state(&vsync, &period, &off);
        EXPECT_EQ(period, c.period);
        EXPECT_EQ(vsync, c.vsyncs.back());
    }
}

TEST_F(Nv2aVblank, NextVsyncIsPredictedWhileTheLastOneIsFresh)
{
    EXPECT_EQ(nc_dev_nv2a_next_vsync(1000 * MS), 0u);   // nothing known
    nc_dev_nv2a_display_vsync(984 * MS);
    nc_dev_nv2a_display_vsync(1000 * MS);                // period 16 ms
    EXPECT_EQ(nc_dev_nv2a_next_vsync(1020 * MS), 1032 * MS);
    EXPECT_EQ(nc_dev_nv2a_next_vsync(1032 * MS), 1048 * MS);
    EXPECT_EQ(nc_dev_nv2a_next_vsync(990 * MS), 1000 * MS);
    EXPECT_EQ(nc_dev_nv2a_next_vsync(1200 * MS), 1208 * MS);
    EXPECT_EQ(nc_dev_nv2a_next_vsync(1250 * MS), 0u);
}

TEST_F(Nv2aVblank, PickUpOffsetMovesASixteenthOfTheErrorAndLogsLargeMoves)
{
    nc_dev_nv2a_display_vsync(984 * MS);
    nc_dev_nv2a_display_vsync(1000 * MS);
    uint64_t vsync, period;
    int64_t off;
    std::string log = capture_stderr([] { nc_dev_nv2a_display_pickup(1004 * MS); });
    nc_dev_nv2a_display_state(&vsync, &period, &off);
    EXPECT_EQ(off, (int64_t)(4 * MS));
    EXPECT_NE(log.find("nv2a: the presenter picks frames up 4.0 ms after the panel's vsync (period 16.00 ms): "
                       "vblanks 12.0 ms after the vsync"),
              std::string::npos)
        << log;
    // 20 ms after the vsync is 4 ms into the next period: no error. 1 ms (wrapped from 17) pulls back.
    log = capture_stderr([] {
        nc_dev_nv2a_display_pickup(1020 * MS);
        nc_dev_nv2a_display_pickup(1017 * MS);
    });
    nc_dev_nv2a_display_state(&vsync, &period, &off);
    EXPECT_EQ(off, (int64_t)(4 * MS - 3 * MS / 16));
    EXPECT_EQ(log, "");   // moved less than 2 ms
    // Across the period's end the error wraps: 15 ms after is -5 ms from 4 ms, not +11.
    nc_dev_nv2a_display_pickup(1015 * MS);
    int64_t before = off;
    nc_dev_nv2a_display_state(&vsync, &period, &off);
    EXPECT_LT(off, before);
}

// Host display fresh at 1000 ms; base 990 ms.
TEST_F(Nv2aVblank, DeadlineLocksToTheHostDisplayOnlyWhenItFitsTheFrame)
{
    const uint64_t base = 990 * MS, vsync = 1000 * MS;
    struct Case {
        const char *what;
        uint64_t frame, period, now;
        int64_t pick_off;
        bool locked;
        uint64_t n;
    };
    const Case cases[] = {
        {"60 Hz mode on a 60 Hz display", NC_VB_NS_60, 16666667, 1001 * MS, -1, true, 1},
        {"60 Hz mode on 120 Hz", NC_VB_NS_60, 8333333, 1001 * MS, -1, true, 2},
        {"60 Hz mode on 144 Hz", NC_VB_NS_60, 6944444, 1001 * MS, -1, false, 0},
        {"50 Hz mode on 60 Hz", NC_VB_NS_50, 16666667, 1001 * MS, -1, false, 0},
        {"a vsync 200 ms old still locks", NC_VB_NS_60, 16666667, 1200 * MS, -1, true, 1},
        {"a vsync 200 ms + 1 ns old does not", NC_VB_NS_60, 16666667, 1200 * MS + 1, -1, false, 0},
        {"no period learned", NC_VB_NS_60, 0, 1001 * MS, -1, false, 0},
        {"with a measured pick-up", NC_VB_NS_60, 16666667, 1001 * MS, 5 * MS, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t d = nc_dev_nv2a_vblank_deadline(base, c.frame, vsync, c.period, c.pick_off, c.now);
        if (!c.locked) {
            EXPECT_EQ(d, base + c.frame);
            continue;
        }
        int64_t p = (int64_t)c.period, d0 = (int64_t)(base + c.n * c.period);
        int64_t target = c.pick_off >= 0 ? (int64_t)vsync + p / 2 + c.pick_off : (int64_t)vsync - 3 * (int64_t)MS;
        int64_t e = ((d0 - target) % p + p) % p;
        if (e > p / 2)
            e -= p;
        int64_t corr = std::clamp<int64_t>(-e / 8, -500000, 500000);
        EXPECT_EQ((int64_t)d, d0 + corr);
    }
    // The correction is held to 0.5 ms a frame, and vanishes on target.
    uint64_t p = 16 * MS;
    EXPECT_EQ(nc_dev_nv2a_vblank_deadline(vsync - 3 * MS - p, 16 * MS, vsync, p, -1, vsync), vsync - 3 * MS);
    EXPECT_EQ(nc_dev_nv2a_vblank_deadline(vsync - p, 16 * MS, vsync, p, -1, vsync), vsync - 375000);
    EXPECT_EQ(nc_dev_nv2a_vblank_deadline(vsync - p + 5 * MS, 16 * MS, vsync, p, -1, vsync), vsync + 5 * MS - 500000);
    EXPECT_EQ(nc_dev_nv2a_vblank_deadline(vsync - p + 9 * MS, 16 * MS, vsync, p, -1, vsync), vsync + 9 * MS + 500000);
    EXPECT_EQ(nc_dev_nv2a_vblank_deadline(vsync - 3 * MS - p + 800000, 16 * MS, vsync, p, -1, vsync),
              vsync - 3 * MS + 800000 - 100000);
}

TEST_F(Nv2aVblank, UncappedWaitEndsEarlyOnlyForAStalledDecoderAndAnAcknowledgedBlank)
{
    const uint64_t base = 100 * MS, deadline = base + NC_VB_NS_60;
    struct Case {
        const char *what;
        uint64_t now;
        bool stalled, pending;
        NcVblankStep step;
        uint64_t until;
        uint32_t wait_ms;
    };
    const Case cases[] = {
        {"stalled 2 ms after, acknowledged", base + 2 * MS, true, false, NC_VB_NOW, 0, 0},
        {"stalled, not acknowledged", base + 2 * MS, true, true, NC_VB_SLEEP, base + 2 * MS + 250000, 0},
        {"stalled 0.5 ms after the last", base + MS / 2, true, false, NC_VB_SLEEP, base + MS / 2 + 250000, 0},
        {"not stalled, deadline far", base + 2 * MS, false, false, NC_VB_WAIT_FLIP, 0, 14},
        {"not stalled, deadline 1.5 ms away", deadline - 1500000, false, false, NC_VB_SLEEP, deadline - 1250000, 0},
        {"not stalled, deadline 1.5 ms + 1 ns away", deadline - 1500001, false, false, NC_VB_WAIT_FLIP, 0, 1},
        {"close to the deadline", deadline - 100000, false, false, NC_VB_SLEEP, deadline, 0},
        {"at the deadline", deadline, true, false, NC_VB_AT_DEADLINE, deadline, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NcVblankUncap s = nc_dev_nv2a_uncap_step(c.now, base, deadline, c.stalled, c.pending);
        EXPECT_EQ(s.step, c.step);
        if (c.step == NC_VB_SLEEP) {
            EXPECT_EQ(s.until_ns, c.until);
        }
        if (c.step == NC_VB_WAIT_FLIP) {
            EXPECT_EQ(s.wait_ms, c.wait_ms);
        }
    }
}

TEST_F(Nv2aVblank, RasterLineRunsOncePerFrame)
{
    // Reset: the last vertical blank at 0.
    EXPECT_EQ(nc_dev_nv2a_raster(0), 0u);
    EXPECT_EQ(nc_dev_nv2a_raster(NC_VB_NS_60 / 2), 262u);
    EXPECT_EQ(nc_dev_nv2a_raster(NC_VB_NS_60 - 1), 524u);
    EXPECT_EQ(nc_dev_nv2a_raster(NC_VB_NS_60 * 7 + NC_VB_NS_60 / 525 + 1000), 1u);
}

TEST(Nv2aPtimer, NextAlarmComesFromTheThirtyTwoBitTimerWord)
{
    struct Case {
        uint64_t now;
        uint32_t alarm;
        uint64_t next;
    };
    const Case cases[] = {
        {0x100000000ull + 64, 64 + 5 * (uint32_t)MS, 0x100000000ull + 64 + 5 * MS},   // 5 ms ahead
        {0x100000000ull + 70, 64 + 5 * (uint32_t)MS, 0x100000000ull + 70 + 5 * MS},   // from the word (bits 0-4 clear)
        {0x100000000ull + 64, 32, 0x100000000ull + 64},                                // just behind: at once
        {0x1FFFFFFF0ull, 0x10, 0x1FFFFFFF0ull + 0x30},   // across the word's wrap (from 0xFFFFFFE0)
    };
    for (const Case &c : cases)
        EXPECT_EQ(nc_dev_nv2a_alarm_next(c.now, c.alarm), c.next) << c.now << " " << c.alarm;
}

static uint64_t g_fake_ns;
static uint64_t fake_mono()
{
    return __atomic_load_n(&g_fake_ns, __ATOMIC_RELAXED);
}

// The alarm thread on an injected guest clock: it fires when guest time reaches the alarm, not before.
TEST(Nv2aPtimer, AlarmFiresWhenGuestTimeReachesIt)
{
    nc_irq_init();
    nc_mmio_reset();
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    nc_ke_time_reset();
    __atomic_store_n(&g_fake_ns, 5000 * MS, __ATOMIC_RELAXED);
    g_nc_ke_clocks.mono_ns = fake_mono;
    g_nc_ke_clocks.coarse_ns = fake_mono;

    uint64_t v = 1;
    ASSERT_TRUE(nc_mmio_access(NC_NV2A_BASE + NV_PMC_INTR_EN, 4, true, &v));
    ASSERT_TRUE(nc_mmio_access(NC_NV2A_BASE + NV_PTIMER_INTR_EN, 4, true, &v));
    uint64_t timer = 0;
    ASSERT_TRUE(nc_mmio_access(NC_NV2A_BASE + NV_PTIMER_TIME_LO, 4, false, &timer));
    v = (uint32_t)(timer + 5 * MS);
    ASSERT_TRUE(nc_mmio_access(NC_NV2A_BASE + NV_PTIMER_ALARM, 4, true, &v));

    auto fired = [](uint64_t real_ms) {
        for (uint64_t waited = 0; waited < real_ms; waited++) {
            if (hle_host_gpu_reg(NV_PTIMER_INTR) & 1)
                return true;
            usleep(1000);
        }
        return false;
    };
    EXPECT_FALSE(fired(60));   // guest time stands still: three of the thread's 20 ms waits
    __atomic_store_n(&g_fake_ns, 5000 * MS + 4 * MS, __ATOMIC_RELAXED);
    EXPECT_FALSE(fired(60));
    __atomic_store_n(&g_fake_ns, 5000 * MS + 5 * MS, __ATOMIC_RELAXED);
    EXPECT_TRUE(fired(5000));
    // The thread raises the line just after it sets the status bit the loop above saw.
    uint32_t enabled = 0, pending = 0;
    for (uint32_t waited = 0; waited < 5000; waited++) {
        nc_irq_state(&enabled, &pending);
        if (pending & (1u << NC_IRQ_NV2A))
            break;
        usleep(1000);
    }
    EXPECT_TRUE(pending & (1u << NC_IRQ_NV2A));

    // Cleared, it stays clear: the next meeting is 2^32 ns on.
    v = 1;
    ASSERT_TRUE(nc_mmio_access(NC_NV2A_BASE + NV_PTIMER_INTR, 4, true, &v));
    __atomic_store_n(&g_fake_ns, 5000 * MS + 50 * MS, __ATOMIC_RELAXED);
    EXPECT_FALSE(fired(60));

    // A new block forgets the pending alarm: 2^32 ns on, nothing fires.
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    __atomic_store_n(&g_fake_ns, 5000 * MS + 5 * MS + (1ull << 32), __ATOMIC_RELAXED);
    EXPECT_FALSE(fired(60));
    nc_ke_time_reset();
}

// Synthetic host vsyncs every P from V0: frame after frame, the vertical blank's phase settles on its
// target (3 ms before the vsync, or half a period after the presenter's pick-up), never moving more
// than 0.5 ms a frame, and the guest period becomes the display's.
TEST_F(Nv2aVblank, VerticalBlanksSettleOnTheHostVsyncPhase)
{
    const int64_t p = 16666667, v0 = 5000 * (int64_t)MS;
    struct Case {
        int64_t pick_off;   // -1: not measured
        int64_t target;     // phase after the vsync the blanks settle on
    };
    const Case cases[] = {{-1, p - 3 * (int64_t)MS}, {5 * (int64_t)MS, (p / 2 + 5 * (int64_t)MS) % p}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pick_off);
        uint64_t base = (uint64_t)(v0 + 7 * (int64_t)MS);
        for (int frame = 0; frame < 300; frame++) {
            uint64_t vsync = (uint64_t)(v0 + ((int64_t)base - v0) / p * p);   // the latest one
            uint64_t next = nc_dev_nv2a_vblank_deadline(base, NC_VB_NS_60, vsync, (uint64_t)p, c.pick_off, base);
            ASSERT_LE(llabs((int64_t)(next - base) - p), 500000) << frame;
            base = next;
        }
        int64_t phase = ((int64_t)base - v0) % p;
        int64_t miss = phase - c.target;
        miss = miss > p / 2 ? miss - p : miss < -p / 2 ? miss + p : miss;
        EXPECT_LE(llabs(miss), 8) << phase;   // within the rounding of e / 8
    }
}

// A 50 Hz mode saved under a mods multiplier of 2 (10 ms) comes back as 50 Hz, not as 60 Hz x 2.
TEST_F(Nv2aVblank, RestoreTakesTheCountAndTheModeAndForgetsTheHostPhase)
{
    nc_dev_nv2a_display_vsync(984 * MS);
    nc_dev_nv2a_display_vsync(1000 * MS);
    nc_dev_nv2a_display_pickup(1004 * MS);
    nc_dev_nv2a_vblank_multiply(2);
    std::string log = capture_stderr([] { nc_dev_nv2a_vblank_restore(1234, NC_VB_NS_50 / 2); });
    EXPECT_EQ(nc_dev_nv2a_vblanks(), 1234u);
    EXPECT_EQ(hle_host_vblank_period_ns(), NC_VB_NS_50 / 2);   // 10 ms under a multiplier of 2: the 50 Hz mode
    EXPECT_NE(log.find("nv2a: vblank at 100 Hz (the video mode, a mod's rate)"), std::string::npos) << log;
    uint64_t vsync, period;
    int64_t off;
    nc_dev_nv2a_display_state(&vsync, &period, &off);
    EXPECT_EQ(vsync, 0u);
    EXPECT_EQ(period, 16 * MS);   // learned: kept
    EXPECT_EQ(off, -1);
    nc_dev_nv2a_vblank_multiply(1);
    nc_dev_nv2a_vblank_restore(7, NC_VB_NS_60);
    EXPECT_EQ(hle_host_vblank_period_ns(), NC_VB_NS_60);
    nc_dev_nv2a_vblank_restore(7, NC_VB_NS_50);
    EXPECT_EQ(hle_host_vblank_period_ns(), NC_VB_NS_50);
}

TEST_F(Nv2aVblank, DisplayModeReachesTheFrontEndWithItsFrameBufferWhenOneIsGiven)
{
    hle_pb_reset();
    nc_dev_nv2a_display_mode(2560, 0x00010012, 50, 0x03C00000);
    nc_dev_nv2a_display_mode(1280, 0x12, 60, 0);
    HlePbStats calls = hle_pb_stats();
    EXPECT_EQ(calls.display_modes, 2u);
    EXPECT_EQ(calls.pitch, 1280u);
    EXPECT_EQ(calls.format, 0x12u);
    EXPECT_EQ(calls.refresh_hz, 60u);
    EXPECT_EQ(calls.display_fbs, 1u);
    EXPECT_EQ(calls.display_fb, 0x03C00000u);
}
