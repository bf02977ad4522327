// No-access guards and stale ranges on the real guest window: loads and stores from this thread fault
// through the process's fault dispatcher and write tracking exactly as translated guest code does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/fault.h"
#include "native/core/vm.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"

#define RAM (64u << 20)
#define PAGE 4096u
#define PA 0x100000u
#define VA 0x200000u
#define PAGES 160u   // mapped at VA from PA

static NcVm g_vm;

struct Fill {
    uint32_t pa, len;
    bool read;
};
static std::vector<Fill> g_fills;
static std::vector<uint64_t> g_waits;
static uint64_t g_fill_value;    // what the guard fill returns
static bool g_renew_in_fill;     // the fill registers its guard again, as the draw layer may meanwhile
static uint32_t g_now_ms;

static uint64_t completed()
{
    return 0;
}

static void wait_for(uint64_t v)
{
    g_waits.push_back(v);
}

// Stands in for the GPU's picture: the guard's bytes become 0xC0 once landed.
static uint64_t guard_fill(uint32_t pa, uint32_t len, bool read)
{
    g_fills.push_back({pa, len, read});
    memset(g_vm.ram_view + pa, 0xC0, len);
    if (g_renew_in_fill)
        hle_barrier_guard(pa, len);
    return g_fill_value;
}

static void stale_fill(uint32_t pa, uint32_t len)
{
    g_fills.push_back({pa, len, true});
    memset(g_vm.ram_view + pa, 0x5A, len);
}

static uint32_t clock_ms()
{
    return g_now_ms;
}

static uint32_t load32(uintptr_t a)
{
    uint32_t v;
    asm volatile("movl (%1), %0" : "=r"(v) : "r"(a) : "memory");
    return v;
}

static uint64_t faults()
{
    return g_nc_faults_dirty.load();
}

static bool closed(uint32_t pa)
{
    return nc_vm_noaccess_has(&g_vm, pa);
}

class Guard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nc_vm_init(&g_vm, RAM));
        ASSERT_TRUE(nc_core_fault_install(&g_vm));
        nc_fault_hooks = NcFaultHooks{};
        nc_hle_host_init(nullptr, &g_vm, nullptr);
        nc_hle_dirty_init(&g_vm);
        hle_guestmem_init(g_vm.ram_view, RAM, 0);
        hle_barrier_init(RAM);
        hle_barrier_guard_init(RAM);
        hle_barrier_set_waiter(completed, wait_for);
        hle_barrier_set_guard_fill(guard_fill);
        hle_barrier_guard_set_clock(clock_ms);
        ASSERT_TRUE(nc_vm_map(&g_vm, VA, PA, PAGES * PAGE));
        g_fills.clear();
        g_waits.clear();
        g_fill_value = 7;
        g_renew_in_fill = false;
        g_now_ms = 1000;
    }
};

TEST_F(Guard, AReadOfAGuardedTargetLandsTheGpuDataFirstAndOpensItsPages)
{
    struct Case {
        uint64_t landing;   // recorded by the draw layer before the read; 0 none
        size_t fills;
        uint64_t waited;
    } cases[] = {{0, 1, 7}, {5, 0, 5}};
    for (const Case &c : cases) {
        SetUp();
        memset(g_vm.ram_view + PA, 0x11, 2 * PAGE);
        hle_barrier_guard(PA, 2 * PAGE);
        if (c.landing)
            hle_barrier_guard_landing(PA, 2 * PAGE, c.landing);
        EXPECT_TRUE(closed(PA));
        EXPECT_TRUE(closed(PA + PAGE));
        uint64_t f0 = faults();
        uint32_t expect = c.landing ? 0x11111111u : 0xC0C0C0C0u;
        EXPECT_EQ(load32(VA + PAGE + 4), expect);
        EXPECT_EQ(faults(), f0 + 1);
        EXPECT_EQ(g_fills.size(), c.fills);
        if (c.fills) {
            EXPECT_TRUE(g_fills[0].read && g_fills[0].pa == PA && g_fills[0].len == 2 * PAGE);
        }
        EXPECT_EQ(g_waits, std::vector<uint64_t>{c.waited});
        EXPECT_EQ(hle_barrier_guard_state(PA, 2 * PAGE, nullptr), 0);
        EXPECT_FALSE(closed(PA));
        EXPECT_EQ(load32(VA), expect);   // the second read does not fault
        EXPECT_EQ(faults(), f0 + 1);
        // The pages came back write-tracked: the game's next write is seen.
        EXPECT_EQ(g_vm.track[PA / PAGE], NC_TRACK_ARMED);
    }
}

TEST_F(Guard, RegisteringTheSameGuardAgainRenewsIt)
{
    uint64_t v = 0;
    hle_barrier_guard(PA, PAGE);
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, &v), 1);
    hle_barrier_guard_landing(PA, PAGE, 9);
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, &v), 2);
    EXPECT_EQ(v, 9u);
    hle_barrier_guard(PA, PAGE);
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, &v), 1);
    EXPECT_EQ(v, 0u);
    uint32_t drops = hle_barrier_guard_drops();
    hle_barrier_unguard(PA, PAGE);   // one entry: one removal opens the page
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, nullptr), 0);
    EXPECT_FALSE(closed(PA));
    EXPECT_EQ(hle_barrier_guard_drops(), drops);   // asked for by the draw layer: not counted
}

