// NV2A PTIMER alarm thread.
#include "native/dev/nv2a_ptimer.h"

#include <atomic>
#include <pthread.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/thread.h"
#include "native/dev/nv2a.h"
#include "native/kernel/ke_time.h"

static const char *const k_tag = "Morvo-native";

// The alarm thread's state, under lock.
static struct {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    uint8_t reread;     // the alarm register changed: take the next alarm from it
    uint64_t next_ns;   // guest ns of the next alarm; UINT64_MAX = none
} g_alarm = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, UINT64_MAX};

uint64_t nc_dev_nv2a_alarm_next(uint64_t now_ns, uint32_t alarm)
{
    uint64_t d = (uint32_t)(alarm - ((uint32_t)now_ns & ~0x1Fu));
    return now_ns + (d >= NC_PTIMER_PASSED ? 0 : d);
}

static void *ptimer_thread(void *)
{
    pthread_mutex_lock(&g_alarm.lock);
    for (;;) {
        if (nc_paused()) {
            pthread_mutex_unlock(&g_alarm.lock);
            nc_pause_wait();
            pthread_mutex_lock(&g_alarm.lock);
            g_alarm.reread = 1;
        }
        uint64_t now = nc_ke_now_ns();
        if (g_alarm.reread) {
            g_alarm.reread = 0;
            g_alarm.next_ns = nc_dev_nv2a_alarm_next(now, hle_host_gpu_reg(NV_PTIMER_ALARM));
        }
        if (now < g_alarm.next_ns) {
            // The wait is measured on guest time's own host clock, the deadline set on the monotonic one.
            uint64_t wait = nc_ke_host_ns(g_alarm.next_ns) - nc_ke_host_ns(now);
            if (wait > NC_PTIMER_WAIT_MAX)
                wait = NC_PTIMER_WAIT_MAX;
            uint64_t until = nc_mono_ns() + wait;
            struct timespec ts = {(time_t)(until / 1000000000), (long)(until % 1000000000)};
            nc_cond_timedwait(&g_alarm.cond, &g_alarm.lock, &ts);
            continue;
        }
        hle_host_gpu_reg_mask(NV_PTIMER_INTR, 1, 1);
        nc_dev_nv2a_update_irq();
        g_alarm.next_ns += 1ull << 32;   // the 32-bit timer word meets the alarm again
    }
    return nullptr;
}

static void ptimer_start()
{
    static std::atomic<bool> s_started;
    if (s_started.exchange(true))
        return;
    if (nc_thread_start(nullptr, "ptimer", ptimer_thread, nullptr, 0, NC_THREAD_DETACHED | NC_THREAD_PAUSABLE) != 0)
        nc_log(k_tag, "nv2a: the PTIMER thread could not start");
    nc_log(k_tag, "nv2a: PTIMER alarm in use (alarm %08x, interrupt %s)", hle_host_gpu_reg(NV_PTIMER_ALARM),
           hle_host_gpu_reg(NV_PTIMER_INTR_EN) & 1 ? "on" : "off");
}

void nc_dev_nv2a_alarm_reset()
{
    pthread_mutex_lock(&g_alarm.lock);
    g_alarm.reread = 0;
    g_alarm.next_ns = UINT64_MAX;
    pthread_mutex_unlock(&g_alarm.lock);
}

void nc_dev_nv2a_alarm_set()
{
    ptimer_start();
    pthread_mutex_lock(&g_alarm.lock);
    g_alarm.reread = 1;
    pthread_cond_signal(&g_alarm.cond);
    pthread_mutex_unlock(&g_alarm.lock);
}
