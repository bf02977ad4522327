// Guest-memory write tracking for the GPU side.
#include "native/hle/dirty.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>

#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/settings.h"
#include "native/core/sigfmt.h"
#include "native/core/vm.h"

static const char k_tag[] = "Morvo-native-watch";

#define GUEST_SPAN 0x100000000ull
#define UNTRACKED_LOG_MAX 8
#define WATCH_LINES_MAX 300
#define WATCH_PAGES 16
#define WATCH_CLOCK_EVERY 4096   // re-arm calls between clock reads while the watch waits out its delay
#define DEVWATCH_LINES_MAX 200
#define STALE_TRIES 16           // host accesses ask the front end to serve a no-access page at most this often

struct TallySlot {
    uint32_t page;      // physical page number
    uint32_t samples;   // 0 = free slot
};

// A page counts as changed when its track state in vm is not NC_TRACK_ARMED or its hdirty byte is
// set. hdirty is null if its allocation failed, and then the track state alone decides.
struct DirtyState {
    NcVm *vm;                // null before init
    uint8_t *hdirty;         // per RAM page: armed page received data the CPU did not write
    bool all_views;          // NC_WP_ALL_VIEWS: the first write opens every view
    // NC_WATCHPA
    bool watch_read;         // the variable was read
    bool watch_on;
    bool watch_armed;        // the delay has passed
    uint32_t watch_lo, watch_end, watch_delay_s;
    uint64_t watch_calls;    // re-arm calls while waiting
    uint64_t watch_t0;       // monotonic ns of the first clock read; 0 none yet
    uint32_t watch_va[WATCH_PAGES];   // last_va remembered per watched page
    // NC_DEVWATCH
    bool dev_read;
    uint32_t dev_lo, dev_len;
    // fault tally
    TallySlot tally[NC_DIRTY_TALLY];
};

static DirtyState g_dirty;
static std::atomic<uint64_t> g_faults;            // write-tracking faults on armed pages
static std::atomic<uint32_t> g_untracked_logged;  // faults on untracked pages logged
static std::atomic<uint32_t> g_watch_lines;
static std::atomic<uint32_t> g_dev_lines;

static uint32_t ram_pages()
{
    return g_dirty.vm->ram_size / NC_VM_PAGE;
}

// ---- watches

static void watch_config()
{
    if (g_dirty.watch_read)
        return;
    g_dirty.watch_read = true;
    const char *v = nc_settings()->nc_watchpa;
    unsigned lo = 0, len = 0, delay = 0;
    if (!v || sscanf(v, "%x:%x:%u", &lo, &len, &delay) < 2 || len == 0)
        return;
    g_dirty.watch_on = true;
    g_dirty.watch_lo = lo;
    g_dirty.watch_end = (uint32_t)((uint64_t)lo + len > 0xFFFFFFFFull ? 0xFFFFFFFFull : (uint64_t)lo + len);
    g_dirty.watch_delay_s = delay;
    nc_log(k_tag, "stores to pa %08x..%08x, from %u s", lo, g_dirty.watch_end, delay);
}

// size picks the wording: 0 means a guest store, the case in which eip is printed.
static void watch_line(uint32_t va, uint32_t pa, uint32_t eip, uint32_t size)
{
    if (!nc_log_cap(&g_watch_lines, WATCH_LINES_MAX))
        return;
    char text[NC_LOG_TEXT_MAX];
    if (size)
        nc_sig_format(text, sizeof text, "host store to %08x (pa %08x), %u bytes", va, pa, size);
    else
        nc_sig_format(text, sizeof text, "guest store to %08x (pa %08x) at eip %08x", va, pa, eip);
    nc_log_raw(k_tag, text);
}

bool nc_hle_watch_pa(uint32_t pa)
{
    watch_config();
    // The lower bound is rounded down to its page, so the base address of the first watched page
    // matches even if the range starts inside it.
    return g_dirty.watch_on && pa >= (g_dirty.watch_lo & ~(NC_VM_PAGE - 1)) && pa < g_dirty.watch_end;
}

void nc_hle_watch_store(uint32_t va, uint32_t pa, uint32_t eip, uint32_t size)
{
    watch_line(va, pa, eip, size);
}

static void watch_store_hook(uint32_t va, uint32_t pa, uint32_t eip)
{
    nc_hle_watch_store(va, pa, eip, 0);
}

