// Guest address space bookkeeping and the physical-page allocator. The host views themselves are
// vmos.cpp's; this file decides what is mapped where and with which protection.
#include "native/core/vm.h"

#include "native/core/log.h"
#include "native/core/vm_runs.h"
#include "native/core/vmos.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

static const char k_tag[] = "Morvo-native";

#define WARN_MAX 16                              // each warning: lines per process
#define NA_BYTES (NC_VM_RAM_MAX / NC_VM_PAGE)    // the no-access map covers the largest RAM
#define RUNS_TEXT_MIN 16                         // free runs shorter than this many pages stay out of the text

NcVmDma nc_vm_dma;
void (*nc_vm_free_hook)(uint32_t pa, uint32_t len);
void (*nc_vm_write_hook)(uint32_t va, uint32_t len);
void (*nc_vm_read_hook)(uint32_t va, uint32_t len);
void (*nc_vm_code_hook)(uint32_t pa, uint32_t len);

static std::atomic<uint8_t *> g_na;           // no-access map, NA_BYTES, 1 = GPU holds newer data; never freed
static std::atomic<uint32_t> g_warn_remap;    // "mapped again" lines logged
static std::atomic<uint32_t> g_warn_freed;    // "freed while still mapped" lines (free and undo)
static std::atomic<uint32_t> g_warn_alloc;    // "allocated while still mapped" lines (every allocator)
static std::atomic<uint32_t> g_warn_areas;    // "no map areas left" lines: one per process

// Allocation request in pages, after the common rounding.
struct Req {
    uint32_t pages;   // run length
    uint32_t lo;      // first candidate page, aligned
    uint32_t hi;      // end page (exclusive)
    uint32_t align;   // alignment in pages, a power of two
};

// What a run walk gives its pages.
enum Walk {
    WALK_ARM,    // read-only; no-access pages skipped
    WALK_OPEN,   // read-write; no-access pages skipped
    WALK_HIDE,   // inaccessible
    WALK_SHOW,   // read-only where armed, else read-write
};

static uint32_t ram_pages(const NcVm *vm)
{
    return vm->ram_size / NC_VM_PAGE;
}

static bool warn(std::atomic<uint32_t> &count)
{
    return count.fetch_add(1, std::memory_order_relaxed) < WARN_MAX;
}

static bool na(uint32_t p)
{
    const uint8_t *m = g_na.load(std::memory_order_acquire);
    return m && p < NA_BYTES && m[p];
}

// The guest page last_va[p] when it still maps RAM page p (a live single mapping); 0 otherwise.
static uint32_t live_va(const NcVm *vm, uint32_t p)
{
    uint32_t va = vm->last_va[p];
    return va && vm->page_map[va / NC_VM_PAGE] == (p * NC_VM_PAGE | 1) ? va : 0;
}

// Views of a page that nobody needs protected are read-write; write tracking and the translator's
// watch each need them read-only.
static bool held(const NcVm *vm, uint32_t p)
{
    return vm->track[p] == NC_TRACK_ARMED || vm->code[p] == NC_CODE_WATCHED;
}

static bool movable(const NcVm *vm, uint32_t p)
{
    return vm->allocated[p] && live_va(vm, p) && vm->pin[p] == 0 && !na(p);
}

// Offset of a calling code address in its program image, for the log.
static unsigned long image_offset(const void *ra)
{
    Dl_info info;
    if (ra && dladdr(ra, &info) && info.dli_fbase)
        return (unsigned long)((uintptr_t)ra - (uintptr_t)info.dli_fbase);
    return 0;
}

static void walk(NcVm *vm, uint32_t p, uint32_t n, Walk mode);
static void code_written(const NcVm *vm, uint32_t pa, uint32_t len);

// Ends tracking of pages whose views the host could not protect: every view read-write, then the pages
// open and reported written, so the GPU never trusts a copy that a write could have changed unseen.
static void untrack(NcVm *vm, uint32_t p, uint32_t n)
{
    // The translator's watch goes first, so that opening the views below asks for no protection.
    if (nc_vm_code_hook)
        nc_vm_code_hook(p * NC_VM_PAGE, n * NC_VM_PAGE);
    if (g_warn_areas.fetch_add(1, std::memory_order_relaxed) == 0)
        nc_log(k_tag, "vm: the host has no map areas left (vm.max_map_count); pa %08x+%x and any like it stay untracked",
               (unsigned)(p * NC_VM_PAGE), (unsigned)(n * NC_VM_PAGE));
    walk(vm, p, n, WALK_OPEN);
    memset(vm->track + p, NC_TRACK_OPEN, n);
    if (nc_vm_dma.set_dirty)
        nc_vm_dma.set_dirty(p * NC_VM_PAGE, n * NC_VM_PAGE);
}

// Protects one range; keeps the first host error in *err.
static void host_protect(NcVm *vm, uint32_t va, uint32_t len, int prot, int *err)
{
    if (nc_vmos_protect(vm, va, len, prot) != 0 && *err == 0)
        *err = errno;
}

