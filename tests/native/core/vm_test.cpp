// The physical-page allocator on the real window. RAM layouts are written as runs of page kinds:
// "16U 3. 1M" = 16 used pages, 3 free pages, 1 used page that a guest page maps.
#include "native/core/vm.h"
#include "native/compat/compat.h"
#include "tests/native/core/vm_probe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>

#define MIB (1024u * 1024u)
#define LAYOUT_VA 0x50000000u   // guest address of mapped page p: LAYOUT_VA + p * 4096

// Page kinds: 'U' used and unmapped, 'M' used and mapped (movable), 'P' mapped and pinned, '.' free,
// 'a' free but in the no-access map.
static void apply_layout(NcVm *vm, const char *layout)
{
    uint32_t p = 0;
    for (const char *s = layout; *s;) {
        char *e;
        unsigned long n = strtoul(s, &e, 10);
        char kind = *e;
        for (unsigned long i = 0; i < n; i++, p++) {
            vm->allocated[p] = kind == 'U' || kind == 'M' || kind == 'P';
            if (kind == 'M' || kind == 'P') {
                ASSERT_TRUE(nc_vm_map(vm, LAYOUT_VA + p * NC_VM_PAGE, p * NC_VM_PAGE, NC_VM_PAGE));
                memset(vm->ram_view + p * NC_VM_PAGE, (int)(p & 0xFF), NC_VM_PAGE);
            }
            if (kind == 'P')
                nc_vm_pin(vm, p * NC_VM_PAGE, true, 0);
            if (kind == 'a')
                nc_vm_noaccess(vm, p * NC_VM_PAGE, 1, true);
        }
        s = e + 1;
        while (*s == ' ')
            s++;
    }
    ASSERT_EQ(p, vm->ram_size / NC_VM_PAGE) << layout;
}

static char kind_of(const NcVm *vm, uint32_t p)
{
    if (!vm->allocated[p])
        return nc_vm_noaccess_has((NcVm *)vm, p * NC_VM_PAGE) ? 'a' : '.';
    uint32_t va = vm->last_va[p];
    if (!va || vm->page_map[va / NC_VM_PAGE] != (p * NC_VM_PAGE | 1))
        return 'U';
    return vm->pin[p] ? 'P' : 'M';
}

static std::string layout_of(const NcVm *vm)
{
    std::string out;
    uint32_t rp = vm->ram_size / NC_VM_PAGE;
    for (uint32_t p = 0; p < rp;) {
        char k = kind_of(vm, p);
        uint32_t q = p;
        while (q < rp && kind_of(vm, q) == k)
            q++;
        out += (out.empty() ? "" : " ") + std::to_string(q - p) + k;
        p = q;
    }
    return out;
}

// Every page mapped by the layout still shows its data at its guest address.
static void expect_data_kept(const NcVm *vm, const char *layout)
{
    uint32_t p = 0;
    for (const char *s = layout; *s;) {
        char *e;
        unsigned long n = strtoul(s, &e, 10);
        for (unsigned long i = 0; i < n; i++, p++) {
            if (*e != 'M' && *e != 'P')
                continue;
            uint32_t va = LAYOUT_VA + p * NC_VM_PAGE;
            EXPECT_NE(vm->page_map[va / NC_VM_PAGE], 0u) << "page " << p;
            EXPECT_EQ(*at(va), (uint8_t)p) << "page " << p;
            EXPECT_EQ(*at(va + NC_VM_PAGE - 1), (uint8_t)p) << "page " << p;
        }
        s = e + 1;
        while (*s == ' ')
            s++;
    }
}

enum Call { BEST, EX_UP, EX_TOP, TOP, COMPACT, HIGH };

struct AllocCase {
    const char *name;
    uint32_t ram;
    const char *before;
    Call call;
    uint32_t size, lo, hi, align;
    uint32_t pa;          // expected result
    int moved;            // expected moved-page count (TOP, COMPACT)
    const char *after;    // expected layout
};

