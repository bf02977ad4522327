// The guest window itself: views alias, unmapped pages and the guard fault, protection never reaches the
// bare reservation, and host failures leave no hole and no half-tracked page.
#include "native/compat/compat.h"
#include "native/core/vm.h"
#include "native/core/vmos.h"
#include "tests/native/core/vm_probe.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>

#define MIB (1024u * 1024u)

struct Window : ::testing::Test {
    NcVm vm;
    void SetUp() override { ASSERT_TRUE(nc_vm_init(&vm, 64 * MIB)); }
    void TearDown() override { nc_host_calls_reset(); }
};

TEST_F(Window, ViewsAliasOneRamPage)
{
    uint32_t pa = 0;
    ASSERT_TRUE(nc_vm_alloc_at(&vm, 0x10000, NC_VM_PAGE, &pa));
    *at(0x10000) = 0x5A;
    EXPECT_EQ(*at(NC_VM_FIXED_LOW + pa), 0x5A);
    EXPECT_EQ(*at(NC_VM_FIXED_HIGH + pa), 0x5A);
    EXPECT_EQ(*at((uintptr_t)vm.ram_view + pa), 0x5A);
    *at(NC_VM_FIXED_HIGH + pa + 123) = 0xA5;
    EXPECT_EQ(*at(0x10000 + 123), 0xA5);
    EXPECT_EQ(vm.page_map[0x10], pa | 1);
    EXPECT_EQ(vm.last_va[pa / NC_VM_PAGE], 0x10000u);
    // The fixed views cover exactly the RAM.
    EXPECT_TRUE(writable(NC_VM_FIXED_LOW + 64 * MIB - 1));
    EXPECT_FALSE(readable(NC_VM_FIXED_LOW + 64 * MIB));
    EXPECT_FALSE(readable(NC_VM_FIXED_HIGH + 64 * MIB));
}

TEST_F(Window, UnmappedPagesFault)
{
    EXPECT_FALSE(readable(0x10000));
    EXPECT_FALSE(readable(0x20000000));
    EXPECT_FALSE(readable(0xFD000000));   // device windows are never mapped
    ASSERT_TRUE(nc_vm_map(&vm, 0x30000000, 0x100000, 2 * NC_VM_PAGE));
    EXPECT_TRUE(writable(0x30001000));
    ASSERT_TRUE(nc_vm_unmap(&vm, 0x30000000, 2 * NC_VM_PAGE));
    EXPECT_FALSE(readable(0x30000000));
    EXPECT_FALSE(readable(0x30001FFF));
    EXPECT_EQ(vm.page_map[0x30000], 0u);
    EXPECT_EQ(vm.last_va[0x100], 0u);
}

TEST_F(Window, AddressPlusLengthPastFourGiBFaults)
{
    ASSERT_TRUE(nc_vm_map(&vm, 0xFFFFF000, 0x100000, NC_VM_PAGE));
    EXPECT_TRUE(writable(0xFFFFFFFF));
    const uint64_t past[] = {0x100000000ull, 0x100000000ull + 0xFFF, 0xFFFFFFFFull + 0x7FFFFFFF,
                             0xFFFFFFFFull + 0xFFFFFFFFull};
    for (uint64_t a : past)
        EXPECT_FALSE(readable(a)) << std::hex << a;
}

TEST_F(Window, MapRejectsBadRanges)
{
    std::string log = capture_stderr([&] {
        EXPECT_FALSE(nc_vm_map(&vm, 0xFFFFF000, 0x100000, 2 * NC_VM_PAGE));
        EXPECT_FALSE(nc_vm_map(&vm, 0x10000, 64 * MIB - NC_VM_PAGE, 2 * NC_VM_PAGE));
        EXPECT_FALSE(nc_vm_map(&vm, 0x10800, 0x100000, NC_VM_PAGE));
    });
    EXPECT_EQ(count_of(log, "vm: bad map va=fffff000 pa=00100000 len=2000"), 1);
    EXPECT_EQ(count_of(log, "vm: bad map"), 3);
    // The first 64 KiB are not the guest's to map.
    EXPECT_FALSE(nc_vmos_map(&vm, 0xF000, 0x100000, NC_VM_PAGE));
}