// Every view of RAM page p with one protection: the two fixed views and its live mapping.
static void protect_run_views(NcVm *vm, uint32_t p, int prot, int *err)
{
    host_protect(vm, NC_VM_FIXED_LOW + p * NC_VM_PAGE, NC_VM_PAGE, prot, err);
    host_protect(vm, NC_VM_FIXED_HIGH + p * NC_VM_PAGE, NC_VM_PAGE, prot, err);
    if (uint32_t va = live_va(vm, p))
        host_protect(vm, va, NC_VM_PAGE, prot, err);
}

static void protect_done(NcVm *vm, uint32_t p, uint32_t n, int prot, int err)
{
    if (err == ENOMEM && prot == NC_VMOS_READ)
        untrack(vm, p, n);
}

// Every view of RAM pages [p, p + n): the two fixed views and va when non-zero (the run's live mapping).
static void protect_run(NcVm *vm, uint32_t p, uint32_t n, uint32_t va, int prot)
{
    int err = 0;
    uint32_t len = n * NC_VM_PAGE;
    host_protect(vm, NC_VM_FIXED_LOW + p * NC_VM_PAGE, len, prot, &err);
    host_protect(vm, NC_VM_FIXED_HIGH + p * NC_VM_PAGE, len, prot, &err);
    if (va)
        host_protect(vm, va, len, prot, &err);
    protect_done(vm, p, n, prot, err);
}

static int walk_prot(const NcVm *vm, Walk mode, uint32_t p)
{
    switch (mode) {
    case WALK_ARM:
        return NC_VMOS_READ;
    case WALK_OPEN:
        return vm->code[p] == NC_CODE_WATCHED ? NC_VMOS_READ : NC_VMOS_READ | NC_VMOS_WRITE;
    case WALK_HIDE:
        return 0;
    case WALK_SHOW:
        return held(vm, p) ? NC_VMOS_READ : NC_VMOS_READ | NC_VMOS_WRITE;
    }
    return 0;
}

static bool walk_skips(Walk mode, uint32_t p)
{
    return (mode == WALK_ARM || mode == WALK_OPEN) && na(p);
}

// Protects the views of RAM pages [p, p + n) in runs: consecutive pages with one protection whose live
// mappings are consecutive guest pages (or absent) take one host call per view.
static void walk(NcVm *vm, uint32_t p, uint32_t n, Walk mode)
{
    uint32_t end = p + n;
    while (p < end) {
        if (walk_skips(mode, p)) {
            p++;
            continue;
        }
        int prot = walk_prot(vm, mode, p);
        uint32_t va = live_va(vm, p);
        uint32_t q = p + 1;
        while (q < end && !walk_skips(mode, q) && walk_prot(vm, mode, q) == prot) {
            uint32_t vq = live_va(vm, q);
            if (va ? vq != va + (q - p) * NC_VM_PAGE : vq != 0)
                break;
            q++;
        }
        protect_run(vm, p, q - p, va, prot);
        // Another thread may have put a page of the run into the no-access map meanwhile.
        if (mode == WALK_ARM || mode == WALK_OPEN)
            for (uint32_t r = p; r < q; r++)
                if (na(r))
                    protect_run(vm, r, 1, live_va(vm, r), 0);
        p = q;
    }
}

bool nc_vm_init(NcVm *vm, uint32_t ram_size)
{
    memset(vm, 0, sizeof *vm);
    nc_vm_dma = NcVmDma{};
    nc_vm_free_hook = nullptr;
    nc_vm_write_hook = nullptr;
    nc_vm_read_hook = nullptr;
    nc_vm_code_hook = nullptr;
    g_warn_remap = 0;
    g_warn_freed = 0;
    g_warn_alloc = 0;
    g_warn_areas = 0;
    if (uint8_t *m = g_na.load())
        memset(m, 0, NA_BYTES);
    if (ram_size % NC_VM_PAGE || ram_size <= NC_VM_RESERVED_PAGES * NC_VM_PAGE || ram_size > NC_VM_RAM_MAX) {
        nc_log(k_tag, "vm: a RAM size of %u bytes can't be used", (unsigned)ram_size);
        return false;
    }
    if (!nc_vmos_init(vm, ram_size))
        return false;
    vm->ram_size = ram_size;
    uint32_t rp = ram_pages(vm);
    vm->allocated = (uint8_t *)calloc(rp, 1);
    vm->page_map = (uint32_t *)calloc(NC_VM_PAGES_4G, sizeof(uint32_t));
    vm->last_va = (uint32_t *)calloc(rp, sizeof(uint32_t));
    vm->track = (uint8_t *)calloc(rp, 1);
    vm->pin = (uint8_t *)calloc(rp, 1);
    vm->code = (uint8_t *)calloc(rp, 1);
    if (!vm->allocated || !vm->page_map || !vm->last_va || !vm->track || !vm->pin || !vm->code ||
        !nc_vm_runs_init(rp)) {
        nc_log(k_tag, "vm: no host memory for the page arrays");
        return false;
    }
    if (!nc_vm_map(vm, NC_VM_FIXED_LOW, 0, ram_size) || !nc_vm_map(vm, NC_VM_FIXED_HIGH, 0, ram_size))
        return false;
    vm->ram = (uint8_t *)(uintptr_t)NC_VM_FIXED_LOW;
    nc_vm_claim_phys(vm, 0, NC_VM_RESERVED_PAGES * NC_VM_PAGE);
    nc_log(k_tag, "vm: guest base %p, RAM %u MiB", (void *)vm->base, (unsigned)(ram_size >> 20));
    return true;
}