static const AllocCase k_alloc_cases[] = {
    {"best fit takes the top of the higher of two equal runs", 64 * NC_VM_PAGE, "16U 3. 1U 5. 1U 5. 33U", BEST,
     4 * NC_VM_PAGE, 0, 64 * NC_VM_PAGE, 0, 27 * NC_VM_PAGE, 0, "16U 3. 1U 5. 1U 1. 37U"},
    {"size 0 takes one page from the smallest run", 64 * NC_VM_PAGE, "16U 3. 1U 5. 1U 5. 33U", BEST, 0, 0,
     64 * NC_VM_PAGE, 0, 18 * NC_VM_PAGE, 0, "16U 2. 2U 5. 1U 5. 33U"},
    {"best fit with hi 0 fails", 64 * NC_VM_PAGE, "16U 48.", BEST, NC_VM_PAGE, 0, 0, 0, NC_VM_NONE, 0, "16U 48."},
    {"first fit upward skips past the used page", 64 * NC_VM_PAGE, "16U 2. 1U 13. 32U", EX_UP, 4 * NC_VM_PAGE, 0,
     0, 4 * NC_VM_PAGE, 20 * NC_VM_PAGE, 0, "16U 2. 1U 1. 4U 8. 32U"},
    {"first fit downward", 64 * NC_VM_PAGE, "16U 2. 1U 13. 32U", EX_TOP, 4 * NC_VM_PAGE, 0, 0, 4 * NC_VM_PAGE,
     28 * NC_VM_PAGE, 0, "16U 2. 1U 9. 36U"},
    {"first fit honours lo", 64 * NC_VM_PAGE, "16U 48.", EX_UP, NC_VM_PAGE, 0x21000, 0, NC_VM_PAGE,
     0x21000, 0, "16U 17. 1U 30."},
    {"top moves the mapped pages out of the highest window", 64 * NC_VM_PAGE, "16U 40. 4M 4.", TOP,
     8 * NC_VM_PAGE, 0, 0, NC_VM_PAGE, 56 * NC_VM_PAGE, 4, "16U 36. 4M 8U"},
    {"a pinned page ends the window", 64 * NC_VM_PAGE, "16U 40. 2M 1P 1M 4.", TOP, 8 * NC_VM_PAGE, 0, 0,
     NC_VM_PAGE, 50 * NC_VM_PAGE, 2, "16U 34. 8U 1P 1M 2. 2M"},
    {"top needs as many free pages as the run", 64 * NC_VM_PAGE, "16U 2. 42U 4M", TOP, 4 * NC_VM_PAGE, 0, 0,
     NC_VM_PAGE, NC_VM_NONE, 0, "16U 2. 42U 4M"},
    {"top never moves into the no-access map; moves made stay", 64 * NC_VM_PAGE, "16U 3. 1a 40U 4M", TOP,
     4 * NC_VM_PAGE, 0, 0, NC_VM_PAGE, NC_VM_NONE, 3, "16U 3M 1a 40U 3. 1M"},
    {"compact picks the window with the fewest used pages", 64 * NC_VM_PAGE, "16U 1M 7. 4M 4. 2M 6. 24U", COMPACT,
     8 * NC_VM_PAGE, 0, 0, 8 * NC_VM_PAGE, 16 * NC_VM_PAGE, 1, "24U 5M 3. 2M 6. 24U"},
    {"compact moves a run of pages to a run in one go", 64 * NC_VM_PAGE, "16U 4. 4M 4. 36U", COMPACT,
     8 * NC_VM_PAGE, 0, 0, 8 * NC_VM_PAGE, 16 * NC_VM_PAGE, 4, "24U 4M 36U"},
    {"compact ties keep the higher window", 64 * NC_VM_PAGE, "16U 1M 7. 1M 7. 32U", COMPACT, 8 * NC_VM_PAGE, 0, 0,
     8 * NC_VM_PAGE, 24 * NC_VM_PAGE, 1, "16U 2M 6. 40U"},
    {"high stays below the top 1 MiB", 2 * MIB, "16U 496.", HIGH, 4 * NC_VM_PAGE, 0, 0, 0, MIB - 4 * NC_VM_PAGE, 0,
     "16U 236. 4U 256."},
    {"high falls back to the top 1 MiB", 2 * MIB, "256U 256.", HIGH, 4 * NC_VM_PAGE, 0, 0, 0,
     2 * MIB - 4 * NC_VM_PAGE, 0, "256U 252. 4U"},
};

