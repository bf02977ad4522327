#include "native/kernel/ke_time.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/kernel/kernel.h"

#include <atomic>
#include <x86intrin.h>

static const char *const k_tag = "Morvo-native";

#define NS_PER_S 1000000000ull
#define HOST_DEADLINE_MIN_NS 1000000ull          // a deadline pushed out by a freeze lands at least this late
#define PUBLISH_FRESH_NS 4000000ull              // a published reading older than this is not used
#define UNIX_EPOCH_100NS 116444736000000000ll    // 1601-01-01 to 1970-01-01 in 100 ns
#define STATUS_INVALID_PARAMETER 0xC000000Du
#define FINE_ANCHOR_NS 1000000ull                // the fine clock takes a real reading at least this often
#define FINE_RATE_NS 5000000ull                  // and measures its rate over at least this long first
#define FINE_RATE_PRECISION 10000                // brackets at most 1/10000 of the rate's base (100 ppm)
#define FINE_BRACKET_NS 20000ull                 // a bracketed real reading wider than this is taken again

static uint64_t host_mono();
static uint64_t host_coarse();
static void host_realtime(struct timespec *out);

NcKeClocks g_nc_ke_clocks = {host_mono, host_coarse, host_realtime};

// Writers (pause, hold, state load) all run on the guest-CPU thread; the sequence counter only lets
// readers on other threads see g_off, g_tstill and g_tstill_raw as one consistent triple.
static std::atomic<uint32_t> g_tseq;           // odd while a writer changes the next three
static std::atomic<uint64_t> g_off;            // host monotonic ns minus guest ns
static std::atomic<bool> g_tstill;             // guest time stands still (or will, at g_tstill_raw)
static std::atomic<uint64_t> g_tstill_raw;     // host ns of the freeze point
static uint64_t g_hold_raw;                    // host ns at which the current hold began
static uint64_t g_held_out_ns;                 // hold statistics since nc_ke_held: guest ns excluded,
static uint64_t g_held_max_ns;                 // longest hold in host ns,
static uint32_t g_holds;                       // number of holds
static thread_local bool t_in_op;              // this thread runs a system op (the guest-CPU thread)
static uint64_t g_entry_ns;                    // guest ns cached for that op; 0 = no cache
static uint64_t g_entry_coarse;                // coarse host clock when it was cached
static uint64_t g_entry_tsc;                   // time-stamp counter when it was cached (fine clock)
// The fine clock (guest-CPU thread, inside a system op, on the host's own clocks): the host monotonic
// clock extrapolated from the time-stamp counter between real readings, at a rate measured against it
// since the first reading. A busy-polled timer register then costs a counter read, not a clock call.
static struct {
    uint64_t tsc0, ns0;    // first real reading: the base of the rate
    uint64_t u0;           // its bracket in ns
    uint64_t tsc, ns;      // the latest real reading; tsc 0 after a pause, hold or state load, so the
                           // next read is a real one and guest time does not step back behind the change
    uint64_t mult;         // host ns per counter tick, 32 fraction bits; 0 = not measured yet
    uint64_t span;         // counter ticks in FINE_ANCHOR_NS
    uint64_t last;         // the largest value handed out: the clock never goes back
    uint64_t coarse;       // coarse clock at the latest reading that taught the rate
} g_fine;
static uint64_t g_boot_ns;                     // guest ns at kernel start
static int64_t g_time_offset;                  // system - interrupt time - NC_KE_TIME_BASE (100 ns)
static int64_t g_clock_ms;                     // ms added to the host's UTC at kernel start ("clock=")
static uint64_t g_times_t;                     // largest interrupt time written to the guest variables
static std::atomic<uint32_t> g_refreshes;      // rewrites of the guest variables
static std::atomic<uint64_t> g_pub_ns;         // guest ns published by the clock thread
static std::atomic<uint64_t> g_pub_coarse;     // coarse host clock at publication
static struct {
    uint32_t tick, interrupt, system;          // guest addresses of the three data exports; tick 0 = not found
} g_vars;

static uint64_t host_mono()
{
    return nc_mono_ns();
}

static uint64_t host_coarse()
{
    struct timespec t;
    nc_clock_gettime(NC_CLOCK_MONOTONIC_COARSE, &t);
    return (uint64_t)t.tv_sec * NS_PER_S + (uint64_t)t.tv_nsec;
}

