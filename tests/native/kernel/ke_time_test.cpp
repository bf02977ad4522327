// Guest time on injected host clocks: pauses, holds, deadlines, the per-op cache, and the console
// clocks and guest variables built on it (these on a real guest window).
#include "native/kernel/ke_time.h"

#include "native/compat/compat.h"
#include "native/core/vm.h"
#include "native/kernel/kernel.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#define MS 1000000ull
#define S 1000000000ull

static uint64_t t_mono, t_coarse;
static struct timespec t_utc;
static uint64_t fake_mono()
{
    return t_mono;
}
static uint64_t fake_coarse()
{
    return t_coarse;
}
static void fake_utc(struct timespec *out)
{
    *out = t_utc;
}

// Moves both host clocks on.
static void advance(uint64_t ns)
{
    t_mono += ns;
    t_coarse += ns;
}

struct KeTime : testing::Test {
    void SetUp() override
    {
        nc_ke_time_reset();
        g_nc_ke_clocks = {fake_mono, fake_coarse, fake_utc};
        t_mono = t_coarse = 100 * S;
        t_utc = {1700000000, 0};
    }
    void TearDown() override { nc_ke_time_reset(); }
};

TEST_F(KeTime, PauseStopsGuestTimeAndItResumesWhereItStood)
{
    EXPECT_EQ(nc_ke_now_ns(), 100 * S);
    nc_ke_pause_begin();
    advance(2 * S);
    EXPECT_EQ(nc_ke_now_ns(), 100 * S);
    EXPECT_FALSE(nc_ke_hold_begin());   // time already stands still
    EXPECT_EQ(nc_ke_pause_end(), 2 * S);
    EXPECT_EQ(nc_ke_now_ns(), 100 * S);
    advance(MS);
    EXPECT_EQ(nc_ke_now_ns(), 100 * S + MS);
}

TEST_F(KeTime, HoldRunsEightMillisecondsThenStandsStill)
{
    struct {
        uint64_t hold_ms, excluded_ms;
    } cases[] = {{3, 0}, {5, 0}, {8, 0}, {20, 12}};
    uint64_t excluded_sum = 0;
    for (const auto &c : cases) {
        uint64_t g0 = nc_ke_now_ns();
        ASSERT_TRUE(nc_ke_hold_begin());
        for (uint64_t ms = 1; ms <= c.hold_ms; ms++) {
            advance(MS);
            EXPECT_EQ(nc_ke_now_ns(), g0 + (ms < 8 ? ms : 8) * MS) << c.hold_ms << " ms hold at " << ms;
        }
        uint64_t held = 0;
        EXPECT_EQ(nc_ke_hold_end(&held), c.excluded_ms * MS);
        EXPECT_EQ(held, c.hold_ms * MS);
        EXPECT_EQ(nc_ke_now_ns(), g0 + (c.hold_ms < 8 ? c.hold_ms : 8) * MS);
        excluded_sum += c.excluded_ms * MS;
    }
    uint64_t excluded = 0, longest = 0;
    EXPECT_EQ(nc_ke_held(&excluded, &longest), 4u);
    EXPECT_EQ(excluded, excluded_sum);
    EXPECT_EQ(longest, 20 * MS);
    EXPECT_EQ(nc_ke_held(&excluded, &longest), 0u);
}

// A pause that begins inside a hold whose grace has run out keeps the hold's freeze point: guest time
// neither jumps ahead at the pause nor back when the hold ends after it.
TEST_F(KeTime, PauseInsideAHoldNeverMovesTimeBackOrForth)
{
    uint64_t g0 = nc_ke_now_ns();
    ASSERT_TRUE(nc_ke_hold_begin());
    advance(20 * MS);
    nc_ke_pause_begin();
    advance(100 * MS);
    EXPECT_EQ(nc_ke_now_ns(), g0 + 8 * MS);
    EXPECT_EQ(nc_ke_pause_end(), 112 * MS);
    uint64_t held;
    EXPECT_EQ(nc_ke_hold_end(&held), 0u);
    EXPECT_EQ(nc_ke_now_ns(), g0 + 8 * MS);
}

TEST_F(KeTime, HostTimeOfDeadlines)
{
    EXPECT_EQ(nc_ke_host_ns(nc_ke_now_ns() + 7 * MS), t_mono + 7 * MS);
    uint64_t g0 = nc_ke_now_ns(), h0 = t_mono;
    ASSERT_TRUE(nc_ke_hold_begin());   // freezes at h0 + 8 ms
    EXPECT_EQ(nc_ke_host_ns(g0 + 10 * MS), h0 + 10 * MS);   // still in the grace: on time
    advance(18 * MS);                                        // 10 ms past the freeze point
    EXPECT_EQ(nc_ke_host_ns(g0 + 13 * MS), t_mono + 5 * MS);
    EXPECT_EQ(nc_ke_host_ns(g0 + 8 * MS + 200000), t_mono + MS);
    EXPECT_EQ(nc_ke_host_ns(g0 + 4 * MS), h0 + 4 * MS);      // before the freeze: unchanged
    uint64_t held;
    nc_ke_hold_end(&held);
    EXPECT_EQ(nc_ke_host_ns(g0 + 13 * MS), t_mono + 5 * MS);
}