TEST_F(Guard, TheGuardPastCapacityDropsTheOldestAndReopensItsPages)
{
    for (uint32_t i = 0; i < HLE_GUARD_MAX; i++)
        hle_barrier_guard(PA + i * PAGE, PAGE);
    uint32_t drops = hle_barrier_guard_drops();
    hle_barrier_guard(PA + HLE_GUARD_MAX * PAGE, PAGE);
    EXPECT_EQ(hle_barrier_guard_drops(), drops + 1);
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, nullptr), 0);
    EXPECT_FALSE(closed(PA));
    EXPECT_EQ(hle_barrier_guard_state(PA + PAGE, PAGE, nullptr), 1);
    EXPECT_TRUE(closed(PA + HLE_GUARD_MAX * PAGE));
}

TEST_F(Guard, APageTheGameKeepsTouchingBesideAGuardStopsFaulting)
{
    // The guard holds the page's upper half; the game works on the lower half.
    memcpy(g_vm.ram_view + PA, "\x01\x02\x03\x04", 4);
    hle_barrier_guard(PA + PAGE / 2, PAGE / 2);
    uint64_t f0 = faults();
    for (uint32_t i = 0; i < 200; i++)
        ASSERT_EQ(load32(VA), 0x04030201u);
    // A quiet spell starts a new window: the count begins again.
    g_now_ms += HLE_GUARD_HOT_WINDOW_MS + 1;
    for (uint32_t i = 0; i < HLE_GUARD_HOT_ACCESSES; i++)
        ASSERT_EQ(load32(VA), 0x04030201u);
    EXPECT_EQ(faults(), f0 + 200 + HLE_GUARD_HOT_ACCESSES);
    EXPECT_TRUE(closed(PA));                     // each access was emulated; the guard's bytes stay unseen
    EXPECT_EQ(hle_barrier_guard_state(PA + PAGE / 2, PAGE / 2, nullptr), 1);
    EXPECT_TRUE(g_fills.empty());
    EXPECT_EQ(load32(VA), 0x04030201u);          // the 257th in the window opens the page for good
    EXPECT_FALSE(closed(PA));
    uint64_t f1 = faults();
    for (uint32_t i = 0; i < 100; i++)
        ASSERT_EQ(load32(VA), 0x04030201u);
    EXPECT_EQ(faults(), f1);
    uint64_t served, hot;
    hle_barrier_guard_stats(&served, &hot);
    EXPECT_EQ(served, 200u + HLE_GUARD_HOT_ACCESSES + 1);
    EXPECT_EQ(hot, 1u);
    // Later guards that cover the hot page only partly leave it open; one that covers it whole closes it.
    hle_barrier_guard(PA + PAGE / 2, PAGE / 4);
    hle_barrier_guard(PA - 64, 128);
    EXPECT_FALSE(closed(PA));
    hle_barrier_guard(PA, PAGE);
    EXPECT_TRUE(closed(PA));
    // Writes beside a guard land too (emulated against RAM).
    hle_barrier_set_stale(0, 0, nullptr);
    hle_barrier_guard(PA + 2 * PAGE + PAGE / 2, 16);
    *(volatile uint32_t *)(uintptr_t)(VA + 2 * PAGE) = 0xABCD;
    EXPECT_EQ(*(uint32_t *)(g_vm.ram_view + PA + 2 * PAGE), 0xABCDu);
    EXPECT_TRUE(closed(PA + 2 * PAGE));
}

TEST_F(Guard, AGuardRenewedWhileItsFillRunsEndsOpen)
{
    g_renew_in_fill = true;
    hle_barrier_guard(PA, PAGE);
    uint32_t drops = hle_barrier_guard_drops();
    EXPECT_EQ(load32(VA), 0xC0C0C0C0u);
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, nullptr), 3);
    EXPECT_EQ(hle_barrier_guard_drops(), drops + 1);
    EXPECT_FALSE(closed(PA));
    g_renew_in_fill = false;
    hle_barrier_guard(PA, PAGE);   // renewed again: closed
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, nullptr), 1);
    EXPECT_TRUE(closed(PA));
}

TEST_F(Guard, HostWritesAndFreesDropOverlappingGuards)
{
    hle_barrier_guard(PA, PAGE);
    hle_barrier_guard(PA + 2 * PAGE, PAGE);
    hle_host_mem_set_dirty(PA + PAGE - 1, 1);   // one byte of the first
    EXPECT_EQ(hle_barrier_guard_state(PA, PAGE, nullptr), 0);
    EXPECT_FALSE(closed(PA));
    EXPECT_EQ(hle_barrier_guard_state(PA + 2 * PAGE, PAGE, nullptr), 1);
    hle_barrier_freed(PA + 2 * PAGE, PAGE);
    EXPECT_EQ(hle_barrier_guard_state(PA + 2 * PAGE, PAGE, nullptr), 0);
    EXPECT_FALSE(closed(PA + 2 * PAGE));
}