TEST(VmAlloc, Cases)
{
    for (const AllocCase &c : k_alloc_cases) {
        SCOPED_TRACE(c.name);
        NcVm vm;
        ASSERT_TRUE(nc_vm_init(&vm, c.ram));
        apply_layout(&vm, c.before);
        int moved = -1;
        uint32_t pa = NC_VM_NONE;
        switch (c.call) {
        case BEST: pa = nc_vm_alloc_phys(&vm, c.size, c.lo, c.hi); break;
        case EX_UP: pa = nc_vm_alloc_phys_ex(&vm, c.size, c.lo, c.hi, c.align, false); break;
        case EX_TOP: pa = nc_vm_alloc_phys_ex(&vm, c.size, c.lo, c.hi, c.align, true); break;
        case TOP: pa = nc_vm_alloc_phys_top(&vm, c.size, c.lo, c.hi, c.align, &moved); break;
        case COMPACT: pa = nc_vm_alloc_phys_compact(&vm, c.size, c.lo, c.hi, c.align, &moved); break;
        case HIGH: pa = nc_vm_alloc_phys_high(&vm, c.size); break;
        }
        EXPECT_EQ(pa, c.pa);
        if (c.call == TOP || c.call == COMPACT) {
            EXPECT_EQ(moved, c.moved);
        }
        EXPECT_EQ(layout_of(&vm), c.after);
        expect_data_kept(&vm, c.before);
    }
}

static int g_waits, g_dirty;
static uint64_t g_waited;

static uint64_t fence_of(uint32_t pa, uint32_t)
{
    return pa / NC_VM_PAGE;   // a busier GPU on higher pages
}

static void wait_for(uint64_t v)
{
    g_waits++;
    g_waited = v;
}

static void dirty(uint32_t, uint32_t)
{
    g_dirty++;
}

// A tracked page keeps its data and guest address when moved; the GPU is waited for and both pages are
// reported written.
TEST(VmAlloc, RelocationOfATrackedPage)
{
    NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 64 * NC_VM_PAGE));
    apply_layout(&vm, "16U 40. 4M 4.");
    nc_vm_protect_page(&vm, 57 * NC_VM_PAGE, true);
    nc_vm_dma = NcVmDma{fence_of, wait_for, dirty};
    g_waits = g_dirty = 0;
    int moved = 0;
    EXPECT_EQ(nc_vm_alloc_phys_top(&vm, 8 * NC_VM_PAGE, 0, 0, NC_VM_PAGE, &moved), 56 * NC_VM_PAGE);
    EXPECT_EQ(moved, 4);
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(g_waited, 57u);
    EXPECT_EQ(g_dirty, 2);
    uint32_t va = LAYOUT_VA + 57 * NC_VM_PAGE;
    EXPECT_EQ(vm.page_map[va / NC_VM_PAGE], 54 * NC_VM_PAGE | 1);
    EXPECT_EQ(vm.last_va[54], va);
    EXPECT_EQ(vm.last_va[57], 0u);
    EXPECT_EQ(access_of(va), 'w');   // tracking stays with the old page
    expect_data_kept(&vm, "16U 40. 4M 4.");
}

static int g_maps;   // view mappings since the injection was set

