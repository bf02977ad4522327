// NV2A vertical blank: the frame period, the host-display phase lock, the uncapped wait and the thread.
#include "native/dev/nv2a_vblank.h"

#include <atomic>
#include <cstdlib>
#include <pthread.h>
#include <sys/prctl.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"

static const char *const k_tag = "Morvo-native";

#define VB_PHASE_BEFORE_NS 3000000ll   // without a measured pick-up, vertical blanks lead the vsync by this
#define VB_UNCAP_FAR_NS 1500001ull     // a deadline this far away is waited for on the flip-wait counter
#define VB_UNCAP_MARGIN_NS 500000ull   // ... waking this much before it
#define VB_UNCAP_PROP_EVERY 32u        // frames between reads of the uncap property
#define VB_PICKUP_LOG_NS 2000000ll     // the pick-up line is logged again after a move this large
#define VB_CENSUS_EVERY_NS 1000000000ull

// Module state, in the order of its savestate record; nc_dev_nv2a_vblank_reset restores it. Fields read
// across threads go through ld/st.
struct Nv2aVblank {
    uint32_t mode_hz;          // 50 or 60
    uint32_t vblank_mul;       // mods multiplier 1..4
    uint64_t frame_ns;         // guest vertical-blank period (exchanged atomically)
    uint64_t vblanks;          // guest vertical blanks so far (atomic increment)
    uint64_t last_vblank_ns;   // host monotonic ns of the latest vertical blank
    uint64_t disp_vsync_ns;    // host monotonic ns of the latest host vsync; 0 = none
    uint64_t disp_period_ns;   // learned host display period; 0 = not learned
    int64_t pick_off_ns;       // presenter pick-up after the vsync, 0..period-1; -1 = not measured
    int64_t pick_logged_ns;    // the offset last logged; -1 = none
    int32_t uncap;             // the uncap switch; -1 = not read yet (vblank thread only)
    uint32_t uncap_uses;       // uses of the switch (vblank thread only)
    uint32_t flip_waits;       // decoder flip stalls; the uncapped wait sleeps on it (futex word)
};
static const Nv2aVblank k_vb_reset = {60, 1, NC_VB_NS_60, 0, 0, 0, 0, -1, -1, -1, 0, 0};
static Nv2aVblank g_vb = k_vb_reset;
static NcLogRate g_rate_log;   // the guest can switch modes as often as it likes

template <class T> static T ld(T &x)
{
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}

template <class T> static void st(T &x, T v)
{
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}

// e modulo p, wrapped into (-p/2, p/2].
static int64_t wrap(int64_t e, int64_t p)
{
    e %= p;
    if (e < 0)
        e += p;
    return e > p / 2 ? e - p : e;
}

static int64_t mod(int64_t e, int64_t p)
{
    e %= p;
    return e < 0 ? e + p : e;
}

void nc_dev_nv2a_vblank_reset()
{
    g_vb = k_vb_reset;
}

// ---- period

static void recompute()
{
    uint64_t frame = (g_vb.mode_hz == 50 ? NC_VB_NS_50 : NC_VB_NS_60) / g_vb.vblank_mul;
    uint64_t old = std::atomic_ref<uint64_t>(g_vb.frame_ns).exchange(frame);
    if (old != frame && nc_log_rate(&g_rate_log, 10, nc_mono_ns()))
        nc_log(k_tag, "nv2a: vblank at %u Hz (the video mode%s)", g_vb.mode_hz * g_vb.vblank_mul,
               g_vb.vblank_mul > 1 ? ", a mod's rate" : "");
}

void nc_dev_nv2a_refresh(uint32_t hz)
{
    g_vb.mode_hz = hz == 50 ? 50 : 60;
    recompute();
}

void nc_dev_nv2a_vblank_multiply(uint32_t mul)
{
    g_vb.vblank_mul = mul >= 1 && mul <= NC_VB_MUL_MAX ? mul : 1;
    recompute();
}

