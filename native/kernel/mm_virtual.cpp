// Virtual memory: the reservation table and the exports that reserve, commit, protect, query, decommit
// and release guest memory, plus page queries, page locks, kernel stacks and the debug kit's memory calls.
//
// Sizes that the guest gives are summed and rounded in 64 bits: a request near 4 GiB fails instead of
// wrapping to a small or empty range. Frees never reach past the range they belong to: a decommit stays
// inside its region and a kernel-stack delete frees only a stack that MmCreateKernelStack made.
#include "native/kernel/mm.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/ps_thread.h"

// Tracks guest memory in two layers: a table of reserved regions kept here, and the page map in
// NcVm, whose low bit says that a page has RAM behind it. Reserving adds a table entry, committing
// fills page-map entries inside one, and the query, statistics and free calls read both. Guest
// arguments are addresses to read or write through, and a bad one in the Nt calls or the
// statistics call ends in pointer_fault. The tables are plain globals, emptied by nc_mm_register
// when it installs the exports, and a savestate can replace the region table through
// nc_mm_regions_set.
static const char *const k_tag = "Morvo-native-mm";

// Request bits of the type argument; one call may combine them, as MEM_RESERVE with MEM_COMMIT.
#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_DECOMMIT 0x4000u
#define MEM_RELEASE 0x8000u
#define MEM_TOP_DOWN 0x100000u
#define MEM_NOZERO 0x800000u

// Answers of NtQueryVirtualMemory, kept apart from the request bits although two of the values are
// equal.
#define MEM_STATE_COMMIT 0x1000u
#define MEM_STATE_RESERVE 0x2000u
#define MEM_STATE_FREE 0x10000u
#define MEM_TYPE_IMAGE 0x1000000u
#define MEM_TYPE_PRIVATE 0x20000u

#define ST_SUCCESS 0u
#define ST_ACCESS_VIOLATION 0xC0000005u
#define ST_INVALID_PARAMETER 0xC000000Du
#define ST_NO_MEMORY 0xC0000017u
#define ST_CONFLICTING_ADDRESSES 0xC0000018u
#define ST_UNABLE_TO_FREE 0xC000001Au
#define ST_NOT_COMMITTED 0xC000002Du
#define ST_FREE_NOT_AT_BASE 0xC000009Fu
#define ST_MEMORY_NOT_ALLOCATED 0xC00000A0u

#define MM_GRAIN 0x10000u            // reservations start on 64 KiB
#define MM_FREE_BATCH 256            // pages unmapped in one call when freeing
#define MM_BIG_COMMIT 0x40000u       // commits this large are logged with their callers
#define MM_PROTECT_LOGS 16
// The length word the caller fills in plus the eight counters written after it: 4 + 8 * 4 = 36.
#define MM_STATS_BYTES 36

// One live stack. top is base plus the page-rounded size, so [base, top) is exactly what a delete
// frees.
struct KStack {
    uint32_t base;   // lowest address
    uint32_t top;    // what MmCreateKernelStack returned
};

static Region g_regions[NC_MM_REGIONS];   // unordered; a removed slot takes the last entry
static uint32_t g_nregions;
static KStack g_kstacks[NC_MM_KSTACKS];   // kernel stacks of the title, unordered
static uint32_t g_nkstacks;
static uint32_t g_protect_logs;           // protect lines written
static NcLogRate g_commit_rate;           // failed and large commits
static std::atomic<uint32_t> g_kstack_logged;