// Fails the first view mapping (the moved pages' run at once) and the fourth (the third page on its own).
static void *mmap_fail_first_and_fourth(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if ((flags & MAP_SHARED) && (++g_maps == 1 || g_maps == 4)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mmap(addr, len, prot, flags, fd, off);
}

// Fault mended: a relocation whose mapping failed left the guest page without any view (every access
// faulted). Now the pages before the failure stay moved, and the failing page and those after it show
// their own RAM again.
TEST(VmAlloc, AFailedMoveLeavesEveryGuestPageMapped)
{
    NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 64 * NC_VM_PAGE));
    apply_layout(&vm, "16U 4. 4M 4. 36U");
    g_maps = 0;
    g_nc_host.mmap = mmap_fail_first_and_fourth;
    int moved = -1;
    std::string log = capture_stderr([&] {
        EXPECT_EQ(nc_vm_alloc_phys_compact(&vm, 8 * NC_VM_PAGE, 0, 0, 8 * NC_VM_PAGE, &moved), NC_VM_NONE);
    });
    nc_host_calls_reset();
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(layout_of(&vm), "16U 6. 4M 2. 36U");
    expect_data_kept(&vm, "16U 4. 4M 4. 36U");
    EXPECT_EQ(vm.page_map[LAYOUT_VA / NC_VM_PAGE + 21], 25 * NC_VM_PAGE | 1);
    EXPECT_EQ(vm.page_map[LAYOUT_VA / NC_VM_PAGE + 22], 22 * NC_VM_PAGE | 1);
    EXPECT_EQ(access_of(LAYOUT_VA + 23 * NC_VM_PAGE), 'w');
}

// Zeroing clears a page the fixed view has touched and one that only another view has, and every view
// shows the zeros.
TEST(VmPages, ZeroReachesEveryView)
{
    NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 64 * NC_VM_PAGE));
    apply_layout(&vm, "16U 2M 46.");
    memset(vm.ram + 16 * NC_VM_PAGE, 0xAB, NC_VM_PAGE);                    // through the fixed view
    memset((void *)(uintptr_t)(LAYOUT_VA + 17 * NC_VM_PAGE), 0xCD, NC_VM_PAGE);   // through its guest page only
    nc_vm_zero(&vm, 16 * NC_VM_PAGE, 2 * NC_VM_PAGE);
    for (uint32_t p : {16u, 17u}) {
        for (uint32_t off : {0u, NC_VM_PAGE - 1}) {
            EXPECT_EQ(*at(LAYOUT_VA + p * NC_VM_PAGE + off), 0) << p;
            EXPECT_EQ(*at(NC_VM_FIXED_LOW + p * NC_VM_PAGE + off), 0) << p;
            EXPECT_EQ(*at(NC_VM_FIXED_HIGH + p * NC_VM_PAGE + off), 0) << p;
            EXPECT_EQ(vm.ram_view[p * NC_VM_PAGE + off], 0) << p;
        }
    }
}

// Fault mended: a claim that meets a page in use takes nothing, so callers that treat false as "nothing
// happened" leak no pages.
TEST(VmClaim, MeetingAPageInUseTakesNothing)
{
    NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 64 * NC_VM_PAGE));
    apply_layout(&vm, "16U 4. 1U 43.");
    EXPECT_FALSE(nc_vm_claim_phys(&vm, 16 * NC_VM_PAGE, 6 * NC_VM_PAGE));
    EXPECT_EQ(layout_of(&vm), "16U 4. 1U 43.");
    EXPECT_FALSE(nc_vm_claim_phys(&vm, 16 * NC_VM_PAGE + 1, NC_VM_PAGE));
    EXPECT_FALSE(nc_vm_claim_phys(&vm, 60 * NC_VM_PAGE, 8 * NC_VM_PAGE));
    EXPECT_TRUE(nc_vm_claim_phys(&vm, 16 * NC_VM_PAGE, 4 * NC_VM_PAGE));
    EXPECT_EQ(layout_of(&vm), "21U 43.");
}

struct AtCase {
    const char *name;
    const char *before;
    uint32_t pages;
    bool ok;
    const char *after;
    uint32_t first_pa;   // RAM page behind the first guest page
};

// RAM of 2 MiB: the top 1 MiB is pages 256-511.
static const AtCase k_at_cases[] = {
    {"runs come from below the top 1 MiB, top down", "16U 4. 1U 4. 231U 256.", 6, true, "16U 2. 238U 256.", 21},
    {"only the top 1 MiB left, taken from the top down", "256U 10. 246U", 8, true, "256U 2. 254U", 258},
    {"a shortage gives back every page taken", "16U 4. 236U 2. 254U", 8, false, "16U 4. 236U 2. 254U", 0},
};

