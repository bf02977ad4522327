/*
 * Counts system ops and kernel calls, turns the counts into periodic log reports, and keeps recent
 * calls for fault dumps. The begin hook of a system op drives the reports: every 4096 ops it looks
 * at guest time, and after 5 s it logs the rates and polls two debug properties for a dump or a
 * thread resume. A kernel call enters the ring through recent_add, whose returned index goes to
 * recent_done with the result. Call tracing runs on its own countdown, started by a setting or by
 * a matching path. The tables are plain globals without a lock.
 */
#include "native/kernel/kernel_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/props.h"
#include "native/core/settings.h"
#include "native/cpu/cpu.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_clock.h"
#include "native/kernel/mm.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/ps_thread.h"
#include "native/kernel/x86mmio.h"

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_frontier = "Morvo-native-frontier";
static const char *const k_tag_irq = "Morvo-native-irq";
static const char *const k_tag_stats = "Morvo-native-stats";
static const char *const k_tag_peek = "Morvo-native-peek";
static const char *const k_tag_slow = "Morvo-native-slow";
static const char *const k_tag_trace = "Morvo-ktrace";

// Has to stay a power of two, because the op counter is masked with this value minus 1;
// NC_INT_EIPS and NC_RECENT are masked the same way.
#define NC_STATS_EVERY 4096             // ops between statistics checks
#define NC_STATS_PERIOD_NS 5000000000ull
#define NC_INT_EIPS 512                 // interrupt-poll exits counted per guest EIP
#define NC_INT_EIP_PROBES 16
#define NC_SLOW_OP_NS 4000000ull        // a system op this long (host time) is noted with NC_IRQ_SCHED
#define NC_PEEK_MAX 256
#define NC_RECENT 16                    // kernel calls kept for fault reports
#define NC_SLOW_NS 8000000ull           // a handler holding the CPU this long (guest time) is noted
#define NC_SLOW_PER_WINDOW 10           // slow-call lines per second of guest time
#define NC_TRACE_DEFAULT 2000           // calls traced after a trigger when NC_TRACE_KCALL is unset
#define NC_FAILED_LOGGED 400            // failed calls logged one by one, then every 100th
#define NC_CHAIN_MAX 96                 // characters of a traced frame chain

struct NcRecentCall {
    uint16_t ordinal;
    uint32_t thread_id;   // 0 without thread
    uint32_t caller;      // return address
    uint32_t result;      // low 32 bits
    uint32_t args[5];
    bool running;
};

NcSchedStats g_nc_sched;

// Counters since the last report, which resets them.
static struct {
    // Ops that differ by a multiple of 32 share a counter.
    uint64_t sysop_kind[32];           // per op & 31
    uint64_t sysops;
    uint64_t kcalls;
    uint32_t kcount[NC_KERNEL_ORDINALS];   // calls per ordinal
} g_count;
// Hash table with open addressing; a count of 0 marks a free slot.
static struct {
    uint32_t eip;
    uint32_t count;
} g_int_eips[NC_INT_EIPS];             // cleared by each dump on demand

// Report baselines.
struct NcReportBase {
    uint64_t ns;                       // guest ns of the last report; 0 = none yet
    uint64_t ticks, page_faults, mmio, apu, commits, decommits;
    uint64_t faults[4];                // call-return, dirty, mmio, unaligned host faults
};
static NcReportBase g_base;
static char g_ncdump[NC_PROP_VALUE_MAX];
static bool g_ncdump_seen;
static char g_ncresume[NC_PROP_VALUE_MAX];

// Slow ops.
static NcLogRate g_slow_rate;

// Recent-call ring: entry = count & 15.
static NcRecentCall g_recent[NC_RECENT];
// Running total, not an index: the low four bits pick the slot, and the total tells how many slots
// are filled.
static uint32_t g_nrecent;

// Slow calls and tracing.
static uint64_t g_slow_window_ns;      // guest ns at which the current slow-call window began
static uint32_t g_slow_count;          // lines in it
static int32_t g_trace_left = -1;      // calls still to trace; -1 = environment not yet read
static bool g_trace_armed;             // NC_TRACE_KCALL_AT is set and has not matched
static uint32_t g_failed;              // failed calls seen

// ---- statistics

