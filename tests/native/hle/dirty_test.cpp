// Write tracking on the real guest window: stores from this thread fault through the process's fault
// dispatcher exactly as translated guest code does, and reach the barrier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/fault.h"
#include "native/core/vm.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

#define RAM (64u << 20)
#define PAGE 4096u
#define PA 0x100000u
#define VA 0x200000u

static NcVm g_vm;

// Assembly makes this one 32-bit store that the compiler can't drop, split or merge; the memory
// clobber makes later reads through ram_view load again.
static void store32(uintptr_t a, uint32_t v)
{
    asm volatile("movl %1, (%0)" : : "r"(a), "r"(v) : "memory");
}

static uint64_t faults()
{
    return g_nc_faults_dirty.load();
}

// Compared with absolute values such as 1u, so the tests rely on start() bringing the counts back
// to zero. The fault count is compared as a difference instead.
static uint64_t wseq(uint32_t pa)
{
    return hle_mem_wseq_sum(pa, 1, nullptr, nullptr);
}

class Dirty : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override
    {
        test_env("NC_WP_ALL_VIEWS", nullptr);
        test_env("NC_WATCHPA", nullptr);
    }
    // A test that sets a variable calls this again, so that tracking starts with the new setting.
    // The hooks are cleared before the later init calls, so whatever those register stays in
    // place.
    static void start()
    {
        ASSERT_TRUE(nc_vm_init(&g_vm, RAM));
        ASSERT_TRUE(nc_core_fault_install(&g_vm));
        nc_fault_hooks = NcFaultHooks{};
        nc_hle_host_init(nullptr, &g_vm, nullptr);
        nc_hle_dirty_init(&g_vm);
        hle_guestmem_init(g_vm.ram_view, RAM, 0);
        hle_barrier_init(RAM);
        hle_barrier_guard_init(RAM);
        ASSERT_TRUE(nc_vm_map(&g_vm, VA, PA, 2 * PAGE));
    }
};

TEST_F(Dirty, EachViewFaultsOnceButOnlyTheFirstWriteIsReported)
{
    EXPECT_TRUE(hle_host_mem_test_and_clear(PA, PAGE));   // not armed before: counts as changed
    EXPECT_FALSE(hle_host_mem_open(PA));
    uint64_t f0 = faults();
    store32(NC_VM_FIXED_LOW + PA + 8, 0x11);
    EXPECT_EQ(faults(), f0 + 1);
    EXPECT_EQ(wseq(PA), 1u);
    // The change is known, but only the low window is open. VA and the high window are still
    // protected, so each of their stores below adds a fault without raising the write count.
    EXPECT_EQ(g_vm.track[PA / PAGE], NC_TRACK_WRITTEN);
    store32(NC_VM_FIXED_LOW + PA + 12, 0x22);   // that view is open now
    EXPECT_EQ(faults(), f0 + 1);
    store32(VA + 16, 0x33);                     // another view faults again and opens
    store32(NC_VM_FIXED_HIGH + PA + 20, 0x44);
    EXPECT_EQ(faults(), f0 + 3);
    EXPECT_EQ(wseq(PA), 1u);
    uint32_t *ram = (uint32_t *)(g_vm.ram_view + PA);
    // 0x11 + 0x22 + 0x33 + 0x44 = 0xAA: words 2 to 5 sit at PA + 8, 12, 16 and 20, so the stores
    // through three views landed in one page of RAM.
    EXPECT_EQ(ram[2] + ram[3] + ram[4] + ram[5], 0xAAu);
    EXPECT_TRUE(hle_host_mem_dirty(PA));
    EXPECT_TRUE(hle_host_mem_test_and_clear(PA, PAGE));   // written: changed; armed again
    store32(VA, 1);
    EXPECT_EQ(wseq(PA), 2u);
}

TEST_F(Dirty, WithAllViewsTheFirstWriteEndsTracking)
{
    test_env("NC_WP_ALL_VIEWS", "1");
    start();
    hle_host_mem_test_and_clear(PA, PAGE);
    uint64_t f0 = faults();
    store32(VA, 1);
    store32(NC_VM_FIXED_LOW + PA, 2);
    store32(NC_VM_FIXED_HIGH + PA, 3);
    // The store through VA opens the other two views with its own, so the page goes straight to
    // OPEN instead of WRITTEN.
    EXPECT_EQ(faults(), f0 + 1);
    EXPECT_EQ(g_vm.track[PA / PAGE], NC_TRACK_OPEN);
}