TEST(VmAllocAt, Cases)
{
    const uint32_t va = 0x48000000;
    for (const AtCase &c : k_at_cases) {
        SCOPED_TRACE(c.name);
        NcVm vm;
        ASSERT_TRUE(nc_vm_init(&vm, 2 * MIB));
        apply_layout(&vm, c.before);
        memset(vm.ram_view, 0xEE, vm.ram_size);
        std::string log = capture_stderr([&] { EXPECT_EQ(nc_vm_alloc_at(&vm, va, c.pages * NC_VM_PAGE, nullptr), c.ok); });
        for (uint32_t p = 0; p < vm.ram_size / NC_VM_PAGE; p++)
            vm.last_va[p] = 0;   // the new mappings show as used pages
        EXPECT_EQ(layout_of(&vm), c.after);
        if (!c.ok) {
            EXPECT_EQ(count_of(log, "vm: out of physical memory for 32 KiB at 48000000"), 1);
            for (uint32_t i = 0; i < c.pages; i++)
                EXPECT_EQ(vm.page_map[va / NC_VM_PAGE + i], 0u);
            EXPECT_EQ(access_of(va), 'n');
            continue;
        }
        EXPECT_EQ(vm.page_map[va / NC_VM_PAGE], c.first_pa * NC_VM_PAGE | 1);
        for (uint32_t i = 0; i < c.pages; i++) {
            EXPECT_EQ(*at(va + i * NC_VM_PAGE), 0) << i;
            EXPECT_EQ(*at(va + i * NC_VM_PAGE + NC_VM_PAGE - 1), 0) << i;
        }
        EXPECT_FALSE(readable(va + c.pages * NC_VM_PAGE));
    }
}

TEST(VmAllocAt, OneRunWithItsAddress)
{
    NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 2 * MIB));
    apply_layout(&vm, "16U 3. 1U 8. 484U");
    uint32_t pa = 0;
    EXPECT_TRUE(nc_vm_alloc_at(&vm, 0x48000000, 3 * NC_VM_PAGE - 100, &pa));
    EXPECT_EQ(pa, 16u * NC_VM_PAGE);
    EXPECT_EQ(vm.page_map[0x48002], 18 * NC_VM_PAGE | 1);
    EXPECT_TRUE(nc_vm_alloc_at(&vm, 0x48100000, 0, &pa));   // nothing to back
    EXPECT_FALSE(nc_vm_alloc_at(&vm, 0x48200000, 9 * NC_VM_PAGE, &pa));
}

TEST(VmPages, FreeAndPin)
{
    NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 64 * NC_VM_PAGE));
    apply_layout(&vm, "16U 1M 43. 4U");
    const uint32_t pa = 16 * NC_VM_PAGE;
    for (int i = 0; i < 130; i++)
        nc_vm_pin(&vm, pa, false, +1);
    EXPECT_EQ(vm.pin[16], NC_VM_LOCK_MAX);
    nc_vm_pin(&vm, pa, true, 0);
    for (int i = 0; i < 200; i++)
        nc_vm_pin(&vm, pa, false, -1);
    EXPECT_EQ(vm.pin[16], NC_VM_PIN_BIT);   // pinned until freed, whatever the unlocks
    std::string log = capture_stderr([&] { nc_vm_free_phys(&vm, pa, 1); });
    EXPECT_EQ(count_of(log, "vm: pa 00010000 freed while 50010000 still maps it"), 1);
    EXPECT_EQ(vm.allocated[16], 0);
    EXPECT_EQ(vm.pin[16], 0);
    nc_vm_free_phys(&vm, 60 * NC_VM_PAGE, 8 * NC_VM_PAGE);   // past RAM: ignored whole
    EXPECT_EQ(vm.allocated[60], 1);
}

TEST(VmPages, FreeRunsText)
{
    NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 2 * MIB));
    apply_layout(&vm, "16U 20. 4U 3. 469U");
    char buf[128];
    nc_vm_free_runs(&vm, buf, sizeof buf);
    EXPECT_STREQ(buf, " 10000+80K | 2 runs, largest 80 KiB");
    EXPECT_EQ(nc_vm_free_bytes(&vm), 23 * NC_VM_PAGE);
    char small[44];
    nc_vm_free_runs(&vm, small, sizeof small);
    EXPECT_STREQ(small, " 10000+80K");
}