static void peek(NcKernel *kernel)
{
    const NcVm *vm = kernel->vm;
    // The setting is a comma-separated list of hex addresses, each with an optional leading star
    // (follow the pointer stored there) and an optional byte count after a colon. "*1000:16,2000"
    // dumps 16 bytes at the address held in 0x1000, then 64 bytes at 0x2000. Parsing ends at the
    // first item without a hex number.
    for (const char *p = nc_settings()->nc_peek; p && *p;) {
        bool star = *p == '*';
        p += star;
        char *end;
        uint32_t va = (uint32_t)strtoul(p, &end, 16);
        if (end == p)
            break;
        p = end;
        uint32_t count = 64;
        if (*p == ':') {
            count = (uint32_t)strtoul(p + 1, &end, 0);
            p = end;
            if (count > NC_PEEK_MAX)
                count = NC_PEEK_MAX;
        }
        if (star)
            va = nc_guest_u32(vm, va);
        // Bit 0 of a page-map entry means present and the upper 20 bits give the physical page:
        // entry 00123001 with va 80010abc yields pa 00123abc. All ones stands for unmapped, and an
        // address outside RAM has no last_va entry, so rmap is 0 for both.
        uint32_t e = vm->page_map[va / NC_VM_PAGE];
        uint32_t pa = (e & 1) ? (e & ~0xFFFu) + (va & 0xFFF) : 0xFFFFFFFFu;
        uint32_t rmap = pa != 0xFFFFFFFFu && pa < vm->ram_size ? vm->last_va[pa / NC_VM_PAGE] : 0;
        char bytes[NC_PEEK_MAX * 3 + NC_PEEK_MAX / 4 + 1] = "";
        size_t len = 0;
        for (uint32_t i = 0; i < count; i++) {
            uint8_t c;
            // An unreadable byte ends the dump, so a short line shows where the readable range
            // stops.
            if (!nc_guest_read(vm, va + i, &c, 1))
                break;
            len += (size_t)snprintf(bytes + len, sizeof bytes - len, (i % 4 == 3) ? "%02x " : "%02x", c);
        }
        nc_log(k_tag_peek, "%s%08x (pa %08x, rmap %08x): %s", star ? "*" : "", va, pa, rmap, bytes);
        if (*p != ',')
            break;
        p++;
    }
}

