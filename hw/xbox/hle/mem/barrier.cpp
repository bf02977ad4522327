// The guest-memory barrier: write sequences, page use and fences.
#include "hw/xbox/hle/mem/barrier.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/core/sigfmt.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"

static const char k_tag[] = "Morvo-hle-mem";

#define PAGE_SHIFT 12
#define PAGE_SIZE 4096u
#define BLOCK_SHIFT 6   // pages per 256 KiB block: 64

struct BarrierState {
    uint64_t pages;                 // RAM size / 4096; 0 before init
    uint32_t *wseq;                 // per page: write sequence; null with MORVO_HLE_NO_CLEAN
    uint32_t *cseq;                 // per page: write sequence + 1 when last armed
    uint32_t *bseq;                 // per 256 KiB block (one extra)
    uint32_t wepoch;                // one per changing call
    uint32_t *cspan;                // per page: copied span, end << 16 | start; 0 none
    uint32_t *contended;            // one bit per page, set when the game waited on it
    uint64_t *pu;                   // per page: highest timeline value reading it
    uint64_t pu_max;                // largest value ever marked
    bool watch;                     // the draw layer has reported a copy
    HleBarrierCompletedFn completed;
    HleBarrierWaitFn wait;
    HleBarrierFlushFn flush;
    HleBarrierCatchUpFn catch_up;
    uint64_t st[6];                          // HleBarrierStats, in its order
    uint32_t wpages[HLE_BARRIER_RECENT];     // ring of waited-on pages
    uint32_t nwait;                          // total waits recorded in the ring
    uint32_t rw_page[HLE_BARRIER_REWRITES];  // guest-CPU thread: copied spans the game wrote into since
    uint32_t rw_span[HLE_BARRIER_REWRITES];  // its last kick, armed again at the next
    uint32_t nrw;
};

// Every field but the rewritten spans is reached through A(): they are shared between threads as atomics.
static BarrierState g_bar;

template <typename T> static std::atomic_ref<T> A(T &x)
{
    return std::atomic_ref<T>(x);
}

enum { ST_TRAPS, ST_WAITS, ST_WAIT_NS, ST_IN_USE, ST_UNARMED, ST_ARMED };

static uint64_t mono_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

template <typename T> static T *table(uint64_t n)
{
    return (T *)calloc(n ? n : 1, sizeof(T));
}

void hle_barrier_init(uint64_t ram_size)
{
    free(g_bar.wseq);
    free(g_bar.cseq);
    free(g_bar.bseq);
    free(g_bar.cspan);
    free(g_bar.contended);
    free(g_bar.pu);
    g_bar = BarrierState{};
    uint64_t pages = ram_size >> PAGE_SHIFT;
    if (!nc_settings()->morvo_hle_no_clean) {
        g_bar.wseq = table<uint32_t>(pages);
        g_bar.cseq = table<uint32_t>(pages);
        g_bar.bseq = table<uint32_t>((ram_size >> 18) + 1);
    }
    g_bar.cspan = table<uint32_t>(pages);
    g_bar.contended = table<uint32_t>((ram_size >> 17) + 1);
    g_bar.pu = table<uint64_t>(pages);
    g_bar.pages = pages;
}

void hle_barrier_set_waiter(HleBarrierCompletedFn completed, HleBarrierWaitFn wait)
{
    A(g_bar.wait).store(wait);
    A(g_bar.completed).store(completed);
}

void hle_barrier_set_flush(HleBarrierFlushFn flush)
{
    A(g_bar.flush).store(flush);
}

void hle_barrier_set_catch_up(HleBarrierCatchUpFn catch_up)
{
    A(g_bar.catch_up).store(catch_up);
}

// ---- ranges

// First and last page (inclusive) of [pa, pa + max(len, 1)); false when the range reaches past RAM.
static bool pages_of(uint32_t pa, uint32_t len, uint64_t *first, uint64_t *last)
{
    uint64_t end = (uint64_t)pa + (len ? len : 1);
    if (!g_bar.pages || end > g_bar.pages << PAGE_SHIFT)
        return false;
    *first = pa >> PAGE_SHIFT;
    *last = (end - 1) >> PAGE_SHIFT;
    return true;
}

static void bump(uint32_t pa, uint32_t len)
{
    uint64_t p, last;
    if (!g_bar.wseq || !pages_of(pa, len, &p, &last))
        return;
    for (; p <= last; p++) {
        A(g_bar.wseq[p]).fetch_add(1);
        A(g_bar.bseq[p >> BLOCK_SHIFT]).fetch_add(1);
    }
    A(g_bar.wepoch).fetch_add(1);
}