// Views replacing views: the newest mapping wins page by page, and unmapping the middle leaves the
// outer parts as they were.
TEST_F(Window, RemapAndPartialUnmap)
{
    const uint32_t va = 0x40000000;
    ASSERT_TRUE(nc_vm_map(&vm, va, 0x200000, 2 * NC_VM_PAGE));
    ASSERT_TRUE(nc_vm_map(&vm, va + 2 * NC_VM_PAGE, 0x300000, 2 * NC_VM_PAGE));
    ASSERT_TRUE(nc_vm_map(&vm, va, 0x400000, 4 * NC_VM_PAGE));
    for (uint32_t i = 0; i < 4; i++) {
        *at(NC_VM_FIXED_LOW + 0x400000 + i * NC_VM_PAGE) = (uint8_t)(0xA0 + i);
        EXPECT_EQ(*at(va + i * NC_VM_PAGE), 0xA0 + i);
    }
    ASSERT_TRUE(nc_vm_map(&vm, va + NC_VM_PAGE, 0x500000, NC_VM_PAGE));
    *at(NC_VM_FIXED_LOW + 0x500000) = 0x55;
    EXPECT_EQ(*at(va + NC_VM_PAGE), 0x55);
    EXPECT_EQ(*at(va), 0xA0);
    EXPECT_EQ(*at(va + 2 * NC_VM_PAGE), 0xA2);
    ASSERT_TRUE(nc_vm_unmap(&vm, va + NC_VM_PAGE, 2 * NC_VM_PAGE));
    EXPECT_EQ(access_of(va), 'w');
    EXPECT_EQ(access_of(va + NC_VM_PAGE), 'n');
    EXPECT_EQ(access_of(va + 2 * NC_VM_PAGE), 'n');
    EXPECT_EQ(*at(va + 3 * NC_VM_PAGE), 0xA3);
    // Unmapping where nothing is mapped, or outside the reservation, succeeds.
    EXPECT_TRUE(nc_vm_unmap(&vm, 0x50000000, NC_VM_PAGE));
    EXPECT_TRUE(nc_vmos_unmap(&vm, 0, NC_VM_PAGE));
}

// Fault mended: protection must only reach mapped views. On the bare reservation mprotect would turn
// unmapped guest pages into readable zero memory.
TEST_F(Window, ProtectNeverOpensTheBareReservation)
{
    const uint32_t va = 0x41000000;
    ASSERT_TRUE(nc_vm_map(&vm, va + NC_VM_PAGE, 0x200000, NC_VM_PAGE));
    EXPECT_EQ(nc_vmos_protect(&vm, va, 3 * NC_VM_PAGE, NC_VMOS_READ | NC_VMOS_WRITE), 0);
    EXPECT_EQ(access_of(va), 'n');
    EXPECT_EQ(access_of(va + NC_VM_PAGE), 'w');
    EXPECT_EQ(access_of(va + 2 * NC_VM_PAGE), 'n');

    // A page armed, its guest view unmapped, then tracking ended: the stale reverse entry must not
    // open the unmapped page.
    ASSERT_TRUE(nc_vm_map(&vm, 0x42000000, 0x300000, NC_VM_PAGE));
    nc_vm_protect_page(&vm, 0x300000, true);
    EXPECT_EQ(access_of(0x42000000), 'r');
    ASSERT_TRUE(nc_vm_unmap(&vm, 0x42000000, NC_VM_PAGE));
    nc_vm_protect_page(&vm, 0x300000, false);
    EXPECT_EQ(access_of(0x42000000), 'n');
    EXPECT_EQ(access_of(NC_VM_FIXED_LOW + 0x300000), 'w');
}