bool nc_vm_map(NcVm *vm, uint32_t va, uint32_t pa, uint32_t len)
{
    if ((va | pa | len) % NC_VM_PAGE || (uint64_t)pa + len > vm->ram_size || (uint64_t)va + len > 0x100000000ull) {
        nc_log(k_tag, "vm: bad map va=%08x pa=%08x len=%x", (unsigned)va, (unsigned)pa, (unsigned)len);
        return false;
    }
    if (len == 0)
        return true;
    if (!nc_vmos_map(vm, va, pa, len))
        return false;
    bool fixed = va == NC_VM_FIXED_LOW || va == NC_VM_FIXED_HIGH;
    uint32_t n = len / NC_VM_PAGE;
    uint32_t p0 = pa / NC_VM_PAGE;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t p = p0 + i;
        uint32_t v = va + i * NC_VM_PAGE;
        vm->page_map[v / NC_VM_PAGE] = p * NC_VM_PAGE | 1;
        if (fixed)
            continue;
        uint32_t old = vm->last_va[p];
        if (old && old != v && vm->page_map[old / NC_VM_PAGE] == (p * NC_VM_PAGE | 1) && warn(g_warn_remap))
            nc_log(k_tag, "vm: pa %08x mapped at %08x is mapped again at %08x", (unsigned)(p * NC_VM_PAGE),
                   (unsigned)old, (unsigned)v);
        vm->last_va[p] = v;
    }
    // The new view comes up read-write: give it the pages' protection, in runs of one kind.
    for (uint32_t i = 0; i < n;) {
        auto prot_of = [&](uint32_t k) {
            uint32_t p = p0 + k;
            return na(p) ? 0 : held(vm, p) ? NC_VMOS_READ : -1;
        };
        int prot = prot_of(i);
        uint32_t j = i + 1;
        while (j < n && prot_of(j) == prot)
            j++;
        if (prot >= 0) {
            int err = 0;
            host_protect(vm, va + i * NC_VM_PAGE, (j - i) * NC_VM_PAGE, prot, &err);
            protect_done(vm, p0 + i, j - i, prot, err);
        }
        i = j;
    }
    return true;
}

bool nc_vm_unmap(NcVm *vm, uint32_t va, uint32_t len)
{
    uint64_t end = ((uint64_t)va + len + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
    if (va % NC_VM_PAGE || end > 0x100000000ull)
        return false;
    if (!nc_vmos_unmap(vm, va, (uint32_t)(end - va)))
        return false;
    for (uint64_t v = va; v < end; v += NC_VM_PAGE) {
        uint32_t e = vm->page_map[v / NC_VM_PAGE];
        if (!e)
            continue;
        uint32_t p = e / NC_VM_PAGE;
        if (p < ram_pages(vm) && vm->last_va[p] == v)
            vm->last_va[p] = 0;
        vm->page_map[v / NC_VM_PAGE] = 0;
    }
    return true;
}

bool nc_vm_claim_phys(NcVm *vm, uint32_t pa, uint32_t len)
{
    if ((pa | len) % NC_VM_PAGE || (uint64_t)pa + len > vm->ram_size)
        return false;
    uint32_t p = pa / NC_VM_PAGE;
    uint32_t n = len / NC_VM_PAGE;
    // Checked whole before anything is marked: a claim that meets a page in use takes nothing.
    for (uint32_t i = 0; i < n; i++)
        if (vm->allocated[p + i])
            return false;
    nc_vm_runs_set(vm->allocated, p, n, true);
    return true;
}

void nc_vm_free_phys(NcVm *vm, uint32_t pa, uint32_t len)
{
    uint32_t p = pa / NC_VM_PAGE;
    uint32_t n = (uint32_t)(((uint64_t)len + NC_VM_PAGE - 1) / NC_VM_PAGE);
    if (n == 0 || (uint64_t)p + n > ram_pages(vm))
        return;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t va = live_va(vm, p + i);
        if (va && warn(g_warn_freed))
            nc_log(k_tag, "vm: pa %08x freed while %08x still maps it", (unsigned)((p + i) * NC_VM_PAGE), (unsigned)va);
    }
    nc_vm_runs_set(vm->allocated, p, n, false);
    memset(vm->pin + p, 0, n);
    if (nc_vm_free_hook)
        nc_vm_free_hook(p * NC_VM_PAGE, n * NC_VM_PAGE);
}

