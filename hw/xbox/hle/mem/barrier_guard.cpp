// No-access guards and stale ranges of the guest-memory barrier.
#include "hw/xbox/hle/mem/barrier_guard.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <sched.h>

#include "hw/xbox/hle/mem/barrier.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE 4096u
// Each kind is capped separately and evicts one of its own before an append, so the table cannot
// overflow.
#define NA_MAX (HLE_GUARD_MAX + HLE_STALE_MAX)

enum { KIND_STALE = 0, KIND_GUARD = 1 };

// One byte range kept closed. A guard is identified by its exact pa and len, while protection
// works on whole pages, so several entries can hold the same page.
struct NaEntry {
    uint32_t pa;
    uint32_t len;
    uint8_t kind;       // KIND_GUARD or KIND_STALE
    uint8_t open;       // guards: pages opened while the guard stays registered
    // Compared after the unlocked wait in hle_mem_stale_access_rw, to tell whether the guard was
    // renewed meanwhile.
    uint32_t gen;       // from g_guard.gen, new at every registration and renewal
    uint64_t landing;   // timeline value whose landing brings the data; 0 none
};

struct GuardState {
    NaEntry na[NA_MAX];        // no order: a removal moves the last entry into the slot
    uint32_t nna;
    uint32_t gen;              // generation counter
    // For example pa 0x1000 and len 0x200 give 0x0000100000000200. A registered range has a
    // nonzero len, so its key is never 0.
    uint64_t stale;            // current stale range: pa << 32 | len; 0 none
    HleGuardFillFn guard_fill;
    HleStaleFillFn stale_fill;
    HleGateServeFn gate_serve;
    HleGateArmedFn gate_armed;
    uint32_t pages;            // RAM pages the per-page marks cover
    uint32_t (*now_ms)();      // null: the monotonic clock
};

// Everything guarded by g_lock; the counters are atomics read without it.
static std::atomic<bool> g_lock;
static GuardState g_guard;
static uint8_t g_hot[HLE_GUARD_PAGES];      // the page was opened for good
static uint16_t g_nbr_n[HLE_GUARD_PAGES];   // neighbour accesses in the current window
static uint32_t g_nbr_t[HLE_GUARD_PAGES];   // start of that window, ms
static std::atomic<uint32_t> g_guard_drops;
static std::atomic<uint64_t> g_nbr_served;
static std::atomic<uint64_t> g_nbr_hot;

// Not recursive: a holder that calls a function taking the lock again spins forever. This also
// binds the callbacks run under it, gate_armed and the fn of hle_barrier_guard_with_cover.
static void lock()
{
    while (g_lock.exchange(true, std::memory_order_acquire))
        sched_yield();
}

static void unlock()
{
    g_lock.store(false, std::memory_order_release);
}

// The value wraps at 32 bits; users must compare times by unsigned subtraction.
static uint32_t now_ms()
{
    if (g_guard.now_ms)
        return g_guard.now_ms();
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)((uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000);
}

void hle_barrier_guard_init(uint64_t ram_size)
{
    lock();
    // This clears the callbacks and the clock too, so they have to be set after it.
    g_guard = GuardState{};
    uint64_t pages = ram_size >> PAGE_SHIFT;
    // Caps the range to the size of the per-page arrays; registrations reaching past it are
    // refused.
    g_guard.pages = (uint32_t)(pages < HLE_GUARD_PAGES ? pages : HLE_GUARD_PAGES);
    memset(g_hot, 0, sizeof g_hot);
    memset(g_nbr_n, 0, sizeof g_nbr_n);
    memset(g_nbr_t, 0, sizeof g_nbr_t);
    g_guard_drops = 0;
    g_nbr_served = 0;
    g_nbr_hot = 0;
    unlock();
}

void hle_barrier_guard_set_clock(uint32_t (*fn)())
{
    g_guard.now_ms = fn;
}

// ---- pages of entries (byte ranges of len 0 cover nothing)

static uint32_t first_page(const NaEntry &e)
{
    return e.pa >> PAGE_SHIFT;
}

static uint32_t last_page(const NaEntry &e)
{
    // Needs a nonzero len. For pa 0x1FF0 and len 0x20 the last byte is 0x200F, so the last page is
    // 2. The sum is 64-bit because pa + len may pass 4 GiB.
    return (uint32_t)(((uint64_t)e.pa + e.len - 1) >> PAGE_SHIFT);
}