static void host_realtime(struct timespec *out)
{
    nc_clock_gettime(NC_CLOCK_REALTIME, out);
}

void nc_ke_time_reset()
{
    g_nc_ke_clocks = {host_mono, host_coarse, host_realtime};
    g_tseq = 0;
    g_off = 0;
    g_tstill = false;
    g_tstill_raw = 0;
    g_hold_raw = 0;
    g_held_out_ns = 0;
    g_held_max_ns = 0;
    g_holds = 0;
    t_in_op = false;
    g_entry_ns = 0;
    g_entry_coarse = 0;
    g_entry_tsc = 0;
    g_fine = {};
    g_boot_ns = 0;
    g_time_offset = 0;
    g_times_t = 0;
    g_refreshes = 0;
    g_pub_ns = 0;
    g_pub_coarse = 0;
    g_vars = {};
}

void nc_kernel_set_clock(int64_t ms)
{
    g_clock_ms = ms;
}

int64_t nc_kernel_clock_ms()
{
    return g_clock_ms;
}

// ---- the sequence-counted triple

struct TimeSnap {
    uint64_t off, raw, host;
    bool still;
};

// host: a host reading taken just before, or 0 to read the host clock inside.
static TimeSnap snap(uint64_t host = 0)
{
    TimeSnap s;
    for (;;) {
        uint32_t seq = g_tseq.load(std::memory_order_acquire);
        if (seq & 1)
            continue;
        s.still = g_tstill.load(std::memory_order_relaxed);
        s.raw = g_tstill_raw.load(std::memory_order_relaxed);
        s.off = g_off.load(std::memory_order_relaxed);
        s.host = host ? host : g_nc_ke_clocks.mono_ns();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_tseq.load(std::memory_order_relaxed) == seq)
            return s;
    }
}

static uint64_t guest_of(const TimeSnap &s)
{
    return (s.still && s.host >= s.raw ? s.raw : s.host) - s.off;
}

static void write_begin()
{
    g_tseq.fetch_add(1, std::memory_order_acq_rel);
}

static void write_end()
{
    g_tseq.fetch_add(1, std::memory_order_release);
}

// Ends a freeze at host time h: the stretch past the freeze point leaves guest time. 0 when time was
// not frozen (an outer pause already ended it).
static uint64_t unfreeze(uint64_t h)
{
    uint64_t excluded = 0;
    write_begin();
    if (g_tstill.load(std::memory_order_relaxed)) {
        uint64_t raw = g_tstill_raw.load(std::memory_order_relaxed);
        excluded = h > raw ? h - raw : 0;
        g_off.store(g_off.load(std::memory_order_relaxed) + excluded, std::memory_order_relaxed);
        g_tstill.store(false, std::memory_order_relaxed);
    }
    write_end();
    return excluded;
}

// ---- the fine clock

// A real reading of the host clock with the counter read inside two host reads; a bracket wider than
// FINE_BRACKET_NS (the thread was preempted inside it) is read again. The earlier host reading is the
// anchor, so the extrapolation lags the real clock rather than leads it. The rate is measured from the
// first reading and taken once the latest lies FINE_RATE_NS past it and both brackets are small beside
// the distance.
static uint64_t fine_real()
{
    uint64_t n1, n2, tsc;
    for (int tries = 0;; tries++) {
        n1 = host_mono();
        tsc = __rdtsc();
        n2 = host_mono();
        if (n2 - n1 < FINE_BRACKET_NS || tries == 2)
            break;
    }
    uint64_t u = n2 - n1;
    if (!g_fine.tsc0) {
        g_fine.tsc0 = tsc;
        g_fine.ns0 = n1;
        g_fine.u0 = u;
    } else if (n1 - g_fine.ns0 >= FINE_RATE_NS && tsc > g_fine.tsc0 &&
               (g_fine.u0 + u) * FINE_RATE_PRECISION <= n1 - g_fine.ns0) {
        uint64_t dt = tsc - g_fine.tsc0, dn = n1 - g_fine.ns0;
        if (!g_fine.mult)
            nc_log(k_tag, "ke: the guest-CPU thread reads time on the time-stamp counter (%.1f MHz)",
                   (double)dt * 1e3 / (double)dn);
        g_fine.mult = (uint64_t)(((unsigned __int128)dn << 32) / dt);
        g_fine.span = (uint64_t)((unsigned __int128)dt * FINE_ANCHOR_NS / dn);
    }
    g_fine.tsc = tsc;
    g_fine.ns = n1;
    return n1;
}