void nc_vm_pin(NcVm *vm, uint32_t pa, bool pin, int delta)
{
    uint32_t p = pa / NC_VM_PAGE;
    if (p >= ram_pages(vm))
        return;
    uint8_t b = vm->pin[p];
    uint8_t count = b & ~NC_VM_PIN_BIT;
    if (delta > 0 && count < NC_VM_LOCK_MAX)
        count++;
    if (delta < 0 && count > 0)
        count--;
    vm->pin[p] = (uint8_t)((b & NC_VM_PIN_BIT) | (pin ? NC_VM_PIN_BIT : 0) | count);
}

// Marks a run the allocator found free; reports pages that a guest page still maps.
static void claim_run(NcVm *vm, uint32_t p, uint32_t n, bool report, const void *ra)
{
    nc_vm_runs_set(vm->allocated, p, n, true);
    if (!report)
        return;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t va = live_va(vm, p + i);
        if (va && warn(g_warn_alloc))
            nc_log(k_tag, "vm: allocated pa %08x (of %u pages) while %08x still maps it, from +%lx",
                   (unsigned)((p + i) * NC_VM_PAGE), (unsigned)n, (unsigned)va, image_offset(ra));
    }
}

static uint32_t size_pages(uint32_t size)
{
    uint32_t n = (uint32_t)(((uint64_t)size + NC_VM_PAGE - 1) / NC_VM_PAGE);
    return n ? n : 1;
}

// The common rounding of the aligned allocators. False when no run can fit.
static bool make_req(const NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align, Req *r)
{
    if (hi == 0 || hi > vm->ram_size)
        hi = vm->ram_size;
    uint64_t a = NC_VM_PAGE;
    while (a < align && a < 0x80000000ull)
        a <<= 1;
    r->pages = size_pages(size);
    r->align = (uint32_t)(a / NC_VM_PAGE);
    r->lo = (uint32_t)((((uint64_t)lo + a - 1) & ~(a - 1)) / NC_VM_PAGE);
    r->hi = hi / NC_VM_PAGE;
    return r->hi >= r->pages && r->lo <= r->hi - r->pages;
}

// Highest aligned start whose run ends at or below page end; false when below lo.
static bool start_below(const Req *r, uint32_t end, uint32_t *s)
{
    if (end < r->pages)
        return false;
    *s = (end - r->pages) & ~(r->align - 1);
    return *s >= r->lo;
}

static uint32_t free_pages(const NcVm *vm)
{
    nc_vm_runs_sync(vm->allocated);
    return nc_vm_runs_free();
}

// First page of the top 1 MiB, which the allocators hand out last. RAM of less than 1 MiB + 4 KiB has
// none.
static uint32_t top_area(const NcVm *vm)
{
    uint32_t rp = ram_pages(vm);
    return vm->ram_size < NC_VM_TOP_AREA + NC_VM_PAGE ? rp : rp - NC_VM_TOP_AREA / NC_VM_PAGE;
}

// Maps the guest pages of moves [i, i + n) to their destinations in one call when their guest pages and
// destinations both run on by one page; n is cut to the moves that call covered. False when it failed.
static bool remap_run(NcVm *vm, const NcPageMove *m, uint32_t i, uint32_t *n)
{
    uint32_t va = vm->last_va[m[i].src];
    uint32_t k = 1;
    while (k < *n && m[i + k].dst == m[i].dst + k && vm->last_va[m[i + k].src] == va + k * NC_VM_PAGE)
        k++;
    *n = k;
    return nc_vm_map(vm, va, m[i].dst * NC_VM_PAGE, k * NC_VM_PAGE);
}

// Bookkeeping of a move whose guest page now maps its destination.
static void moved_page(NcVm *vm, NcPageMove m)
{
    bool tracked = vm->track[m.src] || vm->track[m.dst];
    nc_vm_runs_set(vm->allocated, m.dst, 1, true);
    vm->last_va[m.src] = 0;
    nc_vm_runs_set(vm->allocated, m.src, 1, false);
    if (tracked && nc_vm_dma.set_dirty) {
        nc_vm_dma.set_dirty(m.src * NC_VM_PAGE, NC_VM_PAGE);
        nc_vm_dma.set_dirty(m.dst * NC_VM_PAGE, NC_VM_PAGE);
    }
}

