// Contiguous memory: the block table behind the contiguous and system memory exports, GPU instance
// memory at the top of RAM, and kept memory, which a relaunch carries to the next title in "kept.bin".
//
// Sizes are rounded in 64 bits, so a request of 0 bytes gets one page and one near 4 GiB fails instead
// of wrapping. "kept.bin" is untrusted input: every count, length and address in it is checked against
// RAM and the tables before a byte is placed, and a range that fails is skipped.
#include "native/kernel/mm.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/rec.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kstate.h"
#include "native/kernel/outcalls.h"

static const char *const k_tag = "Morvo-native-mm";
static const char *const k_tag_core = "Morvo-native";

#define KEEP_MAGIC 0x5045454Bu        // "KEEP"
// Three 32-bit words: KEEP_MAGIC, the display address, the number of ranges.
#define KEEP_HEADER 12u
// Two 32-bit words before each range's bytes: its address as the title gave it and its length, not
// rounded to pages.
#define KEEP_RANGE_HEADER 8u
#define KEEP_WAIT_NS 2000000000ull    // how long the GPU side may take to give its copies back
#define GPU_PADDING 0x10000u          // GPU instance memory ends this far below the top of RAM
#define BAD_FREE_LOGS 16
#define PERSIST_LOGS 64
#define FAIL_ALWAYS 4                 // failed allocations always diagnosed; later ones at powers of two
#define FREE_RUNS_TEXT 400
#define BETWEEN_MAX_PAGES 64          // used runs this short between free runs are listed
#define BETWEEN_LINE 610
#define MAP_LINE 681
#define MAP_CONTINUATIONS 16
#define SUMMARY_CALLERS 64
#define SUMMARY_SHOWN 12

// Every allocation path (the exports, nc_mm_contig_alloc, a restored kept range) ends by appending
// a record here, and block_free is the one way a single record leaves. An index is good only until
// the next free, so code passes indices around briefly and otherwise identifies a block by its
// address.
static Contig g_contig[NC_MM_CONTIGS];   // unordered; a freed slot takes the last record; g_mc.ncontig are live
// Kept together so that nc_mm_contig_register can reset all of it with one assignment; the
// counters below it are outside because they outlive a reset.
static struct ContigState {
    uint32_t ncontig;
    KeptRange kept[NC_MM_KEPT];
    uint32_t nkept;
    uint32_t gpu_instance_end;   // physical end of the GPU instance memory; 0 until claimed
    uint32_t failures;           // failed allocations since the last success
} g_mc;
static uint32_t g_relocations;           // allocations that moved pages, for the life of the process
static bool g_summary_done;              // the by-caller summary is written once per process
static std::atomic<uint32_t> g_bad_free_logged;
static std::atomic<uint32_t> g_persist_logged;

