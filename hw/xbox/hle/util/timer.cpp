/*
 * Runs callbacks from one detached thread that scans a linked list of timers under g_tm, calls a
 * due one with the lock released, and otherwise sleeps until the earliest deadline. Arming a timer
 * stores its deadline and broadcasts g_tc, which makes the thread scan again.
 */
#include "hw/xbox/hle/util/timer.h"
#include "hw/xbox/hle/util/thread.h"
#include "native/compat/compat.h"
#include "native/core/thread.h"

#include <cstdlib>
#include <pthread.h>

static HleTimer *g_timers;                            // list head, newest first; guarded by g_tm
static pthread_mutex_t g_tm = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_tc;                           // monotonic; broadcast when a deadline changes
static pthread_once_t g_tonce = PTHREAD_ONCE_INIT;    // starts the timer thread

int64_t hle_timer_now_ms()
{
    return (int64_t)(nc_mono_ns() / 1000000u);
}

static void *timer_thread(void *)
{
    pthread_mutex_lock(&g_tm);
    for (;;) {
        int64_t now = hle_timer_now_ms();
        HleTimer *due = nullptr;
        int64_t earliest = -1;
        for (HleTimer *t = g_timers; t; t = t->next) {
            if (t->due_ms < 0)
                continue;
            if (t->due_ms <= now) {
                // The first due timer in list order wins, so of two due timers the one created
                // later runs first, whatever their deadlines.
                due = t;
                break;
            }
            if (earliest < 0 || t->due_ms < earliest)
                earliest = t->due_ms;
        }
        if (due) {
            // Disarmed before the call, so a deadline the callback sets for itself survives;
            // clearing it afterwards would erase the re-arm.
            due->due_ms = -1;
            pthread_mutex_unlock(&g_tm);
            due->callback(due->user);
            pthread_mutex_lock(&g_tm);
            // The list and deadlines may have changed while the lock was free, so the scan
            // restarts from the head.
            continue;
        }
        if (earliest < 0) {
            pthread_cond_wait(&g_tc, &g_tm);
        } else {
            struct timespec at;
            // The deadline is already absolute: 12345 ms becomes 12 s and 345000000 ns.
            at.tv_sec = (time_t)(earliest / 1000);
            at.tv_nsec = (long)(earliest % 1000) * 1000000L;
            pthread_cond_timedwait(&g_tc, &g_tm, &at);
        }
    }
    return nullptr;
}

static void timer_start()
{
    hle_cond_init(&g_tc);
    if (nc_thread_start(nullptr, "hle-timers", timer_thread, nullptr, 0, NC_THREAD_DETACHED) != 0)
        abort();   // every periodic duty of the GPU code hangs off this one thread
}

HleTimer *hle_timer_new(void (*callback)(void *user), void *user)
{
    // Runs before a timer exists, so g_tc is initialised by the time hle_timer_mod can broadcast
    // it.
    pthread_once(&g_tonce, timer_start);
    HleTimer *t = (HleTimer *)calloc(1, sizeof(HleTimer));
    if (!t)
        abort();
    t->callback = callback;
    t->user = user;
    t->due_ms = -1;
    pthread_mutex_lock(&g_tm);
    t->next = g_timers;
    g_timers = t;
    pthread_mutex_unlock(&g_tm);
    return t;
}

void hle_timer_mod(HleTimer *timer, int64_t due_ms)
{
    pthread_mutex_lock(&g_tm);
    timer->due_ms = due_ms;
    pthread_cond_broadcast(&g_tc);
    pthread_mutex_unlock(&g_tm);
}