// Carries out the moves in order and returns how many were made; the first that fails ends the work and
// leaves its destination free. The GPU is waited for first, the data is copied inside RAM without
// touching any view, and the guest pages' old host page-table entries are dropped in runs before they
// are mapped again, so that a page moved costs no fault and no TLB flush of its own.
static uint32_t relocate(NcVm *vm, const NcPageMove *m, uint32_t n)
{
    bool hooks = nc_vm_dma.write_fence && nc_vm_dma.wait_fence;
    for (uint32_t i = 0; i < n; i++) {
        code_written(vm, m[i].src * NC_VM_PAGE, NC_VM_PAGE);   // the destination is not watched: translations go now
        if (hooks && (vm->track[m[i].src] || vm->track[m[i].dst])) {
            uint64_t fs = nc_vm_dma.write_fence(m[i].src * NC_VM_PAGE, NC_VM_PAGE);
            uint64_t fd = nc_vm_dma.write_fence(m[i].dst * NC_VM_PAGE, NC_VM_PAGE);
            uint64_t f = fs > fd ? fs : fd;
            if (f)
                nc_vm_dma.wait_fence(f);
        }
    }
    nc_vmos_copy(vm, m, n);
    for (uint32_t i = 0, k; i < n; i += k) {
        uint32_t va = vm->last_va[m[i].src];
        for (k = 1; i + k < n && vm->last_va[m[i + k].src] == va + k * NC_VM_PAGE; k++) {
        }
        nc_vmos_drop(vm, va, k * NC_VM_PAGE);
    }
    uint32_t done = 0;
    while (done < n) {
        uint32_t k = n - done;
        if (remap_run(vm, m, done, &k)) {
            for (uint32_t j = done; j < done + k; j++)
                moved_page(vm, m[j]);
            done += k;
            continue;
        }
        // A failed call may have taken its views away: page by page now, and the page that fails and
        // those after it are mapped back to their own RAM, so that no guest page is left without a view.
        uint32_t ok = 0;
        for (uint32_t one = 1; ok < k && remap_run(vm, m, done + ok, &one); ok++)
            moved_page(vm, m[done + ok]);
        for (uint32_t j = done + ok; j < done + k; j++)
            nc_vm_map(vm, vm->last_va[m[j].src], m[j].src * NC_VM_PAGE, NC_VM_PAGE);
        done += ok;
        if (ok < k)
            break;
    }
    return done;
}

static bool usable_dest(const NcVm *vm, uint32_t p, uint32_t ws, uint32_t we)
{
    return !vm->allocated[p] && (p < ws || p >= we) && !na(p);
}

static uint32_t alloc_best(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, const void *ra)
{
    uint32_t pages = size_pages(size);
    uint32_t end = (hi < vm->ram_size ? hi : vm->ram_size) / NC_VM_PAGE;
    uint32_t best = 0, best_len = 0;
    if (lo < NC_VM_PAGE && end == ram_pages(vm)) {   // all of RAM: the run index answers
        nc_vm_runs_sync(vm->allocated);
        if (!nc_vm_runs_best(pages, &best, &best_len))
            return NC_VM_NONE;
        end = 0;
    }
    for (uint32_t p = lo / NC_VM_PAGE; p < end;) {
        if (vm->allocated[p]) {
            p++;
            continue;
        }
        uint32_t s = p;
        while (p < end && !vm->allocated[p])
            p++;
        uint32_t len = p - s;
        // Smallest run that fits; among equal ones the later, higher one.
        if (len >= pages && (best_len == 0 || len <= best_len)) {
            best = s;
            best_len = len;
        }
    }
    if (best_len == 0)
        return NC_VM_NONE;
    uint32_t start = best + best_len - pages;
    claim_run(vm, start, pages, true, ra);
    return start * NC_VM_PAGE;
}

uint32_t nc_vm_alloc_phys(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi)
{
    return alloc_best(vm, size, lo, hi, __builtin_return_address(0));
}

uint32_t nc_vm_alloc_phys_ex(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align, bool top)
{
    Req r;
    if (!make_req(vm, size, lo, hi, align, &r))
        return NC_VM_NONE;
    uint32_t last = (r.hi - r.pages) & ~(r.align - 1);
    uint32_t s = top ? last : r.lo;
    while (s >= r.lo && s <= last) {
        if (top) {
            uint32_t u = s;   // lowest used page of the window
            while (u < s + r.pages && !vm->allocated[u])
                u++;
            if (u == s + r.pages)
                break;
            if (!start_below(&r, u, &s))
                return NC_VM_NONE;
        } else {
            uint32_t u = s + r.pages;   // one above the highest used page of the window
            while (u > s && !vm->allocated[u - 1])
                u--;
            if (u == s)
                break;
            s = (u + r.align - 1) & ~(r.align - 1);
        }
    }
    if (s < r.lo || s > last)
        return NC_VM_NONE;
    claim_run(vm, s, r.pages, true, __builtin_return_address(0));
    return s * NC_VM_PAGE;
}