static void pu_mark(uint32_t pa, uint32_t len, uint64_t value)
{
    uint64_t p, last;
    if (!len || !pages_of(pa, len, &p, &last))
        return;
    for (; p <= last; p++)
        if (A(g_bar.pu[p]).load(std::memory_order_relaxed) < value)
            A(g_bar.pu[p]).store(value, std::memory_order_relaxed);
    if (A(g_bar.pu_max).load(std::memory_order_relaxed) < value)
        A(g_bar.pu_max).store(value, std::memory_order_release);
}

uint64_t hle_barrier_page_use(uint32_t pa, uint32_t len)
{
    uint64_t p, last, v = 0;
    if (!len || !pages_of(pa, len, &p, &last))
        return 0;
    for (; p <= last; p++) {
        uint64_t u = A(g_bar.pu[p]).load(std::memory_order_relaxed);
        v = u > v ? u : v;
    }
    return v;
}

static bool anything_armed()
{
    return A(g_bar.pu_max).load(std::memory_order_acquire) != 0 || A(g_bar.watch).load(std::memory_order_acquire);
}

uint64_t hle_barrier_completed()
{
    HleBarrierCompletedFn completed = A(g_bar.completed).load();
    return completed ? completed() : 0;
}

void hle_barrier_flush_wait(uint64_t value)
{
    HleBarrierCompletedFn completed = A(g_bar.completed).load();
    HleBarrierWaitFn wait = A(g_bar.wait).load();
    if (!value || !completed || value <= completed())
        return;
    if (HleBarrierFlushFn flush = A(g_bar.flush).load())
        flush(value);
    if (wait)
        wait(value);
}

// Merges [start, end) into the page's copied span.
static void merge_span(uint64_t page, uint32_t start, uint32_t end)
{
    uint32_t old = A(g_bar.cspan[page]).load();
    for (;;) {
        if (old && (old & 0xFFFF) <= start && (old >> 16) >= end)
            return;   // already covered: no write to the shared line
        uint32_t ns = start, ne = end;
        if (old) {
            ns = (old & 0xFFFF) < start ? (old & 0xFFFF) : start;
            ne = (old >> 16) > end ? (old >> 16) : end;
        }
        if (A(g_bar.cspan[page]).compare_exchange_weak(old, ne << 16 | ns))
            return;
    }
}

// The game writes vertex bytes the decoder copied: the draws it pushes next read them, and the decoder
// may take those draws only after the game's following write there, so the span is armed again at the
// kick (hle_barrier_kicked). A full table keeps the spans it has.
static void rewritten(uint32_t page, uint32_t span)
{
    for (uint32_t i = 0; i < g_bar.nrw; i++)
        if (g_bar.rw_page[i] == page) {
            g_bar.rw_span[i] = span;
            return;
        }
    if (g_bar.nrw < HLE_BARRIER_REWRITES) {
        g_bar.rw_page[g_bar.nrw] = page;
        g_bar.rw_span[g_bar.nrw++] = span;
    }
}

// ---- entries of the core

void hle_barrier_kicked()
{
    if (!g_bar.nrw)
        return;
    for (uint32_t i = 0; i < g_bar.nrw; i++) {
        merge_span(g_bar.rw_page[i], g_bar.rw_span[i] & 0xFFFF, g_bar.rw_span[i] >> 16);
        hle_host_mem_rearm(g_bar.rw_page[i] << PAGE_SHIFT, PAGE_SIZE);
    }
    g_bar.nrw = 0;
}

