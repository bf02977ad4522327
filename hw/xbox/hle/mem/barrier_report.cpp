// The report gate: pending report addresses, the pages they make inaccessible, and the wait of a game
// access for the reports pushed before the most recent flip.
#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/thread.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"

#include <atomic>
#include <cstring>
#include <sched.h>

static const char *const k_tag = "Morvo-hle-pb";

struct RptEntry {
    uint32_t pa;
    uint32_t flips;     // the scout's flip count when the report was pushed
    uint32_t seq;       // 0 = free
    uint8_t decoded;    // the decoder reached the command
};

struct RptGate {
    uint32_t page[HLE_RPT_PAGES];    // guest page numbers (pa >> 12); never removed while the gate is on
    uint8_t armed[HLE_RPT_PAGES];    // inaccessible for the gate
    uint32_t npages;
    RptEntry entries[HLE_RPT_ENTRIES];
    uint32_t next_seq;
    HleRptStats stats;
};

static RptGate g_rpt;                        // guarded by g_rpt_lock; zeroed whole when the gate goes off
static std::atomic<uint8_t> g_rpt_lock;
static sem_t g_rpt_sem;                      // made at the first set-up; posted by written marks
static bool g_rpt_sem_made;
static std::atomic<uint32_t> g_rpt_waiting;  // the guest CPU waits at the gate
static std::atomic<HleRptScoutFn> g_rpt_scout;
static std::atomic<HleRptHeldFn> g_rpt_held;

static void lock()
{
    while (g_rpt_lock.exchange(1, std::memory_order_acquire))
        sched_yield();
}

static void unlock()
{
    g_rpt_lock.store(0, std::memory_order_release);
}

static int page_index(uint32_t page)
{
    for (uint32_t i = 0; i < g_rpt.npages; i++)
        if (g_rpt.page[i] == page)
            return (int)i;
    return -1;
}

// Sequence numbers wrap: the older of two is decided by the sign of their difference.
static bool older(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) < 0;
}

static int oldest_entry(uint32_t pa, bool undecoded_only)
{
    int best = -1;
    for (uint32_t i = 0; i < HLE_RPT_ENTRIES; i++) {
        const RptEntry &e = g_rpt.entries[i];
        if (!e.seq || e.pa != pa || (undecoded_only && e.decoded))
            continue;
        if (best < 0 || older(e.seq, g_rpt.entries[best].seq))
            best = (int)i;
    }
    return best;
}

static bool due(const RptEntry &e, uint32_t page, uint32_t flips)
{
    return e.seq && e.pa >> 12 == page && (int32_t)(e.flips - flips) < 0;
}

void hle_barrier_set_report_scout(HleRptScoutFn scout, HleRptHeldFn held)
{
    if (!g_rpt_sem_made) {
        hle_sem_init(&g_rpt_sem, 0);
        g_rpt_sem_made = true;
    }
    // The guard lock comes before ours: the hooks are set outside it.
    hle_barrier_set_report_gate(scout ? hle_barrier_report_serve : nullptr,
                                scout ? hle_barrier_report_armed : nullptr);
    lock();
    g_rpt_scout.store(scout);
    g_rpt_held.store(held);
    if (!scout) {
        for (uint32_t i = 0; i < g_rpt.npages; i++)
            if (g_rpt.armed[i])
                hle_host_mem_noaccess(g_rpt.page[i] << 12, 4096, false);
        memset(&g_rpt, 0, sizeof g_rpt);
    }
    unlock();
}

void hle_barrier_report_pushed(uint32_t pa, uint32_t flips)
{
    if (!g_rpt_scout.load())
        return;
    uint32_t page = pa >> 12;
    lock();
    int p = page_index(page);
    if (p < 0 && g_rpt.npages < HLE_RPT_PAGES) {
        p = (int)g_rpt.npages++;
        g_rpt.page[p] = page;
        g_rpt.armed[p] = 0;
    }
    int free_slot = -1;
    for (uint32_t i = 0; i < HLE_RPT_ENTRIES && free_slot < 0; i++)
        if (!g_rpt.entries[i].seq)
            free_slot = (int)i;
    if (p < 0 || free_slot < 0) {
        g_rpt.stats.overflows++;
        unlock();
        return;
    }
    if (++g_rpt.next_seq == 0)
        g_rpt.next_seq = 1;
    g_rpt.entries[free_slot] = {pa, flips, g_rpt.next_seq, 0};
    if (!g_rpt.armed[p]) {
        g_rpt.armed[p] = 1;
        hle_host_mem_noaccess(page << 12, 4096, true);
    }
    unlock();
}

