// Interrupt lines, wake-ups of the guest-CPU thread and the pause registry.
//
// A wake-up is never lost: a raiser publishes its bit, fences, then reads g_nc_idle_waiting; the idle
// wait sets that flag, fences, then re-checks the masks under g_mu. One of the two always sees the other.
#include "native/core/irq.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

static const char k_tag[] = "Morvo-native-irq";

#define LATENCY_LOG_NS 8000000ull        // a line taken later than this after it rose is logged
#define LATENCY_WINDOW_NS 1000000000ull  // the latency lines' rate window
#define LATENCY_LINES 10                 // latency lines per window
#define TRACE_COUNT 2000                 // level changes traced when NC_TRACE_IRQ gives no count

std::atomic<uint32_t> g_nc_idle_waiting;
volatile int g_nc_in_sysop;

static std::atomic<uint32_t> g_lines;                      // pending (raised) lines
static std::atomic<uint32_t> g_enabled;                    // enabled lines
static std::atomic<uint64_t> g_up_ns[NC_IRQ_LINES];        // monotonic ns each pending line rose; 0 not raised
static std::atomic<uint64_t> g_up_delay_ns[NC_IRQ_LINES];  // run-queue delay of the CPU thread at the rise
static std::atomic<uint64_t> g_lat_max_ns[NC_IRQ_LINES];   // largest rise-to-fall time since its reset
static std::atomic<NcCpu *> g_cpu;                         // the guest CPU, from nc_irq_attach
static std::atomic<long> g_cpu_tid;                        // host thread id of the guest-CPU thread; 0 before
static std::atomic<void (*)(NcCpu *)> g_request;           // the translator's interrupt request
static std::atomic<uint32_t> g_work;                       // work posted for the CPU thread
static std::atomic<uint64_t> g_lat_window_ns;              // start of the latency lines' window
static std::atomic<uint32_t> g_lat_lines;                  // latency lines in that window
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;   // guards the condition variables and below
static pthread_cond_t g_cv;                                // idle wake-up of the CPU thread
static pthread_cond_t g_pause_cv;                          // pause, idle and CPU-work changes
static NcPauseThread g_pt[NC_PAUSE_MAX];                   // pause registry in registration order
static unsigned g_npt;
static std::atomic<uint8_t> g_paused;                      // global pause flag (written under g_mu)
static uint8_t g_cpu_work;                                 // CPU work requested while paused
static pthread_once_t g_once = PTHREAD_ONCE_INIT;          // creates both condition variables

static void make_conds()
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cv, &a);
    pthread_cond_init(&g_pause_cv, &a);
    pthread_condattr_destroy(&a);
}

static void conds()
{
    pthread_once(&g_once, make_conds);
}

// Monotonic deadline now + ns, kept below the size at which a deadline means the wall clock.
static struct timespec deadline_after(uint64_t now, uint64_t ns)
{
    const uint64_t max = (uint64_t)NC_DEADLINE_MONO_MAX_S * 1000000000ull;
    uint64_t t = ns < max - now ? now + ns : max;
    return timespec{(time_t)(t / 1000000000ull), (long)(t % 1000000000ull)};
}

static uint64_t ts_ns(const struct timespec &t)
{
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

void nc_irq_init()
{
    conds();
    pthread_mutex_lock(&g_mu);
    g_lines = 0;
    g_enabled = 0;
    for (unsigned i = 0; i < NC_IRQ_LINES; i++) {
        g_up_ns[i] = 0;
        g_up_delay_ns[i] = 0;
        g_lat_max_ns[i] = 0;
    }
    g_cpu = nullptr;
    g_cpu_tid = 0;
    g_request = nullptr;
    g_work = 0;
    g_nc_idle_waiting = 0;
    g_lat_window_ns = 0;
    g_lat_lines = 0;
    g_npt = 0;
    g_paused = 0;
    g_cpu_work = 0;
    pthread_mutex_unlock(&g_mu);
}

void nc_irq_set_request(void (*request)(NcCpu *cpu))
{
    g_request = request;
}

static void request_cpu()
{
    NcCpu *cpu = g_cpu.load();
    void (*request)(NcCpu *) = g_request.load();
    if (cpu && request)
        request(cpu);
}

static void wake_cpu()
{
    request_cpu();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_nc_idle_waiting.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&g_mu);
        pthread_cond_broadcast(&g_cv);
        pthread_mutex_unlock(&g_mu);
    }
}

static long trace_count(const char *v)
{
    const char *colon = v ? strchr(v, ':') : nullptr;
    return colon ? strtol(colon + 1, nullptr, 10) : TRACE_COUNT;
}