TEST_F(Window, TrackingProtectsEveryView)
{
    const uint32_t va = 0x43000000, pa = 0x200000;
    ASSERT_TRUE(nc_vm_map(&vm, va, pa, 4 * NC_VM_PAGE));
    nc_vm_protect_pages(&vm, pa, 3, true);
    for (uint32_t base : {va, NC_VM_FIXED_LOW + pa, NC_VM_FIXED_HIGH + pa}) {
        EXPECT_EQ(access_of(base), 'r');
        EXPECT_EQ(access_of(base + 2 * NC_VM_PAGE), 'r');
        EXPECT_EQ(access_of(base + 3 * NC_VM_PAGE), 'w');
    }
    EXPECT_TRUE(writable((uintptr_t)vm.ram_view + pa));   // the GPU's view is never protected
    EXPECT_EQ(vm.track[pa / NC_VM_PAGE], NC_TRACK_ARMED);

    // A new view of an armed page comes up read-only.
    ASSERT_TRUE(nc_vm_map(&vm, 0x44000000, pa, NC_VM_PAGE));
    EXPECT_EQ(access_of(0x44000000), 'r');

    // No-access wins over tracking; clearing it restores by track state, WRITTEN counting as open.
    nc_vm_noaccess(&vm, pa, 2, true);
    EXPECT_TRUE(nc_vm_noaccess_has(&vm, pa + NC_VM_PAGE));
    EXPECT_EQ(access_of(NC_VM_FIXED_HIGH + pa), 'n');
    EXPECT_EQ(access_of(0x44000000), 'n');
    nc_vm_protect_pages(&vm, pa, 2, true);   // skips no-access pages
    EXPECT_EQ(access_of(NC_VM_FIXED_LOW + pa), 'n');
    vm.track[pa / NC_VM_PAGE + 1] = NC_TRACK_WRITTEN;
    nc_vm_noaccess(&vm, pa, 2, false);
    EXPECT_FALSE(nc_vm_noaccess_has(&vm, pa));
    EXPECT_EQ(access_of(NC_VM_FIXED_LOW + pa), 'r');
    EXPECT_EQ(access_of(0x44000000), 'r');
    EXPECT_EQ(access_of(va + NC_VM_PAGE), 'w');
    EXPECT_EQ(access_of(NC_VM_FIXED_HIGH + pa + NC_VM_PAGE), 'w');

    nc_vm_protect_pages(&vm, pa, 3, false);
    EXPECT_EQ(access_of(0x44000000), 'w');
    EXPECT_EQ(access_of(NC_VM_FIXED_HIGH + pa + 2 * NC_VM_PAGE), 'w');
    EXPECT_EQ(vm.track[pa / NC_VM_PAGE], NC_TRACK_OPEN);
}

static int g_dirty_calls;
static uint32_t g_dirty_pa, g_dirty_len;

static void note_dirty(uint32_t pa, uint32_t len)
{
    g_dirty_calls++;
    g_dirty_pa = pa;
    g_dirty_len = len;
}

static int mprotect_no_areas(void *addr, size_t len, int prot)
{
    if (prot == PROT_READ) {
        errno = ENOMEM;
        return -1;
    }
    return mprotect(addr, len, prot);
}

// Fault mended: when the host runs out of map areas (vm.max_map_count) a page can't be armed. It must
// not stay half-protected or count as unchanged: it stays untracked and is reported dirty, logged once.
TEST_F(Window, ProtectionOutOfMapAreasLeavesPagesUntrackedAndDirty)
{
    const uint32_t va = 0x45000000, pa = 0x200000;
    ASSERT_TRUE(nc_vm_map(&vm, va, pa, 2 * NC_VM_PAGE));
    g_dirty_calls = 0;
    nc_vm_dma.set_dirty = note_dirty;
    g_nc_host.mprotect = mprotect_no_areas;
    std::string log = capture_stderr([&] {
        nc_vm_protect_pages(&vm, pa, 2, true);
        nc_vm_protect_page(&vm, 0x300000, true);
    });
    EXPECT_EQ(count_of(log, "max_map_count"), 1);
    EXPECT_EQ(g_dirty_calls, 2);
    EXPECT_EQ(g_dirty_pa, 0x300000u);
    EXPECT_EQ(g_dirty_len, NC_VM_PAGE);
    for (uint32_t p : {pa, pa + NC_VM_PAGE, 0x300000u}) {
        EXPECT_EQ(vm.track[p / NC_VM_PAGE], NC_TRACK_OPEN);
        EXPECT_EQ(access_of(NC_VM_FIXED_LOW + p), 'w');
        EXPECT_EQ(access_of(NC_VM_FIXED_HIGH + p), 'w');
    }
    EXPECT_EQ(access_of(va + NC_VM_PAGE), 'w');
}