// While the delay runs, only the first call and every 4096th after it read the clock. The first
// reading sets the start, so a delay of 0 arms at once. From then on at most 16 pages are kept
// protected.
void nc_hle_watch_rearm()
{
    watch_config();
    NcVm *vm = g_dirty.vm;
    if (!g_dirty.watch_on || !vm)
        return;
    if (!g_dirty.watch_armed) {
        if (g_dirty.watch_calls++ % WATCH_CLOCK_EVERY)
            return;
        uint64_t now = nc_mono_ns();
        if (!g_dirty.watch_t0)
            g_dirty.watch_t0 = now;
        if (now - g_dirty.watch_t0 < (uint64_t)g_dirty.watch_delay_s * 1000000000ull)
            return;
        g_dirty.watch_armed = true;
        nc_log(k_tag, "armed");
    }
    uint32_t p = g_dirty.watch_lo / NC_VM_PAGE;
    for (uint32_t i = 0; i < WATCH_PAGES && p + i < ram_pages() && (uint64_t)(p + i) * NC_VM_PAGE < g_dirty.watch_end;
         i++) {
        uint32_t q = p + i;
        // A page still counted as armed is protected again too when its last_va differs from the
        // value noted at the previous arming.
        if (vm->track[q] != NC_TRACK_ARMED || vm->last_va[q] != g_dirty.watch_va[i]) {
            nc_vm_protect_page(vm, q * NC_VM_PAGE, true);
            g_dirty.watch_va[i] = vm->last_va[q];
        }
    }
}

// "device write to pa ..., from +A +B": the writer's return address and the one before it, as offsets
// in their program images.
static void dev_watch(uint32_t pa, uint32_t len)
{
    if (!g_dirty.dev_read) {
        g_dirty.dev_read = true;
        const char *v = nc_settings()->nc_devwatch;
        unsigned lo = 0, n = 0;
        if (v && sscanf(v, "%x:%x", &lo, &n) == 2) {
            g_dirty.dev_lo = lo;
            g_dirty.dev_len = n;
        }
    }
    // Both ranges are half open and compared in 64 bits. The cap is tested last, so writes outside
    // the watched range use up no log lines.
    if (!g_dirty.dev_len || (uint64_t)pa + len <= g_dirty.dev_lo || pa >= (uint64_t)g_dirty.dev_lo + g_dirty.dev_len ||
        !nc_log_cap(&g_dev_lines, DEVWATCH_LINES_MAX))
        return;
    void *frames[4] = {};
    int n = backtrace(frames, 4);
    unsigned long off[2] = {};
    for (int i = 0; i < 2 && i + 2 < n; i++) {
        Dl_info info;
        if (dladdr(frames[i + 2], &info) && info.dli_fbase)
            off[i] = (unsigned long)((uintptr_t)frames[i + 2] - (uintptr_t)info.dli_fbase);
    }
    nc_log(k_tag, "device write to pa %08x, %u bytes, from +%lx +%lx", pa, len, off[0], off[1]);
}

// ---- the state of pages

// Protects (arm) or opens every page of [p, end) not yet in that state, in runs of consecutive pages.
static void protect_runs(uint32_t p, uint32_t end, bool arm)
{
    NcVm *vm = g_dirty.vm;
    const auto done = arm ? NC_TRACK_ARMED : NC_TRACK_OPEN;
    while (p < end) {
        if (vm->track[p] == done) {
            p++;
            continue;
        }
        uint32_t q = p + 1;
        while (q < end && vm->track[q] != done)
            q++;
        nc_vm_protect_pages(vm, p * NC_VM_PAGE, q - p, arm);
        p = q;
    }
}

// Pages [*p, *end) of [pa, pa + len) cut at the RAM end; false when none.
static bool page_span(uint32_t pa, uint32_t len, uint32_t *p, uint32_t *end)
{
    if (!g_dirty.vm || !len || pa >= g_dirty.vm->ram_size)
        return false;
    // A page touched by one byte counts in full: with 4096-byte pages, pa 0xFFF and len 2 give
    // pages 0 and 1, so *end is 2. The 64-bit sum cannot wrap.
    uint64_t e = ((uint64_t)pa + len + NC_VM_PAGE - 1) / NC_VM_PAGE;
    *p = pa / NC_VM_PAGE;
    *end = (uint32_t)(e < ram_pages() ? e : ram_pages());
    return true;
}