void nc_dev_nv2a_display_mode(uint32_t pitch, uint32_t format, uint32_t hz, uint32_t fb)
{
    const NcNv2aHooks &h = nc_dev_nv2a_hooks;
    if (h.display_mode)
        h.display_mode(pitch, format, hz);
    if (fb && h.display_fb)
        h.display_fb(fb);
}

void nc_dev_nv2a_vblank_restore(uint64_t vblanks, uint64_t frame_ns)
{
    st(g_vb.vblanks, vblanks);
    // The saved period is the mode's divided by the mods multiplier: compare the mode's own.
    g_vb.mode_hz = frame_ns * g_vb.vblank_mul < NC_VB_RESTORE_50HZ ? 60 : 50;
    recompute();
    st(g_vb.last_vblank_ns, nc_mono_ns());
    st(g_vb.disp_vsync_ns, (uint64_t)0);
    st(g_vb.pick_off_ns, (int64_t)-1);
}

uint64_t nc_dev_nv2a_vblanks()
{
    return ld(g_vb.vblanks);
}

uint64_t hle_host_vblank_count()
{
    return ld(g_vb.vblanks);
}

uint64_t hle_host_vblank_period_ns()
{
    return ld(g_vb.frame_ns);
}

uint32_t nc_dev_nv2a_raster(uint64_t now_ns)
{
    uint64_t frame = ld(g_vb.frame_ns), last = ld(g_vb.last_vblank_ns);
    uint64_t into = now_ns > last ? now_ns - last : 0;
    if (into >= frame)   // usually not: the thread moves the last vertical blank every frame
        into %= frame;
    return (uint32_t)(into * NC_VB_LINES / frame);
}

// ---- host display

void nc_dev_nv2a_display_vsync(uint64_t now_ns)
{
    uint64_t last = ld(g_vb.disp_vsync_ns);
    if (last && now_ns > last) {
        uint64_t interval = now_ns - last, p = ld(g_vb.disp_period_ns);
        if (!p) {
            if (interval >= NC_VB_PERIOD_MIN && interval <= NC_VB_PERIOD_MAX)
                st(g_vb.disp_period_ns, interval);
        } else {
            uint64_t n = (interval + p / 2) / p;
            if (n >= 1 && n <= 4) {
                uint64_t q = interval / n;
                if (q >= NC_VB_PERIOD_MIN && q <= NC_VB_PERIOD_MAX)
                    st(g_vb.disp_period_ns, (uint64_t)((int64_t)p + ((int64_t)q - (int64_t)p) / 16));
            }
        }
    }
    st(g_vb.disp_vsync_ns, now_ns);
}

uint64_t nc_dev_nv2a_next_vsync(uint64_t now_ns)
{
    uint64_t last = ld(g_vb.disp_vsync_ns), p = ld(g_vb.disp_period_ns);
    if (!last || !p || (now_ns > last && now_ns - last > NC_VB_VSYNC_STALE))
        return 0;
    if (now_ns < last)
        return last;
    return last + p * ((now_ns - last) / p + 1);
}

void nc_dev_nv2a_display_pickup(uint64_t now_ns)
{
    uint64_t last = ld(g_vb.disp_vsync_ns), pu = ld(g_vb.disp_period_ns);
    if (!last || !pu)
        return;
    int64_t p = (int64_t)pu;
    int64_t off = mod((int64_t)(now_ns - last), p);
    int64_t cur = ld(g_vb.pick_off_ns);
    if (cur < 0)
        cur = off;
    else
        cur = mod(cur + wrap(off - cur, p) / 16, p);
    st(g_vb.pick_off_ns, cur);
    int64_t logged = g_vb.pick_logged_ns;
    if (logged < 0 || llabs(wrap(cur - logged, p)) > VB_PICKUP_LOG_NS) {
        g_vb.pick_logged_ns = cur;
        nc_log(k_tag,
               "nv2a: the presenter picks frames up %.1f ms after the panel's vsync (period %.2f ms): vblanks %.1f ms "
               "after the vsync",
               cur / 1e6, p / 1e6, mod(cur + p / 2, p) / 1e6);
    }
}