TEST_F(Guard, TheCurrentStaleRangeIsFilledAtTheFirstAccessAndClearingOpensEverything)
{
    hle_barrier_set_stale(PA, 2 * PAGE, stale_fill);
    hle_barrier_set_stale(PA + 4 * PAGE, PAGE, stale_fill);   // now the current one
    EXPECT_TRUE(closed(PA));
    EXPECT_EQ(load32(VA + PAGE), 0u);                         // not current: opened, not filled
    EXPECT_TRUE(g_fills.empty());
    EXPECT_FALSE(closed(PA));
    EXPECT_EQ(load32(VA + 4 * PAGE + 8), 0x5A5A5A5Au);
    ASSERT_EQ(g_fills.size(), 1u);
    EXPECT_EQ(g_fills[0].pa, PA + 4 * PAGE);
    EXPECT_FALSE(closed(PA + 4 * PAGE));
    // Clearing drops guards and stale ranges and forgets hot pages.
    hle_barrier_guard(PA + 8 * PAGE, PAGE);
    hle_barrier_set_stale(PA + 9 * PAGE, PAGE, stale_fill);
    hle_barrier_guard(PA + 10 * PAGE + 64, 64);
    for (uint32_t i = 0; i <= HLE_GUARD_HOT_ACCESSES; i++)
        load32(VA + 10 * PAGE);
    EXPECT_FALSE(closed(PA + 10 * PAGE));   // hot
    hle_barrier_set_stale(0, 0, nullptr);
    for (uint32_t p : {8u, 9u, 10u})
        EXPECT_FALSE(closed(PA + p * PAGE)) << p;
    hle_barrier_guard(PA + 10 * PAGE + 64, 64);
    EXPECT_TRUE(closed(PA + 10 * PAGE));    // no longer hot
}

// The report gate's page: served by the gate first, and kept closed while the gate has it armed.
static uint32_t g_gate_page = ~0u;
static std::vector<uint32_t> g_gate_served;

static bool gate_serve(uint32_t pa, bool)
{
    if (pa >> 12 != g_gate_page)
        return false;
    g_gate_served.push_back(pa);
    return true;
}

static bool gate_armed(uint32_t pa)
{
    return pa >> 12 == g_gate_page;
}

TEST_F(Guard, TheReportGateIsServedFirstAndItsArmedPageStaysClosed)
{
    g_gate_page = (PA + PAGE) >> 12;
    g_gate_served.clear();
    hle_barrier_set_report_gate(gate_serve, gate_armed);
    // A guard over the gate's page and the one before it: dropping it leaves the gate's page closed.
    hle_barrier_guard(PA, 2 * PAGE);
    hle_barrier_unguard(PA, 2 * PAGE);
    EXPECT_FALSE(closed(PA));
    EXPECT_TRUE(closed(PA + PAGE));
    // An access there goes to the gate; with no guard left the guard side does nothing more.
    hle_mem_stale_access_rw(PA + PAGE + 8, false);
    EXPECT_EQ(g_gate_served, std::vector<uint32_t>{PA + PAGE + 8});
    EXPECT_TRUE(g_fills.empty());
    // With a guard still covering the page, the guard is served after the gate.
    hle_barrier_guard(PA + PAGE, PAGE);
    hle_mem_stale_access_rw(PA + PAGE + 8, false);
    EXPECT_EQ(g_gate_served.size(), 2u);
    EXPECT_EQ(g_fills.size(), 1u);
    EXPECT_EQ(hle_barrier_guard_state(PA + PAGE, PAGE, nullptr), 0);
    EXPECT_TRUE(closed(PA + PAGE));   // still the gate's
    hle_barrier_set_report_gate(nullptr, nullptr);
    g_gate_page = ~0u;
}

static uint32_t no_flips()
{
    return 0;
}

// The gate reopened its page after checking for guards in a separate locked step, so a guard registered
// in between was left open to the CPU. One thread keeps arming and serving the gate's page while another
// guards it and looks at it while the guard stands. A race: against the two-step gate it fails only now
// and then; with one locked step it can never fail.
TEST_F(Guard, AGuardRegisteredWhileTheReportGateOpensItsPageStaysClosed)
{
    hle_barrier_set_report_scout(no_flips, nullptr);
    std::atomic<bool> stop{false};
    std::thread gate([&] {
        while (!stop.load()) {
            hle_barrier_report_pushed(PA + 0x10, 0);   // not due: nothing to wait for
            hle_barrier_report_serve(PA + 0x10, false);
        }
    });
    uint32_t open_under_guard = 0;
    for (int i = 0; i < 20000; i++) {
        hle_barrier_guard(PA, PAGE);
        bool open = false;
        for (int k = 0; k < 64; k++)   // the gate's reopening may land a moment after the guard closed
            open |= !closed(PA);
        open_under_guard += open;
        hle_barrier_unguard(PA, PAGE);
    }
    stop.store(true);
    gate.join();
    hle_barrier_set_report_scout(nullptr, nullptr);
    EXPECT_EQ(open_under_guard, 0u);
}