// Rounds up to a page in 64 bits: 5000 gives 8192, 4096 stays, 0xFFFFF001 gives 0x100000000
// instead of 0. Zero stays zero, so a caller that needs at least one page must handle that itself.
static uint64_t round_page(uint64_t v)
{
    return (v + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
}

// Zero is not a power of two here; without the first test it would pass the bit trick.
static bool power_of_two(uint32_t v)
{
    return v && !(v & (v - 1));
}

// Matches the start address only, which is what freeing and size queries need. An address further
// inside a block gives -1.
static int32_t block_at(uint32_t va)
{
    for (uint32_t i = 0; i < g_mc.ncontig; i++)
        if (g_contig[i].va == va)
            return (int32_t)i;
    return -1;
}

// Matches any byte of a block: for 0x80010000 with size 0x2000, 0x80011FFF is inside and
// 0x80012000 is not. The end is computed in 64 bits so it can't wrap, and slack pages don't count
// as part of the block.
static int32_t block_holding(uint32_t va)
{
    for (uint32_t i = 0; i < g_mc.ncontig; i++)
        if (va >= g_contig[i].va && (uint64_t)va < (uint64_t)g_contig[i].va + g_contig[i].size)
            return (int32_t)i;
    return -1;
}

// Appends printf text to a line buffer; false once it no longer fits.
static bool append(char *line, size_t size, size_t *len, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
static bool append(char *line, size_t size, size_t *len, const char *format, ...)
{
    if (*len >= size - 1)
        return false;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line + *len, size - *len, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so n at or above the room left means the text was
    // cut. The line is then ended where it was before, which keeps whole entries only.
    if (n < 0 || (size_t)n >= size - *len) {
        line[*len] = 0;
        return false;
    }
    *len += (size_t)n;
    return true;
}

// ---- failure diagnostics

// Per RAM page: index + 1 of the block holding it, 0 for none. Null when the host has no memory.
static uint32_t *block_map(const NcVm *vm)
{
    // Callers own the array and free it. They also accept null, in which case block pages are
    // classed by the later tests instead. Slack pages are not entered, since only c->size is
    // walked.
    uint32_t pages = vm->ram_size / NC_VM_PAGE;
    uint32_t *map = (uint32_t *)calloc(pages, sizeof *map);
    if (!map)
        return nullptr;
    for (uint32_t i = 0; i < g_mc.ncontig; i++) {
        uint32_t p = (g_contig[i].va & 0x7FFFFFFFu) / NC_VM_PAGE;
        // The bound on p + k keeps a record that reaches past the end of RAM from writing outside
        // the map.
        for (uint32_t k = 0; k < g_contig[i].size / NC_VM_PAGE && p + k < pages; k++)
            map[p + k] = i + 1;
    }
    return map;
}

// The guest page that maps RAM page p outside the fixed views; 0 when none does.
static uint32_t mapping_va(const NcVm *vm, uint32_t p)
{
    // last_va only remembers a guest address and may be stale, so it counts only if the page map
    // still points back at this page. For p = 0x123 the entry must be exactly 0x00123001: the
    // physical address with the present bit.
    uint32_t va = vm->last_va[p];
    return va && vm->page_map[va / NC_VM_PAGE] == (p * NC_VM_PAGE | 1) ? va : 0;
}

static const char *image_mark(uint32_t va)
{
    const Region *r = nc_mm_region_holding(va);
    return r && r->image ? " image" : "";
}

// Lists the small allocations that split free memory, since these are what stop a large block from
// fitting even when enough bytes are free. Runs of used and free pages alternate from page 1
// upward.
static void log_between(const NcVm *vm, const uint32_t *blocks)
{
    char line[BETWEEN_LINE + 64];
    size_t len = 0;
    append(line, sizeof line, &len, "mm:   between free runs:");
    uint32_t pages = vm->ram_size / NC_VM_PAGE;
    bool free_before = false;
    for (uint32_t p = 1; p < pages && len < BETWEEN_LINE;) {
        uint32_t s = p;
        bool used = vm->allocated[p];
        while (p < pages && (vm->allocated[p] != 0) == used)
            p++;
        if (!used) {
            // Never cleared again: because runs alternate, once one free run has been seen, each
            // later used run has a free one directly before it.
            free_before = true;
            continue;
        }
        // p >= pages means the used run reaches the end of RAM, so nothing free follows it.
        if (!free_before || p >= pages || p - s > BETWEEN_MAX_PAGES)
            continue;   // only a short used run with free pages on both sides
        char owner[64];
        // The whole run is labelled by the owner of its first page, even when several owners share
        // it.
        uint32_t va = mapping_va(vm, s);
        if (blocks && blocks[s]) {
            const Contig *c = &g_contig[blocks[s] - 1];
            snprintf(owner, sizeof owner, "contiguous %08x+%uK", c->va, c->size / 1024);
        } else if (va) {
            const Region *r = nc_mm_region_holding(va);
            snprintf(owner, sizeof owner, "va %08x%s%s%s", va, r ? (r->image ? " image" : "") : " (no region)",
                     (vm->pin[s] & NC_VM_PIN_BIT) ? " pinned" : "", vm->track[s] ? " tracked" : "");
        } else {
            snprintf(owner, sizeof owner, "kernel");
        }
        if (!append(line, sizeof line, &len, " %x+%uK=%s", s * NC_VM_PAGE, (p - s) * 4, owner))
            break;
    }
    nc_log(k_tag_core, "%s", line);
}

// One map run's class: a block index + 1, or the negated letter of the page kind.
static int64_t page_class(const NcVm *vm, const uint32_t *blocks, uint32_t p)
{
    if (!vm->allocated[p])
        return -'.';
    if (blocks && blocks[p])
        return blocks[p];
    if (!mapping_va(vm, p))
        return -'K';
    if (nc_vm_noaccess_has((NcVm *)vm, p * NC_VM_PAGE))
        return -'N';
    return vm->pin[p] & NC_VM_PIN_BIT ? -'P' : -'v';
}

// Writes the whole of RAM as runs of equal class. Neighbouring blocks from one return address are
// folded into one entry, so a title that makes hundreds of small blocks in a row doesn't fill the
// log.
static void log_map(const NcVm *vm, const uint32_t *blocks)
{
    char line[MAP_LINE + 96];
    size_t len = 0;
    uint32_t continuations = 0;
    append(line, sizeof line, &len, "mm:   map:");
    uint32_t pages = vm->ram_size / NC_VM_PAGE;
    for (uint32_t p = 0; p < pages;) {
        uint32_t s = p;
        int64_t c = page_class(vm, blocks, p);
        // ra is read only when c is a block number; the other classes are negative and would index
        // outside the table.
        uint32_t nblocks = 1, ra = c > 0 ? g_contig[c - 1].ra : 0;
        p++;
        for (;;) {
            while (p < pages && page_class(vm, blocks, p) == c)
                p++;
            // Consecutive blocks of one caller are one run.
            int64_t d = p < pages ? page_class(vm, blocks, p) : 0;
            if (c <= 0 || d <= 0 || g_contig[d - 1].ra != ra)
                break;
            // Moves on to the neighbouring block and keeps scanning, so from here c is the last
            // block of the run and the first must be looked up again through blocks[s].
            c = d;
            nblocks++;
        }
        char what[64];
        if (c > 0 && nblocks > 1)
            snprintf(what, sizeof what, "C%08x.. (%u blocks) by %08x", g_contig[blocks[s] - 1].va, nblocks, ra);
        else if (c > 0)
            snprintf(what, sizeof what, "C%08x by %08x", g_contig[c - 1].va, ra);
        else if (c == -'N' || c == -'P')
            snprintf(what, sizeof what, "%c va %08x%s", (int)-c, mapping_va(vm, s), image_mark(mapping_va(vm, s)));
        else
            snprintf(what, sizeof what, "%c", (int)-c);
        // The line is flushed before an entry is added, not after. The buffer has 96 bytes beyond
        // MAP_LINE, enough for one more entry, so none is cut at the end of a line.
        if (len >= MAP_LINE) {
            nc_log(k_tag_core, "%s", line);
            // With MAP_CONTINUATIONS at 16, at most 17 lines are written; the rest of the map is
            // dropped.
            if (++continuations > MAP_CONTINUATIONS)
                return;
            len = 0;
            append(line, sizeof line, &len, "mm:   map (%u):", continuations);
        }
        append(line, sizeof line, &len, " %x+%uK=%s", s * NC_VM_PAGE, (p - s) * 4, what);
    }
    nc_log(k_tag_core, "%s", line);
}

// Once per process: which callers hold the blocks, and which regions hold the committed memory.
static void log_summary(const NcVm *vm)
{
    const char *what = "contiguous allocation failed";
    struct Caller {
        uint32_t ra, bytes, blocks;
    } callers[SUMMARY_CALLERS];
    uint32_t ncallers = 0;
    for (uint32_t i = 0; i < g_mc.ncontig; i++) {
        uint32_t k = 0;
        while (k < ncallers && callers[k].ra != g_contig[i].ra)
            k++;
        if (k == ncallers) {
            // With the table full, a new caller is left out, but the scan goes on so that callers
            // already listed still get their full totals.
            if (ncallers == SUMMARY_CALLERS)
                continue;
            callers[ncallers++] = {g_contig[i].ra, 0, 0};
        }
        callers[k].bytes += g_contig[i].size;
        callers[k].blocks++;
    }
    char line[NC_LOG_TEXT_MAX];
    size_t len = 0;
    append(line, sizeof line, &len, "%s: contiguous by caller:", what);
    for (uint32_t shown = 0; shown < SUMMARY_SHOWN && shown < ncallers; shown++) {
        // A selection sort that stops after the entries shown: each round swaps the largest
        // remaining caller into place, so only the first SUMMARY_SHOWN entries end up in order.
        uint32_t best = shown;
        for (uint32_t k = shown + 1; k < ncallers; k++)
            if (callers[k].bytes > callers[best].bytes)
                best = k;
        Caller t = callers[shown];
        callers[shown] = callers[best];
        callers[best] = t;
        append(line, sizeof line, &len, " %08x %uK/%u", callers[shown].ra, callers[shown].bytes / 1024,
               callers[shown].blocks);
    }
    nc_log(k_tag, "%s", line);

    uint32_t nregions;
    const Region *regions = nc_mm_regions(&nregions);
    struct Held {
        uint32_t index, pages;
    } held[SUMMARY_SHOWN];
    uint32_t nheld = 0;
    for (uint32_t i = 0; i < nregions; i++) {
        uint32_t c = nc_mm_committed_pages(vm, &regions[i]);
        if (c == 0)
            continue;
        // Until the list is full, the new entry takes the next slot. After that it must beat the
        // last, smallest entry, which it then replaces.
        uint32_t at = nheld < SUMMARY_SHOWN ? nheld++ : SUMMARY_SHOWN;
        if (at == SUMMARY_SHOWN) {
            if (c <= held[SUMMARY_SHOWN - 1].pages)
                continue;
            at = SUMMARY_SHOWN - 1;
        }
        // Slides smaller entries down to open a gap. With 30, 20, 10 held, a region of 25 pages
        // moves 10 and 20 down one and lands second. Equal counts keep their table order.
        while (at > 0 && held[at - 1].pages < c) {   // kept sorted, most committed first
            held[at] = held[at - 1];
            at--;
        }
        held[at] = {i, c};
    }
    len = 0;
    append(line, sizeof line, &len, "%s: regions by committed (of %u):", what, nregions);
    for (uint32_t k = 0; k < nheld; k++) {
        const Region *r = &regions[held[k].index];
        append(line, sizeof line, &len, " %08x+%x:%uK%s", r->base, r->size, held[k].pages * 4,
               r->image ? "(image)" : "");
    }
    nc_log(k_tag, "%s", line);
}

// Called for each failed allocation, but a title may retry in a loop and the full maps are long.
// Failures 1 to 4 in a row are written, then 8, 16, 32 and so on; a successful allocation starts
// the count again.
static void log_failure(NcVm *vm, uint64_t len)
{
    g_mc.failures++;
    if (g_mc.failures > FAIL_ALWAYS && !power_of_two(g_mc.failures))
        return;
    char runs[FREE_RUNS_TEXT + 1];
    nc_vm_free_runs(vm, runs, sizeof runs);
    nc_log(k_tag_core, "mm: contiguous allocation of %u KiB failed (#%u; free %u KiB:%s)", (uint32_t)(len / 1024),
           g_mc.failures, nc_vm_free_bytes(vm) / 1024, runs);
    // May be null when the host is out of memory; log_between, log_map and free all accept that.
    uint32_t *blocks = block_map(vm);
    log_between(vm, blocks);
    log_map(vm, blocks);
    free(blocks);
    if (!g_summary_done) {
        g_summary_done = true;
        log_summary(vm);
    }
}

// ---- the allocator

static uint32_t contig_alloc(NcKernel *kernel, uint32_t size, uint32_t low, uint32_t high, uint32_t align,
                             uint32_t protect, uint32_t ra)
{
    NcVm *vm = kernel->vm;
    // Rounds up without wrapping and gives 0 bytes one page: 5000 becomes 4096 + 4096 = 8192, and
    // 0xFFFFFFFF becomes 0x100000000, which the RAM test below then rejects.
    uint64_t len = size ? (((uint64_t)size - 1) & ~(uint64_t)(NC_VM_PAGE - 1)) + NC_VM_PAGE : NC_VM_PAGE;
    // All limits are tested before RAM is touched, the record table included, so a block is never
    // taken without a slot to record it. The RAM test also makes the later casts of len to 32 bits
    // exact.
    bool room = len <= vm->ram_size && len <= nc_vm_free_bytes(vm) && g_mc.ncontig < NC_MM_CONTIGS;
    int moved = 0;
    uint32_t pa = room ? nc_vm_alloc_phys_top(vm, (uint32_t)len, low, high, align, &moved) : NC_VM_NONE;
    // Compaction moves pages, so it is tried only after the plain search fails, and only when
    // enough bytes are free in total; otherwise moving pages could not help.
    if (pa == NC_VM_NONE && room)
        pa = nc_vm_alloc_phys_compact(vm, (uint32_t)len, low, high, align, &moved);
    if (pa == NC_VM_NONE) {
        log_failure(vm, len);
        return 0;
    }
    if (moved > 0) {
        g_relocations++;
        if (g_relocations < 9 || power_of_two(g_relocations))
            nc_log(k_tag_core, "mm: contiguous allocation of %u KiB at %08x: %u pages relocated (#%u)",
                   (uint32_t)(len / 1024), pa, (uint32_t)moved, g_relocations);
    }
    g_mc.failures = 0;
    nc_vm_host_store(vm, NC_VM_FIXED_LOW | pa, (uint32_t)len);
    // A block is cleared on every allocation, so no data from its previous owner shows through.
    nc_vm_zero(vm, pa, (uint32_t)len);
    uint32_t slack = 0;
    // Claims pages after the block until it has align minus one page, or the next page is taken or
    // past RAM. An alignment of 0x4000 gives up to 0x3000 of slack; 4 KiB gives none. Stopping at
    // the first page that can't be claimed keeps block and slack one unbroken range, which
    // block_free returns in a single call.
    for (uint64_t next = (uint64_t)pa + len; slack + NC_VM_PAGE < align && next + NC_VM_PAGE <= vm->ram_size;
         next += NC_VM_PAGE) {
        if (!nc_vm_claim_phys(vm, (uint32_t)next, NC_VM_PAGE))
            break;
        slack += NC_VM_PAGE;
    }
    g_contig[g_mc.ncontig++] = {NC_VM_FIXED_LOW | pa, (uint32_t)len, ra, slack, protect};
    return NC_VM_FIXED_LOW | pa;
}

// Returns block and slack to the physical allocator, then fills the hole with the last record. The
// pages must be freed first, because c points at the slot that is about to be overwritten. Any
// index held across this call may now name another block.
static void block_free(NcKernel *kernel, uint32_t i)
{
    const Contig *c = &g_contig[i];
    nc_vm_free_phys(kernel->vm, c->va & 0x7FFFFFFFu, c->size + c->slack);
    g_contig[i] = g_contig[--g_mc.ncontig];
}

// Frees the block at va; false (logged for the first frees of the process) when there is none.
static bool free_at(NcKernel *kernel, uint32_t va, uint32_t ra, uint32_t *size)
{
    // Only the exact start address frees a block. *size is written on success alone, so callers
    // must look at the result before using it.
    int32_t i = block_at(va);
    if (i < 0) {
        // Freeing address 0 also returns false but is not logged.
        if (va && nc_log_cap(&g_bad_free_logged, BAD_FREE_LOGS))
            nc_log(k_tag, "contiguous free of %08x from %08x: no such block", va, ra);
        return false;
    }
    *size = g_contig[i].size;
    block_free(kernel, (uint32_t)i);
    return true;
}

// At the moment of an export call the guest stack pointer, register 4, points at the return
// address. It is stored with each block so that blocks can later be grouped or freed by the code
// that asked for them.
static uint32_t caller(NcKernel *kernel)
{
    return nc_guest_u32(kernel->vm, nc_frame_gpr(kernel->call_frame, 4));
}

uint32_t nc_mm_contig_alloc(NcKernel *kernel, uint32_t size)
{
    // Recorded with return address 0, which marks the block as the kernel's own in the
    // diagnostics.
    return contig_alloc(kernel, size, 0, 0, NC_VM_PAGE, NC_MM_PROTECT_RW, 0);
}

uint32_t nc_mm_contig_free_callers(NcKernel *kernel, uint32_t lo, uint32_t hi)
{
    uint32_t bytes = 0;
    // Walks downward because block_free moves the last record into slot i: that record has been
    // examined already, so none is skipped. Walking upward would pass over it.
    for (uint32_t i = g_mc.ncontig; i-- > 0;)
        if (g_contig[i].ra >= lo && g_contig[i].ra < hi) {
            bytes += g_contig[i].size;
            block_free(kernel, i);
        }
    return bytes;
}

void nc_mm_usage(NcKernel *kernel, uint32_t *contig_bytes, uint32_t *committed_bytes, uint32_t *blocks)
{
    // Summed in 64 bits and narrowed at the end. Slack is not counted, so the block total can be
    // lower than the RAM that blocks really hold.
    uint64_t bytes = 0, committed = 0;
    for (uint32_t i = 0; i < g_mc.ncontig; i++)
        bytes += g_contig[i].size;
    uint32_t nregions;
    const Region *regions = nc_mm_regions(&nregions);
    for (uint32_t i = 0; i < nregions; i++)
        committed += (uint64_t)nc_mm_committed_pages(kernel->vm, &regions[i]) * NC_VM_PAGE;
    *contig_bytes = (uint32_t)bytes;
    *committed_bytes = (uint32_t)committed;
    *blocks = g_mc.ncontig;
}

// ---- exports

static uint64_t MmAllocateContiguousMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    return contig_alloc(kernel, args[0], 0, 0, NC_VM_PAGE, NC_MM_PROTECT_RW, caller(kernel));
}

static uint64_t MmAllocateContiguousMemoryEx(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint32_t highest = args[2];
    // Turns the title's highest allowed address, which is inclusive, into an exclusive limit on a
    // page boundary: 0x01234567 becomes 0x01235000. At or above the last byte of RAM it becomes 0,
    // the same "no limit" that the plain allocation passes; the comparison also keeps the + 1 from
    // wrapping.
    uint32_t high = highest < kernel->vm->ram_size - 1 ? (highest | (NC_VM_PAGE - 1)) + 1 : 0;
    return contig_alloc(kernel, args[0], args[1], high, args[3] ? args[3] : NC_VM_PAGE, args[4], caller(kernel));
}

static uint64_t MmAllocateSystemMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    return contig_alloc(kernel, args[0], 0, 0, NC_VM_PAGE, args[1], caller(kernel));
}