void hle_mem_first_write(uint32_t address, uint32_t len)
{
    uint64_t base = hle_ram_addr_base();
    if (address < base || address - base >= g_bar.pages << PAGE_SHIFT)
        return;
    uint32_t pa = (uint32_t)(address - base);
    len = len ? len : 1;
    uint64_t page = pa >> PAGE_SHIFT;
    uint32_t span = A(g_bar.cspan[page]).exchange(0);
    if (span) {
        uint32_t off = pa & (PAGE_SIZE - 1);
        HleBarrierCatchUpFn catch_up = A(g_bar.catch_up).load();
        if (off >= (span & 0xFFFF) && off < (span >> 16) && catch_up) {
            catch_up();
            rewritten((uint32_t)page, span);
        }
    }
    // Counted only once the decoder took what was pushed before: the draws it takes meanwhile must not see
    // this write (a target read as a texture would be taken as newer in memory than its image).
    bump(pa, len);
    if (!anything_armed()) {
        if (!span && A(g_bar.st[ST_UNARMED]).fetch_add(1) == 0) {
            char text[64];   // on the fault path: formatted signal-safely
            nc_sig_format(text, sizeof text, "barrier: UNARMED trap at pa=%08x", pa);
            nc_log_raw(k_tag, text);
        }
        return;
    }
    A(g_bar.st[ST_TRAPS]).fetch_add(1);
    uint64_t v = hle_barrier_page_use(pa, len);
    if (v)
        A(g_bar.st[ST_IN_USE]).fetch_add(1);
    HleBarrierCompletedFn completed = A(g_bar.completed).load();
    if (!completed || v <= completed())
        return;
    A(g_bar.st[ST_WAITS]).fetch_add(1);
    uint32_t n = A(g_bar.nwait).load();
    A(g_bar.wpages[n % HLE_BARRIER_RECENT]).store((uint32_t)page);
    A(g_bar.nwait).store(n + 1);
    uint64_t t0 = mono_ns();
    hle_host_guest_hold(true);
    if (HleBarrierFlushFn flush = A(g_bar.flush).load())
        flush(v);
    if (HleBarrierWaitFn wait = A(g_bar.wait).load())
        wait(v);
    hle_host_guest_hold(false);
    A(g_bar.st[ST_WAIT_NS]).fetch_add(mono_ns() - t0);
    A(g_bar.contended[page >> 5]).fetch_or(1u << (page & 31));
    bump(pa, len);   // the GPU may have written the page meanwhile
}

void hle_mem_host_wrote(uint32_t pa, uint32_t len)
{
    bump(pa, len);
}

uint64_t hle_mem_write_fence(uint32_t pa, uint32_t len)
{
    HleBarrierCompletedFn completed = A(g_bar.completed).load();
    if (!completed || !len || !anything_armed())
        return 0;
    uint64_t v = hle_barrier_page_use(pa, len);
    if (!v || v <= completed())
        return 0;
    if (HleBarrierFlushFn flush = A(g_bar.flush).load())
        flush(v);
    return v;
}

void hle_mem_wait_fence(uint64_t value)
{
    HleBarrierWaitFn wait = A(g_bar.wait).load();
    if (!value || !wait)
        return;
    hle_host_guest_hold(true);
    wait(value);
    hle_host_guest_hold(false);
}

// ---- the GPU side

void hle_barrier_arm(uint32_t pa, uint32_t len, uint64_t value)
{
    uint64_t p, last;
    if (!len || !pages_of(pa, len, &p, &last))
        return;
    if (g_bar.wseq) {
        uint64_t lo = UINT64_MAX, hi = 0;
        for (uint64_t q = p; q <= last; q++) {
            uint32_t mark = A(g_bar.wseq[q]).load() + 1;
            if (A(g_bar.cseq[q]).load(std::memory_order_relaxed) != mark) {
                A(g_bar.cseq[q]).store(mark, std::memory_order_relaxed);
                lo = q < lo ? q : lo;
                hi = q;
            }
        }
        if (hi >= lo && lo != UINT64_MAX)
            A(g_bar.st[ST_ARMED]).fetch_add(hi - lo + 1);
    }
    pu_mark(pa, len, value);
    hle_host_mem_test_and_clear(pa, len);
}

void hle_barrier_arm_landing(uint32_t pa, uint32_t len, uint64_t value)
{
    hle_barrier_arm(pa, len, value);
}

// Page use and a re-arm that keeps dirtiness for the whole pages [first, end) (byte addresses).
static void keep_pages(uint64_t first, uint64_t end, uint64_t value)
{
    if (end <= first || end > g_bar.pages << PAGE_SHIFT)
        return;
    pu_mark((uint32_t)first, (uint32_t)(end - first), value);
    hle_host_mem_rearm((uint32_t)first, (uint32_t)(end - first));
}

void hle_barrier_arm_keep(uint32_t pa, uint32_t len, uint64_t value)
{
    uint64_t first = ((uint64_t)pa + PAGE_SIZE - 1) & ~(uint64_t)(PAGE_SIZE - 1);
    uint64_t end = ((uint64_t)pa + len) & ~(uint64_t)(PAGE_SIZE - 1);
    keep_pages(first, end, value);
}

