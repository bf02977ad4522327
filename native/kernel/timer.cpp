// Timers and DPCs: the table of armed timers and its firing, the DPC ring with dispatch on the DPC
// thread and the end of a DPC (with its slow-DPC report), and the timer and DPC exports.
#include "native/kernel/timer.h"

#include <atomic>

#include "native/core/log.h"
#include "native/core/rec.h"
#include "native/cpu/cpu.h"
#include "native/kernel/apc.h"
#include "native/kernel/irql.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_clock.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/kstate.h"
#include "native/kernel/object.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/ps_thread.h"

#include <cstring>

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_dpc = "Morvo-native-dpc";

// Guest KTIMER, 40 bytes: dispatcher header, then these.
#define NC_KTIMER_BYTES 40u
#define NC_KTIMER_SIZE 10          // header Size in 32-bit words
#define NC_KTIMER_DUE 16u          // u64 absolute interrupt time (100 ns)
#define NC_KTIMER_LIST 24u         // TimerListEntry
#define NC_KTIMER_DPC 32u
#define NC_KTIMER_PERIOD 36u       // i32 ms
#define NC_DISP_INSERTED 3u
#define NC_DISP_SIGNAL 4u
#define NC_DISP_WAIT_LIST 8u
// Guest KDPC, as used.
#define NC_KDPC_BYTES 28u
#define NC_KDPC_INSERTED 2u
#define NC_KDPC_ROUTINE 12u
#define NC_KDPC_CONTEXT 16u
#define NC_KDPC_ARG1 20u
#define NC_KDPC_ARG2 24u
// Timer information of NtQueryTimer.
#define NC_TIMER_INFO_STATE 8u

#define NC_TIMER_LAST_NS (1ull << 62)     // due times further out (146 years) are clamped here
#define NC_TIMER_PERIOD_MAX_NS (0x7FFFFFFFull * 1000000)   // the longest period a guest can give
#define NC_DPC_STACK 0x4000u
#define NC_DPC_PRIORITY 1000              // above every guest priority
#define NC_DPC_SLOW_NS 8000000ull         // a DPC that waited or ran longer is reported
#define NC_DPC_SLOW_LINES 20u             // slow-DPC lines per window
#define NC_DPC_SLOW_WINDOW_NS 1000000000ull

// One armed timer.
struct NcTimerEntry {
    uint32_t timer;        // guest KTIMER
    uint64_t due_ns;       // guest ns at which it fires
    uint64_t period_ns;    // 0 = one-shot
    uint32_t apc;          // APC routine (NtSetTimerEx); 0 = none
    uint32_t apc_ctx;
    uint32_t apc_thread;   // guest thread object of the thread that set it
};

// Figures of the running DPC and the one before, for the slow-DPC line; not saved.
struct NcDpcRun {
    uint32_t routine;            // running DPC's routine
    uint32_t prev_routine;       // the DPC before it
    uint64_t start_ns;           // guest ns when the running one started
    uint64_t wait_ns;            // its time from queueing to start
    uint64_t prev_ran_ns;        // run time of the one before
    uint32_t refused_running;    // dispatches refused because a DPC was running
    uint32_t refused_irql;       // ... because the IRQL was 2 or more
    uint8_t refused_irql_last;   // the IRQL at the last such refusal
    uint32_t seen_running;       // the three above as they stood when the running DPC started
    uint32_t seen_irql;
    uint8_t seen_irql_last;
    uint64_t window_ns;          // start of the slow-DPC log window
    uint32_t window_lines;       // lines logged in it
};

// Timers and DPCs; nc_timer_register resets the block.
static struct {
    NcTimerEntry timers[NC_TIMERS];   // armed timers, packed at the front in no order
    uint32_t ntimers;
    uint32_t dpcs[NC_DPC_RING];       // queued KDPCs; the n-th is at (g_tm.dpc_head + n) % NC_DPC_RING
    uint64_t dpc_t[NC_DPC_RING];      // guest ns when each was queued
    uint32_t dpc_head;
    uint32_t ndpcs;
    NcDpcRun dpc_run;
} g_tm;

// ---- guest bytes

// ---- the timer table