// The DMA hook: a writer other than the guest CPU changed RAM [pa, pa + len).
static void host_wrote(uint32_t pa, uint32_t len)
{
    dev_watch(pa, len);
    uint32_t p, end;
    if (!g_dirty.vm)
        return;
    hle_mem_host_wrote(pa, len);
    if (!page_span(pa, len, &p, &end))
        return;
    for (uint32_t q = p; q < end; q++)
        if (nc_vm_noaccess_has(g_dirty.vm, q * NC_VM_PAGE)) {
            // One guarded page is enough to stop looking, because this call covers the whole
            // range.
            hle_barrier_unguard_range(pa, len);
            break;
        }
    protect_runs(p, end, false);
}

// Errs towards changed: without a machine, outside RAM or on a page that is not armed the answer
// is true. Nothing is cleared here; hle_host_mem_test_and_clear does that.
bool hle_host_mem_dirty(uint32_t pa)
{
    NcVm *vm = g_dirty.vm;
    if (!vm || pa >= vm->ram_size || vm->track[pa / NC_VM_PAGE] != NC_TRACK_ARMED)
        return true;
    return g_dirty.hdirty && g_dirty.hdirty[pa / NC_VM_PAGE];
}

bool hle_host_mem_open(uint32_t pa)
{
    NcVm *vm = g_dirty.vm;
    if (!vm || pa >= vm->ram_size)
        return true;
    // A page in NC_TRACK_WRITTEN counts as open here.
    return vm->track[pa / NC_VM_PAGE] != NC_TRACK_ARMED && !nc_vm_noaccess_has(vm, pa);
}

// The state has to be collected before protect_runs arms the pages and so erases the sign that
// they were written. The loop does not stop at the first change, because each page's hdirty byte
// must be cleared. A range with no RAM page gives false.
bool hle_host_mem_test_and_clear(uint32_t pa, uint32_t len)
{
    uint32_t p, end;
    if (!page_span(pa, len, &p, &end))
        return false;
    bool changed = false;
    for (uint32_t q = p; q < end; q++) {
        changed |= g_dirty.vm->track[q] != NC_TRACK_ARMED || (g_dirty.hdirty && g_dirty.hdirty[q]);
        if (g_dirty.hdirty)
            g_dirty.hdirty[q] = 0;
    }
    protect_runs(p, end, true);
    return changed;
}

// Arms like hle_host_mem_test_and_clear but forgets nothing: a page found unarmed gets its hdirty
// byte first, so the next test still reports the change.
void hle_host_mem_rearm(uint32_t pa, uint32_t len)
{
    uint32_t p, end;
    if (!page_span(pa, len, &p, &end))
        return;
    if (g_dirty.hdirty)
        for (uint32_t q = p; q < end; q++)
            if (g_dirty.vm->track[q] != NC_TRACK_ARMED)
                g_dirty.hdirty[q] = 1;
    protect_runs(p, end, true);
}

// Unlike host_wrote, this leaves armed pages armed and lets the hdirty byte carry the change.
// Unarmed pages need no mark, as they already count as changed.
void hle_host_mem_landed(uint32_t pa, uint32_t len)
{
    uint32_t p, end;
    if (!g_dirty.vm)
        return;
    hle_mem_host_wrote(pa, len);
    if (!page_span(pa, len, &p, &end) || !g_dirty.hdirty)
        return;
    for (uint32_t q = p; q < end; q++)
        if (g_dirty.vm->track[q] == NC_TRACK_ARMED)
            g_dirty.hdirty[q] = 1;
}

// Acts on whole pages, so bytes beside the range on its first and last page are affected too.
void hle_host_mem_noaccess(uint32_t pa, uint32_t len, bool on)
{
    uint32_t p, end;
    if (!page_span(pa, len, &p, &end))
        return;
    nc_vm_noaccess(g_dirty.vm, p * NC_VM_PAGE, end - p, on);
}

// ---- the guest CPU's accesses

static void tally(uint32_t page)
{
    if (g_faults.fetch_add(1, std::memory_order_relaxed) % NC_DIRTY_SAMPLE != NC_DIRTY_SAMPLE - 1)
        return;
    for (TallySlot &s : g_dirty.tally)
        if (s.samples && s.page == page) {
            s.samples++;
            return;
        }
    for (TallySlot &s : g_dirty.tally)
        if (!s.samples) {
            s.page = page;
            s.samples = 1;
            return;
        }
}