void hle_barrier_arm_src(uint32_t pa, uint32_t len, uint64_t value)
{
    uint64_t first = (uint64_t)pa & ~(uint64_t)(PAGE_SIZE - 1);
    uint64_t end = ((uint64_t)pa + len + PAGE_SIZE - 1) & ~(uint64_t)(PAGE_SIZE - 1);
    if (len)
        keep_pages(first, end, value);
}

// Merges [pa, pa + len) into its pages' copied spans; false when there is no catch-up or no such page.
static bool merge_range(uint32_t pa, uint32_t len)
{
    uint64_t p, last;
    if (!A(g_bar.catch_up).load() || !len || !pages_of(pa, len, &p, &last))
        return false;
    uint64_t end = (uint64_t)pa + len;
    for (uint64_t q = p; q <= last; q++) {
        uint64_t at = q << PAGE_SHIFT;
        uint32_t s = (uint32_t)((uint64_t)pa > at ? pa - at : 0);
        uint32_t e = (uint32_t)(end < at + PAGE_SIZE ? end - at : PAGE_SIZE);
        merge_span(q, s, e);
    }
    return true;
}

void hle_barrier_arm_copied(uint32_t pa, uint32_t len)
{
    if (merge_range(pa, len))
        hle_host_mem_test_and_clear(pa, len);
}

void hle_barrier_arm_pushed(uint32_t pa, uint32_t len)
{
    // The decoder has not read these bytes yet: the writes that came before stay dirty for it.
    if (merge_range(pa, len))
        hle_host_mem_rearm(pa, len);
}

bool hle_barrier_contended(uint32_t pa, uint32_t len)
{
    uint64_t p, last;
    if (!len || !pages_of(pa, len, &p, &last))
        return true;
    for (; p <= last; p++)
        if (A(g_bar.contended[p >> 5]).load(std::memory_order_relaxed) & (1u << (p & 31)))
            return true;
    return false;
}

bool hle_mem_written(uint32_t pa, uint32_t len)
{
    uint64_t p, last;
    if (!len || !pages_of(pa, len, &p, &last))
        return true;
    A(g_bar.watch).store(true, std::memory_order_release);
    return hle_host_mem_test_and_clear(pa, len);
}

void hle_mem_mark_written(uint32_t pa, uint32_t len)
{
    hle_host_mem_set_dirty(pa, len);
}

void hle_mem_mark_landed(uint32_t pa, uint32_t len)
{
    hle_host_mem_landed(pa, len);
}

void hle_mem_cache_inval(uint32_t, uint32_t) {}

// ---- queries

uint32_t hle_mem_write_epoch()
{
    return A(g_bar.wepoch).load();
}

uint64_t hle_mem_wseq_sum(uint32_t pa, uint32_t len, uint32_t *first, uint32_t *last_out)
{
    uint64_t p, last, sum = 0;
    uint32_t f = 0, l = 0;
    if (g_bar.wseq && len && pages_of(pa, len, &p, &last)) {
        f = A(g_bar.wseq[p]).load();
        l = A(g_bar.wseq[last]).load();
        for (; p <= last; p++)
            sum += A(g_bar.wseq[p]).load(std::memory_order_relaxed);
    }
    if (first)
        *first = f;
    if (last_out)
        *last_out = l;
    return sum;
}

uint64_t hle_mem_wseq_blocks(uint32_t pa, uint32_t len)
{
    uint64_t p, last, sum = 0;
    if (!g_bar.wseq || !len || !pages_of(pa, len, &p, &last))
        return 0;
    for (uint64_t b = p >> BLOCK_SHIFT; b <= last >> BLOCK_SHIFT; b++)
        sum += A(g_bar.bseq[b]).load(std::memory_order_relaxed);
    return sum;
}

void hle_barrier_stats(HleBarrierStats *out)
{
    uint64_t *o = &out->traps;
    for (int i = 0; i < 6; i++)
        o[i] = A(g_bar.st[i]).load(std::memory_order_relaxed);
}

uint32_t hle_barrier_wait_pages(uint32_t *out, uint32_t n)
{
    uint32_t total = A(g_bar.nwait).load();
    uint32_t k = n < HLE_BARRIER_RECENT ? n : HLE_BARRIER_RECENT;
    k = k < total ? k : total;
    for (uint32_t i = 0; i < k; i++)
        out[i] = A(g_bar.wpages[(total - 1 - i) % HLE_BARRIER_RECENT]).load();
    return k;
}
