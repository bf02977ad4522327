// Services around the call gate: stop requests, guest callouts from inside a kernel call, the fault
// scope that hands a page fault met by host code to the title and runs the call again, the clock
// thread that wakes the guest CPU for deadlines, and the diagnostics of kernel calls (recent-call ring,
// slow calls, failed calls, on-demand trace).
#include "native/kernel/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/prctl.h>

#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/ke_time.h"

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_slow = "Morvo-native-slow";
static const char *const k_tag_trace = "Morvo-ktrace";

#define NC_RECENT 16                 // kernel calls kept for fault reports
#define NC_SLOW_NS 8000000ull        // a handler holding the CPU this long (guest time) is noted
#define NC_SLOW_PER_WINDOW 10        // slow-call lines per second of guest time
#define NC_CLOCK_TICK_NS 1000000ull  // tick period of the clock thread
#define NC_CLOCK_PAUSED_NS 100000000ull
#define NC_TRACE_DEFAULT 2000        // calls traced after a trigger when NC_TRACE_KCALL is unset
#define NC_FAILED_LOGGED 400         // failed calls logged one by one, then every 100th
#define NC_CHAIN_MAX 96              // characters of a traced frame chain

struct NcRecentCall {
    uint16_t ordinal;
    uint32_t thread_id;   // 0 without thread
    uint32_t caller;      // return address
    uint32_t result;      // low 32 bits
    uint32_t args[5];
    bool running;
};

// Recent-call ring: entry = count & 15.
static NcRecentCall g_recent[NC_RECENT];
static uint32_t g_nrecent;

// Fault scope: the jump buffer of the handler in progress and the host thread that opened it.
static thread_local NcJmpBuf *t_call_env;
static pthread_t g_scope_thread;
static thread_local uint32_t t_fault_va;
static thread_local bool t_fault_write;

// Clock thread; g_clock_mu guards the fields below it.
static pthread_mutex_t g_clock_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_clock_cv;      // on the monotonic clock
static NcCpu *g_clock_cpu;             // the CPU to interrupt
static uint64_t g_clock_due;           // guest ns of the earliest deadline; 0 = none
static bool g_clock_started;
static std::atomic<uint64_t> g_clock_ticks;   // ticks that interrupted the CPU
static int g_clock_enabled = -1;       // -1 = NC_CLOCK not yet read

// Tracing.
static int32_t g_trace_left = -1;      // calls still to trace; -1 = environment not yet read
static bool g_trace_armed;             // NC_TRACE_KCALL_AT is set and has not matched
static uint32_t g_failed;              // failed calls seen
static std::atomic<uint32_t> g_rerun_logged;
static uint64_t g_slow_window_ns;      // guest ns at which the current slow-call window began
static uint32_t g_slow_count;          // lines in it

// ---- stop requests

void nc_kernel_request_stop(NcKernel *kernel, NcFrame *, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(kernel->stop_message, sizeof kernel->stop_message, format, ap);
    va_end(ap);
    kernel->stop_requested = true;
}

// ---- callouts

static uint8_t kpcr_irql(NcKernel *kernel)
{
    uint8_t irql = 0;
    nc_guest_read(kernel->vm, NC_KPCR_IRQL, &irql, 1);
    return irql;
}

static void kpcr_set_irql(NcKernel *kernel, uint8_t irql)
{
    nc_guest_write(kernel->vm, NC_KPCR_IRQL, &irql, 1);
}

void nc_kernel_callout(NcKernel *kernel, NcFrame *frame, uint32_t target, const uint32_t *args, uint32_t count)
{
    NcThread *t = kernel->current;
    if (!t || t->ncallouts >= NC_CALLOUT_DEPTH || count > NC_KERNEL_ARGS_MAX) {
        nc_kernel_request_stop(kernel, frame, "callout to %08x: nesting too deep", target);
        return;
    }
    uint32_t esp = nc_frame_gpr(frame, 4);
    uint32_t new_esp = esp - 4 * count - 16;
    // The new frame is written whole or not at all: a guest stack that cannot hold it stops the guest.
    uint32_t words[1 + NC_KERNEL_ARGS_MAX];
    words[0] = kernel->callout_return_stub;
    memcpy(words + 1, args, 4 * count);
    uint32_t ret = 0;
    if (new_esp > esp || !nc_guest_read(kernel->vm, esp, &ret, 4) ||
        !nc_guest_write(kernel->vm, new_esp, words, 4 + 4 * count)) {
        nc_kernel_request_stop(kernel, frame, "callout to %08x: the guest stack at %08x is not mapped", target,
                               new_esp);
        return;
    }
    uint32_t d = t->ncallouts;
    t->callout_ret[d] = ret;
    t->callout_esp[d] = esp + kernel->call_pop;
    t->callout_irql[d] = 0xFF;
    t->ncallouts = d + 1;
    nc_frame_set_gpr(frame, 4, new_esp);
    nc_frame_set_eip(frame, target);
    kernel->redirected = true;
}