TEST_F(KeTime, OneSystemOpSeesOneTimeUntilTheCoarseClockTicks)
{
    nc_ke_time_enter();
    uint64_t g = nc_ke_now_ns();
    t_mono += 300000;
    EXPECT_EQ(nc_ke_now_ns(), g);
    uint64_t other = 0;
    std::thread([&] { other = nc_ke_now_ns(); }).join();
    EXPECT_EQ(other, g + 300000);
    nc_ke_time_stale();
    EXPECT_EQ(nc_ke_now_ns(), g + 300000);
    t_mono += 300000;
    t_coarse += 4 * MS;
    EXPECT_EQ(nc_ke_now_ns(), g + 600000);
    nc_ke_time_leave();
    t_mono += 1;
    EXPECT_EQ(nc_ke_now_ns(), g + 600001);
}

// On the host's own clocks the op thread reads the host clock through the time-stamp counter once it
// has measured the rate: its readings never go back, never lead the real clock and lag it by little.
TEST_F(KeTime, OpThreadFollowsTheHostClockThroughTheCounter)
{
    nc_ke_time_reset();
    nc_ke_time_enter();
    uint64_t start = nc_mono_ns(), last_host = 0, last_guest = 0;
    for (uint64_t before = start; before - start < 80 * MS; before = nc_mono_ns()) {
        nc_ke_time_stale();
        uint64_t host = nc_ke_host_now_ns(), guest = nc_ke_now_ns();
        uint64_t after = nc_mono_ns();
        ASSERT_GE(host, last_host);
        ASSERT_GE(guest, last_guest);
        ASSERT_LE(host, after + 10000);
        ASSERT_LE(guest, after + 10000);   // no pause yet: guest time is host time
        ASSERT_GE(host + MS, before);
        ASSERT_GE(guest + MS, before);
        last_host = host;
        last_guest = guest;
    }
    nc_ke_time_leave();
}

TEST_F(KeTime, SavestateRecordRestoresGuestTime)
{
    nc_ke_pause_begin();
    advance(S);
    nc_ke_pause_end();
    uint64_t boot, offset, guest;
    nc_ke_state(&boot, &offset, &guest);
    EXPECT_EQ(guest, 100 * S);
    advance(50 * S);
    EXPECT_EQ(nc_ke_state_set(boot, offset, guest), t_mono - 100 * S);
    EXPECT_EQ(nc_ke_now_ns(), 100 * S);
}

// The console clocks and guest variables, with a kernel whose data exports sit in guest RAM.
struct KeClock : KeTime {
    NcVm vm = {};
    NcKernel *k = nullptr;
    static constexpr uint32_t tick_va = 0x80003000u, itime_va = 0x80003010u, stime_va = 0x80003020u;
    static constexpr uint32_t arg_va = 0x80003040u;

    void SetUp() override
    {
        KeTime::SetUp();
        ASSERT_TRUE(nc_vm_init(&vm, 64u << 20));
        k = (NcKernel *)calloc(1, sizeof(NcKernel));
        k->vm = &vm;
        for (const NcExport &row : k_exports) {
            if (!strcmp(row.name, "KeTickCount"))
                k->data_va[row.ordinal] = tick_va;
            if (!strcmp(row.name, "KeInterruptTime"))
                k->data_va[row.ordinal] = itime_va;
            if (!strcmp(row.name, "KeSystemTime"))
                k->data_va[row.ordinal] = stime_va;
        }
    }
    void TearDown() override
    {
        free(k);
        nc_kernel_set_clock(0);
        KeTime::TearDown();
    }

    uint64_t call(const char *name, uint32_t a0 = 0, uint32_t a1 = 0)
    {
        uint32_t args[NC_KERNEL_ARGS_MAX] = {a0, a1};
        for (const NcExport &row : k_exports)
            if (!strcmp(row.name, name))
                return k->handlers[row.ordinal](k, nullptr, args);
        ADD_FAILURE() << name;
        return ~0ull;
    }
    uint32_t u32(uint32_t va) { return nc_guest_u32(&vm, va); }
    // A KSYSTEM_TIME whose two high words agree.
    uint64_t ksystem(uint32_t va)
    {
        EXPECT_EQ(u32(va + 4), u32(va + 8));
        return (uint64_t)u32(va + 4) << 32 | u32(va);
    }
    int64_t query_system_time()
    {
        call("KeQuerySystemTime", arg_va);
        return (int64_t)((uint64_t)u32(arg_va + 4) << 32 | u32(arg_va));
    }
};