void nc_dev_nv2a_display_state(uint64_t *vsync_ns, uint64_t *period_ns, int64_t *pick_off_ns)
{
    *vsync_ns = ld(g_vb.disp_vsync_ns);
    *period_ns = ld(g_vb.disp_period_ns);
    *pick_off_ns = ld(g_vb.pick_off_ns);
}

uint64_t nc_dev_nv2a_vblank_deadline(uint64_t base, uint64_t frame_ns, uint64_t vsync_ns, uint64_t period_ns,
                                     int64_t pick_off_ns, uint64_t now_ns)
{
    uint64_t free_run = base + frame_ns;
    if (!vsync_ns || !period_ns || (now_ns > vsync_ns && now_ns - vsync_ns > NC_VB_VSYNC_STALE))
        return free_run;
    uint64_t n = (frame_ns + period_ns / 2) / period_ns;
    int64_t miss = (int64_t)(n * period_ns) - (int64_t)frame_ns;
    if (n < 1 || n > 4 || llabs(miss) > (int64_t)(frame_ns / 20))
        return free_run;
    int64_t p = (int64_t)period_ns;
    uint64_t d0 = base + n * period_ns;
    int64_t target = pick_off_ns >= 0 ? mod((int64_t)vsync_ns + p / 2 + pick_off_ns, p)
                                      : mod((int64_t)vsync_ns - VB_PHASE_BEFORE_NS, p);
    int64_t e = wrap((int64_t)(d0 % period_ns) - target, p);
    int64_t correction = -e / 8;
    if (correction > NC_VB_CORRECTION_MAX)
        correction = NC_VB_CORRECTION_MAX;
    if (correction < -NC_VB_CORRECTION_MAX)
        correction = -NC_VB_CORRECTION_MAX;
    return (uint64_t)((int64_t)d0 + correction);
}

// ---- the uncapped wait

NcVblankUncap nc_dev_nv2a_uncap_step(uint64_t now_ns, uint64_t base_ns, uint64_t deadline_ns, bool stalled,
                                     bool pending)
{
    if (now_ns >= deadline_ns)
        return {NC_VB_AT_DEADLINE, 0, deadline_ns};
    if (now_ns - base_ns >= NC_VB_UNCAP_MIN) {
        if (stalled && !pending)
            return {NC_VB_NOW, 0, now_ns};
        if (!stalled && deadline_ns - now_ns >= VB_UNCAP_FAR_NS)
            return {NC_VB_WAIT_FLIP, (uint32_t)((deadline_ns - now_ns - VB_UNCAP_MARGIN_NS) / 1000000), 0};
    }
    uint64_t step = now_ns + NC_VB_UNCAP_STEP;
    return {NC_VB_SLEEP, 0, step < deadline_ns ? step : deadline_ns};
}

void nc_dev_nv2a_flip_waits(uint64_t)
{
    std::atomic_ref<uint32_t>(g_vb.flip_waits).fetch_add(1);
    nc_futex_wake_all(&g_vb.flip_waits);
}

static bool uncap_on()
{
    if (g_vb.uncap < 0)
        g_vb.uncap = nc_settings()->morvo_hle_uncap;
    if (g_vb.uncap_uses++ % VB_UNCAP_PROP_EVERY == 0) {
        char value[NC_PROP_VALUE_MAX];
        if (hle_prop_get("debug.morvo.uncap", value) > 0)
            g_vb.uncap = atoi(value) != 0;
    }
    return g_vb.uncap != 0;
}

// ---- the thread

bool nc_dev_nv2a_vblank_waits(uint64_t now_ns, uint64_t at_ns, uint64_t frame_ns, bool untaken)
{
    return untaken && now_ns < at_ns + NC_VB_BACKLOG * frame_ns;
}