void nc_kernel_callout_at_irql(NcKernel *kernel, NcFrame *frame, uint32_t target, const uint32_t *args,
                               uint32_t count, uint8_t irql)
{
    NcThread *t = kernel->current;
    uint32_t before = t ? t->ncallouts : 0;
    nc_kernel_callout(kernel, frame, target, args, count);
    if (!t || t->ncallouts == before)
        return;
    t->callout_irql[before] = kpcr_irql(kernel);
    kpcr_set_irql(kernel, irql);
}

void nc_kernel_callout_return(NcKernel *kernel, NcFrame *frame)
{
    NcThread *t = kernel->current;
    if (!t || t->ncallouts == 0) {
        nc_kernel_request_stop(kernel, frame, "callout return with no callout pending");
        return;
    }
    uint32_t d = --t->ncallouts;
    nc_frame_set_gpr(frame, 4, t->callout_esp[d]);
    nc_frame_set_eip(frame, t->callout_ret[d]);
    if (t->callout_irql[d] == 0xFF)
        return;
    kpcr_set_irql(kernel, t->callout_irql[d]);
    uint8_t dpc_queued = 0;
    nc_guest_read(kernel->vm, NC_KPCR_DPC_QUEUED, &dpc_queued, 1);
    if (t->callout_irql[d] <= 1 && dpc_queued)
        kernel->resched = true;
}

// ---- fault scope and page faults

bool nc_kernel_pf_handler(NcKernel *kernel, uint32_t *handler)
{
    uint32_t gate[2];
    if (!kernel->idt || !nc_guest_read(kernel->vm, kernel->idt + 14 * 8, gate, 8))
        return false;
    uint32_t h = (gate[0] & 0xFFFF) | (gate[1] & 0xFFFF0000);
    if (handler)
        *handler = h;
    return h != kernel->unhandled_vector_stub;
}

void nc_kernel_scope_open(NcJmpBuf *env)
{
    g_scope_thread = pthread_self();
    t_call_env = env;
}

void nc_kernel_scope_close()
{
    t_call_env = nullptr;
}

void nc_kernel_call_fault(NcKernel *kernel, uint32_t fault_va, bool write)
{
    NcJmpBuf *env = t_call_env;
    if (!env || !pthread_equal(pthread_self(), g_scope_thread) || !nc_kernel_pf_handler(kernel, nullptr))
        return;
    t_call_env = nullptr;
    t_fault_va = fault_va;
    t_fault_write = write;
    nc_longjmp(env, 1);
}

void nc_kernel_guest_fault(NcKernel *kernel, NcFrame *frame, const char *name, const char *what, uint32_t va,
                           size_t len, bool write)
{
    uint32_t at = va;
    if (len && nc_guest_range_ok(va, len))
        for (uint64_t p = va / NC_VM_PAGE; p <= ((uint64_t)va + len - 1) / NC_VM_PAGE; p++)
            if (!nc_guest_mapped(kernel->vm, (uint32_t)(p * NC_VM_PAGE), 1)) {
                at = p * NC_VM_PAGE > va ? (uint32_t)(p * NC_VM_PAGE) : va;
                break;
            }
    nc_kernel_call_fault(kernel, at, write);
    if (len)
        nc_kernel_request_stop(kernel, frame, "%s: the title's %s %08x (%zu bytes) isn't mapped", name, what, va, len);
    else
        nc_kernel_request_stop(kernel, frame, "%s: the title's %s %08x isn't mapped", name, what, va);
}

void nc_kernel_scope_resumed(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t caller)
{
    if (nc_log_cap(&g_rerun_logged, 64))
        nc_log(k_tag, "kernel: %s from %08x touched %08x, paged out: it runs again", name, caller, t_fault_va);
    if (!nc_kernel_page_fault(kernel, frame, t_fault_va, t_fault_write))
        nc_kernel_request_stop(kernel, frame, "%s touched %08x, a page the guest doesn't have", name, t_fault_va);
}