static NcTimerEntry *find(uint32_t timer)
{
    for (uint32_t i = 0; i < g_tm.ntimers; i++)
        if (g_tm.timers[i].timer == timer)
            return &g_tm.timers[i];
    return nullptr;
}

// timer_due_ns from the table, and the clock thread told.
static void rearm(NcKernel *k)
{
    uint64_t earliest = 0;
    for (uint32_t i = 0; i < g_tm.ntimers; i++)
        if (!earliest || g_tm.timers[i].due_ns < earliest)
            earliest = g_tm.timers[i].due_ns;
    k->timer_due_ns = earliest;
    nc_kernel_clock_arm(k);
}

// Takes a timer out of the table; true when it was armed.
static bool disarm(NcKernel *k, uint32_t timer)
{
    NcTimerEntry *e = find(timer);
    nc_guest_put8(k->vm, timer + NC_DISP_INSERTED, 0);
    if (!e)
        return false;
    *e = g_tm.timers[--g_tm.ntimers];
    rearm(k);
    return true;
}

static void timer_init(NcKernel *k, uint32_t timer, uint32_t type)
{
    disarm(k, timer);
    uint8_t b[NC_KTIMER_BYTES] = {};
    b[0] = (uint8_t)((type & 1) + NC_DISP_TIMER_NOTIFICATION);
    b[2] = NC_KTIMER_SIZE;
    for (uint32_t list : {NC_DISP_WAIT_LIST, NC_KTIMER_LIST}) {
        uint32_t self = timer + list;
        memcpy(b + list, &self, 4);
        memcpy(b + list + 4, &self, 4);
    }
    nc_guest_write(k->vm, timer, b, sizeof b);
}

// Arms a timer: due in 100 ns units, negative relative, else absolute system time; period in ms (0 or
// less = one-shot). Returns whether it was armed before; *entry is its new table entry, null when the
// table is full.
static bool timer_set(NcKernel *k, uint32_t timer, int64_t due, int32_t period, uint32_t dpc, NcTimerEntry **entry)
{
    static std::atomic<uint32_t> s_logged;
    *entry = nullptr;
    bool was = disarm(k, timer);
    nc_guest_put32(k->vm, timer + NC_DISP_SIGNAL, 0);
    nc_guest_put32(k->vm, timer + NC_KTIMER_DPC, dpc);
    nc_guest_put32(k->vm, timer + NC_KTIMER_PERIOD, (uint32_t)period);
    uint64_t rel;
    if (due < 0) {
        rel = 0 - (uint64_t)due;
    } else {
        int64_t left = due - nc_ke_system_time();
        rel = left > 0 ? (uint64_t)left : 0;
    }
    uint64_t due_time = rel + nc_ke_interrupt_time();
    nc_guest_write(k->vm, timer + NC_KTIMER_DUE, &due_time, 8);
    if (g_tm.ntimers == NC_TIMERS) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "ke: out of timer slots");
        return was;
    }
    uint64_t now = nc_ke_now_ns();
    uint64_t due_ns = now >= NC_TIMER_LAST_NS || rel > (NC_TIMER_LAST_NS - now) / 100 ? NC_TIMER_LAST_NS
                                                                                        : now + rel * 100;
    NcTimerEntry *e = &g_tm.timers[g_tm.ntimers++];
    *e = {timer, due_ns ? due_ns : 1, period > 0 ? (uint64_t)period * 1000000 : 0, 0, 0, 0};
    nc_guest_put8(k->vm, timer + NC_DISP_INSERTED, 1);
    rearm(k);
    *entry = e;
    return was;
}