static bool pages_hold(const NaEntry &e, uint32_t page)
{
    return e.len && page >= first_page(e) && page <= last_page(e);
}

// Both ranges are half-open, so ranges that merely touch do not overlap.
static bool bytes_overlap(const NaEntry &e, uint64_t pa, uint64_t end)
{
    return e.len && pa < (uint64_t)e.pa + e.len && end > e.pa;
}

// An entry that keeps page closed: a stale range or a guard that is not open.
static bool page_held(uint32_t page)
{
    // The caller holds the lock. An entry being released must be removed or marked open first, or
    // it counts as a holder here.
    for (uint32_t i = 0; i < g_guard.nna; i++) {
        const NaEntry &e = g_guard.na[i];
        if ((e.kind == KIND_STALE || !e.open) && pages_hold(e, page))
            return true;
    }
    return false;
}

static bool report_page(uint32_t page)
{
    return g_guard.gate_armed && g_guard.gate_armed(page << PAGE_SHIFT);
}

static void noaccess_run(uint32_t first, uint32_t n, bool on, bool rearm)
{
    // Empty runs are normal: the callers flush one whenever a skipped page comes first or follows
    // another skipped page.
    if (!n)
        return;
    // Tracking is armed again before access is allowed, so a write right after the opening is
    // already tracked.
    if (rearm)
        hle_host_mem_rearm(first << PAGE_SHIFT, n << PAGE_SHIFT);
    hle_host_mem_noaccess(first << PAGE_SHIFT, n << PAGE_SHIFT, on);
}

// Closes a guard's pages in runs, leaving out a hot page the range covers only partly.
static void close_guard(const NaEntry &e)
{
    uint32_t first = first_page(e), last = last_page(e);
    uint32_t run = first, n = 0;
    for (uint32_t p = first; p <= last; p++) {
        // Only the edge pages can hold bytes of others. A guard at 0x1800 of length 0x2800 covers
        // pages 1 to 3 and ends on a boundary, so page 1 alone is partial; if it is hot, pages 2
        // and 3 are closed. A hot page that is covered whole is closed all the same.
        bool partial = (p == first && (e.pa & (PAGE_SIZE - 1))) ||
                       (p == last && (((uint64_t)e.pa + e.len) & (PAGE_SIZE - 1)));
        if (partial && p < g_guard.pages && g_hot[p]) {
            noaccess_run(run, n, true, false);
            run = p + 1;
            n = 0;
            continue;
        }
        n++;
    }
    noaccess_run(run, n, true, false);
}

// Opens the pages of a range whose entry is gone or open: each page no other entry and no armed report
// page holds.
static void open_range(uint32_t pa, uint32_t len, bool rearm)
{
    if (!len)
        return;
    uint32_t first = pa >> PAGE_SHIFT, last = (uint32_t)(((uint64_t)pa + len - 1) >> PAGE_SHIFT);
    uint32_t run = first, n = 0;
    for (uint32_t p = first; p <= last; p++) {
        // A held page ends the run. With pages 4 to 7 and page 6 held, pages 4 and 5 are opened in
        // one call and page 7 in another.
        if (page_held(p) || report_page(p)) {
            noaccess_run(run, n, false, rearm);
            run = p + 1;
            n = 0;
            continue;
        }
        n++;
    }
    noaccess_run(run, n, false, rearm);
}

static void remove_at(uint32_t i)
{
    // The last entry moves into slot i, so indices and references to either slot no longer name
    // the same entry.
    g_guard.na[i] = g_guard.na[--g_guard.nna];
}

// Removes the guard at i and opens its range (re-armed) unless it was open already. Drops the draw
// layer did not ask for are counted: it reads the count to learn that a guard went away.
static void drop_guard_at(uint32_t i, bool counted = true)
{
    // Copied because remove_at overwrites the slot, and removed before open_range so that the
    // guard does not hold its own pages closed.
    NaEntry e = g_guard.na[i];
    if (counted)
        g_guard_drops.fetch_add(1, std::memory_order_relaxed);
    remove_at(i);
    if (!e.open)
        open_range(e.pa, e.len, true);
}

static int find_guard(uint32_t pa, uint32_t len)
{
    for (uint32_t i = 0; i < g_guard.nna; i++)
        if (g_guard.na[i].kind == KIND_GUARD && g_guard.na[i].pa == pa && g_guard.na[i].len == len)
            return (int)i;
    return -1;
}

