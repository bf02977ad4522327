// Profiling counters of the GPU code and their once-a-second report.
#include "hw/xbox/hle/util/prof.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <x86intrin.h>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#define PROF_CALIBRATE_NS 20000000u   // 20 ms: long enough for a steady ratio, short for a boot

std::atomic<bool> g_hle_prof_on;
std::atomic<double> g_hle_prof_ns_per_tick{1.0};
std::atomic<uint64_t> g_hle_prof_ns[HLE_PROF_SLOTS];
std::atomic<uint64_t> g_hle_prof_cnt[HLE_PROF_SLOTS];

// The values at the previous report (timer thread only).
static struct {
    uint64_t ns[HLE_PROF_SLOTS], cnt[HLE_PROF_SLOTS];
} g_prev;

uint64_t hle_prof_ticks()
{
    return __rdtsc();
}

uint64_t hle_prof_thread_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void hle_prof_add(HleProfSlot slot, uint64_t t0)
{
    g_hle_prof_ns[slot].fetch_add(hle_prof_ticks() - t0, std::memory_order_relaxed);
    g_hle_prof_cnt[slot].fetch_add(1, std::memory_order_relaxed);
}

void hle_prof_init()
{
    g_hle_prof_on = nc_settings()->morvo_hle_prof;
    // The tick rate only matters to the report; a boot without profiling skips the busy wait.
    if (g_hle_prof_on)
        hle_prof_calibrate();
}

void hle_prof_calibrate()
{
    uint64_t t0 = hle_prof_ticks(), n0 = nc_mono_ns(), n1;
    do
        n1 = nc_mono_ns();
    while (n1 - n0 < PROF_CALIBRATE_NS);
    uint64_t ticks = hle_prof_ticks() - t0;
    g_hle_prof_ns_per_tick = ticks ? (double)(n1 - n0) / (double)ticks : 1.0;
}

void hle_prof_diag()
{
    if (!g_hle_prof_on)
        return;
    static const char *const k_names[HLE_PROF_SLOTS] = {"back", " submit"};
    char line[256];
    int len = 0;
    double per_tick = g_hle_prof_ns_per_tick;
    for (uint32_t i = 0; i < HLE_PROF_SLOTS; i++) {
        uint64_t ns = g_hle_prof_ns[i], cnt = g_hle_prof_cnt[i];
        len += snprintf(line + len, sizeof line - len, "%s=%.1fms(%llu)", k_names[i],
                        (double)(ns - g_prev.ns[i]) * per_tick / 1e6, (unsigned long long)(cnt - g_prev.cnt[i]));
        g_prev.ns[i] = ns;
        g_prev.cnt[i] = cnt;
    }
    hle_log("Morvo-hle-prof", "%s", line);
}