uint64_t nc_timer_poll(NcKernel *k, bool *fired)
{
    *fired = false;
    uint64_t now = nc_ke_now_ns();
    if (!k->timer_due_ns || k->timer_due_ns > now)
        return k->timer_due_ns;
    uint64_t st = (uint64_t)nc_ke_system_time();
    uint32_t lo = (uint32_t)st, hi = (uint32_t)(st >> 32);
    for (uint32_t i = 0; i < g_tm.ntimers;) {
        NcTimerEntry *e = &g_tm.timers[i];
        if (e->due_ns > now) {
            i++;
            continue;
        }
        nc_guest_put32(k->vm, e->timer + NC_DISP_SIGNAL, 1);
        if (uint32_t dpc = nc_guest_u32(k->vm, e->timer + NC_KTIMER_DPC))
            nc_dpc_queue(k, dpc, lo, hi);
        if (e->apc) {
            if (NcThread *t = nc_ps_thread_of(k, e->apc_thread)) {
                NcApc apc = {0, e->apc, e->apc_ctx, lo, hi};
                nc_apc_queue(k, t, &apc);
            }
        }
        *fired = true;
        if (e->period_ns) {
            e->due_ns = e->due_ns + e->period_ns > now ? e->due_ns + e->period_ns : now + e->period_ns;
            i++;
        } else {
            nc_guest_put8(k->vm, e->timer + NC_DISP_INSERTED, 0);
            *e = g_tm.timers[--g_tm.ntimers];
        }
    }
    rearm(k);
    return k->timer_due_ns;
}

// ---- the DPC ring

static void dpc_flag(NcKernel *k)
{
    nc_guest_put8(k->vm, NC_KPCR_DPC_QUEUED, g_tm.ndpcs != 0);
}

bool nc_dpc_queue(NcKernel *k, uint32_t dpc, uint32_t arg1, uint32_t arg2)
{
    if (!nc_guest_mapped(k->vm, dpc, NC_KDPC_BYTES) || nc_guest_u8(k->vm, dpc + NC_KDPC_INSERTED) || g_tm.ndpcs >= NC_DPC_RING)
        return false;
    nc_guest_put8(k->vm, dpc + NC_KDPC_INSERTED, 1);
    nc_kernel_gpu_trace(NC_GTR_DPC_QUEUE, nc_guest_u32(k->vm, dpc + NC_KDPC_ROUTINE));
    nc_guest_put32(k->vm, dpc + NC_KDPC_ARG1, arg1);
    nc_guest_put32(k->vm, dpc + NC_KDPC_ARG2, arg2);
    uint32_t slot = (g_tm.dpc_head + g_tm.ndpcs) % NC_DPC_RING;
    g_tm.dpcs[slot] = dpc;
    g_tm.dpc_t[slot] = nc_ke_now_ns();
    g_tm.ndpcs++;
    dpc_flag(k);
    if (nc_irql_get(k) < NC_IRQL_DISPATCH)
        k->resched = true;
    return true;
}

// Scheduler: starts the oldest DPC on the DPC thread when no DPC runs and the IRQL is below 2.
void nc_dpc_dispatch(NcKernel *k)
{
    if (!g_tm.ndpcs)
        return;
    NcDpcRun &r = g_tm.dpc_run;
    uint8_t irql = nc_irql_get(k);
    if (k->in_dpc || irql >= NC_IRQL_DISPATCH) {
        nc_kernel_gpu_trace(NC_GTR_DPC_REFUSED, (uint32_t)k->in_dpc << 8 | irql);
        if (k->in_dpc) {
            r.refused_running++;
        } else {
            r.refused_irql++;
            r.refused_irql_last = irql;
        }
        return;
    }
    if (!k->dpc_thread && !(k->dpc_thread = nc_ps_kernel_thread(k, NC_DPC_STACK, NC_DPC_PRIORITY)))
        return;
    NcThread *t = k->dpc_thread;
    uint32_t dpc = g_tm.dpcs[g_tm.dpc_head];
    uint64_t now = nc_ke_now_ns();
    uint32_t routine = nc_guest_u32(k->vm, dpc + NC_KDPC_ROUTINE);
    nc_kernel_gpu_trace(NC_GTR_DPC_RUN, routine);
    r.routine = routine;
    r.start_ns = now;
    r.wait_ns = now - g_tm.dpc_t[g_tm.dpc_head];
    r.seen_running = r.refused_running;
    r.seen_irql = r.refused_irql;
    r.seen_irql_last = r.refused_irql_last;
    r.refused_running = r.refused_irql = 0;
    r.refused_irql_last = 0;
    g_tm.dpc_head = (g_tm.dpc_head + 1) % NC_DPC_RING;
    g_tm.ndpcs--;
    dpc_flag(k);
    nc_guest_put8(k->vm, dpc + NC_KDPC_INSERTED, 0);

    // stdcall DeferredRoutine(Dpc, DeferredContext, SystemArgument1, SystemArgument2)
    uint32_t top = t->frame_top ? t->frame_top : t->stack_base;
    uint32_t words[5] = {k->dpc_return_stub, dpc, nc_guest_u32(k->vm, dpc + NC_KDPC_CONTEXT),
                         nc_guest_u32(k->vm, dpc + NC_KDPC_ARG1), nc_guest_u32(k->vm, dpc + NC_KDPC_ARG2)};
    nc_guest_write(k->vm, top - 36, words, sizeof words);
    nc_context_init(k->cpu, &t->context, routine, top - 36);
    t->fresh = true;
    t->state = NC_THREAD_READY;
    k->in_dpc = true;
    k->dpc_saved_irql = irql;
    nc_irql_set(k, NC_IRQL_DISPATCH);
}