// The 64-bit result lets callers compare with a limit: 0xFFFFFFFF rounds to 0x100000000, not to 0.
static uint64_t round_page(uint64_t v)
{
    return (v + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
}

// Exclusive end. A region that reaches 4 GiB ends at 0x100000000, which 32 bits would turn into 0.
static uint64_t region_end(const Region *r)
{
    return (uint64_t)r->base + r->size;
}

// The bound is tested first because callers pass 64-bit addresses that may reach 4 GiB, one past
// the last page-map entry. Such an address counts as not committed.
static bool committed(const NcVm *vm, uint64_t va)
{
    return va < 0x100000000ull && (vm->page_map[va / NC_VM_PAGE] & 1);
}

// Index of the first entry that holds va. The result is good only until the table changes, since a
// removal moves entries.
static int32_t region_index(uint32_t va)
{
    for (uint32_t i = 0; i < g_nregions; i++)
        if (va >= g_regions[i].base && va < region_end(&g_regions[i]))
            return (int32_t)i;
    return -1;
}

// A region overlapping [start, end); -1 when none does.
static int32_t overlapping(uint64_t start, uint64_t end)
{
    // Both ranges are half-open, so neighbours that only touch do not overlap: [0x10000, 0x20000)
    // is clear of a region based at 0x20000.
    for (uint32_t i = 0; i < g_nregions; i++)
        if (start < region_end(&g_regions[i]) && g_regions[i].base < end)
            return (int32_t)i;
    return -1;
}

// The last entry moves into slot i, so any index or Region pointer taken earlier may now name
// another region. Callers must look up again or stop using theirs.
static void region_remove(uint32_t i)
{
    g_regions[i] = g_regions[--g_nregions];
}

// A guest pointer argument that is not mapped is the title's own page fault, as its code touching the
// pointer would take.
static uint64_t pointer_fault(NcKernel *kernel, const char *name, uint32_t va, bool write)
{
    // The frame comes from the kernel object, so exports that leave their own frame parameter
    // unnamed can still report the fault.
    nc_kernel_guest_fault(kernel, kernel->call_frame, name, "pointer", va, 0, write);
    return ST_ACCESS_VIOLATION;
}

// Unmaps and frees every mapped page of [lo, hi), in batches of consecutive mapped pages.
static void free_pages(NcKernel *kernel, uint64_t lo, uint64_t hi)
{
    NcVm *vm = kernel->vm;
    uint32_t pa[MM_FREE_BATCH];
    // va is 64 bits wide because hi may be 0x100000000; a 32-bit counter would wrap and the loop
    // would not end.
    for (uint64_t va = lo; va < hi;) {
        if (!committed(vm, va)) {
            va += NC_VM_PAGE;
            continue;
        }
        uint32_t n = 0;
        // A batch ends at hi, at the first unmapped page or when pa is full, whichever comes
        // first.
        while (n < MM_FREE_BATCH && va + (uint64_t)n * NC_VM_PAGE < hi &&
               committed(vm, va + (uint64_t)n * NC_VM_PAGE)) {
            // The physical addresses are collected while the page map still holds them; the unmap
            // below comes after.
            pa[n] = vm->page_map[(va / NC_VM_PAGE) + n] & ~(NC_VM_PAGE - 1);
            n++;
        }
        nc_vm_unmap(vm, (uint32_t)va, n * NC_VM_PAGE);
        // Pages go back one at a time because neighbours in virtual memory may come from different
        // physical runs of commit_range.
        for (uint32_t i = 0; i < n; i++)
            nc_vm_free_phys(vm, pa[i], NC_VM_PAGE);
        kernel->vm_decommits += n;
        va += (uint64_t)n * NC_VM_PAGE;
    }
}

// ---- table access for the contiguous side and the statistics

void nc_mm_note_image(uint32_t base, uint32_t size)
{
    // An empty range, one that runs past 4 GiB or one that finds the table full is dropped without
    // a report. The image mark set below keeps NtFreeVirtualMemory away from the region and counts
    // its pages separately in the statistics.
    uint64_t len = round_page(size);
    if (g_nregions >= NC_MM_REGIONS || len == 0 || (uint64_t)base + len > 0x100000000ull)
        return;
    g_regions[g_nregions++] = {base, (uint32_t)len, NC_MM_PROTECT_RW, true};
}

// Points into the live table: use it before the next call that adds, removes or replaces regions.
const Region *nc_mm_region_holding(uint32_t va)
{
    int32_t i = region_index(va);
    return i < 0 ? nullptr : &g_regions[i];
}

const Region *nc_mm_regions(uint32_t *count)
{
    *count = g_nregions;
    return g_regions;
}

// Counted from the page map on each call; no running total is kept, so the cost grows with the
// size of the region.
uint32_t nc_mm_committed_pages(const NcVm *vm, const Region *r)
{
    uint32_t n = 0;
    for (uint64_t va = r->base; va < region_end(r); va += NC_VM_PAGE)
        n += committed(vm, va);
    return n;
}

// ---- NtAllocateVirtualMemory

// Bottom-up or top-down search for a 64 KiB-aligned window of span bytes that no region overlaps.
static bool find_window(uint64_t span, bool top_down, uint32_t *out)
{
    // Must come before the subtraction in the top-down search, which could otherwise start below
    // the window's low end or wrap.
    if (span > NC_MM_RESERVE_HI - NC_MM_RESERVE_LO)
        return false;
    if (!top_down) {
        for (uint64_t c = NC_MM_RESERVE_LO; c + span <= NC_MM_RESERVE_HI;) {
            int32_t i = overlapping(c, c + span);
            if (i < 0) {
                *out = (uint32_t)c;
                return true;
            }
            // Skips the whole region in the way and goes on at the next 64 KiB boundary: a region
            // ending at 0x123000 makes 0x130000 the next candidate. Since that end lies above c,
            // every step moves forward.
            c = (region_end(&g_regions[i]) + MM_GRAIN - 1) & ~(uint64_t)(MM_GRAIN - 1);
        }
        return false;
    }
    // Signed, because a large span below a low region gives a negative candidate. That ends the
    // loop, where an unsigned value would wrap to a huge address.
    for (int64_t c = (int64_t)(NC_MM_RESERVE_HI - span); c >= (int64_t)NC_MM_RESERVE_LO;) {
        int32_t i = overlapping((uint64_t)c, (uint64_t)c + span);
        if (i < 0) {
            *out = (uint32_t)c;
            return true;
        }
        // Puts the end of the window at or below the base of the region in the way. With a base of
        // 0x7F5000 and a span of 0x20000, 0x7D5000 rounds down to 0x7D0000.
        c = ((int64_t)g_regions[i].base - (int64_t)span) & ~(int64_t)(MM_GRAIN - 1);
    }
    return false;
}

// Backs every unmapped page of [start, start + len) with RAM, in physically contiguous runs as long as
// the allocator can give. On failure everything this call mapped is given back.
static bool commit_range(NcKernel *kernel, uint32_t start, uint32_t len, bool zero)
{
    NcVm *vm = kernel->vm;
    uint32_t pages = len / NC_VM_PAGE, unmapped = 0;
    // Only missing pages are counted. Committing a range that is already backed succeeds without
    // touching it, so existing contents are neither replaced nor zeroed.
    for (uint32_t i = 0; i < pages; i++)
        unmapped += !committed(vm, (uint64_t)start + (uint64_t)i * NC_VM_PAGE);
    if (unmapped == 0)
        return true;
    // A request that can't fit fails here, before any page has been mapped.
    if ((uint64_t)unmapped * NC_VM_PAGE > nc_vm_free_bytes(vm))
        return false;
    NcRange *runs = (NcRange *)calloc(unmapped, sizeof *runs);   // at most one run per page
    if (!runs)
        return false;
    uint32_t nruns = 0;
    bool ok = true;
    for (uint32_t i = 0; i < pages && ok;) {
        uint32_t va = start + i * NC_VM_PAGE;
        if (committed(vm, va)) {
            i++;
            continue;
        }
        uint32_t want = 1;
        // want grows to the length of the gap, which ends at the range's end or at a page that is
        // already backed.
        while (i + want < pages && !committed(vm, (uint64_t)va + (uint64_t)want * NC_VM_PAGE))
            want++;
        uint32_t ask = want * NC_VM_PAGE, pa;
        // Halves the request until a contiguous run is found, rounding up to whole pages: 13 pages
        // become 7, 4, 2 and then 1. Failure of a single page means the commit fails.
        while ((pa = nc_vm_alloc_phys(vm, ask, 0, vm->ram_size)) == NC_VM_NONE && ask > NC_VM_PAGE)
            ask = (uint32_t)round_page(ask / 2);
        if (pa == NC_VM_NONE) {
            ok = false;
            break;
        }
        // This run is not in runs yet, so the cleanup below would miss it; its RAM is returned
        // here.
        if (!nc_vm_map(vm, va, pa, ask)) {
            nc_vm_free_phys(vm, pa, ask);
            ok = false;
            break;
        }
        if (zero) {
            // The memset goes through the host's own pointer to RAM, so nc_vm_host_store is first
            // given the same range by its NC_VM_FIXED_LOW address.
            nc_vm_host_store(vm, NC_VM_FIXED_LOW + pa, ask);
            memset(vm->ram + pa, 0, ask);
        }
        kernel->vm_commits += ask / NC_VM_PAGE;
        // Recorded only after the map succeeded. i moves by what was obtained, so the rest of a
        // gap is handled in the next round.
        runs[nruns++] = {va, ask};
        i += ask / NC_VM_PAGE;
    }
    // Only runs from this call are undone; pages committed earlier inside the range stay.
    // vm_commits is not lowered: free_pages raises vm_decommits by the same pages, which keeps the
    // difference right.
    if (!ok)
        for (uint32_t r = 0; r < nruns; r++)
            free_pages(kernel, runs[r].va, (uint64_t)runs[r].va + runs[r].len);
    free(runs);
    return ok;
}

// Has three paths. A base without MEM_RESERVE commits inside an existing region, a base with it
// claims that address, and a null base searches for room, even when only MEM_COMMIT is given. The
// last two add a region. On success the guest's base and size are overwritten with the rounded
// range.
static uint64_t NtAllocateVirtualMemory(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    const char *name = "NtAllocateVirtualMemory";
    uint32_t base_ptr = args[0], size_ptr = args[2], type = args[3], protect = args[4];
    uint32_t base, size;
    if (!nc_guest_read(kernel->vm, size_ptr, &size, 4))
        return pointer_fault(kernel, name, size_ptr, false);
    // Tested before the base pointer is read, so a zero size gives this status even when that
    // pointer is bad too.
    if (size == 0 || !(type & (MEM_COMMIT | MEM_RESERVE)))
        return ST_INVALID_PARAMETER;
    if (!nc_guest_read(kernel->vm, base_ptr, &base, 4))
        return pointer_fault(kernel, name, base_ptr, false);

    uint32_t start;
    uint64_t len;
    bool created = false;
    if (base != 0 && !(type & MEM_RESERVE)) {
        start = base & ~(NC_VM_PAGE - 1);
        uint64_t end = round_page((uint64_t)base + size);
        const Region *r = nc_mm_region_holding(start);
        // The whole range has to lie in one region; a commit can't run across two reservations,
        // even adjacent ones.
        if (!r || end > region_end(r)) {
            if (nc_log_rate(&g_commit_rate, 20, nc_mono_ns()))
                nc_log(k_tag, "commit %08x+%llx: not inside a reservation (%s %08x+%x)", start,
                       (unsigned long long)(end - start), r ? "region" : "no region", r ? r->base : 0u,
                       r ? r->size : 0u);
            return ST_NOT_COMMITTED;
        }
        len = end - start;
    } else {
        if (base != 0) {
            uint64_t end = round_page((uint64_t)base + size);
            if (base < NC_MM_RESERVE_LO || end > NC_MM_RESERVE_HI)
                return ST_CONFLICTING_ADDRESSES;
            // The start drops to 64 KiB while the end is rounded only to a page, so the region
            // grows downwards. With 4 KiB pages, 0x1000 bytes at 0x12345000 reserve 0x12340000 to
            // 0x12346000, a length of 0x6000. The overlap test below covers the added part as
            // well.
            start = base & ~(MM_GRAIN - 1);
            len = end - start;
            if (overlapping(start, end) >= 0)
                return ST_CONFLICTING_ADDRESSES;
        } else {
            len = round_page(size);
            // The search uses whole 64 KiB units while the region keeps the page-rounded length:
            // 0x11000 bytes look for a window of 0x20000.
            uint64_t span = ((uint64_t)size + MM_GRAIN - 1) & ~(uint64_t)(MM_GRAIN - 1);
            if (!find_window(span, (type & MEM_TOP_DOWN) != 0, &start))
                return ST_NO_MEMORY;
        }
        // Checked before anything is committed, so a full table leaves nothing to undo.
        if (g_nregions >= NC_MM_REGIONS)
            return ST_NO_MEMORY;
        // Protection is stored once per region, not per page; queries of any page in it report
        // this value.
        g_regions[g_nregions++] = {start, (uint32_t)len, protect, false};
        created = true;
    }

    // A plain reservation skips this and maps no page. Fresh pages are cleared unless the guest
    // passes MEM_NOZERO.
    if ((type & MEM_COMMIT) && !commit_range(kernel, start, (uint32_t)len, !(type & MEM_NOZERO))) {
        if (nc_log_rate(&g_commit_rate, 20, nc_mono_ns()))
            nc_log(k_tag, "commit %08x+%x: out of physical memory (%u KiB free)", start, (uint32_t)len,
                   nc_vm_free_bytes(kernel->vm) / 1024);
        // commit_range has already returned its pages, so only the new table entry is left to
        // undo. A region that existed before the call stays reserved.
        if (created)
            region_remove((uint32_t)region_index(start));
        return ST_NO_MEMORY;
    }
    uint32_t out_len = (uint32_t)len;
    nc_guest_write(kernel->vm, base_ptr, &start, 4);
    nc_guest_write(kernel->vm, size_ptr, &out_len, 4);
    // The rate limiter is asked last, so small commits don't use up the lines shared with the
    // failure messages.
    if ((type & MEM_COMMIT) && len >= MM_BIG_COMMIT && nc_log_rate(&g_commit_rate, 20, nc_mono_ns())) {
        char chain[97];
        nc_kernel_frame_chain(kernel, frame, chain, sizeof chain);
        nc_log(k_tag, "allocate %08x+%x type %x protect %x | frames%s", start, out_len, type, protect, chain);
    }
    return ST_SUCCESS;
}

// ---- NtFreeVirtualMemory

static uint64_t NtFreeVirtualMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    const char *name = "NtFreeVirtualMemory";
    uint32_t base_ptr = args[0], size_ptr = args[1], type = args[2];
    uint32_t base, size;
    if (!nc_guest_read(kernel->vm, base_ptr, &base, 4))
        return pointer_fault(kernel, name, base_ptr, false);
    if (!nc_guest_read(kernel->vm, size_ptr, &size, 4))
        return pointer_fault(kernel, name, size_ptr, false);
    int32_t i = region_index(base);
    // Image regions answer as if nothing were allocated there, which keeps the guest from freeing
    // its own loaded image.
    if (i < 0 || g_regions[i].image)
        return ST_MEMORY_NOT_ALLOCATED;
    Region *r = &g_regions[i];
    // Taken now because the release path changes r's base and size before it is finished with the
    // old end.
    uint64_t rend = region_end(r);
    uint64_t start = base & ~(NC_VM_PAGE - 1), end;

    // Release wins when both bits are set. It can take the whole region, its head, its tail or a
    // piece from the middle.
    if (type & MEM_RELEASE) {
        if (size == 0) {
            // Size 0 means the entire region, and is accepted only for an address in its first
            // page.
            if (start != r->base)
                return ST_FREE_NOT_AT_BASE;
            end = rend;
        } else {
            end = round_page((uint64_t)base + size);
            if (end > rend)
                return ST_UNABLE_TO_FREE;
        }
        // A middle release leaves two regions and needs one more entry. That is checked before any
        // page is freed, so a refusal changes nothing. Releasing 0x110000 to 0x120000 from a
        // region at 0x100000 to 0x140000 leaves 0x100000 to 0x110000 in r and adds 0x120000 to
        // 0x140000.
        bool split = start > r->base && end < rend;
        if (split && g_nregions >= NC_MM_REGIONS)
            return ST_NO_MEMORY;
        free_pages(kernel, start, end);
        if (split)
            g_regions[g_nregions++] = {(uint32_t)end, (uint32_t)(rend - end), r->protect, false};
        if (start > r->base) {
            r->size = (uint32_t)(start - r->base);
        } else if (end < rend) {
            // Only the head went. The new base is page-aligned but may no longer lie on 64 KiB.
            r->base = (uint32_t)end;
            r->size = (uint32_t)(rend - end);
        } else {
            region_remove((uint32_t)i);
        }
    } else if (type & MEM_DECOMMIT) {
        // Size 0 runs from the given page to the region's end, wherever in the region that page
        // is. The table entry stays, so the pages are reserved and can be committed again.
        end = size ? round_page((uint64_t)base + size) : rend;
        if (end > rend)   // a decommit never reaches past its own region
            end = rend;
        free_pages(kernel, start, end);
    } else {
        // Reached only for an address inside a region; elsewhere the lookup above has already
        // answered.
        return ST_INVALID_PARAMETER;
    }
    // Reports the page-rounded and possibly shortened range, not the one that was asked for.
    uint32_t out[2] = {(uint32_t)start, (uint32_t)(end - start)};
    nc_guest_write(kernel->vm, base_ptr, &out[0], 4);
    nc_guest_write(kernel->vm, size_ptr, &out[1], 4);
    return ST_SUCCESS;
}