static uint64_t MmFreeContiguousMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint32_t size;
    free_at(kernel, args[0], caller(kernel), &size);
    return 0;
}

static uint64_t MmFreeSystemMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint32_t size;
    // The result is a count of pages, unlike the contiguous export, which returns nothing useful.
    // Both use the same table, so either can free a block made by the other.
    return free_at(kernel, args[0], caller(kernel), &size) ? size / NC_VM_PAGE : 0;
}

static uint64_t MmQueryAllocationSize(NcKernel *, NcFrame *, const uint32_t *args)
{
    // A block must be named by its start and answers with its rounded size without slack; a region
    // answers for any address inside it.
    int32_t i = block_at(args[0]);
    if (i >= 0)
        return g_contig[i].size;
    const Region *r = nc_mm_region_holding(args[0]);
    return r ? r->size : 0;
}

static uint64_t MmSetAddressProtect(NcKernel *, NcFrame *, const uint32_t *args)
{
    int32_t i = block_holding(args[0]);
    // Changes the record of the whole block; no page access changes, and an address outside the
    // blocks is ignored.
    if (i >= 0)
        g_contig[i].protect = args[2];
    return 0;
}

static uint64_t MmQueryAddressProtect(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    // An unmapped page has protection 0, and this is the only case that returns 0: a mapped page
    // with no record, or with 0 recorded, reads as read-write.
    if (!(kernel->vm->page_map[args[0] / NC_VM_PAGE] & 1))
        return 0;
    int32_t i = block_holding(args[0]);
    const Region *r = i < 0 ? nc_mm_region_holding(args[0]) : nullptr;
    uint32_t protect = i >= 0 ? g_contig[i].protect : r ? r->protect : NC_MM_PROTECT_RW;
    return protect ? protect : NC_MM_PROTECT_RW;
}