// Service operation 1022: the DPC routine returned; the DPC thread parks until the next dispatch.
void nc_dpc_return(NcKernel *k, NcFrame *frame)
{
    NcThread *t = k->dpc_thread;
    if (!k->in_dpc || !t || k->current != t) {
        nc_kernel_request_stop(k, frame, "DPC return with no DPC running");
        return;
    }
    NcDpcRun &r = g_tm.dpc_run;
    uint64_t now = nc_ke_now_ns();
    uint64_t ran = now - r.start_ns;
    if (r.wait_ns > g_nc_sched.dpc_wait_max_ns)
        g_nc_sched.dpc_wait_max_ns = r.wait_ns;
    if (ran > g_nc_sched.dpc_run_max_ns)
        g_nc_sched.dpc_run_max_ns = ran;
    if (r.wait_ns > NC_DPC_SLOW_NS || ran > NC_DPC_SLOW_NS) {
        g_nc_sched.dpc_over_8ms++;
        if (!r.window_lines || now - r.window_ns > NC_DPC_SLOW_WINDOW_NS) {
            r.window_ns = now;
            r.window_lines = 0;
        }
        if (r.window_lines < NC_DPC_SLOW_LINES) {
            r.window_lines++;
            nc_log(k_tag_dpc,
                   "dpc %08x waited %.1f ms, ran %.1f ms (the one before: %08x, %.1f ms; refused meanwhile: %u for a "
                   "DPC running, %u for the IRQL (%u))",
                   r.routine, r.wait_ns / 1e6, ran / 1e6, r.prev_routine, r.prev_ran_ns / 1e6, r.seen_running,
                   r.seen_irql, r.seen_irql_last);
        }
    }
    r.prev_routine = r.routine;
    r.prev_ran_ns = ran;
    k->in_dpc = false;
    nc_irql_set(k, k->dpc_saved_irql);
    t->state = NC_THREAD_SUSPENDED;
    k->resched = true;
}

// ---- exports

// The timer behind an Nt handle; 0 when the handle is not an open timer.
static uint32_t timer_of(NcKernel *k, uint32_t handle)
{
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    return body && type == NC_OB_TIMER ? body : 0;
}

static uint8_t signalled(NcKernel *k, uint32_t timer)
{
    return nc_guest_u32(k->vm, timer + NC_DISP_SIGNAL) != 0;
}

static int64_t due_arg(uint32_t lo, uint32_t hi)
{
    return (int64_t)(((uint64_t)hi << 32) | lo);
}

static uint64_t KeInitializeTimerEx(NcKernel *k, NcFrame *, const uint32_t *a)
{
    timer_init(k, a[0], a[1]);
    return 0;
}

static uint64_t KeSetTimer(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcTimerEntry *e;
    return timer_set(k, a[0], due_arg(a[1], a[2]), 0, a[3], &e);
}

static uint64_t KeSetTimerEx(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcTimerEntry *e;
    return timer_set(k, a[0], due_arg(a[1], a[2]), (int32_t)a[3], a[4], &e);
}

static uint64_t KeCancelTimer(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return disarm(k, a[0]);
}