static uint32_t alloc_top(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align, int *moved,
                          const void *ra)
{
    if (moved)
        *moved = 0;
    Req r;
    if (!make_req(vm, size, lo, hi, align, &r))
        return NC_VM_NONE;
    uint32_t s = (r.hi - r.pages) & ~(r.align - 1);
    for (;;) {
        uint32_t q = s + r.pages;   // walked down to the first page that can't move
        while (q > s && (!vm->allocated[q - 1] || movable(vm, q - 1)))
            q--;
        if (q == s)
            break;
        if (!start_below(&r, q - 1, &s))
            return NC_VM_NONE;
    }
    uint32_t used = 0;
    for (uint32_t p = s; p < s + r.pages; p++)
        used += vm->allocated[p];
    if (used && free_pages(vm) < r.pages)
        return NC_VM_NONE;
    NcPageMove *plan = (NcPageMove *)calloc(used ? used : 1, sizeof *plan);
    if (!plan)
        return NC_VM_NONE;
    // Destinations: the highest free pages below the top area, then those of the top area.
    uint32_t area = top_area(vm);
    uint32_t low_cursor = area, top_cursor = ram_pages(vm);
    uint32_t planned = 0;
    for (uint32_t p = s; p < s + r.pages; p++) {
        if (!vm->allocated[p])
            continue;
        while (low_cursor > 0 && !usable_dest(vm, low_cursor - 1, s, s + r.pages))
            low_cursor--;
        uint32_t d;
        if (low_cursor > 0) {
            d = --low_cursor;
        } else {
            while (top_cursor > area && !usable_dest(vm, top_cursor - 1, s, s + r.pages))
                top_cursor--;
            if (top_cursor == area)
                break;
            d = --top_cursor;
        }
        plan[planned++] = NcPageMove{p, d};
    }
    uint32_t count = relocate(vm, plan, planned);
    free(plan);
    if (moved)
        *moved = (int)count;
    if (count != used)
        return NC_VM_NONE;
    claim_run(vm, s, r.pages, true, ra);
    return s * NC_VM_PAGE;
}

uint32_t nc_vm_alloc_phys_top(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align, int *moved)
{
    return alloc_top(vm, size, lo, hi, align, moved, __builtin_return_address(0));
}

uint32_t nc_vm_alloc_phys_compact(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align, int *moved)
{
    if (moved)
        *moved = 0;
    Req r;
    if (!make_req(vm, size, lo, hi, align, &r) || free_pages(vm) < r.pages)
        return NC_VM_NONE;
    // Prefix counts of used and of unmovable pages: each window is then examined in full at no cost.
    uint32_t rp = ram_pages(vm);
    uint32_t *used = (uint32_t *)calloc(rp + 1, sizeof(uint32_t));
    uint32_t *fixed = (uint32_t *)calloc(rp + 1, sizeof(uint32_t));
    if (!used || !fixed) {
        free(used);
        free(fixed);
        return NC_VM_NONE;
    }
    for (uint32_t p = 0; p < rp; p++) {
        used[p + 1] = used[p] + vm->allocated[p];
        fixed[p + 1] = fixed[p] + (vm->allocated[p] && !movable(vm, p));
    }
    uint32_t best = NC_VM_NONE, best_used = 0;
    for (int64_t s = (r.hi - r.pages) & ~(r.align - 1); s >= r.lo; s -= r.align) {
        uint32_t e = (uint32_t)s + r.pages;
        if (fixed[e] != fixed[s])
            continue;
        uint32_t u = used[e] - used[s];
        if (best == NC_VM_NONE || u < best_used) {   // ties keep the higher window, found first
            best = (uint32_t)s;
            best_used = u;
        }
    }
    free(used);
    free(fixed);
    NcPageMove *plan = best == NC_VM_NONE ? nullptr : (NcPageMove *)calloc(best_used ? best_used : 1, sizeof *plan);
    if (!plan)
        return NC_VM_NONE;
    uint32_t planned = 0, d = 0;
    bool short_of_pages = false;   // a destination search ran off the end of RAM
    for (uint32_t p = best; p < best + r.pages && !short_of_pages; p++) {
        if (!vm->allocated[p])
            continue;
        while (d < rp && !usable_dest(vm, d, best, best + r.pages))
            d++;
        short_of_pages = d == rp;
        if (!short_of_pages)
            plan[planned++] = NcPageMove{p, d++};
    }
    uint32_t count = relocate(vm, plan, planned);
    free(plan);
    if (moved)
        *moved = (int)count;
    if (short_of_pages || count != planned)
        return NC_VM_NONE;
    claim_run(vm, best, r.pages, false, nullptr);
    return best * NC_VM_PAGE;
}

uint32_t nc_vm_alloc_phys_high(NcVm *vm, uint32_t size)
{
    const void *ra = __builtin_return_address(0);
    uint32_t below = vm->ram_size > NC_VM_TOP_AREA ? vm->ram_size - NC_VM_TOP_AREA : vm->ram_size;
    uint32_t pa = alloc_top(vm, size, 0, below, NC_VM_PAGE, nullptr, ra);
    if (pa == NC_VM_NONE)
        pa = alloc_top(vm, size, 0, vm->ram_size, NC_VM_PAGE, nullptr, ra);
    return pa;
}