static uint32_t count_kind(uint8_t kind)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_guard.nna; i++)
        n += g_guard.na[i].kind == kind;
    return n;
}

static int lowest_of_kind(uint8_t kind)
{
    // The lowest slot need not be the oldest entry: removing A from A, B, C, D leaves D, B, C, and
    // D is found next.
    for (uint32_t i = 0; i < g_guard.nna; i++)
        if (g_guard.na[i].kind == kind)
            return (int)i;
    return -1;
}

// ---- the draw layer

void hle_barrier_guard(uint32_t pa, uint32_t len)
{
    if (!len || (uint64_t)pa + len > (uint64_t)g_guard.pages << PAGE_SHIFT)
        return;
    lock();
    int i = find_guard(pa, len);
    if (i >= 0) {
        NaEntry &e = g_guard.na[i];
        // A renewal takes a new generation, so a fault handler still waiting for the old one will
        // not remove it. The cleared landing makes the next access ask the fill callback again.
        e.gen = ++g_guard.gen;
        e.landing = 0;
        if (e.open) {
            e.open = 0;
            close_guard(e);
        }
        unlock();
        return;
    }
    // Evicting comes before closing: the new guard is not in the table yet, so an eviction after
    // it would open the pages both share.
    if (count_kind(KIND_GUARD) >= HLE_GUARD_MAX)
        drop_guard_at((uint32_t)lowest_of_kind(KIND_GUARD));
    NaEntry e = {pa, len, KIND_GUARD, 0, ++g_guard.gen, 0};
    close_guard(e);
    g_guard.na[g_guard.nna++] = e;
    unlock();
}

void hle_barrier_unguard(uint32_t pa, uint32_t len)
{
    lock();
    int i = find_guard(pa, len);
    if (i >= 0)
        drop_guard_at((uint32_t)i, false);
    unlock();
}

void hle_barrier_guard_landing(uint32_t pa, uint32_t len, uint64_t value)
{
    lock();
    int i = find_guard(pa, len);
    if (i >= 0)
        g_guard.na[i].landing = value;
    unlock();
}

int hle_barrier_guard_state(uint32_t pa, uint32_t len, uint64_t *value)
{
    lock();
    int i = find_guard(pa, len), state = 0;
    uint64_t v = 0;
    if (i >= 0) {
        const NaEntry &e = g_guard.na[i];
        v = e.landing;
        // Open wins over a known landing: 0 no such guard, 1 closed, 2 closed with a landing
        // value, 3 open. The landing value is returned in each case.
        state = e.open ? 3 : v ? 2 : 1;
    }
    unlock();
    if (value)
        *value = v;
    return state;
}

uint32_t hle_barrier_guard_drops()
{
    return g_guard_drops.load(std::memory_order_relaxed);
}

void hle_barrier_guard_stats(uint64_t *served, uint64_t *hot)
{
    if (served)
        *served = g_nbr_served.load(std::memory_order_relaxed);
    if (hot)
        *hot = g_nbr_hot.load(std::memory_order_relaxed);
}

void hle_barrier_set_guard_fill(HleGuardFillFn fn)
{
    lock();
    g_guard.guard_fill = fn;
    unlock();
}

static void clear_all()
{
    while (g_guard.nna) {
        // Taking the last entry each time means remove_at moves nothing.
        uint32_t i = g_guard.nna - 1;
        if (g_guard.na[i].kind == KIND_GUARD) {
            drop_guard_at(i);
        } else {
            NaEntry e = g_guard.na[i];
            remove_at(i);
            open_range(e.pa, e.len, false);
        }
    }
    memset(g_hot, 0, sizeof g_hot);
    g_guard.stale = 0;
}