TEST_F(Dirty, HostWritesAndLandingsMarkArmedPagesChanged)
{
    // The answer is ignored because pages not armed before count as changed. The second call below
    // must find both clean.
    hle_host_mem_test_and_clear(PA, 2 * PAGE);
    EXPECT_FALSE(hle_host_mem_dirty(PA));
    EXPECT_FALSE(hle_host_mem_test_and_clear(PA, 2 * PAGE));
    // A host write opens the pages: changed once, then armed and clean again.
    hle_host_mem_set_dirty(PA + 100, 4);
    EXPECT_TRUE(hle_host_mem_dirty(PA));
    EXPECT_TRUE(hle_host_mem_open(PA));
    EXPECT_FALSE(hle_host_mem_dirty(PA + PAGE));
    EXPECT_EQ(wseq(PA), 1u);
    EXPECT_TRUE(hle_host_mem_test_and_clear(PA, PAGE));
    EXPECT_FALSE(hle_host_mem_test_and_clear(PA, PAGE));
    // A landing keeps the page armed but changed.
    hle_host_mem_landed(PA, PAGE);
    EXPECT_EQ(g_vm.track[PA / PAGE], NC_TRACK_ARMED);
    EXPECT_TRUE(hle_host_mem_dirty(PA));
    EXPECT_TRUE(hle_host_mem_test_and_clear(PA, PAGE));
    // Re-arming keeps the knowledge of a change made while open.
    hle_host_mem_set_dirty(PA, 4);
    hle_host_mem_rearm(PA, PAGE);
    EXPECT_EQ(g_vm.track[PA / PAGE], NC_TRACK_ARMED);
    // A test-and-clear would have reported the change and dropped it; re-arming leaves it for a
    // later query.
    EXPECT_TRUE(hle_host_mem_dirty(PA));
    // Past RAM everything counts as changed and open.
    EXPECT_TRUE(hle_host_mem_dirty(RAM));
    EXPECT_TRUE(hle_host_mem_open(RAM));
    EXPECT_FALSE(hle_host_mem_test_and_clear(RAM, PAGE));
}

TEST_F(Dirty, HostStoresThroughTheWindowReportTheFirstWrite)
{
    hle_host_mem_test_and_clear(PA, 2 * PAGE);
    // Four bytes from 0x200FFE: two end the first page and two begin the next, so each page needs
    // its own report.
    nc_vm_host_store(&g_vm, VA + PAGE - 2, 4);   // two pages
    EXPECT_EQ(wseq(PA), 1u);
    EXPECT_EQ(wseq(PA + PAGE), 1u);
    EXPECT_EQ(g_vm.track[PA / PAGE], NC_TRACK_OPEN);
    EXPECT_EQ(g_vm.track[PA / PAGE + 1], NC_TRACK_OPEN);
}

TEST_F(Dirty, AFaultOnAPageTrackingDoesNotHoldIsLeftToOthersAndLoggedEightTimes)
{
    // The record goes straight to the handler without a store. The page is mapped but not armed in
    // this test, so the fault isn't one for tracking.
    NcFaultInfo f = {11, 14, (uint64_t)VA, 1};
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 10; i++)
            EXPECT_FALSE(nc_hle_dirty_fault(&f, nullptr));
    });
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("a page tracking doesn't hold protected", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 8u);
    EXPECT_NE(log.find("write fault at guest 00200000 (pa 00100000)"), std::string::npos);
    // 4 GiB above VA the low 32 bits are the same, so an address cut to 32 bits would pass for VA.
    NcFaultInfo outside = {11, 14, (uint64_t)VA + 0x100000000ull, 1};
    EXPECT_FALSE(nc_hle_dirty_fault(&outside, nullptr));
}

TEST_F(Dirty, TheFaultTallyNamesTheBusiestPagesAndDrains)
{
    uint32_t pages[4], counts[4];
    // Drains what earlier tests left in the tally.
    nc_hle_dirty_top(pages, counts, 4);
    // 64 faults on the second page, 128 on the first: one and two samples.
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 64; i++) {
            uint32_t pa = round == 0 ? PA + PAGE : PA;
            // Without arming the page again before each store, its view would stay open and the
            // later stores of the round wouldn't fault.
            hle_host_mem_test_and_clear(pa, PAGE);
            store32(NC_VM_FIXED_LOW + pa, (uint32_t)i);
        }
    ASSERT_EQ(nc_hle_dirty_top(pages, counts, 4), 2u);
    EXPECT_EQ(pages[0], PA / PAGE);
    // Each sample stands for 64 faults, so two samples read as 128. The busier page comes first
    // although it was written last.
    EXPECT_EQ(counts[0], 128u);
    EXPECT_EQ(pages[1], PA / PAGE + 1);
    EXPECT_EQ(counts[1], 64u);
    EXPECT_EQ(nc_hle_dirty_top(pages, counts, 4), 0u);
}

TEST_F(Dirty, TheStoreWatchLogsStoresToItsPagesOnceArmed)
{
    // Start and length in hex, then the delay in seconds.
    test_env("NC_WATCHPA", "100000:2000:0");
    start();
    std::string log = capture_stderr([] {
        nc_hle_watch_rearm();          // no delay: armed at the first clock read
        store32(VA + 4, 1);            // faults: logged, then the view opens
        store32(VA + 8, 2);            // open: not seen
        nc_hle_watch_rearm();          // armed again
        store32(VA + PAGE + 12, 3);
        store32(VA + 12, 3);
        // This page's view was opened by the store at VA + PAGE + 12, yet the host store is
        // logged: it needs no fault to be seen.
        nc_vm_host_store(&g_vm, VA + PAGE, 4);
    });
    std::string watch;   // the watch's own lines
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
        if (log.compare(at, 19, "Morvo-native-watch:") == 0)
            watch += log.substr(at, nl + 1 - at);
    EXPECT_EQ(watch, "Morvo-native-watch: stores to pa 00100000..00102000, from 0 s\n"
                   "Morvo-native-watch: armed\n"
                   "Morvo-native-watch: guest store to 00200004 (pa 00100004) at eip 00000000\n"
                   "Morvo-native-watch: guest store to 0020100c (pa 0010100c) at eip 00000000\n"
                   "Morvo-native-watch: guest store to 0020000c (pa 0010000c) at eip 00000000\n"
                   "Morvo-native-watch: host store to 00201000 (pa 00101000), 4 bytes\n");
}