// ---- NtQueryVirtualMemory, NtProtectVirtualMemory, MmQueryStatistics

static uint64_t NtQueryVirtualMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    const NcVm *vm = kernel->vm;
    uint32_t page = args[0] & ~(NC_VM_PAGE - 1);
    uint32_t info[7];   // base, allocation base, allocation protect, size, state, protect, type
    const Region *r = nc_mm_region_holding(page);
    if (r) {
        bool c = committed(vm, page);
        uint64_t e = page;
        // Measures the run of pages in the same state from the queried page upwards. A guest can
        // walk a region by adding each returned size to the address.
        while (e < region_end(r) && committed(vm, e) == c)
            e += NC_VM_PAGE;
        info[0] = page;
        info[1] = r->base;
        info[2] = r->protect;
        info[3] = (uint32_t)(e - page);
        info[4] = c ? MEM_STATE_COMMIT : MEM_STATE_RESERVE;
        // A page that is reserved but not committed has no protection of its own, so this is 0
        // while the allocation protection above is still given.
        info[5] = c ? r->protect : 0;
        info[6] = r->image ? MEM_TYPE_IMAGE : MEM_TYPE_PRIVATE;
    } else {
        uint32_t bound = NC_MM_RESERVE_HI;
        // Finds the nearest region above the page, which is where the free run stops; the table is
        // unordered, so each entry is looked at.
        for (uint32_t i = 0; i < g_nregions; i++)
            if (g_regions[i].base > page && g_regions[i].base < bound)
                bound = g_regions[i].base;
        info[0] = page;
        info[1] = 0;
        info[2] = 0;
        // The one-page answer is for addresses at or above NC_MM_RESERVE_HI, where the distance to
        // bound would be zero or wrap.
        info[3] = page < bound ? bound - page : NC_VM_PAGE;
        info[4] = MEM_STATE_FREE;
        info[5] = 1;
        info[6] = 0;
    }
    if (!nc_guest_write(vm, args[1], info, sizeof info))
        return pointer_fault(kernel, "NtQueryVirtualMemory", args[1], true);
    return ST_SUCCESS;
}