TEST_F(KeClock, StartSetsTheConsoleClockFromHostUtc)
{
    struct {
        time_t utc_s;
        int64_t clock_ms;
        int64_t offset;   // expected g_time_offset
    } cases[] = {
        {1700000000, 0, 1700000000ll * 10000000 + 116444736000000000ll - NC_KE_TIME_BASE},
        {1700000000, -3600000, 1700000000ll * 10000000 + 116444736000000000ll - NC_KE_TIME_BASE - 36000000000ll},
        {0, 0, 0},                     // host clock before 2001
        {1700000000, INT64_MIN, 0},    // an absurd setting neither wraps nor goes below 2001
    };
    for (const auto &c : cases) {
        t_utc = {c.utc_s, 0};
        nc_kernel_set_clock(c.clock_ms);
        nc_ke_time_register(k);
        EXPECT_EQ(ksystem(stime_va), (uint64_t)(c.offset + NC_KE_TIME_BASE)) << c.utc_s << " " << c.clock_ms;
        EXPECT_EQ(query_system_time(), c.offset + NC_KE_TIME_BASE);
        EXPECT_EQ(ksystem(itime_va), 0u);
    }
}

TEST_F(KeClock, CountersFollowGuestTime)
{
    nc_ke_time_register(k);
    advance(S);
    EXPECT_EQ(call("KeQueryPerformanceCounter"), NC_KE_PERF_HZ);
    EXPECT_EQ(call("KeQueryPerformanceFrequency"), NC_KE_PERF_HZ);
    EXPECT_EQ(call("KeQueryInterruptTime"), 10000000u);
    advance(3 * 60 * 60 * S);   // past 2^32 in 100 ns units
    nc_ke_update_time(k);
    uint64_t t = (3 * 60 * 60 + 1) * 10000000ull;
    EXPECT_EQ(ksystem(itime_va), t);
    EXPECT_EQ(u32(tick_va), (uint32_t)(t / 10000));
    EXPECT_EQ(query_system_time() - (int64_t)ksystem(stime_va), 0);
    EXPECT_EQ(call("KeQueryPerformanceCounter"), (3 * 60 * 60 + 1) * NC_KE_PERF_HZ);
}

TEST_F(KeClock, SetSystemTimeMovesOnlyTheWallClock)
{
    nc_ke_time_register(k);
    advance(5 * S);
    nc_ke_update_time(k);
    int64_t before = query_system_time();
    uint32_t ticks = u32(tick_va);
    int64_t want = before + 36000000000ll;   // one hour later
    nc_guest_write(&vm, arg_va + 8, &want, 8);
    EXPECT_EQ(call("NtSetSystemTime", arg_va + 8, arg_va + 16), 0u);
    int64_t old;
    nc_guest_read(&vm, arg_va + 16, &old, 8);
    EXPECT_EQ(old, before);
    EXPECT_EQ(query_system_time(), want);
    EXPECT_EQ((int64_t)ksystem(stime_va), want);
    EXPECT_EQ(u32(tick_va), ticks);
    EXPECT_EQ(call("KeQueryInterruptTime"), 50000000u);

    int64_t negative = -1;
    nc_guest_write(&vm, arg_va + 8, &negative, 8);
    EXPECT_EQ(call("NtSetSystemTime", arg_va + 8, 0), 0xC000000Du);
    EXPECT_EQ(call("NtSetSystemTime", 0xFFFFFFFCu, 0), 0xC000000Du);   // would cross 2^32
    EXPECT_EQ(call("NtSetSystemTime", 0, 0), 0u);
    EXPECT_EQ(call("KeQuerySystemTime", 0xFFFFFFFCu), 0u);             // refused, no host write
    EXPECT_EQ(query_system_time(), want);
}

TEST_F(KeClock, GuestVariablesNeverGoBack)
{
    nc_ke_time_register(k);
    advance(S);
    nc_ke_update_time(k);
    uint64_t boot, offset, guest;
    nc_ke_state(&boot, &offset, &guest);
    nc_ke_state_set(boot, offset, guest - S / 2);   // a state from half a second earlier
    nc_ke_update_time(k);
    EXPECT_EQ(ksystem(itime_va), 10000000u);
    EXPECT_EQ(call("KeQueryInterruptTime"), 5000000u);
    advance(S);
    nc_ke_update_time(k);
    EXPECT_EQ(ksystem(itime_va), 15000000u);
}

TEST_F(KeClock, KernelCallsRefreshFromThePublishedReading)
{
    nc_ke_time_register(k);
    uint32_t r0 = nc_ke_time_refreshes();
    advance(2 * MS);
    nc_ke_publish_time(nc_ke_now_ns());
    t_mono += 500000;                  // the precise clock moved on; the reading is still fresh
    nc_ke_tick_time(k);
    EXPECT_EQ(ksystem(itime_va), 20000u);
    nc_ke_tick_time(k);                // nothing newer: no rewrite
    EXPECT_EQ(nc_ke_time_refreshes(), r0 + 1);
    t_coarse += 5 * MS;                // the reading went stale: the precise clock is read
    EXPECT_EQ(nc_ke_published_ns(), 0u);
    nc_ke_tick_time(k);
    EXPECT_EQ(ksystem(itime_va), 25000u);
}