// The last vertical blank is raised to the guest CPU and its routine has not cleared it yet.
static bool vblank_untaken()
{
    uint32_t enabled = 0, pending = 0;
    nc_irq_state(&enabled, &pending);
    return (hle_host_gpu_reg(NV_PCRTC_INTR) & hle_host_gpu_reg(NV_PCRTC_INTR_EN) & 1) &&
           (hle_host_gpu_reg(NV_PMC_INTR_EN) & 1) && (enabled >> NC_IRQ_NV2A & 1);
}

static void sleep_until(uint64_t ns)
{
    struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    while (nc_clock_nanosleep(NC_CLOCK_MONOTONIC, NC_TIMER_ABSTIME, &ts, nullptr) != 0)
        ;
}

static void vblank(uint64_t at_ns, bool early)
{
    st(g_vb.last_vblank_ns, at_ns);
    hle_host_gpu_reg_mask(NV_PCRTC_INTR, 1, 1);
    uint64_t n = std::atomic_ref<uint64_t>(g_vb.vblanks).fetch_add(1) + 1;
    bool pb = nc_dev_nv2a_pb_mode();
    if (pb)
        hle_host_gpu_trace(NC_GTR_VBLANK, (uint32_t)n | (early ? 1u << 31 : 0));
    nc_dev_nv2a_update_irq();
    if (pb && nc_dev_nv2a_hooks.vblank)
        nc_dev_nv2a_hooks.vblank();
}

static void *vblank_thread(void *)
{
    prctl(PR_SET_TIMERSLACK, 1);
    uint64_t base = nc_mono_ns(), reported = base;
    for (;;) {
        if (nc_paused()) {
            nc_pause_wait();
            base = nc_mono_ns();
        }
        uint64_t deadline = nc_dev_nv2a_vblank_deadline(base, ld(g_vb.frame_ns), ld(g_vb.disp_vsync_ns),
                                                        ld(g_vb.disp_period_ns), ld(g_vb.pick_off_ns), nc_mono_ns());
        uint64_t at = deadline;
        bool early = false;
        if (!nc_dev_nv2a_pb_mode() || !uncap_on()) {
            sleep_until(deadline);
        } else {
            for (;;) {
                uint64_t now = nc_mono_ns();
                uint32_t seen = ld(g_vb.flip_waits);
                bool stalled = nc_dev_nv2a_hooks.flip_waiting && nc_dev_nv2a_hooks.flip_waiting();
                NcVblankUncap s = nc_dev_nv2a_uncap_step(now, base, deadline, stalled,
                                                         hle_host_gpu_reg(NV_PCRTC_INTR) & 1);
                if (s.step == NC_VB_AT_DEADLINE)
                    break;
                if (s.step == NC_VB_NOW) {
                    at = now;
                    early = true;
                    break;
                }
                if (s.step == NC_VB_WAIT_FLIP)
                    nc_futex_wait(&g_vb.flip_waits, seen, (uint64_t)s.wait_ms * 1000000);
                else
                    sleep_until(s.until_ns);
            }
        }
        // A late guest CPU, or this thread waking late, would merge the blanks that are due into one
        // interrupt, and the guest's count would fall behind its time: each waits for the one before.
        while (!nc_paused() && nc_dev_nv2a_vblank_waits(nc_mono_ns(), at, ld(g_vb.frame_ns), vblank_untaken()))
            sleep_until(nc_mono_ns() + NC_VB_UNCAP_STEP);
        vblank(at, early);
        if (nc_dev_nv2a_census_on() && at - reported >= VB_CENSUS_EVERY_NS) {
            reported = at;
            nc_dev_nv2a_census_report();
        }
        base = at;
    }
    return nullptr;
}

void nc_dev_nv2a_vblank_start()
{
    static std::atomic<bool> s_started;
    nc_dev_nv2a_vblank_reset();
    st(g_vb.last_vblank_ns, nc_mono_ns());
    if (s_started.exchange(true))
        return;
    if (nc_thread_start(nullptr, "vblank", vblank_thread, nullptr, 0, NC_THREAD_DETACHED | NC_THREAD_PAUSABLE) != 0)
        nc_log(k_tag, "nv2a: the vblank thread could not start");
}