// Records and reports protection; the page map is not changed here. The new value is stored only
// when the range is exactly one whole region, and a part of a region leaves the stored value as it
// was.
static uint64_t NtProtectVirtualMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    const char *name = "NtProtectVirtualMemory";
    uint32_t base_ptr = args[0], size_ptr = args[1], protect = args[2], old_ptr = args[3];
    uint32_t base, size;
    if (!nc_guest_read(kernel->vm, base_ptr, &base, 4))
        return pointer_fault(kernel, name, base_ptr, false);
    if (!nc_guest_read(kernel->vm, size_ptr, &size, 4))
        return pointer_fault(kernel, name, size_ptr, false);
    uint32_t start = base & ~(NC_VM_PAGE - 1);
    uint64_t end = round_page((uint64_t)base + size);
    // Happens only for size 0 at a page-aligned base. Size 0 at an unaligned base still covers the
    // page that holds it.
    if (start == end)
        return ST_INVALID_PARAMETER;
    // Each page is checked before anything changes. The range may cross regions, and one that
    // passes 4 GiB fails here because committed rejects those addresses.
    for (uint64_t va = start; va < end; va += NC_VM_PAGE)
        if (!committed(kernel->vm, va))
            return ST_NOT_COMMITTED;
    // Checked ahead of the update, so a bad pointer leaves the region's protection as it was.
    if (!nc_guest_mapped(kernel->vm, old_ptr, 4))
        return pointer_fault(kernel, name, old_ptr, true);
    int32_t i = region_index(start);
    // Committed pages outside every region are reported as read-write.
    uint32_t old = i < 0 ? NC_MM_PROTECT_RW : g_regions[i].protect;
    if (i >= 0 && g_regions[i].base == start && region_end(&g_regions[i]) == end)
        g_regions[i].protect = protect;
    uint32_t len = (uint32_t)(end - start);
    nc_guest_write(kernel->vm, base_ptr, &start, 4);
    nc_guest_write(kernel->vm, size_ptr, &len, 4);
    nc_guest_write(kernel->vm, old_ptr, &old, 4);
    if (g_protect_logs < MM_PROTECT_LOGS) {
        g_protect_logs++;
        nc_log(k_tag, "protect %08x+%x %x (was %x)%s", start, len, protect, old,
               g_protect_logs == MM_PROTECT_LOGS ? " (no more protect logs)" : "");
    }
    return ST_SUCCESS;
}