static uint64_t MmPersistContiguousMemory(NcKernel *, NcFrame *, const uint32_t *args)
{
    uint32_t va = args[0], size = args[1];
    uint32_t i = 0;
    // Ranges are identified by their exact address, so persisting one again updates its length in
    // place instead of adding a second record, and a release must use the same address.
    while (i < g_mc.nkept && g_mc.kept[i].va != va)
        i++;
    const char *what = "kept";
    if (!args[2]) {
        if (i < g_mc.nkept)
            g_mc.kept[i] = g_mc.kept[--g_mc.nkept];
        what = "released";
    } else if (i < g_mc.nkept) {
        g_mc.kept[i].len = size;
    } else if (g_mc.nkept < NC_MM_KEPT) {
        g_mc.kept[g_mc.nkept++] = {va, size};
    }
    if (nc_log_cap(&g_persist_logged, PERSIST_LOGS))
        nc_log(k_tag, "MmPersistContiguousMemory %08x+%u: %s", va, size, what);
    return 0;
}

static uint64_t MmClaimGpuInstanceMemory(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    NcVm *vm = kernel->vm;
    // The title's pointer is optional. It is written before any memory is claimed, so a bad
    // pointer stops the title with the GPU memory still unclaimed.
    if (args[1]) {
        uint32_t padding = GPU_PADDING;
        if (!nc_guest_write(vm, args[1], &padding, 4)) {
            nc_kernel_call_fault(kernel, args[1], true);
            nc_kernel_request_stop(kernel, kernel->call_frame,
                                   "MmClaimGpuInstanceMemory: the title's pointer %08x isn't mapped", args[1]);
            return 0;
        }
    }
    // Only the first call claims memory; later ones return the same end whatever size they ask
    // for. With 64 MiB of RAM the end is 0x03FF0000. A request of 0x4A10 bytes rounds to 0x5000,
    // so 0x15000 bytes from 0x03FEB000 to the top of RAM are taken, padding included, and the
    // title gets 0x83FF0000.
    if (!g_mc.gpu_instance_end) {
        g_mc.gpu_instance_end = vm->ram_size - GPU_PADDING;
        uint64_t s = round_page(args[0]);
        if (s <= g_mc.gpu_instance_end)
            nc_vm_claim_phys(vm, g_mc.gpu_instance_end - (uint32_t)s, (uint32_t)s + GPU_PADDING);
    }
    return NC_VM_FIXED_LOW | g_mc.gpu_instance_end;
}