static uint64_t NtCreateTimer(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t body = nc_ob_create(k, NC_OB_TIMER, NC_KTIMER_BYTES);
    uint32_t handle = body ? nc_ob_handle(k, body, NC_OB_TIMER) : 0;
    if (!handle)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    timer_init(k, body, a[2]);
    nc_guest_put32(k->vm, a[0], handle);
    return NC_STATUS_SUCCESS;
}

static uint64_t NtSetTimerEx(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t timer = timer_of(k, a[0]);
    if (!timer)
        return NC_STATUS_INVALID_HANDLE;
    int64_t due;
    if (!nc_guest_read(k->vm, a[1], &due, 8))
        return NC_STATUS_INVALID_PARAMETER;
    if (a[7])
        nc_guest_put8(k->vm, a[7], signalled(k, timer));
    NcTimerEntry *e;
    timer_set(k, timer, due, (int32_t)a[6], 0, &e);
    if (e && a[2] && k->current) {
        e->apc = a[2];
        e->apc_ctx = a[4];
        e->apc_thread = k->current->ethread;
    }
    return NC_STATUS_SUCCESS;
}

static uint64_t NtCancelTimer(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t timer = timer_of(k, a[0]);
    if (!timer)
        return NC_STATUS_INVALID_HANDLE;
    disarm(k, timer);
    if (a[1])
        nc_guest_put8(k->vm, a[1], signalled(k, timer));
    return NC_STATUS_SUCCESS;
}

static uint64_t NtQueryTimer(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t timer = timer_of(k, a[0]);
    if (!timer)
        return NC_STATUS_INVALID_HANDLE;
    const NcTimerEntry *e = find(timer);
    uint64_t now = nc_ke_now_ns();
    int64_t remaining = e && e->due_ns > now ? (int64_t)((e->due_ns - now) / 100) : 0;
    uint8_t info[NC_TIMER_INFO_STATE + 1];
    memcpy(info, &remaining, 8);
    info[NC_TIMER_INFO_STATE] = signalled(k, timer);
    nc_guest_write(k->vm, a[1], info, sizeof info);
    return NC_STATUS_SUCCESS;
}

static uint64_t KeInsertQueueDpc(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return nc_dpc_queue(k, a[0], a[1], a[2]);
}

static uint64_t KeRemoveQueueDpc(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t dpc = a[0];
    for (uint32_t n = 0; n < g_tm.ndpcs; n++) {
        if (g_tm.dpcs[(g_tm.dpc_head + n) % NC_DPC_RING] != dpc)
            continue;
        for (uint32_t m = n; m + 1 < g_tm.ndpcs; m++) {
            uint32_t to = (g_tm.dpc_head + m) % NC_DPC_RING, from = (to + 1) % NC_DPC_RING;
            g_tm.dpcs[to] = g_tm.dpcs[from];
            g_tm.dpc_t[to] = g_tm.dpc_t[from];
        }
        g_tm.ndpcs--;
        dpc_flag(k);
        nc_guest_put8(k->vm, dpc + NC_KDPC_INSERTED, 0);
        return 1;
    }
    return 0;
}

static uint64_t KeIsExecutingDpc(NcKernel *k, NcFrame *, const uint32_t *)
{
    return k->in_dpc;
}

// ---- registration

void nc_timer_register(NcKernel *k)
{
    g_tm = {};
    nc_kernel_impl(k, "KeInitializeTimerEx", KeInitializeTimerEx);
    nc_kernel_impl(k, "KeSetTimer", KeSetTimer);
    nc_kernel_impl(k, "KeSetTimerEx", KeSetTimerEx);
    nc_kernel_impl(k, "KeCancelTimer", KeCancelTimer);
    nc_kernel_impl(k, "NtCreateTimer", NtCreateTimer);
    nc_kernel_impl(k, "NtSetTimerEx", NtSetTimerEx);
    nc_kernel_impl(k, "NtCancelTimer", NtCancelTimer);
    nc_kernel_impl(k, "NtQueryTimer", NtQueryTimer);
    nc_kernel_impl(k, "KeInsertQueueDpc", KeInsertQueueDpc);
    nc_kernel_impl(k, "KeRemoveQueueDpc", KeRemoveQueueDpc);
    nc_kernel_impl(k, "KeIsExecutingDpc", KeIsExecutingDpc);
}