static uint64_t MmQueryStatistics(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint32_t length;
    if (!nc_guest_read(kernel->vm, args[0], &length, 4))
        return pointer_fault(kernel, "MmQueryStatistics", args[0], false);
    // The caller states the size of its record in the first word, and only the exact size is
    // accepted.
    if (length != MM_STATS_BYTES)
        return ST_INVALID_PARAMETER;
    uint32_t total = kernel->vm->ram_size / NC_VM_PAGE;
    uint32_t committed_pages = 0, image_pages = 0;
    uint64_t reserved = 0;
    for (uint32_t i = 0; i < g_nregions; i++) {
        uint32_t c = nc_mm_committed_pages(kernel->vm, &g_regions[i]);
        (g_regions[i].image ? image_pages : committed_pages) += c;
        reserved += g_regions[i].size;
    }
    // Units differ between the counters: total, available, pool and image are in pages, committed
    // and reserved in bytes. Reserved sums whole regions, images included, whether committed or
    // not.
    uint32_t stats[8] = {total,
                         nc_vm_free_bytes(kernel->vm) / NC_VM_PAGE,
                         committed_pages * NC_VM_PAGE,
                         (uint32_t)reserved,
                         0,
                         kernel->pool_size / NC_VM_PAGE,
                         0,
                         image_pages};
    // Starts after the length word, which keeps the caller's value.
    if (!nc_guest_write(kernel->vm, args[0] + 4, stats, sizeof stats))
        return pointer_fault(kernel, "MmQueryStatistics", args[0] + 4, true);
    return ST_SUCCESS;
}