// ---- kept memory

void nc_mm_keep_drop(uint32_t va)
{
    for (uint32_t i = 0; i < g_mc.nkept; i++)
        if (g_mc.kept[i].va == va) {
            g_mc.kept[i] = g_mc.kept[--g_mc.nkept];
            return;
        }
}

uint32_t nc_mm_kept(uint32_t *addrs, uint32_t *lens, uint32_t max)
{
    uint32_t n = g_mc.nkept < max ? g_mc.nkept : max;
    for (uint32_t i = 0; i < n; i++) {
        addrs[i] = g_mc.kept[i].va & 0x7FFFFFFFu;
        lens[i] = g_mc.kept[i].len;
    }
    return n;
}

static bool keep_path(char *path, size_t size)
{
    int n = snprintf(path, size, "%s/../kept.bin", nc_io_hdd_root());
    if (n < 0 || (size_t)n >= size) {
        nc_log(k_tag, "kept memory: the hard-disk folder's path is too long");
        return false;
    }
    return true;
}

// Physical address of a kept range: the physical view directly, else the page map; NC_VM_NONE unmapped.
static uint32_t kept_pa(const NcVm *vm, uint32_t va)
{
    if (va & 0x80000000u)
        return va & 0x7FFFFFFFu;
    uint32_t e = vm->page_map[va / NC_VM_PAGE];
    // The entry's low bits are flags and are replaced by the offset within the page: entry
    // 0x00ABC001 with va 0x00012345 gives 0x00ABC345.
    return e & 1 ? (e & ~(NC_VM_PAGE - 1)) | (va & (NC_VM_PAGE - 1)) : NC_VM_NONE;
}