void hle_barrier_set_stale(uint32_t pa, uint32_t len, HleStaleFillFn fill)
{
    lock();
    // A null fill or an empty range withdraws everything, guards included, and forgets the hot
    // pages.
    if (!fill || !len) {
        clear_all();
        unlock();
        return;
    }
    if ((uint64_t)pa + len > (uint64_t)g_guard.pages << PAGE_SHIFT) {
        unlock();
        return;
    }
    g_guard.stale_fill = fill;
    uint64_t key = (uint64_t)pa << 32 | len;
    for (uint32_t i = 0; i < g_guard.nna; i++)
        if (g_guard.na[i].kind == KIND_STALE && g_guard.na[i].pa == pa && g_guard.na[i].len == len) {
            // The range is still closed from its earlier registration, so it only becomes the
            // current one again. An older range that is not current is merely opened when touched,
            // without a fill.
            g_guard.stale = key;
            unlock();
            return;
        }
    if (count_kind(KIND_STALE) >= HLE_STALE_MAX) {
        // As with guards, the evicted range is opened before the new one is closed, so shared
        // pages end up closed.
        uint32_t i = (uint32_t)lowest_of_kind(KIND_STALE);
        NaEntry e = g_guard.na[i];
        remove_at(i);
        open_range(e.pa, e.len, false);
    }
    hle_host_mem_noaccess(pa, len, true);
    g_guard.na[g_guard.nna++] = NaEntry{pa, len, KIND_STALE, 0, ++g_guard.gen, 0};
    g_guard.stale = key;
    unlock();
}

// ---- the report gate's side

void hle_barrier_set_report_gate(HleGateServeFn serve, HleGateArmedFn armed)
{
    lock();
    g_guard.gate_serve = serve;
    g_guard.gate_armed = armed;
    unlock();
}

bool hle_barrier_guard_covers(uint32_t pa)
{
    lock();
    // The answer can be outdated as soon as the lock is released; hle_barrier_guard_with_cover
    // keeps it true while fn runs.
    bool held = page_held(pa >> PAGE_SHIFT);
    unlock();
    return held;
}

void hle_barrier_guard_with_cover(uint32_t pa, void (*fn)(uint32_t pa, bool covered))
{
    lock();
    fn(pa, page_held(pa >> PAGE_SHIFT));
    unlock();
}

// ---- entries of the core

void hle_mem_stale_access_rw(uint32_t pa, bool write)
{
    HleGateServeFn serve = g_guard.gate_serve;
    // The gate goes first, but a served access still goes on to the table when an entry holds the
    // page. The cover check takes the lock itself, so it has to come before lock().
    if (serve && serve(pa, write) && !hle_barrier_guard_covers(pa))
        return;
    uint32_t page = pa >> PAGE_SHIFT;
    lock();
    // The entry whose bytes were touched is preferred over one that only shares the page. With
    // guards at 0x1000 and 0x1800, each 0x400 long, an access to 0x1900 picks the second; one to
    // 0x1500 hits neither, and the next loop takes the first that holds page 1.
    int found = -1;
    for (uint32_t i = 0; i < g_guard.nna && found < 0; i++) {
        const NaEntry &e = g_guard.na[i];
        if ((e.kind == KIND_STALE || !e.open) && bytes_overlap(e, pa, (uint64_t)pa + 1))
            found = (int)i;
    }
    for (uint32_t i = 0; i < g_guard.nna && found < 0; i++) {
        const NaEntry &e = g_guard.na[i];
        if (e.kind == KIND_GUARD && !e.open && pages_hold(e, page))
            found = (int)i;
    }
    // No entry was picked, for example because another thread removed it before the lock was
    // taken. The page is opened so the access can go through, unless an armed report needs it
    // closed.
    if (found < 0) {
        if (!report_page(page))
            noaccess_run(page, 1, false, false);
        unlock();
        return;
    }
    NaEntry e = g_guard.na[found];
    if (e.kind == KIND_STALE) {
        remove_at((uint32_t)found);
        open_range(e.pa, e.len, false);
        // Decided and cleared under the lock, so one registration is filled at most once.
        bool current = g_guard.stale == ((uint64_t)e.pa << 32 | e.len);
        HleStaleFillFn fill = g_guard.stale_fill;
        if (current)
            g_guard.stale = 0;
        unlock();
        if (!current)
            return;
        hle_host_guest_hold(true);
        if (fill)
            fill(e.pa, e.len);
        // After the fill, the guest also waits for GPU work that still reads these pages.
        hle_barrier_flush_wait(hle_barrier_page_use(e.pa, e.len));
        hle_host_guest_hold(false);
        return;
    }
    HleGuardFillFn guard_fill = g_guard.guard_fill;
    // The fill and the wait run unlocked, so other threads can change the table meanwhile; from
    // here on only the copy e is used.
    unlock();
    hle_host_guest_hold(true);
    uint64_t landing = e.landing;
    // A landing already under way is just waited for. Otherwise the callback supplies the value,
    // told whether the access is a read; 0 means no wait.
    if (!landing && guard_fill)
        landing = guard_fill(e.pa, e.len, !write);
    hle_barrier_flush_wait(landing);
    hle_host_guest_hold(false);
    lock();
    // Looked up afresh, since slots may have moved. An unchanged generation means the guard has
    // served its purpose and goes. If it was renewed during the wait, say from 7 to 8, it stays
    // registered but open, so this access can finish, and it counts as a drop so the draw layer
    // notices.
    int i = find_guard(e.pa, e.len);
    if (i >= 0) {
        NaEntry &now = g_guard.na[i];
        if (now.gen == e.gen) {
            drop_guard_at((uint32_t)i);
        } else if (!now.open) {
            now.open = 1;
            g_guard_drops.fetch_add(1, std::memory_order_relaxed);
            open_range(now.pa, now.len, true);
        }
    }
    unlock();
}