static void report(NcKernel *kernel, uint64_t now)
{
    // Seconds since the last report. stats_check calls in only after the full period, so the
    // divisor is not zero.
    double s = (double)(now - g_base.ns) / 1e9;
    peek(kernel);
    uint64_t ticks = nc_kernel_clock_ticks(), mmio = nc_mmio_total();
    char isr[256] = "";
    size_t il = 0;
    for (unsigned line = 0; line < 16; line++) {
        uint64_t lat = nc_irq_latency_max(line, true);
        // snprintf returns the length it wanted, which can exceed the space left. The test on il
        // stops further appends before the size subtraction could wrap.
        if (g_nc_sched.line_interrupts[line] && il < sizeof isr - 1)
            il += (size_t)snprintf(isr + il, sizeof isr - il, " irq%u:%.0f (max %.1f ms)", line,
                                   g_nc_sched.line_interrupts[line] / s, (double)lat / 1e6);
    }
    char busiest[160] = "";
    size_t bl = 0;
    bool used[NC_KERNEL_ORDINALS] = {};
    // Each pass takes the highest count not yet used, so the list comes out in falling order; on a
    // tie the lower ordinal wins.
    for (int k = 0; k < 5; k++) {
        uint32_t best = 0;
        for (uint32_t o = 1; o < NC_KERNEL_ORDINALS; o++)
            if (!used[o] && g_count.kcount[o] > g_count.kcount[best])
                best = o;
        if (!g_count.kcount[best])
            break;
        used[best] = true;
        const NcExport *row = nc_kernel_export(best);
        bl += (size_t)snprintf(busiest + bl, sizeof busiest - bl, " %s:%.0f", row ? row->name : "?",
                               g_count.kcount[best] / s);
    }
    uint64_t held_out = 0, held_max = 0;
    uint32_t holds = nc_ke_held(&held_out, &held_max);
    // Two kinds of rate are mixed here. Counters in g_count and g_nc_sched restart at each report
    // and are divided directly, while running totals first lose their baseline: page faults going
    // from 1000 to 1500 in 5 s print as 100. The maxima are plain milliseconds, not rates.
    nc_log(k_tag_stats,
           "per s: kcalls %.0f sysops %.0f (int %.0f, of them ticks %.0f; hook %.0f) schedules %.0f switches %.0f "
           "idle %.0f slices %.0f page faults %.0f mmio %.0f apu waits %.0f vm pages +%.0f -%.0f isr%s | dpc max "
           "wait %.1f run %.1f ms, %llu over 8 ms | holds %u (longest %.1f ms), %.1f ms left out |%s",
           g_count.kcalls / s, g_count.sysops / s, g_count.sysop_kind[NC_SYSOP_POLL] / s, (ticks - g_base.ticks) / s,
           g_count.sysop_kind[NC_SYSOP_HOOK] / s, g_nc_sched.schedules / s, g_nc_sched.switches / s, g_nc_sched.idle / s,
           g_nc_sched.slices / s, (kernel->page_faults - g_base.page_faults) / s, (mmio - g_base.mmio) / s,
           (kernel->apu_spins - g_base.apu) / s, (kernel->vm_commits - g_base.commits) / s,
           (kernel->vm_decommits - g_base.decommits) / s, isr, g_nc_sched.dpc_wait_max_ns / 1e6,
           g_nc_sched.dpc_run_max_ns / 1e6, (unsigned long long)g_nc_sched.dpc_over_8ms, holds, held_max / 1e6,
           held_out / 1e6, busiest);

    // Loaded once, so that the printed difference and the new baseline use the same value; a fault
    // arriving during the report then counts in the next one.
    uint64_t faults[4] = {g_nc_faults_callret.load(), g_nc_faults_dirty.load(), g_nc_faults_mmio.load(),
                          g_nc_faults_unaligned.load()};
    uint32_t eips[6], counts[6];
    unsigned n = nc_mmio_fault_top(eips, counts, 6);
    char sites[128] = "";
    size_t sl = 0;
    for (unsigned i = 0; i < n; i++)
        sl += (size_t)snprintf(sites + sl, sizeof sites - sl, " %08x:%u(%d)", eips[i], counts[i],
                               nc_x86mmio_site_state(eips[i]));
    uint32_t pages[6], pcounts[6];
    // The hook is optional; without it the page list stays empty.
    unsigned np = nc_kernel_outcalls.dirty_top ? nc_kernel_outcalls.dirty_top(pages, pcounts, 6) : 0;
    char hot[128] = "";
    size_t hl = 0;
    for (unsigned i = 0; i < np; i++)
        hl += (size_t)snprintf(hot + hl, sizeof hot - hl, " %05x:%u", pages[i], pcounts[i]);
    nc_log(k_tag_stats, "host faults per s: call-return %.0f dirty pages %.0f (pages%s) mmio %.0f (eips%s) "
           "unaligned atomics %.0f",
           (faults[0] - g_base.faults[0]) / s, (faults[1] - g_base.faults[1]) / s, hot,
           (faults[2] - g_base.faults[2]) / s, sites, (faults[3] - g_base.faults[3]) / s);
    uint32_t contig = 0, committed = 0, blocks = 0;
    nc_mm_usage(kernel, &contig, &committed, &blocks);
    nc_log(k_tag_stats,
           "ram: free %u KiB, contiguous %u KiB (%u blocks), virtual %u KiB, kernel pool %u of %u KiB (Ex %u, "
           "objects %u, lost %u KiB, %u free ranges)",
           nc_vm_free_bytes(kernel->vm) / 1024, contig / 1024, blocks, committed / 1024,
           (kernel->pool_ex + kernel->pool_ob) / 1024,
           kernel->pool_size / 1024, kernel->pool_ex, kernel->pool_ob, kernel->pool_lost / 1024, kernel->pool_nfree);

    // The reset comes after the log lines that read these counters. The baseline takes the values
    // sampled above for ticks, mmio and faults, not fresh ones.
    g_count = {};
    g_nc_sched = {};
    g_base = {now, ticks, kernel->page_faults, mmio, kernel->apu_spins, kernel->vm_commits, kernel->vm_decommits,
              {faults[0], faults[1], faults[2], faults[3]}};
}