static void put32(uint8_t *p, uint32_t v)
{
    // memcpy because the target may be unaligned: range lengths are arbitrary, so a later range
    // header can start at any byte.
    memcpy(p, &v, 4);
}

void nc_mm_keep_save(NcKernel *kernel, uint32_t display)
{
    char path[4096];
    if (!keep_path(path, sizeof path))
        return;
    // Done first so that no early return can leave an older file behind for the next title to
    // restore.
    nc_unlink(path);
    if (g_mc.nkept == 0)
        return;
    const NcVm *vm = kernel->vm;
    // The GPU side is told of all ranges before the single wait, so they share one time limit. A
    // timeout is only logged, and RAM is saved as it stands.
    if (kernel->keep) {
        for (uint32_t i = 0; i < g_mc.nkept; i++)
            kernel->keep(kept_pa(vm, g_mc.kept[i].va), g_mc.kept[i].len);
        if (kernel->keep_wait && !kernel->keep_wait(KEEP_WAIT_NS))
            nc_log(k_tag, "kept memory: the GPU's copies did not come back; saved as it is");
    }
    // Every range is checked against RAM before anything is copied: the lengths are the title's.
    uint64_t total = KEEP_HEADER, kib = 0;
    bool ok = true;
    for (uint32_t i = 0; i < g_mc.nkept; i++) {
        uint32_t pa = kept_pa(vm, g_mc.kept[i].va);
        if (pa == NC_VM_NONE || (uint64_t)pa + g_mc.kept[i].len > vm->ram_size) {
            // One bad range gives up the whole file, not just that range.
            ok = false;
            break;
        }
        total += KEEP_RANGE_HEADER + (uint64_t)g_mc.kept[i].len;
        kib += g_mc.kept[i].len / 1024;
    }
    uint8_t *file = ok ? (uint8_t *)malloc(total) : nullptr;
    if (file) {
        put32(file, KEEP_MAGIC);
        put32(file + 4, display);
        put32(file + 8, g_mc.nkept);
        uint64_t at = KEEP_HEADER;
        for (uint32_t i = 0; i < g_mc.nkept; i++) {
            uint32_t len = g_mc.kept[i].len, pa = kept_pa(vm, g_mc.kept[i].va);
            // Must come before the memcpy, so that the file gets RAM as the hook leaves it.
            if (len > 0 && nc_vm_read_hook)
                nc_vm_read_hook(NC_VM_FIXED_LOW + pa, len);
            put32(file + at, g_mc.kept[i].va);
            put32(file + at + 4, len);
            memcpy(file + at + KEEP_RANGE_HEADER, vm->ram + pa, len);
            at += KEEP_RANGE_HEADER + len;
        }
    }
    ok = ok && file;
    if (ok && nc_write_file_atomic(path, file, total) != 0) {
        ok = false;
        kib = 0;
    }
    free(file);
    if (ok) {
        nc_log(k_tag, "kept memory: %u range(s), %u KiB, saved display %08x%s", g_mc.nkept, (uint32_t)kib, display,
               " for the next title");
        return;
    }
    nc_unlink(path);
    nc_log(k_tag, "kept memory: %u range(s), %u KiB, saved display %08x%s", g_mc.nkept, (uint32_t)kib, display,
           ": not written");
}