// ---- savestate section "TIMR": the armed timers and the queued DPCs, oldest first

struct NcTimerState {
    uint32_t ntimers;
    uint32_t ndpcs;
};
struct NcDpcEntry {
    uint32_t dpc;
    uint64_t queued_ns;
};
static const NcField k_timer_state_fields[] = {
    NC_FIELD(NcTimerState, ntimers, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcTimerState, ndpcs, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcTimerState = NC_REC(NcTimerState, k_timer_state_fields);
static const NcField k_timer_entry_fields[] = {
    NC_FIELD(NcTimerEntry, timer, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcTimerEntry, due_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcTimerEntry, period_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcTimerEntry, apc, NC_FIELD_U32, 1, 2),
    NC_FIELD(NcTimerEntry, apc_ctx, NC_FIELD_U32, 1, 2),
    NC_FIELD(NcTimerEntry, apc_thread, NC_FIELD_U32, 1, 2),
};
static const NcRec nc_rec_NcTimerEntry = NC_REC(NcTimerEntry, k_timer_entry_fields);
static const NcField k_dpc_entry_fields[] = {
    NC_FIELD(NcDpcEntry, dpc, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcDpcEntry, queued_ns, NC_FIELD_U64, 1, 1),
};
static const NcRec nc_rec_NcDpcEntry = NC_REC(NcDpcEntry, k_dpc_entry_fields);

bool nc_timr_state_save(NcBuf *buf)
{
    NcTimerState st = {g_tm.ntimers, g_tm.ndpcs};
    nc_rec_put(buf, &nc_rec_NcTimerState, &st);
    nc_recs_put(buf, &nc_rec_NcTimerEntry, g_tm.timers, sizeof *g_tm.timers, g_tm.ntimers);
    for (uint32_t i = 0; i < g_tm.ndpcs; i++) {
        uint32_t slot = (g_tm.dpc_head + i) % NC_DPC_RING;
        NcDpcEntry e = {g_tm.dpcs[slot], g_tm.dpc_t[slot]};
        nc_rec_put(buf, &nc_rec_NcDpcEntry, &e);
    }
    return true;
}

bool nc_timr_state_load(NcRd *rd, uint32_t version)
{
    NcTimerState st = {};
    nc_rec_get(rd, &nc_rec_NcTimerState, &st, version);
    if (rd->overrun || st.ntimers > NC_TIMERS || st.ndpcs > NC_DPC_RING)
        return false;
    memset(g_tm.timers, 0, sizeof g_tm.timers);
    nc_recs_get(rd, &nc_rec_NcTimerEntry, g_tm.timers, sizeof *g_tm.timers, st.ntimers, version);
    g_tm.ntimers = st.ntimers;
    // What arming a timer leaves: a due time within the clamp, a period a guest can give. A longer period
    // would wrap the next due time below the clock, and the timer would fire without end.
    for (uint32_t i = 0; i < st.ntimers; i++) {
        const NcTimerEntry *e = &g_tm.timers[i];
        if (!e->due_ns || e->due_ns > NC_TIMER_LAST_NS || e->period_ns > NC_TIMER_PERIOD_MAX_NS) {
            g_tm.ntimers = 0;
            return false;
        }
    }
    g_tm.dpc_head = 0;
    for (uint32_t i = 0; i < st.ndpcs; i++) {
        NcDpcEntry e = {};
        nc_rec_get(rd, &nc_rec_NcDpcEntry, &e, version);
        g_tm.dpcs[i] = e.dpc;
        g_tm.dpc_t[i] = e.queued_ns;
    }
    g_tm.ndpcs = st.ndpcs;
    return !rd->overrun;
}

// After a load: the KPCR's DPC flag follows the restored ring.
void nc_dpc_sync(NcKernel *k)
{
    nc_guest_put8(k->vm, NC_KPCR_DPC_QUEUED, g_tm.ndpcs != 0);
}