// ---- page queries and locks

static uint64_t MmGetPhysicalAddress(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint32_t e = kernel->vm->page_map[args[0] / NC_VM_PAGE];
    if (!(e & 1))
        return 0;
    // The page's physical address from the map entry joined with the offset inside the page, so
    // the result is exact to the byte.
    uint32_t pa = (e & ~(NC_VM_PAGE - 1)) | (args[0] & (NC_VM_PAGE - 1));
    nc_vm_pin(kernel->vm, pa, true, 0);   // the caller hands it to hardware: no relocation may move it
    return pa;
}

static uint64_t MmIsAddressValid(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    return committed(kernel->vm, args[0]) ? 1 : 0;
}

// ---- the debug kit's memory: a retail console has none

// MmDbgAllocateMemory(NumberOfBytes, Protect): no memory (null).
// MmDbgFreeMemory(BaseAddress, NumberOfBytes): no pages freed (0).
// MmDbgQueryAvailablePages(): no pages (0).
static uint64_t MmDbgNone(NcKernel *, NcFrame *, const uint32_t *)
{
    return 0;
}

// MmDbgReleaseAddress(VirtualAddress, Opaque): WriteCheck changed no page, so there is nothing to restore.
static uint64_t MmDbgReleaseAddress(NcKernel *, NcFrame *, const uint32_t *)
{
    return 0;
}