static NcVm *g_code_vm;
static int g_code_calls;
static uint32_t g_code_pa, g_code_len;

// Stands in for the translator: the range is about to change, so its watch ends.
static void code_changed(uint32_t pa, uint32_t len)
{
    g_code_calls++;
    g_code_pa = pa;
    g_code_len = len;
    for (uint32_t p = pa & ~(NC_VM_PAGE - 1); p < pa + len; p += NC_VM_PAGE)
        nc_vm_code_watch(g_code_vm, p, false);
}

// The translator's watch and write tracking each keep every view read-only until both let go, whatever
// the order; a view mapped or shown again meanwhile comes up read-only too.
TEST_F(Window, TheCodeWatchAndTrackingEachHoldTheViews)
{
    const uint32_t pa = 0x400000;
    uint32_t va = 0x46000000;
    ASSERT_TRUE(nc_vm_map(&vm, va, pa, NC_VM_PAGE));
    auto views = [&] {
        std::string s;
        for (uint32_t a : {va, NC_VM_FIXED_LOW + pa, NC_VM_FIXED_HIGH + pa})
            s += access_of(a);
        return s;
    };
    ASSERT_TRUE(nc_vm_code_watch(&vm, pa, true));
    EXPECT_EQ(vm.code[pa / NC_VM_PAGE], NC_CODE_WATCHED);
    EXPECT_EQ(views(), "rrr");
    nc_vm_protect_page(&vm, pa, true);
    nc_vm_protect_page(&vm, pa, false);   // tracking lets go; the watch holds
    EXPECT_EQ(views(), "rrr");
    ASSERT_TRUE(nc_vm_unmap(&vm, va, NC_VM_PAGE));
    va = 0x47000000;
    ASSERT_TRUE(nc_vm_map(&vm, va, pa, NC_VM_PAGE));
    EXPECT_EQ(views(), "rrr");
    nc_vm_noaccess(&vm, pa, 1, true);
    EXPECT_EQ(views(), "nnn");
    nc_vm_noaccess(&vm, pa, 1, false);
    EXPECT_EQ(views(), "rrr");
    nc_vm_protect_page(&vm, pa, true);
    nc_vm_code_watch(&vm, pa, false);   // the watch lets go; tracking holds
    EXPECT_EQ(vm.code[pa / NC_VM_PAGE], NC_CODE_NONE);
    EXPECT_EQ(views(), "rrr");
    nc_vm_protect_page(&vm, pa, false);
    EXPECT_EQ(views(), "www");
}

static int g_code_calls_at_store;   // the translator's calls when write tracking heard of the store

static void note_store(uint32_t, uint32_t)
{
    g_code_calls_at_store = g_code_calls;
}

// Host stores reach the translator only for pages it holds, before write tracking hears of them.
TEST_F(Window, HostStoresTellTheTranslatorOfItsPagesFirst)
{
    const uint32_t va = 0x48000000, pa = 0x500000;
    ASSERT_TRUE(nc_vm_map(&vm, va, pa, 2 * NC_VM_PAGE));
    g_code_vm = &vm;
    g_code_calls = 0;
    nc_vm_code_hook = code_changed;
    nc_vm_write_hook = note_store;
    nc_vm_host_store(&vm, va, 16);
    EXPECT_EQ(g_code_calls, 0);
    ASSERT_TRUE(nc_vm_code_watch(&vm, pa + NC_VM_PAGE, true));
    nc_vm_host_store(&vm, va + NC_VM_PAGE - 2, 4);   // straddles into the watched page
    EXPECT_EQ(g_code_calls, 1);
    EXPECT_EQ(g_code_calls_at_store, 1);
    EXPECT_EQ(g_code_pa, pa + NC_VM_PAGE);
    EXPECT_EQ(g_code_len, 2u);
    EXPECT_EQ(access_of(va + NC_VM_PAGE), 'w');
    ASSERT_TRUE(nc_vm_code_watch(&vm, pa, true));
    nc_vm_dma.set_dirty = note_dirty;
    g_dirty_calls = 0;
    nc_vm_host_wrote(&vm, pa + 8, 8);
    EXPECT_EQ(g_code_calls, 2);
    EXPECT_EQ(g_code_pa, pa + 8);
    EXPECT_EQ(g_dirty_calls, 1);
    EXPECT_EQ(access_of(NC_VM_FIXED_HIGH + pa), 'w');
}