static void dump_on_demand(NcKernel *kernel, const char *value)
{
    nc_log(k_tag_frontier, "dump on demand (debug.morvo.ncdump=%s)", value);
    nc_kernel_dump_recent(-1);
    nc_mmio_dump_stats(-1);
    // Covers only the exits that found a slot in the table, so the shares printed below are of
    // recorded exits.
    uint32_t total = 0;
    for (auto &e : g_int_eips)
        total += e.count;
    bool shown[NC_INT_EIPS] = {};
    for (int k = 0; k < 6; k++) {
        int best = -1;
        for (int i = 0; i < NC_INT_EIPS; i++)
            if (!shown[i] && g_int_eips[i].count && (best < 0 || g_int_eips[i].count > g_int_eips[best].count))
                best = i;
        if (best < 0)
            break;
        shown[best] = true;
        // 32 code bytes as 64 hex digits plus the terminator. Each snprintf writes two digits and
        // a NUL that the next one overwrites, so the text stays terminated if a read fails midway.
        char code[65] = "";
        for (uint32_t i = 0; i < 32; i++) {
            uint8_t c;
            if (!nc_guest_read(kernel->vm, g_int_eips[best].eip + i, &c, 1))
                break;
            snprintf(code + 2 * i, 3, "%02x", c);
        }
        nc_log(k_tag_frontier, "guest at %08x: %u of %u interrupt exits | %s", g_int_eips[best].eip,
               g_int_eips[best].count, total, code);
    }
    // Clearing makes the next dump cover only the time since this one.
    memset(g_int_eips, 0, sizeof g_int_eips);
    nc_kernel_dump_threads(kernel, -1);
}

static void stats_check(NcKernel *kernel)
{
    uint64_t now = nc_ke_now_ns();
    // The first check only sets the starting time, since there is no earlier report to measure a
    // rate against.
    if (!g_base.ns) {
        g_base.ns = now;
        return;
    }
    if (now - g_base.ns < NC_STATS_PERIOD_NS)
        return;
    report(kernel, now);

    char value[NC_PROP_VALUE_MAX] = "";
    hle_prop_get("debug.morvo.ncdump", value);
    // The first look merely records the property, so a value set before the start causes no dump.
    // After that any change of the text does.
    if (g_ncdump_seen && strcmp(value, g_ncdump) != 0)
        dump_on_demand(kernel, value);
    snprintf(g_ncdump, sizeof g_ncdump, "%s", value);
    g_ncdump_seen = true;

    // The buffer is reused, and without this a leftover ncdump value could be taken for a thread
    // id.
    value[0] = 0;
    hle_prop_get("debug.morvo.ncresume", value);
    // Unlike ncdump, a value present at the first look acts at once. To resume the same thread
    // twice, a check must see a different or empty value in between.
    if (value[0] && strcmp(value, g_ncresume) != 0)
        nc_ps_debug_resume(kernel, (uint32_t)strtoul(value, nullptr, 10));
    snprintf(g_ncresume, sizeof g_ncresume, "%s", value);
}


// ---- system ops

void nc_kernel_diag_op_begin(NcKernel *kernel, uint32_t op, uint32_t eip, NcOpMark *mark)
{
    g_count.sysop_kind[op & 31]++;
    // May run a report, which zeroes g_nc_sched. It therefore has to come before the mark copies
    // the idle count, or the comparison in nc_kernel_diag_op_timed would span the reset.
    if ((++g_count.sysops & (NC_STATS_EVERY - 1)) == 0)
        stats_check(kernel);
    *mark = {};
    // The mark stays zeroed when timing is off, so nc_kernel_diag_op_timed needs a mark made with
    // the setting on.
    if (nc_settings()->nc_irq_sched == 0)
        return;
    mark->t0 = nc_mono_ns();
    mark->idle0 = g_nc_sched.idle;
    mark->ints0 = kernel->interrupts;
    // The two bytes after the interrupt number hold the ordinal, low byte first: 45 01 gives
    // 0x0145, or 325. Other ops and unreadable code leave it 0.
    uint8_t b[4] = {};
    if (op == NC_SYSOP_INT && nc_guest_read(kernel->vm, eip, b, 4) && b[1] == 0x3F)
        mark->ordinal = (uint32_t)b[2] | (uint32_t)b[3] << 8;
}