bool nc_kernel_page_fault(NcKernel *kernel, NcFrame *frame, uint32_t fault_va, bool write)
{
    uint32_t h = 0;
    if (!nc_kernel_pf_handler(kernel, &h))
        return false;
    uint32_t esp = nc_frame_gpr(frame, 4);
    if (esp < 16 || !nc_guest_mapped(kernel->vm, esp - 16, 1) || !nc_guest_mapped(kernel->vm, esp - 1, 1))
        return false;
    // As the processor pushes a fault with an error code.
    uint32_t push[4] = {write ? 2u : 0u, nc_frame_eip(frame), nc_frame_cs(frame), nc_frame_eflags(frame)};
    if (!nc_guest_write(kernel->vm, esp - 16, push, sizeof push))
        return false;
    nc_frame_set_gpr(frame, 4, esp - 16);
    nc_frame_set_if(frame, false);
    nc_frame_set_eip(frame, h);
    kernel->cr2 = fault_va;
    kernel->page_faults++;
    return true;
}

// ---- the clock thread

static bool env_flag_on(const char *name, bool unset)
{
    const char *v = getenv(name);
    return v ? strtoll(v, nullptr, 10) != 0 : unset;
}

static void ns_to_timespec(uint64_t ns, struct timespec *ts)
{
    ts->tv_sec = (time_t)(ns / 1000000000ull);
    ts->tv_nsec = (long)(ns % 1000000000ull);
}

static void *clock_main(void *)
{
    nc_win_thread_name("clock");
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    bool tick = env_flag_on("NC_CLOCK_TICK", true);
    pthread_mutex_lock(&g_clock_mu);
    uint32_t refreshes = nc_ke_time_refreshes();
    for (;;) {
        uint64_t now = nc_ke_now_ns();
        if (tick)
            nc_ke_publish_time(now);
        uint64_t deadline;
        if (g_clock_due)
            deadline = tick && g_clock_due > now + NC_CLOCK_TICK_NS ? now + NC_CLOCK_TICK_NS : g_clock_due;
        else if (tick)
            deadline = now + NC_CLOCK_TICK_NS;
        else {
            pthread_cond_wait(&g_clock_cv, &g_clock_mu);
            continue;
        }
        bool paused = nc_paused();
        struct timespec ts;
        ns_to_timespec(paused ? nc_mono_ns() + NC_CLOCK_PAUSED_NS : nc_ke_host_ns(deadline), &ts);
        int rc = pthread_cond_timedwait(&g_clock_cv, &g_clock_mu, &ts);
        if (rc != ETIMEDOUT || paused)
            continue;
        now = nc_ke_now_ns();
        if (tick)
            nc_ke_publish_time(now);
        bool fire = g_clock_due && g_clock_due <= now;
        if (fire)
            g_clock_due = 0;
        uint32_t r = nc_ke_time_refreshes();
        if (tick && r == refreshes && g_nc_in_sysop == 0) {
            g_clock_ticks.fetch_add(1, std::memory_order_relaxed);
            fire = true;
        }
        refreshes = r;
        if (fire && g_clock_cpu)
            nc_cpu_request_interrupt(g_clock_cpu);
    }
    return nullptr;
}

void nc_kernel_clock_arm(NcKernel *kernel)
{
    uint64_t due = kernel->timer_due_ns;
    if (kernel->wait_due_ns && (!due || kernel->wait_due_ns < due))
        due = kernel->wait_due_ns;
    if (kernel->slice_due_ns && kernel->current == kernel->slice_thread && (!due || due > kernel->slice_due_ns))
        due = kernel->slice_due_ns;
    if (g_clock_enabled < 0)
        g_clock_enabled = env_flag_on("NC_CLOCK", true);
    if (!kernel->cpu || !g_clock_enabled || (due == 0 && g_clock_started))
        return;
    pthread_mutex_lock(&g_clock_mu);
    if (!g_clock_started) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&g_clock_cv, &attr);
        pthread_condattr_destroy(&attr);
        g_clock_cpu = kernel->cpu;
        pthread_t thread;
        pthread_attr_t tattr;
        pthread_attr_init(&tattr);
        pthread_attr_setdetachstate(&tattr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&thread, &tattr, clock_main, nullptr) == 0)
            g_clock_started = true;
        else
            nc_log(k_tag, "kernel: the clock thread can't start; timers fire at kernel calls only");
        pthread_attr_destroy(&tattr);
    }
    if (due && (!g_clock_due || g_clock_due > due)) {
        g_clock_due = due;
        pthread_cond_signal(&g_clock_cv);
    }
    pthread_mutex_unlock(&g_clock_mu);
}