// Picks the largest slot up to n times, emptying each one taken, and scales samples back to
// faults: 3 samples are reported as 3 * NC_DIRTY_SAMPLE. The final memset drops the rest, so the
// next call starts from an empty table.
uint32_t nc_hle_dirty_top(uint32_t *pages, uint32_t *counts, uint32_t n)
{
    uint32_t k = 0;
    for (; k < n; k++) {
        int best = -1;
        for (int i = 0; i < NC_DIRTY_TALLY; i++)
            if (g_dirty.tally[i].samples && (best < 0 || g_dirty.tally[i].samples > g_dirty.tally[best].samples))
                best = i;
        if (best < 0)
            break;
        pages[k] = g_dirty.tally[best].page;
        counts[k] = g_dirty.tally[best].samples * NC_DIRTY_SAMPLE;
        g_dirty.tally[best] = TallySlot{};
    }
    memset(g_dirty.tally, 0, sizeof g_dirty.tally);
    return k;
}

uint64_t nc_hle_dirty_faults()
{
    return g_faults.load(std::memory_order_relaxed);
}

// Ends tracking of the page in every view (if it is still tracked).
static void end_tracking(uint32_t pa)
{
    if (g_dirty.vm->track[pa / NC_VM_PAGE] != NC_TRACK_OPEN)
        nc_vm_protect_page(g_dirty.vm, pa, false);
}

// The first write through one view: that view opens; others stay read-only and fault on their own.
static void open_view(uint32_t va, uint32_t pa)
{
    void *page = (void *)(uintptr_t)(va & ~(NC_VM_PAGE - 1));
    // NC_TRACK_WRITTEN records that the first write was already reported, so a fault through
    // another view opens that view without a second hle_mem_first_write. If the protection cannot
    // be changed, tracking ends for all views instead.
    if (nc_mprotect(page, NC_VM_PAGE, PROT_READ | PROT_WRITE) == 0)
        g_dirty.vm->track[pa / NC_VM_PAGE] = NC_TRACK_WRITTEN;
    else
        end_tracking(pa);
}

// A store the fault replay emulated against RAM.
static void guest_stored(uint32_t pa, uint32_t len)
{
    switch (g_dirty.vm->track[pa / NC_VM_PAGE]) {
    case NC_TRACK_WRITTEN:
        end_tracking(pa);
        break;
    case NC_TRACK_ARMED:
        hle_mem_first_write(pa, len);
        end_tracking(pa);
        break;
    default:
        break;
    }
}

bool nc_hle_dirty_fault(const NcFaultInfo *fault, ucontext_t *uc)
{
    NcVm *vm = g_dirty.vm;
    uint64_t base = (uint64_t)(uintptr_t)(vm ? vm->base : nullptr);
    if (!vm || fault->address < base || fault->address - base >= GUEST_SPAN)
        return false;
    uint32_t va = (uint32_t)(fault->address - base);
    uint32_t e = vm->page_map[va / NC_VM_PAGE];
    // The entry holds the physical page above the offset bits, and bit 0 marks it mapped. With
    // 4096-byte pages, entry 0x00345001 and va 0x80012ABC give pa 0x00345ABC.
    uint32_t pa = (e & ~(NC_VM_PAGE - 1)) | (va & (NC_VM_PAGE - 1));
    if (!(e & 1) || pa >= vm->ram_size)
        return false;
    // No-access comes before write tracking, since such a page faults on reads too and its track
    // state alone would not explain the fault. An access whose span cannot be found is treated as
    // a write.
    if (nc_vm_noaccess_has(vm, pa)) {
        uint32_t s = 0, end = 0;
        uint8_t w = 1;
        if (nc_ram_access_span(vm, fault, uc, &s, &end, &w)) {
            // A result of 2 ends the fault here and 1 asks for emulation; any other result, or an
            // emulation that fails, goes on to hle_mem_stale_access_rw.
            int r = hle_mem_stale_neighbour(s, end);
            if (r == 2)
                return true;
            if (r == 1 && nc_ram_emulate(vm, fault, uc, guest_stored))
                return true;
        }
        hle_mem_stale_access_rw(pa, w != 0);
        return true;
    }
    switch (vm->track[pa / NC_VM_PAGE]) {
    case NC_TRACK_WRITTEN:
        open_view(va, pa);
        return true;
    case NC_TRACK_ARMED:
        tally(pa / NC_VM_PAGE);
        // Runs before the faulting store has changed memory. The 4 is a fixed length, as the store
        // isn't decoded on this path.
        hle_mem_first_write(pa, 4);
        // The state is read again below because hle_mem_first_write may have opened the page, and
        // open_view would put it back to NC_TRACK_WRITTEN.
        if (g_dirty.all_views)
            end_tracking(pa);
        else if (vm->track[pa / NC_VM_PAGE] != NC_TRACK_OPEN)
            open_view(va, pa);
        return true;
    default:
        if (nc_log_cap(&g_untracked_logged, UNTRACKED_LOG_MAX)) {
            char text[NC_LOG_TEXT_MAX];
            nc_sig_format(text, sizeof text, "write fault at guest %08x (pa %08x), a page tracking doesn't hold protected",
                          va, pa);
            nc_log_raw(k_tag, text);
        }
        return false;
    }
}