void hle_mem_stale_access(uint32_t pa)
{
    // With the direction unknown, the access is treated as a write.
    hle_mem_stale_access_rw(pa, true);
}

// Handles an access to a closed page that misses the bytes of every closed guard there. 0 means
// this does not apply and nothing was counted, 1 that the page stays closed, 2 that it was opened
// for good.
int hle_mem_stale_neighbour(uint32_t pa, uint32_t end)
{
    uint32_t page = pa >> PAGE_SHIFT;
    lock();
    bool sharing = false;
    for (uint32_t i = 0; i < g_guard.nna; i++) {
        const NaEntry &e = g_guard.na[i];
        if (e.kind == KIND_GUARD && e.open)
            continue;
        if (!pages_hold(e, page))
            continue;
        if (e.kind == KIND_STALE || bytes_overlap(e, pa, end)) {
            unlock();
            return 0;
        }
        sharing = true;
    }
    // The page bound also protects the per-page arrays indexed below.
    if (!sharing || report_page(page) || page >= g_guard.pages) {
        unlock();
        return 0;
    }
    g_nbr_served.fetch_add(1, std::memory_order_relaxed);
    uint32_t now = now_ms();
    // The window runs from its first access and does not slide. Unsigned subtraction survives the
    // clock's wrap: from 0xFFFFFFFB to 5 is 10 ms.
    if (now - g_nbr_t[page] > HLE_GUARD_HOT_WINDOW_MS || g_nbr_n[page] == 0) {
        g_nbr_t[page] = now;
        g_nbr_n[page] = 1;
        unlock();
        return 1;
    }
    // The first access set the count to 1, so the page turns hot on access HLE_GUARD_HOT_ACCESSES
    // + 1 within one window.
    if (++g_nbr_n[page] <= HLE_GUARD_HOT_ACCESSES) {
        unlock();
        return 1;
    }
    g_hot[page] = 1;
    g_nbr_n[page] = 0;
    g_nbr_hot.fetch_add(1, std::memory_order_relaxed);
    // Opened directly, because open_range would see the sharing guard and leave the page closed.
    // That guard stays registered and keeps its other pages closed.
    noaccess_run(page, 1, false, false);
    unlock();
    return 2;
}

// Drops every guard whose bytes overlap [pa, pa + len), from the last entry to the first.
static void drop_overlapping(uint32_t pa, uint32_t len)
{
    uint64_t end = (uint64_t)pa + len;
    // Going backwards, the entry that remove_at moves into slot i has already been checked; going
    // forwards it would be skipped.
    for (uint32_t i = g_guard.nna; i-- > 0;) {
        const NaEntry &e = g_guard.na[i];
        if (e.kind == KIND_GUARD && bytes_overlap(e, pa, end))
            drop_guard_at(i);
    }
}

void hle_barrier_unguard_range(uint32_t pa, uint32_t len)
{
    if (!len)
        return;
    lock();
    drop_overlapping(pa, len);
    unlock();
}

void hle_barrier_freed(uint32_t pa, uint32_t len)
{
    if (!len)
        return;
    lock();
    drop_overlapping(pa, len);
    // Rounded outwards to each page touched: pa 0x1800 and len 0x1000 give pages 1 and 2. Their
    // next use starts without old hot marks or counts.
    uint64_t first = pa >> PAGE_SHIFT, end = ((uint64_t)pa + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (uint64_t p = first; p < end && p < g_guard.pages; p++) {
        g_hot[p] = 0;
        g_nbr_n[p] = 0;
        g_nbr_t[p] = 0;
    }
    unlock();
}