// NC_TRACE_IRQ = line[:count]: logs that line's first count level changes.
static void trace(unsigned line, bool level)
{
    const char *v = nc_settings()->nc_trace_irq;
    static const long s_line = v && *v ? strtol(v, nullptr, 10) : -1;
    static std::atomic<long> s_left{trace_count(v)};
    if (s_line != (long)line || s_left.load(std::memory_order_relaxed) <= 0)
        return;
    bool pending = (g_lines.load() >> line) & 1;
    if (pending == level || s_left.fetch_sub(1) <= 0)
        return;
    uint64_t now = nc_irq_now_ns();
    nc_log(k_tag, "%ld.%06ld line %u %s", (long)(now / 1000000000ull), (long)(now % 1000000000ull / 1000), line,
           level ? "up" : "down");
}

static void note_latency(unsigned line, uint64_t lat)
{
    uint64_t max = g_lat_max_ns[line].load();
    while (lat > max && !g_lat_max_ns[line].compare_exchange_weak(max, lat)) {
    }
    if (lat < LATENCY_LOG_NS + 1)
        return;
    uint64_t now = nc_irq_now_ns();
    uint64_t start = g_lat_window_ns.load();
    if (now - start > LATENCY_WINDOW_NS && g_lat_window_ns.compare_exchange_strong(start, now))
        g_lat_lines = 0;
    if (g_lat_lines.fetch_add(1) < LATENCY_LINES)
        nc_log(k_tag, "line %u taken %.1f ms after it rose", line, (double)lat / 1e6);
}

void nc_irq_set(unsigned line, bool level)
{
    if (line >= NC_IRQ_LINES)
        return;
    trace(line, level);
    uint32_t bit = 1u << line;
    if (level) {
        if (g_lines.load() & bit)
            return;
        g_up_delay_ns[line] = nc_irq_delay_ns();
        g_up_ns[line] = nc_irq_now_ns();
        uint32_t old = g_lines.fetch_or(bit);
        if (!(old & bit) && (g_enabled.load() & bit))
            wake_cpu();
        return;
    }
    uint32_t old = g_lines.fetch_and(~bit);
    if (!(old & bit))
        return;
    uint64_t up = g_up_ns[line].exchange(0);
    if (up)
        note_latency(line, nc_irq_now_ns() - up);
}

void nc_irq_enable(unsigned line, bool on)
{
    if (line >= NC_IRQ_LINES)
        return;
    uint32_t bit = 1u << line;
    if (!on) {
        g_enabled.fetch_and(~bit);
        return;
    }
    g_enabled.fetch_or(bit);
    if (g_lines.load() & bit)
        wake_cpu();
}

uint32_t nc_irq_lines()
{
    return g_lines.load() & g_enabled.load();
}

void nc_irq_state(uint32_t *enabled, uint32_t *pending)
{
    *enabled = g_enabled.load();
    *pending = g_lines.load();
}

void nc_irq_state_set(uint32_t enabled, uint32_t pending)
{
    g_enabled = enabled;
    g_lines = pending;
}

void nc_irq_attach(NcCpu *cpu)
{
    g_cpu_tid = nc_gettid();
    g_cpu = cpu;
    if (nc_irq_lines())
        request_cpu();
}

bool nc_irq_cpu_thread()
{
    long tid = g_cpu_tid.load();
    return tid != 0 && tid == nc_gettid();
}

uint32_t nc_irq_idle_wait(uint64_t deadline_ns, uint64_t timeout_ns)
{
    conds();
    struct timespec until = deadline_after(nc_irq_now_ns(), timeout_ns);
    if (deadline_ns && deadline_ns < ts_ns(until))
        until = deadline_after(0, deadline_ns);
    g_nc_idle_waiting.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    pthread_mutex_lock(&g_mu);
    while (!nc_irq_lines() && !g_work.load()) {
        nc_cond_timedwait(&g_cv, &g_mu, &until);
        if (nc_irq_now_ns() >= ts_ns(until))
            break;
    }
    pthread_mutex_unlock(&g_mu);
    g_nc_idle_waiting.store(0);
    return nc_irq_lines();
}

void nc_irq_post_work()
{
    g_work.store(1);
    wake_cpu();
}

bool nc_irq_take_work()
{
    return g_work.load() && g_work.exchange(0);
}

uint64_t nc_irq_now_ns()
{
    return nc_mono_ns();
}

uint64_t nc_irq_rise_ns(unsigned line)
{
    return line < NC_IRQ_LINES ? g_up_ns[line].load() : 0;
}