void nc_kernel_diag_op_timed(NcKernel *kernel, uint32_t op, uint32_t eip, const NcOpMark *mark)
{
    uint64_t dt = nc_mono_ns() - mark->t0;
    // An op during which the CPU went idle is not slow, only waiting, and ordinals found in the
    // export table are left out. The rate limiter stands last so that ops failing the other tests
    // don't use up its allowance.
    if (dt >= NC_SLOW_OP_NS && g_nc_sched.idle == mark->idle0 && !nc_kernel_export(mark->ordinal) &&
        nc_log_rate(&g_slow_rate, 10, nc_mono_ns()))
        nc_log(k_tag_irq, "kernel entry took %.1f ms: op %d at %08x (ordinal %u, thread t%u, %llu interrupts taken in it)",
               dt / 1e6, (int)op, eip, mark->ordinal, kernel->current ? kernel->current->id : 0,
               (unsigned long long)(kernel->interrupts - mark->ints0));
}

void nc_kernel_diag_int_exit(uint32_t eip)
{
    // The mask keeps the low nine bits of the product: 80010005 starts at slot 117. Entries are
    // never removed singly, so the first free slot proves that the address is not stored further
    // along. When all 16 probed slots belong to other addresses, the exit goes uncounted.
    uint32_t slot = (eip * 433u) & (NC_INT_EIPS - 1);
    for (uint32_t i = 0; i < NC_INT_EIP_PROBES; i++, slot = (slot + 1) & (NC_INT_EIPS - 1)) {
        if (g_int_eips[slot].eip == eip || g_int_eips[slot].count == 0) {
            g_int_eips[slot].eip = eip;
            g_int_eips[slot].count++;
            return;
        }
    }
}

// ---- kernel calls

void nc_kernel_frame_chain(NcKernel *kernel, NcFrame *frame, char *buffer, size_t size)
{
    if (size == 0)
        return;
    buffer[0] = 0;
    // One entry takes 9 characters and the terminator 1. A buffer this small yields an empty
    // string.
    if (size <= 10)
        return;
    size_t len = 0;
    // Register 5 is EBP, the head of the linked list of saved frame pointers.
    uint32_t b = nc_frame_gpr(frame, 5);
    for (int written = 0; size - len >= 10;) {
        uint32_t pair[2];   // saved EBP, return address
        if (!nc_guest_read(kernel->vm, b, pair, 8))
            break;
        len += (size_t)snprintf(buffer + len, size - len, " %08x", pair[1]);
        // The stack grows down, so a caller's frame must lie at a higher address. Anything else is
        // the end of the chain or garbage, and stopping there also prevents endless loops. At most
        // six frames are written.
        if (pair[0] <= b || ++written == 6)
            break;
        b = pair[0];
    }
}

uint32_t recent_add(NcThread *thread, uint16_t ordinal, uint32_t caller, const uint32_t *args)
{
    g_count.kcalls++;
    // An ordinal outside the table still counts in the total but has no counter of its own.
    if (ordinal < NC_KERNEL_ORDINALS)
        g_count.kcount[ordinal]++;
    uint32_t entry = g_nrecent++ & (NC_RECENT - 1);
    NcRecentCall *r = &g_recent[entry];
    r->ordinal = ordinal;
    r->thread_id = thread ? thread->id : 0;
    r->caller = caller;
    r->result = 0;
    // Copies five words, so args must point to at least that many.
    memcpy(r->args, args, sizeof r->args);
    // Stays set until recent_done, which lets a fault dump show the calls that were still in
    // progress.
    r->running = true;
    return entry;
}

void recent_done(uint32_t entry, uint32_t result)
{
    g_recent[entry].result = result;
    g_recent[entry].running = false;
}