void hle_barrier_report_decoded(uint32_t pa)
{
    lock();
    int i = oldest_entry(pa, true);
    if (i >= 0)
        g_rpt.entries[i].decoded = 1;
    unlock();
}

void hle_barrier_report_written(uint32_t pa)
{
    lock();
    int i = oldest_entry(pa, false);
    if (i >= 0)
        g_rpt.entries[i].seq = 0;
    unlock();
    if (i >= 0 && g_rpt_waiting.load())
        hle_sem_post(&g_rpt_sem);
}

void hle_barrier_report_stats(uint64_t *waits, uint64_t *wait_ns, uint64_t *timeouts, uint64_t *held)
{
    HleRptStats s = hle_barrier_report_all_stats();
    *waits = s.waits;
    *wait_ns = s.wait_ns;
    *timeouts = s.timeouts;
    *held = s.held;
}

HleRptStats hle_barrier_report_all_stats()
{
    lock();
    HleRptStats s = g_rpt.stats;
    unlock();
    return s;
}

uint32_t hle_barrier_report_pending(uint32_t pa)
{
    lock();
    uint32_t n = 0;
    for (const RptEntry &e : g_rpt.entries)
        n += e.seq && e.pa == pa;
    unlock();
    return n;
}

bool hle_barrier_report_armed(uint32_t pa)
{
    lock();
    int p = page_index(pa >> 12);
    bool armed = p >= 0 && g_rpt.armed[p];
    unlock();
    return armed;
}

// Waits until no due report of the page is left, the decoder is held short of one, or the time is up;
// the due reports left are then dropped so the next access does not wait for them again.
static void wait_due(uint32_t page, uint32_t flips)
{
    enum { DONE, HELD, TIMED_OUT } end = DONE;
    uint64_t t0 = nc_mono_ns();
    hle_host_guest_hold(true);
    while (hle_sem_trywait(&g_rpt_sem)) {
    }
    g_rpt_waiting.store(1);
    HleRptHeldFn held = g_rpt_held.load();
    for (;;) {
        lock();
        bool left = false, undecoded = false;
        for (const RptEntry &e : g_rpt.entries)
            if (due(e, page, flips)) {
                left = true;
                undecoded |= !e.decoded;
            }
        if (!left)
            break;
        if (undecoded && held && held()) {
            end = HELD;
            break;
        }
        if (nc_mono_ns() - t0 > HLE_RPT_WAIT_NS) {
            end = TIMED_OUT;
            break;
        }
        unlock();
        hle_sem_timedwait(&g_rpt_sem, HLE_RPT_SLICE_MS);
    }
    // Still under the lock.
    if (end != DONE) {
        for (RptEntry &e : g_rpt.entries)
            if (due(e, page, flips))
                e.seq = 0;
        static std::atomic<uint32_t> s_logged;
        if (end == HELD)
            g_rpt.stats.held++;
        else if (g_rpt.stats.timeouts++, nc_log_cap(&s_logged, 8))
            hle_log(k_tag, "report gate: page %08x's reports not written in 30 ms", page << 12);
    }
    uint64_t elapsed = nc_mono_ns() - t0;
    g_rpt.stats.waits++;
    g_rpt.stats.wait_ns += elapsed;
    unlock();
    g_rpt_waiting.store(0);
    hle_host_guest_hold(false);
}

// Under the guard lock (taken before ours): a guard registered meanwhile would otherwise be reopened.
static void disarm(uint32_t pa, bool covered)
{
    uint32_t page = pa >> 12;
    lock();
    int p = page_index(page);
    if (p >= 0 && g_rpt.armed[p]) {
        g_rpt.armed[p] = 0;
        if (!covered)
            hle_host_mem_noaccess(page << 12, 4096, false);
    }
    unlock();
}

bool hle_barrier_report_serve(uint32_t pa, bool write)
{
    (void)write;   // reads and writes wait alike: a write may be the game clearing the report it polls
    HleRptScoutFn scout = g_rpt_scout.load();
    if (!scout)
        return false;
    uint32_t page = pa >> 12;
    lock();
    bool known = page_index(page) >= 0;
    unlock();
    if (!known)
        return false;
    uint32_t flips = scout();
    lock();
    bool any = false;
    for (const RptEntry &e : g_rpt.entries)
        any |= due(e, page, flips);
    unlock();
    if (any)
        wait_due(page, flips);
    hle_barrier_guard_with_cover(pa, disarm);
    return true;
}