// Reads exactly len bytes at offset; false on a short file or an error.
static bool read_at(int fd, void *buf, uint64_t len, uint64_t offset)
{
    uint8_t *p = (uint8_t *)buf;
    while (len > 0) {
        // A read may return fewer bytes than asked, so it repeats until the count is met. End of
        // file returns 0 and counts as failure; a length of 0 succeeds without reading.
        ssize_t n = nc_pread(fd, p, len < NC_IO_MAX ? len : NC_IO_MAX, offset);
        if (n <= 0)
            return false;
        p += n;
        len -= (uint64_t)n;
        offset += (uint64_t)n;
    }
    return true;
}

uint32_t nc_mm_keep_restore(NcKernel *kernel)
{
    char path[4096];
    if (!keep_path(path, sizeof path))
        return 0;
    int fd = nc_open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    NcVm *vm = kernel->vm;
    uint32_t header[3];
    uint32_t display = 0;
    if (read_at(fd, header, sizeof header, 0) && header[0] == KEEP_MAGIC) {
        // Returned even when every range below is skipped; a short header or a wrong magic leaves
        // it 0.
        display = header[1];
        uint32_t n = header[2] < NC_MM_KEPT ? header[2] : NC_MM_KEPT;
        uint64_t at = KEEP_HEADER;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t range[2];
            if (!read_at(fd, range, sizeof range, at))
                break;
            at += KEEP_RANGE_HEADER;
            uint32_t va = range[0], len = range[1], pa = va & 0x7FFFFFFFu;
            // An empty range still takes one page, as an allocation of 0 bytes does.
            uint64_t c = len ? round_page(len) : NC_VM_PAGE;
            // pa is tested against RAM before the subtraction, which would otherwise wrap. Both
            // tables need a free slot, because a restored range becomes a block the title can free
            // as well as a kept range.
            bool fits = (va & 0x80000000u) && pa % NC_VM_PAGE == 0 && pa < vm->ram_size &&
                        c <= vm->ram_size - pa && g_mc.ncontig < NC_MM_CONTIGS && g_mc.nkept < NC_MM_KEPT;
            // The claim fails if something already holds any of these pages, so a range can't
            // overwrite memory in use or an earlier range of the same file.
            if (fits && nc_vm_claim_phys(vm, pa, (uint32_t)c)) {
                if (read_at(fd, vm->ram + pa, len, at)) {
                    // Clears the rest of the last page: 5000 bytes take 8192, so 3192 are zeroed.
                    memset(vm->ram + pa + len, 0, c - len);
                    g_contig[g_mc.ncontig++] = {va, (uint32_t)c, 0, 0, NC_MM_PROTECT_RW};
                    g_mc.kept[g_mc.nkept++] = {va, len};
                    nc_log(k_tag, "kept memory %08x+%u restored", va, len);
                    at += len;
                    continue;
                }
                nc_vm_free_phys(vm, pa, (uint32_t)c);   // the file ends inside the range
                nc_log(k_tag, "kept memory %08x+%u: not restored", va, len);
                break;
            }
            nc_log(k_tag, "kept memory %08x+%u: not restored", va, len);
            // The position still moves past the skipped bytes, so the next range header is read
            // from the right place.
            at += len;
        }
    }
    nc_close(fd);
    // Removed whether or not its contents were usable, so one file is restored at most once.
    nc_unlink(path);
    return display;
}

void nc_mm_contig_register(NcKernel *kernel)
{
    // Old records in g_contig need no clearing, because a count of 0 makes them all dead. This
    // forgets blocks without giving their pages back to the physical allocator. The two log caps
    // start again, while g_relocations and g_summary_done carry on.
    g_mc = ContigState{};
    g_bad_free_logged = 0;
    g_persist_logged = 0;
    nc_kernel_impl(kernel, "MmAllocateContiguousMemory", MmAllocateContiguousMemory);
    nc_kernel_impl(kernel, "MmAllocateContiguousMemoryEx", MmAllocateContiguousMemoryEx);
    nc_kernel_impl(kernel, "MmAllocateSystemMemory", MmAllocateSystemMemory);
    nc_kernel_impl(kernel, "MmFreeContiguousMemory", MmFreeContiguousMemory);
    nc_kernel_impl(kernel, "MmFreeSystemMemory", MmFreeSystemMemory);
    nc_kernel_impl(kernel, "MmQueryAllocationSize", MmQueryAllocationSize);
    nc_kernel_impl(kernel, "MmSetAddressProtect", MmSetAddressProtect);
    nc_kernel_impl(kernel, "MmQueryAddressProtect", MmQueryAddressProtect);
    nc_kernel_impl(kernel, "MmPersistContiguousMemory", MmPersistContiguousMemory);
    nc_kernel_impl(kernel, "MmClaimGpuInstanceMemory", MmClaimGpuInstanceMemory);
}

// ---- savestate section "MM  ": regions, contiguous blocks, kept ranges and the GPU instance end