uint64_t nc_kernel_clock_ticks()
{
    return g_clock_ticks.load(std::memory_order_relaxed);
}

// ---- diagnostics

void nc_kernel_frame_chain(NcKernel *kernel, NcFrame *frame, char *buffer, size_t size)
{
    if (size == 0)
        return;
    buffer[0] = 0;
    if (size <= 10)
        return;
    size_t len = 0;
    uint32_t b = nc_frame_gpr(frame, 5);
    for (int written = 0; size - len >= 10;) {
        uint32_t pair[2];   // saved EBP, return address
        if (!nc_guest_read(kernel->vm, b, pair, 8))
            break;
        len += (size_t)snprintf(buffer + len, size - len, " %08x", pair[1]);
        if (pair[0] <= b || ++written == 6)
            break;
        b = pair[0];
    }
}

uint32_t recent_add(NcThread *thread, uint16_t ordinal, uint32_t caller, const uint32_t *args)
{
    g_kcalls++;
    if (ordinal < NC_KERNEL_ORDINALS)
        g_kcount[ordinal]++;
    uint32_t entry = g_nrecent++ & (NC_RECENT - 1);
    NcRecentCall *r = &g_recent[entry];
    r->ordinal = ordinal;
    r->thread_id = thread ? thread->id : 0;
    r->caller = caller;
    r->result = 0;
    memcpy(r->args, args, sizeof r->args);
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
        nc_dump_line(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
    }
}

void slow_note(const char *name, uint32_t caller, const uint32_t *args, uint64_t guest_ns)
{
    if (guest_ns < NC_SLOW_NS)
        return;
    uint64_t now = nc_ke_now_ns();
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

static int32_t trace_count_env()
{
    const char *v = getenv("NC_TRACE_KCALL");
    return v ? (int32_t)strtol(v, nullptr, 10) : NC_TRACE_DEFAULT;
}

static void trace_read_env()
{
    g_trace_armed = getenv("NC_TRACE_KCALL_AT") != nullptr;
    g_trace_left = !g_trace_armed && getenv("NC_TRACE_KCALL") ? trace_count_env() : 0;
}

void nc_kernel_trace_trigger(const char *path)
{
    if (g_trace_left < 0)
        trace_read_env();
    const char *at = getenv("NC_TRACE_KCALL_AT");
    if (!g_trace_armed || !at || !strstr(path, at))
        return;
    g_trace_armed = false;
    g_trace_left = trace_count_env();
    nc_log(k_tag_trace, "trace starts at %s", path);
}

void nc_kernel_trace_call(NcKernel *kernel, NcFrame *frame, uint32_t thread_id, const char *name,
                          uint32_t caller, const uint32_t *args, uint64_t result)
{
    if (g_trace_left < 0)
        trace_read_env();
    uint32_t res = (uint32_t)result;
    char chain[NC_CHAIN_MAX + 1];
    if (g_trace_left > 0) {
        g_trace_left--;
        nc_kernel_frame_chain(kernel, frame, chain, sizeof chain);
        nc_log(k_tag_trace, "t%u %s from %08x [%08x %08x %08x %08x %08x %08x] -> %08x%s | frames%s", thread_id,
               name, caller, args[0], args[1], args[2], args[3], args[4], args[5], res,
               kernel->redirected ? " (callout)" : "", chain);
        return;
    }
    if (res < 0xC0000000u || kernel->redirected ||
        (strncmp(name, "Io", 2) != 0 && strncmp(name, "Ob", 2) != 0 && strncmp(name, "Nt", 2) != 0))
        return;
    uint32_t count = ++g_failed;
    if (count > NC_FAILED_LOGGED && count % 100 != 0)
        return;
    nc_kernel_frame_chain(kernel, frame, chain, sizeof chain);
    nc_log(k_tag, "t%u %s from %08x [%08x %08x %08x %08x %08x %08x] -> %08x | frames%s%s", thread_id, name, caller,
           args[0], args[1], args[2], args[3], args[4], args[5], res, chain,
           count > NC_FAILED_LOGGED ? " (one of 100)" : "");
}
