/*
 * Sleeps on a host thread until the earliest kernel deadline and asks the guest CPU for an
 * interrupt once it passes. Arming reduces the kernel's due times to one value, then lowers the
 * shared deadline under the mutex and signals the thread. The thread clears that deadline as it
 * fires, so the next one has to be armed again. In tick mode the thread also wakes about once a
 * millisecond, unless paused, to publish guest time.
 */
#include "native/kernel/kernel_clock.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sys/prctl.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/cpu/cpu.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel.h"

static const char *const k_tag = "Morvo-native";

#define NC_CLOCK_TICK_NS 1000000ull  // tick period of the clock thread
#define NC_CLOCK_PAUSED_NS 100000000ull

// g_clock_mu guards the fields below it; the thread runs for the life of the process, so nothing resets them.
static pthread_mutex_t g_clock_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_clock_cv;      // on the monotonic clock
static NcCpu *g_clock_cpu;             // the CPU to interrupt
static uint64_t g_clock_due;           // guest ns of the earliest deadline; 0 = none
static bool g_clock_started;
static std::atomic<uint64_t> g_clock_ticks;   // ticks that interrupted the CPU

static void ns_to_timespec(uint64_t ns, struct timespec *ts)
{
    ts->tv_sec = (time_t)(ns / 1000000000ull);
    ts->tv_nsec = (long)(ns % 1000000000ull);
}

static void *clock_main(void *)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    bool tick = nc_settings()->nc_clock_tick != 0;
    pthread_mutex_lock(&g_clock_mu);
    uint32_t refreshes = nc_ke_time_refreshes();
    for (;;) {
        uint64_t now = nc_ke_now_ns();
        if (tick)
            nc_ke_publish_time(now);
        uint64_t deadline;
        // A tick can shorten the wait but not lengthen it: a deadline 5 ms ahead sleeps 1 ms, one
        // 0.3 ms ahead sleeps 0.3 ms.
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
        // The condition variable runs on host monotonic time, so a guest deadline is converted
        // first.
        ns_to_timespec(paused ? nc_mono_ns() + NC_CLOCK_PAUSED_NS : nc_ke_host_ns(deadline), &ts);
        int rc = pthread_cond_timedwait(&g_clock_cv, &g_clock_mu, &ts);
        // A signal brings an earlier deadline, so the wait is worked out afresh; a time-out under
        // pause must not fire anything.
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
    // Zero means no deadline and must not win the minimum: timer 0, wait 700, slice 500 gives 500,
    // or 700 if the slice belongs to a thread that isn't current.
    uint64_t due = kernel->timer_due_ns;
    if (kernel->wait_due_ns && (!due || kernel->wait_due_ns < due))
        due = kernel->wait_due_ns;
    if (kernel->slice_due_ns && kernel->current == kernel->slice_thread && (!due || due > kernel->slice_due_ns))
        due = kernel->slice_due_ns;
    if (!kernel->cpu || nc_settings()->nc_clock == 0 || (due == 0 && g_clock_started))
        return;
    pthread_mutex_lock(&g_clock_mu);
    if (!g_clock_started) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&g_clock_cv, &attr);
        pthread_condattr_destroy(&attr);
        g_clock_cpu = kernel->cpu;
        if (nc_thread_start(nullptr, "clock", clock_main, nullptr, 0, NC_THREAD_DETACHED) == 0)
            g_clock_started = true;
        else
            nc_log(k_tag, "kernel: the clock thread can't start; timers fire at kernel calls only");
    }
    // With 500 pending, arming 800 changes nothing and the thread still fires at 500.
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