// Gives back the first pages of a failed nc_vm_alloc_at: unmapped, then freed.
static void undo_at(NcVm *vm, uint32_t va, uint32_t pages)
{
    for (uint32_t i = 0; i < pages; i++) {
        uint32_t v = va + i * NC_VM_PAGE;
        uint32_t e = vm->page_map[v / NC_VM_PAGE];
        if (!e)
            continue;
        nc_vm_unmap(vm, v, NC_VM_PAGE);
        nc_vm_free_phys(vm, e & ~(NC_VM_PAGE - 1), NC_VM_PAGE);
    }
}

static void log_shortage(NcVm *vm, uint32_t va, uint32_t pages)
{
    nc_log(k_tag, "vm: out of physical memory for %u KiB at %08x (%u KiB free)", (unsigned)(pages * 4), (unsigned)va,
           (unsigned)(free_pages(vm) * 4));
}

bool nc_vm_alloc_at(NcVm *vm, uint32_t va, uint32_t len, uint32_t *pa_out)
{
    if (len == 0)
        return true;
    const void *ra = __builtin_return_address(0);
    uint32_t n = size_pages(len);
    if (va % NC_VM_PAGE || (uint64_t)va + (uint64_t)n * NC_VM_PAGE > 0x100000000ull) {
        nc_log(k_tag, "vm: bad map va=%08x pa=%08x len=%x", (unsigned)va, 0u, (unsigned)len);
        return false;
    }
    if (n > ram_pages(vm)) {
        log_shortage(vm, va, n);
        return false;
    }
    if (pa_out) {
        uint32_t pa = alloc_best(vm, n * NC_VM_PAGE, 0, vm->ram_size, ra);
        if (pa == NC_VM_NONE) {
            log_shortage(vm, va, n);
            return false;
        }
        if (!nc_vm_map(vm, va, pa, n * NC_VM_PAGE)) {
            nc_vm_free_phys(vm, pa, n * NC_VM_PAGE);
            return false;
        }
        nc_vm_zero(vm, pa, n * NC_VM_PAGE);
        *pa_out = pa;
        return true;
    }
    uint32_t area = top_area(vm);
    uint32_t done = 0;
    while (done < n) {
        uint32_t t = area;   // one above the highest free page below the top area
        while (t > 0 && vm->allocated[t - 1])
            t--;
        if (t == 0) {
            t = ram_pages(vm);
            while (t > area && vm->allocated[t - 1])
                t--;
            if (t == area) {
                log_shortage(vm, va, n);
                undo_at(vm, va, done);
                return false;
            }
        }
        uint32_t s = t - 1;
        while (s > 0 && t - s < n - done && !vm->allocated[s - 1])
            s--;
        uint32_t cnt = t - s;
        claim_run(vm, s, cnt, true, ra);
        uint32_t v = va + done * NC_VM_PAGE;
        if (!nc_vm_map(vm, v, s * NC_VM_PAGE, cnt * NC_VM_PAGE)) {
            undo_at(vm, va, done);
            nc_vm_free_phys(vm, s * NC_VM_PAGE, cnt * NC_VM_PAGE);
            return false;
        }
        nc_vm_zero(vm, s * NC_VM_PAGE, cnt * NC_VM_PAGE);
        done += cnt;
    }
    return true;
}

void nc_vm_zero(NcVm *vm, uint32_t pa, uint32_t len)
{
    if ((uint64_t)pa + len > vm->ram_size || (pa | len) % NC_VM_PAGE)
        return;
    // Tracked and no-access pages are written through the view, so that their faults tell the GPU side.
    for (uint32_t p = pa / NC_VM_PAGE, end = p + len / NC_VM_PAGE; p < end;) {
        bool plain = !vm->track[p] && !na(p);
        uint32_t q = p + 1;
        while (q < end && (!vm->track[q] && !na(q)) == plain)
            q++;
        if (plain) {
            code_written(vm, p * NC_VM_PAGE, (q - p) * NC_VM_PAGE);   // written behind the views' back
            nc_vmos_zero(vm, p * NC_VM_PAGE, (q - p) * NC_VM_PAGE);
        }
        else
            memset(vm->ram + p * NC_VM_PAGE, 0, (q - p) * NC_VM_PAGE);
        p = q;
    }
}

uint32_t nc_vm_free_bytes(NcVm *vm)
{
    return free_pages(vm) * NC_VM_PAGE;
}

void nc_vm_free_runs(NcVm *vm, char *buf, size_t size)
{
    if (size == 0)
        return;
    buf[0] = 0;
    size_t len = 0;
    uint32_t runs = 0, largest = 0;
    uint32_t rp = ram_pages(vm);
    for (uint32_t p = 0; p < rp;) {
        if (vm->allocated[p]) {
            p++;
            continue;
        }
        uint32_t s = p;
        while (p < rp && !vm->allocated[p])
            p++;
        uint32_t n = p - s;
        runs++;
        if (n > largest)
            largest = n;
        if (n >= RUNS_TEXT_MIN && size > 40 && len < size - 40) {
            int w = snprintf(buf + len, size - len, " %x+%uK", (unsigned)(s * NC_VM_PAGE), (unsigned)(n * 4));
            if (w > 0)
                len += (size_t)w < size - len ? (size_t)w : size - len - 1;
        }
    }
    if (size > 48 && len < size - 48)
        snprintf(buf + len, size - len, " | %u runs, largest %u KiB", (unsigned)runs, (unsigned)(largest * 4));
}