// MmDbgWriteCheck(VirtualAddress, Opaque): the address a debugger may write through, as the console
// returns it, when its page is there (every mapped page takes host writes), else null. *Opaque, the
// page entry to restore, is 0: no page was made writable.
static uint64_t MmDbgWriteCheck(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t none = 0;
    // Written before the address is looked at, so a bad record pointer gives null even for a good
    // address.
    if (!nc_guest_write(kernel->vm, args[1], &none, 4)) {
        nc_kernel_guest_fault(kernel, frame, "MmDbgWriteCheck", "page entry record", args[1], 0, true);
        return 0;
    }
    return committed(kernel->vm, args[0]) ? args[0] : 0;
}

static uint64_t MmLockUnlockBufferPages(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    NcVm *vm = kernel->vm;
    uint64_t end = (uint64_t)args[0] + args[1];
    // Address plus length is summed in 64 bits and cut at 4 GiB, so a long buffer near the top
    // neither wraps nor indexes past the page map.
    if (end > 0x100000000ull)
        end = 0x100000000ull;
    // The length test makes an empty buffer pin nothing: rounding an unaligned start down would
    // otherwise put va below end and take in one page. A nonzero args[2] unlocks with -1, so each
    // lock needs an unlock over the same pages.
    for (uint64_t va = args[0] & ~(NC_VM_PAGE - 1); args[1] && va < end; va += NC_VM_PAGE)
        if (committed(vm, va))
            nc_vm_pin(vm, vm->page_map[va / NC_VM_PAGE] & ~(NC_VM_PAGE - 1), false, args[2] ? -1 : 1);
    return 0;
}

// args[0] is already a physical address, so no page-map lookup is needed; a nonzero args[1]
// unlocks.
static uint64_t MmLockUnlockPhysicalPage(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    nc_vm_pin(kernel->vm, args[0], false, args[1] ? -1 : 1);
    return 0;
}

// Nothing is mapped. Addresses within RAM come back in the NC_VM_FIXED_LOW range, others
// unchanged.
static uint64_t MmMapIoSpace(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    return args[0] < kernel->vm->ram_size ? NC_VM_FIXED_LOW | args[0] : args[0];
}

// MmMapIoSpace makes no mapping, so there is none to remove.
static uint64_t MmUnmapIoSpace(NcKernel *, NcFrame *, const uint32_t *)
{
    return 0;
}

// ---- kernel stacks