void nc_kernel_dump_recent(int fd)
{
    // Prints the oldest call first. After 20 calls n is 16 and i runs from 4 to 19, which visits
    // slots 4 to 15 and then 0 to 3.
    uint32_t n = g_nrecent < NC_RECENT ? g_nrecent : NC_RECENT;
    for (uint32_t i = g_nrecent - n; i != g_nrecent; i++) {
        const NcRecentCall *r = &g_recent[i & (NC_RECENT - 1)];
        const NcExport *row = nc_kernel_export(r->ordinal);
        char result[16] = "(running)";
        if (!r->running)
            snprintf(result, sizeof result, "%08x", r->result);
        char line[256];
        int len = snprintf(line, sizeof line,
                           "Morvo-native-frontier:   call t%u %s from %08x [%08x %08x %08x %08x %08x] -> %s\n",
                           r->thread_id, row ? row->name : "?", r->caller, r->args[0], r->args[1], r->args[2],
                           r->args[3], r->args[4], result);
        // snprintf reports the untruncated length, so it is capped at the 255 characters really in
        // the buffer.
        nc_dump_line(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
    }
}

void slow_note(const char *name, uint32_t caller, const uint32_t *args, uint64_t guest_ns)
{
    if (guest_ns < NC_SLOW_NS)
        return;
    uint64_t now = nc_ke_now_ns();
    // A window opens with its first slow call rather than on a fixed beat. Ten lines fit in it,
    // and later calls are dropped until a second of guest time has passed since it opened.
    if (g_slow_count == 0 || now - g_slow_window_ns >= 1000000000ull) {
        g_slow_window_ns = now;
        g_slow_count = 0;
    }
    if (g_slow_count >= NC_SLOW_PER_WINDOW)
        return;
    g_slow_count++;
    nc_log(k_tag_slow, "%s from %08x held the CPU %.1f ms [%08x %08x %08x %08x %08x %08x]", name, caller,
           (double)guest_ns / 1e6, args[0], args[1], args[2], args[3], args[4], args[5]);
}

// NC_TRACE_KCALL, or unset the given count.
static int64_t trace_count(int64_t unset)
{
    int64_t n = nc_settings()->nc_trace_kcall;
    return n == NC_SETTINGS_UNSET ? unset : n;
}

static void trace_read_env()
{
    g_trace_armed = nc_settings()->nc_trace_kcall_at != nullptr;
    // With a trigger path set, the count waits at 0 until nc_kernel_trace_trigger matches. Without
    // one, tracing starts now for NC_TRACE_KCALL calls, or not at all if that is unset.
    g_trace_left = !g_trace_armed ? (int32_t)trace_count(0) : 0;
}

void nc_kernel_trace_trigger(const char *path)
{
    if (g_trace_left < 0)
        trace_read_env();
    const char *at = nc_settings()->nc_trace_kcall_at;
    // Matches any part of the path, and only once: disarming below keeps later matches from
    // restarting the count.
    if (!g_trace_armed || !at || !strstr(path, at))
        return;
    g_trace_armed = false;
    g_trace_left = (int32_t)trace_count(NC_TRACE_DEFAULT);
    nc_log(k_tag_trace, "trace starts at %s", path);
}

void nc_kernel_trace_call(NcKernel *kernel, NcFrame *frame, uint32_t thread_id, const char *name,
                          uint32_t caller, const uint32_t *args, uint64_t result)
{
    if (g_trace_left < 0)
        trace_read_env();
    uint32_t res = (uint32_t)result;
    char chain[NC_CHAIN_MAX + 1];
    // A traced call returns early, since its line already shows the result; it is not added to the
    // failed-call count.
    if (g_trace_left > 0) {
        g_trace_left--;
        nc_kernel_frame_chain(kernel, frame, chain, sizeof chain);
        nc_log(k_tag_trace, "t%u %s from %08x [%08x %08x %08x %08x %08x %08x] -> %08x%s | frames%s", thread_id,
               name, caller, args[0], args[1], args[2], args[3], args[4], args[5], res,
               kernel->redirected ? " (callout)" : "", chain);
        return;
    }
    // Statuses from C0000000 up are NT errors. The name prefixes limit the test to these three
    // groups, because a large value from another call need not be a status.
    if (res < 0xC0000000u || kernel->redirected ||
        (strncmp(name, "Io", 2) != 0 && strncmp(name, "Ob", 2) != 0 && strncmp(name, "Nt", 2) != 0))
        return;
    uint32_t count = ++g_failed;
    // Call 400 is still logged, 401 to 499 are skipped, and 500 is logged with the "one of 100"
    // note.
    if (count > NC_FAILED_LOGGED && count % 100 != 0)
        return;
    nc_kernel_frame_chain(kernel, frame, chain, sizeof chain);
    nc_log(k_tag, "t%u %s from %08x [%08x %08x %08x %08x %08x %08x] -> %08x | frames%s%s", thread_id, name, caller,
           args[0], args[1], args[2], args[3], args[4], args[5], res, chain,
           count > NC_FAILED_LOGGED ? " (one of 100)" : "");
}