void nc_vm_protect_pages(NcVm *vm, uint32_t pa, uint32_t pages, bool on)
{
    uint32_t p = pa / NC_VM_PAGE;
    uint32_t rp = ram_pages(vm);
    if (p >= rp)
        return;
    uint32_t n = pages < rp - p ? pages : rp - p;
    if (on) {
        memset(vm->track + p, NC_TRACK_ARMED, n);
        walk(vm, p, n, WALK_ARM);
    } else {
        walk(vm, p, n, WALK_OPEN);
        memset(vm->track + p, NC_TRACK_OPEN, n);
    }
}

void nc_vm_protect_page(NcVm *vm, uint32_t pa, bool on)
{
    nc_vm_protect_pages(vm, pa & ~(NC_VM_PAGE - 1), 1, on);
}

void nc_vm_noaccess(NcVm *vm, uint32_t pa, uint32_t pages, bool on)
{
    uint32_t p = pa / NC_VM_PAGE;
    if (pages == 0 || (uint64_t)p + pages > ram_pages(vm))
        return;
    uint8_t *m = g_na.load(std::memory_order_acquire);
    if (on) {
        if (!m) {
            uint8_t *fresh = (uint8_t *)calloc(NA_BYTES, 1);
            if (!fresh)
                return;
            if (g_na.compare_exchange_strong(m, fresh, std::memory_order_acq_rel))
                m = fresh;
            else
                free(fresh);
        }
        memset(m + p, 1, pages);
        walk(vm, p, pages, WALK_HIDE);
    } else {
        if (!m)
            return;
        walk(vm, p, pages, WALK_SHOW);
        memset(m + p, 0, pages);
    }
}

bool nc_vm_noaccess_has(NcVm *vm, uint32_t pa)
{
    return pa < vm->ram_size && na(pa / NC_VM_PAGE);
}

bool nc_vm_code_watch(NcVm *vm, uint32_t pa, bool on)
{
    uint32_t p = pa / NC_VM_PAGE;
    if (p >= ram_pages(vm))
        return false;
    uint8_t was = vm->code[p];
    vm->code[p] = on ? NC_CODE_WATCHED : NC_CODE_NONE;
    // A no-access page is inaccessible in every view already; leaving it restores the watch through
    // the walk. An armed or written page stays read-only for write tracking.
    if (na(p) || (!on && (was != NC_CODE_WATCHED || vm->track[p] != NC_TRACK_OPEN)) ||
        (on && (was == NC_CODE_WATCHED || vm->track[p] == NC_TRACK_ARMED)))
        return true;
    int err = 0;
    protect_run_views(vm, p, on ? NC_VMOS_READ : NC_VMOS_READ | NC_VMOS_WRITE, &err);
    if (on && err) {
        vm->code[p] = NC_CODE_NONE;
        int ignored = 0;
        protect_run_views(vm, p, vm->track[p] == NC_TRACK_OPEN ? NC_VMOS_READ | NC_VMOS_WRITE : NC_VMOS_READ, &ignored);
        return false;
    }
    return true;
}

// Each piece of RAM the host writes: the translator first, then write tracking.
static void code_written(const NcVm *vm, uint32_t pa, uint32_t len)
{
    if (!nc_vm_code_hook || len == 0 || pa >= vm->ram_size)
        return;
    uint32_t p = pa / NC_VM_PAGE;
    uint32_t last = (uint32_t)(((uint64_t)pa + len - 1) / NC_VM_PAGE);
    if (last >= ram_pages(vm))
        last = ram_pages(vm) - 1;
    for (uint32_t q = p; q <= last; q++)
        if (vm->code[q]) {
            nc_vm_code_hook(pa, len);
            return;
        }
}

void nc_vm_host_store(const NcVm *vm, uint32_t va, uint32_t len)
{
    if (len == 0)
        return;
    uint64_t end = (uint64_t)va + len;
    for (uint64_t v = va; v < end;) {
        uint64_t next = (v & ~(uint64_t)(NC_VM_PAGE - 1)) + NC_VM_PAGE;
        uint32_t e = vm->page_map ? vm->page_map[v / NC_VM_PAGE] : 0;
        if (e & 1)
            code_written(vm, (e & ~(NC_VM_PAGE - 1)) | (uint32_t)(v & (NC_VM_PAGE - 1)),
                         (uint32_t)((next < end ? next : end) - v));
        v = next;
    }
    if (nc_vm_write_hook)
        nc_vm_write_hook(va, len);
}

void nc_vm_host_wrote(const NcVm *vm, uint32_t pa, uint32_t len)
{
    code_written(vm, pa, len);
    if (nc_vm_dma.set_dirty)
        nc_vm_dma.set_dirty(pa, len);
}