uint64_t nc_irq_rise_cpu_ns(unsigned)
{
    return 0;
}

uint64_t nc_irq_rise_delay_ns(unsigned line)
{
    return line < NC_IRQ_LINES ? g_up_delay_ns[line].load() : 0;
}

uint64_t nc_irq_cpu_ns()
{
    return 0;
}

uint64_t nc_irq_delay_ns()
{
    long tid = g_cpu_tid.load();
    if (nc_settings()->nc_irq_sched == 0 || tid == 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
    int fd = nc_open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    char buf[96];
    ssize_t n = nc_pread(fd, buf, sizeof buf - 1, 0);
    nc_close(fd);
    unsigned long long run = 0, wait = 0;
    if (n <= 0)
        return 0;
    buf[n] = 0;
    if (sscanf(buf, "%llu %llu", &run, &wait) != 2)
        return 0;
    return wait;
}

uint64_t nc_irq_latency_max(unsigned line, bool reset)
{
    if (line >= NC_IRQ_LINES)
        return 0;
    return reset ? g_lat_max_ns[line].exchange(0) : g_lat_max_ns[line].load();
}

// Registry index of the calling thread, or -1. Under g_mu.
static int self_index()
{
    for (unsigned i = 0; i < g_npt; i++)
        if (pthread_equal(g_pt[i].thread, pthread_self()))
            return (int)i;
    return -1;
}

void nc_pause_register(const char *name)
{
    static std::atomic<uint32_t> s_full_logged;
    nc_win_thread_name(name);
    conds();
    pthread_mutex_lock(&g_mu);
    if (self_index() < 0) {
        if (g_npt < NC_PAUSE_MAX)
            g_pt[g_npt++] = NcPauseThread{pthread_self(), name, 0};
        else if (s_full_logged.fetch_add(1) == 0)
            nc_log(k_tag, "pause: no room for thread %s; it won't pause", name);
    }
    pthread_mutex_unlock(&g_mu);
}

void nc_pause_idle(bool idle)
{
    conds();
    pthread_mutex_lock(&g_mu);
    int i = self_index();
    if (i >= 0) {
        g_pt[i].idle = idle;
        pthread_cond_broadcast(&g_pause_cv);
    }
    pthread_mutex_unlock(&g_mu);
}

void nc_pause_wait()
{
    conds();
    pthread_mutex_lock(&g_mu);
    int i = self_index();
    if (i >= 0) {
        g_pt[i].idle = 1;
        pthread_cond_broadcast(&g_pause_cv);
    }
    // Device threads stay until the pause ends; the CPU thread (unregistered) also leaves for work.
    while (g_paused.load() && (i >= 0 || !g_cpu_work))
        pthread_cond_wait(&g_pause_cv, &g_mu);
    if (i >= 0)
        g_pt[i].idle = 0;
    pthread_mutex_unlock(&g_mu);
}

void nc_pause_set(bool on)
{
    conds();
    pthread_mutex_lock(&g_mu);
    g_paused = on;
    pthread_cond_broadcast(&g_pause_cv);
    pthread_mutex_unlock(&g_mu);
    if (on) {
        g_work.store(1);
        wake_cpu();
    }
}

bool nc_paused()
{
    return g_paused.load() != 0;
}

bool nc_pause_quiesce(uint64_t timeout_ns, const char **busy)
{
    conds();
    struct timespec until = deadline_after(nc_irq_now_ns(), timeout_ns);
    pthread_mutex_lock(&g_mu);
    for (;;) {
        const NcPauseThread *t = nullptr;
        for (unsigned i = 0; i < g_npt && !t; i++)
            if (!g_pt[i].idle)
                t = &g_pt[i];
        if (!t) {
            pthread_mutex_unlock(&g_mu);
            return true;
        }
        if (nc_irq_now_ns() >= ts_ns(until)) {
            if (busy)
                *busy = t->name;
            pthread_mutex_unlock(&g_mu);
            return false;
        }
        nc_cond_timedwait(&g_pause_cv, &g_mu, &until);
    }
}

void nc_pause_kick()
{
    conds();
    pthread_mutex_lock(&g_mu);
    g_cpu_work = 1;
    pthread_cond_broadcast(&g_pause_cv);
    pthread_mutex_unlock(&g_mu);
}

bool nc_pause_cpu_work()
{
    pthread_mutex_lock(&g_mu);
    bool work = g_cpu_work;
    g_cpu_work = 0;
    pthread_mutex_unlock(&g_mu);
    return work;
}