static uint64_t MmCreateKernelStack(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint64_t size = round_page(args[0]);
    uint32_t base;
    // The table is tested before the allocation because a stack without a record could not be
    // deleted later. Failure gives 0.
    if (size == 0 || size > NC_STACK_REGION_HI - NC_STACK_REGION_LO || g_nkstacks >= NC_MM_KSTACKS ||
        !nc_ps_stack_alloc(kernel, (uint32_t)size, &base))
        return 0;
    g_kstacks[g_nkstacks++] = {base, base + (uint32_t)size};
    return base + size;
}

// Only a stack this export made is freed, and only its own pages: the range the title passes is checked
// against the record, so a wrong bottom can't reach the kernel image, the pool or another allocation.
static uint64_t MmDeleteKernelStack(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint32_t top = args[0], bottom = args[1];
    for (uint32_t i = 0; i < g_nkstacks; i++) {
        KStack s = g_kstacks[i];
        if (s.top != top)
            continue;
        // top alone identifies the stack; a wrong bottom is logged and the recorded range is used
        // instead.
        if (bottom != s.base && nc_log_cap(&g_kstack_logged, 16))
            nc_log(k_tag, "MmDeleteKernelStack %08x-%08x: the stack is %08x-%08x; that one is freed", bottom, top,
                   s.base, s.top);
        // The pages are unmapped first, so the range is empty by the time nc_ps_stack_free takes
        // it back.
        free_pages(kernel, s.base, s.top);
        nc_ps_stack_free(kernel, s.base, s.top - s.base);
        // The last record fills the slot. The loop returns right after, so the moved record is not
        // skipped by a later step.
        g_kstacks[i] = g_kstacks[--g_nkstacks];
        return 0;
    }
    if (nc_log_cap(&g_kstack_logged, 16))
        nc_log(k_tag, "MmDeleteKernelStack %08x-%08x: no such kernel stack; nothing freed", bottom, top);
    return 0;
}

void nc_mm_register(NcKernel *kernel)
{
    // Zero counts are enough to empty the tables, because scans stop at the count. No pages are
    // unmapped here.
    g_nregions = 0;
    g_nkstacks = 0;
    g_protect_logs = 0;
    g_kstack_logged = 0;
    nc_kernel_impl(kernel, "NtAllocateVirtualMemory", NtAllocateVirtualMemory);
    nc_kernel_impl(kernel, "NtFreeVirtualMemory", NtFreeVirtualMemory);
    nc_kernel_impl(kernel, "NtQueryVirtualMemory", NtQueryVirtualMemory);
    nc_kernel_impl(kernel, "NtProtectVirtualMemory", NtProtectVirtualMemory);
    nc_kernel_impl(kernel, "MmQueryStatistics", MmQueryStatistics);
    nc_kernel_impl(kernel, "MmGetPhysicalAddress", MmGetPhysicalAddress);
    nc_kernel_impl(kernel, "MmIsAddressValid", MmIsAddressValid);
    nc_kernel_impl(kernel, "MmDbgAllocateMemory", MmDbgNone);
    nc_kernel_impl(kernel, "MmDbgFreeMemory", MmDbgNone);
    nc_kernel_impl(kernel, "MmDbgQueryAvailablePages", MmDbgNone);
    nc_kernel_impl(kernel, "MmDbgReleaseAddress", MmDbgReleaseAddress);
    nc_kernel_impl(kernel, "MmDbgWriteCheck", MmDbgWriteCheck);
    nc_kernel_impl(kernel, "MmLockUnlockBufferPages", MmLockUnlockBufferPages);
    nc_kernel_impl(kernel, "MmLockUnlockPhysicalPage", MmLockUnlockPhysicalPage);
    nc_kernel_impl(kernel, "MmMapIoSpace", MmMapIoSpace);
    nc_kernel_impl(kernel, "MmUnmapIoSpace", MmUnmapIoSpace);
    nc_kernel_impl(kernel, "MmCreateKernelStack", MmCreateKernelStack);
    nc_kernel_impl(kernel, "MmDeleteKernelStack", MmDeleteKernelStack);
    nc_mm_contig_register(kernel);
}

// A savestate's region table replaces this one whole (the caller checked count and records).
void nc_mm_regions_set(const Region *regions, uint32_t count)
{
    // regions must be a separate copy, not the pointer from nc_mm_regions, since memcpy does not
    // allow overlap. Only the table is replaced; the page map and kernel-stack records are left
    // alone.
    memcpy(g_regions, regions, (size_t)count * sizeof *regions);
    g_nregions = count;
}