// ---- the host's accesses to guest memory

static void stale_open(uint32_t pa, bool write)
{
    // One call may not be enough, so it is repeated while the page stays no-access; the bound
    // keeps a page that never opens from hanging the thread.
    for (int i = 0; i < STALE_TRIES && nc_vm_noaccess_has(g_dirty.vm, pa); i++)
        hle_mem_stale_access_rw(pa, write);
}

// Calls fn(pa of the page, bytes of the range in it) for each mapped page of [va, va + len) inside RAM.
template <typename F> static void each_page(uint32_t va, uint32_t len, F fn)
{
    NcVm *vm = g_dirty.vm;
    // A length of 0 still visits the page of va. Each page is translated on its own because
    // neighbouring guest pages need not be neighbours in RAM, and the 64-bit counter lets a range
    // end at 4 GB without wrapping.
    uint64_t end = (uint64_t)va + (len ? len : 1);
    for (uint64_t v = va & ~(uint64_t)(NC_VM_PAGE - 1); v < end && v < GUEST_SPAN; v += NC_VM_PAGE) {
        uint32_t e = vm->page_map[v / NC_VM_PAGE];
        uint32_t pa = e & ~(NC_VM_PAGE - 1);
        if ((e & 1) && pa < vm->ram_size)
            fn(pa);
    }
}

// Does for a host store what nc_hle_dirty_fault does for a guest store: lifts no-access, reports
// the first write and opens the page, here in all views at once.
void hle_va_store(uint32_t va, uint32_t len)
{
    NcVm *vm = g_dirty.vm;
    if (!vm)
        return;
    watch_config();
    uint32_t e = vm->page_map[va / NC_VM_PAGE];
    if (g_dirty.watch_on && (e & 1)) {
        uint32_t p = (e & ~(NC_VM_PAGE - 1)) | (va & (NC_VM_PAGE - 1));
        // Tests the byte range itself, without the page rounding of nc_hle_watch_pa.
        if ((uint64_t)p + len > g_dirty.watch_lo && p < g_dirty.watch_end)
            watch_line(va, p, 0, len);
    }
    each_page(va, len, [&](uint32_t pa) {
        stale_open(pa, true);
        switch (vm->track[pa / NC_VM_PAGE]) {
        case NC_TRACK_WRITTEN:
            end_tracking(pa);
            break;
        case NC_TRACK_ARMED:
            hle_mem_first_write(pa, len);
            end_tracking(pa);
            break;
        default:
            break;
        }
    });
}

// Loads need only the no-access check, because write tracking leaves pages readable.
static void va_load(uint32_t va, uint32_t len)
{
    if (g_dirty.vm)
        each_page(va, len, [](uint32_t pa) { stale_open(pa, false); });
}

static void freed(uint32_t pa, uint32_t len)
{
    if (g_dirty.vm)
        hle_barrier_freed(pa, len);
}

// ---- start

void nc_hle_dirty_init(NcVm *vm)
{
    free(g_dirty.hdirty);
    g_dirty = DirtyState{};
    g_faults = 0;
    g_dirty.hdirty = (uint8_t *)calloc(vm->ram_size / NC_VM_PAGE, 1);
    g_dirty.all_views = nc_settings()->nc_wp_all_views;
    nc_vm_dma = NcVmDma{hle_mem_write_fence, hle_mem_wait_fence, host_wrote};
    nc_vm_write_hook = hle_va_store;
    nc_vm_read_hook = va_load;
    nc_vm_free_hook = freed;
    nc_fault_hooks.dirty = nc_hle_dirty_fault;
    nc_fault_hooks.watch_pa = nc_hle_watch_pa;
    nc_fault_hooks.watch_store = watch_store_hook;
    g_dirty.vm = vm;
}