struct NcMmState {
    // The counts are written ahead of the records so that a load can check them against the table
    // sizes before reading any.
    uint32_t nregions;
    uint32_t ncontig;
    uint32_t nkept;
    uint32_t gpu_instance_end;
};
static const NcField k_mm_state_fields[] = {
    NC_FIELD(NcMmState, nregions, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcMmState, ncontig, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcMmState, nkept, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcMmState, gpu_instance_end, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcMmState = NC_REC(NcMmState, k_mm_state_fields);
static const NcField k_region_fields[] = {
    NC_FIELD(Region, base, NC_FIELD_U32, 1, 1),
    NC_FIELD(Region, size, NC_FIELD_U32, 1, 1),
    NC_FIELD(Region, protect, NC_FIELD_U32, 1, 1),
    NC_FIELD(Region, image, NC_FIELD_BOOL, 1, 1),
};
static const NcRec nc_rec_Region = NC_REC(Region, k_region_fields);
static const NcField k_contig_fields[] = {
    NC_FIELD(Contig, va, NC_FIELD_U32, 1, 1),
    NC_FIELD(Contig, size, NC_FIELD_U32, 1, 1),
    NC_FIELD(Contig, ra, NC_FIELD_U32, 1, 1),
    NC_FIELD(Contig, slack, NC_FIELD_U32, 1, 1),
    NC_FIELD(Contig, protect, NC_FIELD_U32, 1, 2),
};
static const NcRec nc_rec_Contig = NC_REC(Contig, k_contig_fields);
static const NcField k_kept_fields[] = {
    NC_FIELD(KeptRange, va, NC_FIELD_U32, 1, 1),
    NC_FIELD(KeptRange, len, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_KeptRange = NC_REC(KeptRange, k_kept_fields);

// The order of the writes is the format: header, regions, blocks, kept ranges, just as
// nc_mm_state_load reads them. The failure count is not saved.
bool nc_mm_state_save(NcBuf *buf)
{
    uint32_t nregions;
    const Region *regions = nc_mm_regions(&nregions);
    NcMmState st = {nregions, g_mc.ncontig, g_mc.nkept, g_mc.gpu_instance_end};
    nc_rec_put(buf, &nc_rec_NcMmState, &st);
    nc_recs_put(buf, &nc_rec_Region, regions, sizeof *regions, nregions);
    nc_recs_put(buf, &nc_rec_Contig, g_contig, sizeof *g_contig, g_mc.ncontig);
    nc_recs_put(buf, &nc_rec_KeptRange, g_mc.kept, sizeof *g_mc.kept, g_mc.nkept);
    return true;
}

// Everything is read into temporary tables and checked first; the live tables change only after
// the last test, so a rejected state leaves them as they were. The physical page allocation itself
// is not touched here.
bool nc_mm_state_load(NcRd *rd, uint32_t version)
{
    NcKernel *k = nc_kernel_outcalls.state_kernel ? nc_kernel_outcalls.state_kernel() : nullptr;
    NcMmState st = {};
    nc_rec_get(rd, &nc_rec_NcMmState, &st, version);
    // The counts must be checked before the records are read, since they decide how much goes into
    // the fixed arrays below.
    if (rd->overrun || !k || st.nregions > NC_MM_REGIONS || st.ncontig > NC_MM_CONTIGS || st.nkept > NC_MM_KEPT)
        return false;
    // Static because this table and the next take 64 KiB and 80 KiB, a lot for a stack. They keep
    // their contents between calls, hence the clearing.
    static Region regions[NC_MM_REGIONS];
    memset(regions, 0, sizeof regions);
    nc_recs_get(rd, &nc_rec_Region, regions, sizeof *regions, st.nregions, version);
    static Contig contig[NC_MM_CONTIGS];
    // A field the read doesn't fill stays 0, which for protect reads as read-write.
    memset(contig, 0, sizeof contig);
    nc_recs_get(rd, &nc_rec_Contig, contig, sizeof *contig, st.ncontig, version);
    KeptRange kept[NC_MM_KEPT] = {};
    nc_recs_get(rd, &nc_rec_KeptRange, kept, sizeof *kept, st.nkept, version);
    if (rd->overrun)
        return false;
    // Records are outside input: every range must lie where such a record can.
    uint32_t ram = k->vm->ram_size;
    // OR-ing base and size tests both for page alignment at once. A region may end exactly at 4
    // GiB but not beyond.
    for (uint32_t i = 0; i < st.nregions; i++)
        if ((regions[i].base | regions[i].size) % NC_VM_PAGE || (uint64_t)regions[i].base + regions[i].size > 0x100000000ull)
            return false;
    for (uint32_t i = 0; i < st.ncontig; i++) {
        // Taken in 64 bits so that adding size and slack can't wrap back under the RAM limit. An
        // address below the fixed view makes this value huge and is rejected on its own.
        uint64_t pa = (uint64_t)contig[i].va - NC_VM_FIXED_LOW;
        if (contig[i].va < NC_VM_FIXED_LOW || (contig[i].va | contig[i].size) % NC_VM_PAGE ||
            pa + contig[i].size + contig[i].slack > ram)
            return false;
    }
    if (st.gpu_instance_end > ram)
        return false;
    nc_mm_regions_set(regions, st.nregions);
    // Copies the whole table, zeroed tail included; ncontig decides which records are live.
    memcpy(g_contig, contig, sizeof contig);
    g_mc.ncontig = st.ncontig;
    memcpy(g_mc.kept, kept, sizeof kept);
    g_mc.nkept = st.nkept;
    g_mc.gpu_instance_end = st.gpu_instance_end;
    return true;
}