// Host monotonic ns at counter value tsc; once the rate is measured (g_fine.mult).
static uint64_t fine_ns(uint64_t tsc)
{
    uint64_t d = tsc - g_fine.tsc;
    uint64_t ns = d < g_fine.span ? g_fine.ns + (uint64_t)(((unsigned __int128)d * g_fine.mult) >> 32) : fine_real();
    if (ns < g_fine.last)
        ns = g_fine.last;
    g_fine.last = ns;
    return ns;
}

// True on the thread of the running system op.
static bool in_op()
{
    return t_in_op;
}

uint64_t nc_ke_host_now_ns()
{
    if (g_fine.mult && g_nc_ke_clocks.mono_ns == host_mono && in_op())
        return fine_ns(__rdtsc());
    return g_nc_ke_clocks.mono_ns();
}

// ---- reading guest time

uint64_t nc_ke_now_ns()
{
    bool cached = in_op();
    if (cached && g_fine.mult && g_nc_ke_clocks.mono_ns == host_mono) {
        // One op sees one time while less than FINE_ANCHOR_NS passes, as the coarse clock's tick would.
        uint64_t tsc = __rdtsc();
        if (g_entry_ns && tsc - g_entry_tsc < g_fine.span)
            return g_entry_ns;
        g_entry_ns = guest_of(snap(fine_ns(tsc)));
        g_entry_tsc = tsc;
        return g_entry_ns;
    }
    uint64_t coarse = 0;
    if (cached) {
        coarse = g_nc_ke_clocks.coarse_ns();
        if (g_entry_ns && coarse == g_entry_coarse)
            return g_entry_ns;
    }
    // Until the fine clock knows its rate, one real reading of the op thread's per coarse tick teaches it.
    bool teach = cached && g_nc_ke_clocks.mono_ns == host_mono && coarse != g_fine.coarse;
    if (teach)
        g_fine.coarse = coarse;
    uint64_t now = guest_of(snap(teach ? fine_real() : 0));
    if (cached) {
        g_entry_ns = now;
        g_entry_coarse = coarse;
    }
    return now;
}

uint64_t nc_ke_host_ns(uint64_t guest_ns)
{
    TimeSnap s = snap();
    uint64_t r = s.off + guest_ns;
    if (!s.still || r <= s.raw)
        return r;
    // While time stands still a deadline moves out by the guest time it still needs.
    uint64_t rem = r - s.raw;
    if (s.host <= s.raw)
        return s.raw + rem;
    return s.host + (rem > HOST_DEADLINE_MIN_NS ? rem : HOST_DEADLINE_MIN_NS);
}

// ---- pauses and holds

void nc_ke_pause_begin()
{
    uint64_t h = g_nc_ke_clocks.mono_ns();
    write_begin();
    // Inside a hold that already froze time, the earlier freeze point stands: time must not jump ahead.
    uint64_t raw = g_tstill_raw.load(std::memory_order_relaxed);
    if (!g_tstill.load(std::memory_order_relaxed) || h < raw)
        g_tstill_raw.store(h, std::memory_order_relaxed);
    g_tstill.store(true, std::memory_order_relaxed);
    write_end();
    g_entry_ns = 0;
    g_fine.tsc = 0;
}

uint64_t nc_ke_pause_end()
{
    uint64_t excluded = unfreeze(g_nc_ke_clocks.mono_ns());
    g_entry_ns = 0;
    g_fine.tsc = 0;
    return excluded;
}

bool nc_ke_hold_begin()
{
    if (g_tstill.load(std::memory_order_relaxed))
        return false;
    g_hold_raw = g_nc_ke_clocks.mono_ns();
    write_begin();
    g_tstill_raw.store(g_nc_ke_clocks.mono_ns() + NC_KE_HOLD_GRACE_NS, std::memory_order_relaxed);
    g_tstill.store(true, std::memory_order_relaxed);
    write_end();
    g_entry_ns = 0;
    g_fine.tsc = 0;
    return true;
}

uint64_t nc_ke_hold_end(uint64_t *held_host_ns)
{
    uint64_t excluded = unfreeze(g_nc_ke_clocks.mono_ns());
    g_entry_ns = 0;
    g_fine.tsc = 0;
    uint64_t held = g_nc_ke_clocks.mono_ns() - g_hold_raw;
    if (held_host_ns)
        *held_host_ns = held;
    g_held_out_ns += excluded;
    if (held > g_held_max_ns)
        g_held_max_ns = held;
    g_holds++;
    return excluded;
}