// Out of map areas the watch is refused and the page stays open; tracking that fails on a watched page
// ends the watch first instead of asking again for the protection that just failed.
TEST_F(Window, OutOfMapAreasTheCodeWatchIsRefusedAndTrackingEndsIt)
{
    const uint32_t pa = 0x600000;
    g_code_vm = &vm;
    g_code_calls = 0;
    nc_vm_code_hook = code_changed;
    g_nc_host.mprotect = mprotect_no_areas;
    EXPECT_FALSE(nc_vm_code_watch(&vm, pa, true));
    EXPECT_EQ(vm.code[pa / NC_VM_PAGE], NC_CODE_NONE);
    EXPECT_EQ(access_of(NC_VM_FIXED_LOW + pa), 'w');
    nc_host_calls_reset();
    ASSERT_TRUE(nc_vm_code_watch(&vm, pa, true));
    g_nc_host.mprotect = mprotect_no_areas;
    capture_stderr([&] { nc_vm_protect_page(&vm, pa, true); });
    EXPECT_EQ(g_code_calls, 1);
    EXPECT_EQ(vm.code[pa / NC_VM_PAGE], NC_CODE_NONE);
    EXPECT_EQ(vm.track[pa / NC_VM_PAGE], NC_TRACK_OPEN);
    EXPECT_EQ(access_of(NC_VM_FIXED_LOW + pa), 'w');
}

static int g_mmap_fail_at;   // fails the n-th view mapping from now (1 = the next); 0 = never

static void *mmap_failing(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if ((flags & MAP_SHARED) && g_mmap_fail_at > 0 && --g_mmap_fail_at == 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mmap(addr, len, prot, flags, fd, off);
}

TEST_F(Window, FailedMapLeavesNoHole)
{
    const uint32_t va = 0x46000000;
    ASSERT_TRUE(nc_vm_map(&vm, va, 0x200000, 2 * NC_VM_PAGE));
    g_nc_host.mmap = mmap_failing;
    g_mmap_fail_at = 1;
    EXPECT_FALSE(nc_vm_map(&vm, va, 0x300000, 2 * NC_VM_PAGE));
    EXPECT_EQ(access_of(va), 'n');
    // The range is still the guest's: a later mapping lands there.
    EXPECT_TRUE(nc_vm_map(&vm, va, 0x300000, 2 * NC_VM_PAGE));
    EXPECT_EQ(access_of(va + NC_VM_PAGE), 'w');
}

// Relocation through a failing mapping and the undo of nc_vm_alloc_at rely on the same injection.
TEST_F(Window, AllocAtGivesBackEverythingWhenAMappingFails)
{
    uint32_t before = nc_vm_free_bytes(&vm);
    // A used page 100 pages below the top 1 MiB: 2 MiB then takes two runs, and the second map fails.
    uint32_t hole = 63 * MIB - 101 * NC_VM_PAGE;
    ASSERT_TRUE(nc_vm_claim_phys(&vm, hole, NC_VM_PAGE));
    g_nc_host.mmap = mmap_failing;
    g_mmap_fail_at = 2;
    std::string log = capture_stderr([&] { EXPECT_FALSE(nc_vm_alloc_at(&vm, 0x47000000, 2 * MIB, nullptr)); });
    EXPECT_EQ(nc_vm_free_bytes(&vm), before - NC_VM_PAGE);
    EXPECT_EQ(access_of(0x47000000), 'n');
    EXPECT_EQ(access_of(0x47000000 + 2 * MIB - 1), 'n');
    for (uint32_t v = 0x47000000; v < 0x47000000 + 2 * MIB; v += NC_VM_PAGE)
        ASSERT_EQ(vm.page_map[v / NC_VM_PAGE], 0u);
    EXPECT_EQ(count_of(log, "out of physical memory"), 0);
    EXPECT_EQ(count_of(log, "freed while"), 0);
}