uint32_t nc_ke_held(uint64_t *excluded_ns, uint64_t *longest_ns)
{
    uint32_t holds = g_holds;
    *excluded_ns = g_held_out_ns;
    *longest_ns = g_held_max_ns;
    g_held_out_ns = 0;
    g_held_max_ns = 0;
    g_holds = 0;
    return holds;
}

// ---- savestates

void nc_ke_state(uint64_t *boot_ns, uint64_t *time_offset, uint64_t *guest_ns)
{
    *boot_ns = g_boot_ns;
    *time_offset = (uint64_t)g_time_offset;
    *guest_ns = guest_of(snap());
}

uint64_t nc_ke_state_set(uint64_t boot_ns, uint64_t time_offset, uint64_t guest_ns)
{
    g_boot_ns = boot_ns;
    g_time_offset = (int64_t)time_offset;
    uint64_t h = g_nc_ke_clocks.mono_ns();
    uint64_t off = h - guest_ns;
    write_begin();
    g_off.store(off, std::memory_order_relaxed);
    g_tstill_raw.store(h, std::memory_order_relaxed);
    g_tstill.store(false, std::memory_order_relaxed);
    write_end();
    g_entry_ns = 0;
    g_fine.tsc = 0;
    return off;
}

// ---- the per-op cache

void nc_ke_time_enter()
{
    g_entry_ns = 0;
    t_in_op = true;
}

void nc_ke_time_leave()
{
    t_in_op = false;
}

void nc_ke_time_stale()
{
    g_entry_ns = 0;
}

// ---- console clocks

uint64_t nc_ke_interrupt_time()
{
    uint64_t now = nc_ke_now_ns();
    return now > g_boot_ns ? (now - g_boot_ns) / 100 : 0;
}

int64_t nc_ke_system_time()
{
    return (int64_t)nc_ke_interrupt_time() + g_time_offset + NC_KE_TIME_BASE;
}

static uint64_t perf_counter()
{
    uint64_t now = nc_ke_now_ns();
    uint64_t ns = now > g_boot_ns ? now - g_boot_ns : 0;
    return (uint64_t)((unsigned __int128)ns * NC_KE_PERF_HZ / NS_PER_S);
}

// ---- the guest variables

static void write_ksystem_time(NcKernel *k, uint32_t va, uint64_t v)
{
    uint32_t lo = (uint32_t)v, hi = (uint32_t)(v >> 32);
    // Guest readers take LowPart between High1Time and High2Time and retry when those differ.
    nc_guest_write(k->vm, va + 8, &hi, 4);
    nc_guest_write(k->vm, va, &lo, 4);
    nc_guest_write(k->vm, va + 4, &hi, 4);
}

static void write_times(NcKernel *k, uint64_t t)
{
    if (!g_vars.tick) {
        g_vars.tick = nc_kernel_data_export(k, "KeTickCount");
        g_vars.interrupt = nc_kernel_data_export(k, "KeInterruptTime");
        g_vars.system = nc_kernel_data_export(k, "KeSystemTime");
    }
    if (t < g_times_t)
        t = g_times_t;
    g_times_t = t;
    g_refreshes.fetch_add(1, std::memory_order_relaxed);
    if (g_vars.tick) {
        uint32_t ticks = (uint32_t)(t / 10000);
        nc_guest_write(k->vm, g_vars.tick, &ticks, 4);
    }
    if (g_vars.interrupt)
        write_ksystem_time(k, g_vars.interrupt, t);
    if (g_vars.system)
        write_ksystem_time(k, g_vars.system, t + (uint64_t)g_time_offset + (uint64_t)NC_KE_TIME_BASE);
}

void nc_ke_update_time(NcKernel *k)
{
    g_entry_ns = 0;
    write_times(k, nc_ke_interrupt_time());
}

uint64_t nc_ke_published_ns()
{
    uint64_t p = g_pub_ns.load(std::memory_order_relaxed);
    if (!p || g_nc_ke_clocks.coarse_ns() - g_pub_coarse.load(std::memory_order_relaxed) > PUBLISH_FRESH_NS)
        return 0;
    return p;
}

uint64_t nc_ke_tick_time(NcKernel *k)
{
    uint64_t p = nc_ke_published_ns();
    if (p <= g_boot_ns) {
        nc_ke_update_time(k);
        return p;
    }
    uint64_t t = (p - g_boot_ns) / 100;
    if (t > g_times_t)
        write_times(k, t);
    return p;
}

void nc_ke_publish_time(uint64_t guest_ns)
{
    g_pub_coarse.store(g_nc_ke_clocks.coarse_ns(), std::memory_order_relaxed);
    g_pub_ns.store(guest_ns, std::memory_order_relaxed);
}

uint32_t nc_ke_time_refreshes()
{
    return g_refreshes.load(std::memory_order_relaxed);
}

// ---- exports

// KeQuerySystemTime(CurrentTime*): the time computed now, not the guest variable.
static uint64_t KeQuerySystemTime(NcKernel *k, NcFrame *, const uint32_t *a)
{
    int64_t st = nc_ke_system_time();
    static std::atomic<uint32_t> s_logged;
    if (!nc_guest_write(k->vm, a[0], &st, 8) && nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "ke: KeQuerySystemTime to %08x: not writable", a[0]);
    return 0;
}

// NtSetSystemTime(NewTime*, OldTime*): moves only the guest's clock.
static uint64_t NtSetSystemTime(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint64_t t = nc_ke_interrupt_time();
    int64_t now = (int64_t)t + g_time_offset + NC_KE_TIME_BASE;
    if (a[1] && !nc_guest_write(k->vm, a[1], &now, 8))
        return STATUS_INVALID_PARAMETER;
    if (!a[0])
        return 0;
    int64_t want;
    if (!nc_guest_read(k->vm, a[0], &want, 8) || want < 0)
        return STATUS_INVALID_PARAMETER;
    g_time_offset = want - (int64_t)t - NC_KE_TIME_BASE;   // the same as adding want - now, without overflow
    nc_ke_update_time(k);
    return 0;
}

static uint64_t KeQueryInterruptTime(NcKernel *, NcFrame *, const uint32_t *)
{
    return nc_ke_interrupt_time();
}

static uint64_t KeQueryPerformanceCounter(NcKernel *, NcFrame *, const uint32_t *)
{
    return perf_counter();
}

static uint64_t KeQueryPerformanceFrequency(NcKernel *, NcFrame *, const uint32_t *)
{
    return NC_KE_PERF_HZ;
}

// ---- kernel start

// The console clock at kernel start: host UTC plus the clock setting, never before NC_KE_TIME_BASE.
static void start_clock()
{
    struct timespec rt;
    g_nc_ke_clocks.realtime(&rt);
    __int128 a = (__int128)rt.tv_sec * 10000000 + (__int128)g_clock_ms * 10000 + rt.tv_nsec / 100 + UNIX_EPOCH_100NS;
    if (a < NC_KE_TIME_BASE)
        a = NC_KE_TIME_BASE;
    if (a > INT64_MAX - NC_KE_TIME_BASE)   // a setting far in the future: keep system time in range
        a = INT64_MAX - NC_KE_TIME_BASE;
    g_time_offset = (int64_t)a - NC_KE_TIME_BASE;

    time_t secs = (time_t)(((int64_t)a - UNIX_EPOCH_100NS) / 10000000);
    struct tm tm = {};
    gmtime_r(&secs, &tm);
    nc_log(k_tag, "ke: console clock %04d-%02d-%02d %02d:%02d:%02d UTC, %s", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, g_clock_ms ? "as set in the settings" : "the phone's time");
}

void nc_ke_time_register(NcKernel *k)
{
    g_boot_ns = nc_ke_now_ns();
    start_clock();
    g_vars = {};   // a new kernel image may place the variables elsewhere
    g_entry_ns = 0;
    if (g_nc_ke_clocks.mono_ns == host_mono)
        fine_real();   // the base of the fine clock's rate: it is known a few ms into the title's start
    write_times(k, nc_ke_interrupt_time());

    nc_kernel_impl(k, "KeQuerySystemTime", KeQuerySystemTime);
    nc_kernel_impl(k, "NtSetSystemTime", NtSetSystemTime);
    nc_kernel_impl(k, "KeQueryInterruptTime", KeQueryInterruptTime);
    nc_kernel_impl(k, "KeQueryPerformanceCounter", KeQueryPerformanceCounter);
    nc_kernel_impl(k, "KeQueryPerformanceFrequency", KeQueryPerformanceFrequency);
}
