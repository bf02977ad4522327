// The stutter monitor: thread states, the swap timeline, the PC sampler and the cause of each late frame
// and hang.
#include "hw/xbox/hle/hitch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "hw/xbox/hle/core/title.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/util/thread.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a_vblank.h"
#include "native/hle/host.h"

// Finds late frames and hangs and names a likely cause for each. Threads account their own time
// per state in g_hitch_thr; hle_hitch_pb_swap takes a snapshot of all counters at each guest swap,
// and explain turns the difference of two snapshots into a cause. hle_hitch_frame stamps a frame's
// way to the display, and its stage 4 has judge_frame compare it with the frame shown before. A
// watchdog samples the guest's pc once a frame is overdue and reports a hang while it lasts.
// g_lock guards the shared frame records and monitor state, and reports are logged after it is
// released.
static const char *const k_tag = "Morvo-hle-hitch";
static const char *const k_state_name[HLE_HITCH_STATES] = {"run",    "idle",   "gpu",     "ring",  "arena",
                                                           "compile", "submit", "display", "flip", "trap"};
static const char *const k_jit_label = "translator";   // the host translator, in causes and details

#define HITCH_PCH 64u              // program-counter histogram entries
#define HITCH_CAD 16u              // cadence samples kept
#define HITCH_CAD_MIN 8u           // fewer give no cadence
#define HITCH_EXPL 8u              // explanations kept
#define HITCH_CAUSE 96u            // a cause's text
#define HITCH_DETAILS 960u         // a details line
#define HITCH_V_DEFAULT 16.68f     // ms, when the NV2A model reports no period
#define HITCH_HANG_DEFAULT 500.0f  // ms
#define HITCH_LIVE_EVERY_NS 1000000000ull
#define HITCH_PICKUP_GAP_US 2000000ull
#define HITCH_SKIPPED_MAX 128u
#define HITCH_PEEK_DEFAULT 64u
#define HITCH_PEEK_MAX 512u

// Time in the current state isn't in ticks until the thread leaves that state; a reader has to add
// the time since the since field, as snapshot and judge_frame do.
struct HitchThr {
    uint32_t state;
    uint64_t since;                        // clock ns when it was entered
    uint64_t ticks[HLE_HITCH_STATES];      // ns spent in each state
    uint32_t entries[HLE_HITCH_STATES];
    clockid_t cpu_clock;
    uint8_t has_cpu_clock;
};

struct HitchFrame {
    uint64_t swap;
    // By index: 0 the guest's swap, 1 display slot written, 2 GPU work ready, 3 made front, 4
    // picked up by the presenter, 5 guest flip. The swap field tells whether the ring slot still
    // belongs to the frame asked for.
    uint64_t t[HLE_HITCH_STAGES];   // monotonic microseconds; 0 = not stamped
};

// Used in pairs: explain subtracts the older snapshot from the newer, so a single one says nothing
// about a frame.
struct HitchSnap {
    uint64_t ns;
    uint64_t ticks[HLE_HITCH_SLOTS][HLE_HITCH_STATES];
    uint32_t entries[HLE_HITCH_SLOTS][HLE_HITCH_STATES];
    uint64_t cpu_ns[HLE_HITCH_SLOTS];
    uint64_t draws, swaps, vblanks, submitted, completed, dvd_ops, dvd_bytes, dvd_ns;
    uint32_t flushes;
};

struct HitchPc {
    uint32_t pc, count;
};

struct HitchPch {
    HitchPc e[HITCH_PCH];
    uint32_t samples, halted, host_jit, host_call;
};

// The guest side of a late frame, kept by swap number so that judge_frame can find it when the
// same frame is picked up later.
struct HitchExpl {
    uint32_t swap;
    float ms;
    char text[HITCH_CAUSE];
    char details[HITCH_DETAILS];
};

// Thread records: written by their own threads, read without locks (atomic_ref).
static HitchThr g_hitch_thr[HLE_HITCH_SLOTS];
// -1 until the thread registers; hle_hitch_mark and hle_hitch_restore do nothing for such a
// thread.
static thread_local int8_t t_hitch = -1;
static std::atomic<bool> g_hitch_on;
static uint64_t (*g_now)() = nc_mono_ns;   // the monitor's clock (tests inject one)
static std::atomic<uint64_t> g_gpu_done_ns;  // clock of the latest GPU completion, 0 = none
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;   // guards g_h and g_hm

static HitchFrame g_h[HLE_HITCH_FRAMES];
static struct {
    bool decided, no_watchdog;
    float hitch_ms, hang_ms;
    int32_t gtrace;
    bool started, paused;
    // Taken at the last swap; the watchdog measures the frame still open from its ns.
    HitchSnap prev;
    HitchPch pch;
    bool live;
    uint64_t live_ns;
    uint64_t swaps;
    float avg_ms;
    uint8_t cad[HITCH_CAD];
    uint32_t ncad;
    HitchExpl expl[HITCH_EXPL];
    uint32_t nexpl;
    uint32_t stutters, hangs;
    uint64_t dropped;
    uint64_t last_hang_ns, last_stutter_ns;
    float last_hang_ms, last_stutter_ms;
    char last_hang[HITCH_CAUSE], last_stutter[HITCH_CAUSE];
    // The pk_ fields describe the previous pickup, which the next one is measured against.
    bool pk_valid;
    uint32_t pk_swap;
    uint64_t pk_front_us, pk_pick_us, pk_compile, pk_ns;
    uint32_t pk_mark;
    float prev_j;
    bool detail;                    // a line for every late frame (MORVO_HLE_HITCH=2)
    struct {
        uint64_t start_ns;          // the second being summed up; 0 = none
        uint32_t frames;            // late frames in it
        uint64_t dropped;
        float worst_ms;
        char worst[HITCH_CAUSE];    // the worst one's cause
    } sum;                          // without the detail: one line a second
} g_hm;

template <class T> static T ld(T &x)
{
    // Relaxed order gives whole values but no order between fields, so a reader may see a new
    // since beside an old state.
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}

template <class T> static void st(T &x, T v)
{
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}

static float ms_of(uint64_t ns)
{
    return (float)((double)ns / 1e6);
}

static float vblank_ms()
{
    uint64_t p = hle_host_vblank_period_ns();
    return p ? ms_of(p) : HITCH_V_DEFAULT;
}

// ---- thread states

static void switch_to(HitchThr &r, uint32_t state)
{
    uint64_t now = g_now();
    uint32_t cur = ld(r.state);
    // A load and a store are enough, without an atomic add, because the owning thread is the one
    // that changes its record.
    st(r.ticks[cur], ld(r.ticks[cur]) + (now - ld(r.since)));
    st(r.since, now);
    st(r.entries[state], ld(r.entries[state]) + 1);
    st(r.state, state);
}

void hle_hitch_thread(int32_t slot)
{
    if (slot < 0 || slot >= HLE_HITCH_SLOTS)
        return;
    HitchThr &r = g_hitch_thr[slot];
    t_hitch = (int8_t)slot;
    // A slot that is registered again starts from zero and doesn't go on from the earlier thread's
    // totals.
    for (uint32_t i = 0; i < HLE_HITCH_STATES; i++) {
        st(r.ticks[i], (uint64_t)0);
        st(r.entries[i], 0u);
    }
    clockid_t c;
    r.has_cpu_clock = pthread_getcpuclockid(pthread_self(), &c) == 0;
    r.cpu_clock = c;
    st(r.since, g_now());
    st(r.state, (uint32_t)HLE_HITCH_RUN);
}

int32_t hle_hitch_slot()
{
    return t_hitch;
}

bool hle_hitch_on()
{
    return g_hitch_on.load(std::memory_order_relaxed);
}

// Enters a waiting state only from RUN, so nested waits stay charged to the outermost one. The
// returned value must go to hle_hitch_restore: RUN ends the wait, HLE_HITCH_NONE says that nothing
// was entered.
uint32_t hle_hitch_mark(uint32_t state)
{
    if (!hle_hitch_on() || t_hitch < 0 || state >= HLE_HITCH_STATES)
        return HLE_HITCH_NONE;
    HitchThr &r = g_hitch_thr[t_hitch];
    if (ld(r.state) != HLE_HITCH_RUN)
        return HLE_HITCH_NONE;
    switch_to(r, state);
    return HLE_HITCH_RUN;
}

void hle_hitch_restore(uint32_t previous)
{
    // The on switch isn't asked here, so a state entered while the monitor ran is still left after
    // it is turned off.
    if (previous >= HLE_HITCH_STATES || t_hitch < 0)
        return;
    switch_to(g_hitch_thr[t_hitch], previous);
}

uint32_t hle_hitch_enter()
{
    // hle_fe_begin_raw brackets its wait for ring space with this and hle_hitch_leave, which is
    // how a full command ring shows up as decoder time in the RING state.
    return hle_hitch_mark(HLE_HITCH_RING);
}

void hle_hitch_leave(uint32_t previous)
{
    hle_hitch_restore(previous);
}

void hle_hitch_gpu_done()
{
    g_gpu_done_ns.store(g_now(), std::memory_order_relaxed);
}

// ---- snapshots and causes

static HitchSnap snapshot()
{
    HitchSnap s{};
    s.ns = g_now();
    for (int32_t i = 0; i < HLE_HITCH_SLOTS; i++) {
        HitchThr &r = g_hitch_thr[i];
        for (uint32_t k = 0; k < HLE_HITCH_STATES; k++) {
            s.ticks[i][k] = ld(r.ticks[k]);
            s.entries[i][k] = ld(r.entries[k]);
        }
        uint32_t cur = ld(r.state);
        uint64_t since = ld(r.since);
        // Adds the stretch of the state still running, so a thread blocked for the whole frame
        // shows its wait before it ends. The thread may have switched after s.ns was read; then
        // since is later and nothing is added.
        if (cur < HLE_HITCH_STATES && since && s.ns > since)
            s.ticks[i][cur] += s.ns - since;
        struct timespec ts;
        if (r.has_cpu_clock && clock_gettime(r.cpu_clock, &ts) == 0)
            s.cpu_ns[i] = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    }
    // Only the first of the four draw counts is wanted.
    uint64_t unused[3];
    hle_pbd_draw_counts(&s.draws, &unused[0], &unused[1], &unused[2]);
    s.swaps = g_hm.swaps;
    s.vblanks = hle_host_vblank_count();
    s.submitted = hle_tl_submitted();
    s.completed = hle_tl_completed();
    if (!hle_host_disc_stats(&s.dvd_ops, &s.dvd_bytes, &s.dvd_ns))
        s.dvd_ops = s.dvd_bytes = s.dvd_ns = 0;
    s.flushes = hle_host_code_flushes();
    return s;
}

static const char *pc_region(uint32_t pc)
{
    // Values from 0xF0000000 up stand for host code, not guest addresses: bit 27 tells a host call
    // from translated code. This test has to come before the kernel's, whose top bit they also
    // have.
    if (pc >= 0xF0000000u)
        return pc & (1u << 27) ? "host call" : "host JIT";
    if (pc & 0x80000000u)
        return "kernel";
    if (hle_title_in_lib(pc))
        return "D3D";
    return "title";
}

static uint32_t pc_shown(uint32_t pc)
{
    // Drops the top five bits and scales the rest by 16: 0xF8000123, a host call, is shown as
    // 00001230.
    return pc >= 0xF0000000u ? (pc << 4) & 0x7FFFFFF0u : pc;
}

// The three most frequent pcs (ties: the lower entry).
static void pch_top(const HitchPch &h, HitchPc top[3])
{
    // Places left at zero have a count of 0, which explain takes as "no pc sampled".
    memset(top, 0, 3 * sizeof *top);
    bool used[HITCH_PCH] = {};
    for (uint32_t k = 0; k < 3; k++) {
        int32_t best = -1;
        for (uint32_t i = 0; i < HITCH_PCH; i++)
            if (!used[i] && h.e[i].count && (best < 0 || h.e[i].count > h.e[best].count))
                best = (int32_t)i;
        if (best < 0)
            break;
        used[best] = true;
        top[k] = h.e[best];
    }
}

static void pch_add(HitchPch &h, uint32_t pc)
{
    // The shift leaves 6 bits, 0 to 63, matching HITCH_PCH.
    uint32_t at = (pc * 0x9E3779B1u) >> 26;
    // The two loops together visit all 64 entries in order from the hashed one. With the table
    // full of other pcs, the sample is left out here but is still in samples, so percentages stay
    // relative to all samples.
    for (uint32_t i = 0; i < HITCH_PCH; i += 2)
        for (uint32_t j = 0; j < 2; j++) {
            HitchPc &e = h.e[(at + i + j) % HITCH_PCH];
            if (e.count && e.pc == pc) {
                e.count++;
                return;
            }
            if (!e.count) {
                e = {pc, 1};
                return;
            }
        }
}

// Both macros use the a and b of explain: milliseconds spent in a state, and times it was entered,
// between the two snapshots.
#define D(slot, state) ms_of(b.ticks[slot][state] - a.ticks[slot][state])
#define N(slot, state) (b.entries[slot][state] - a.entries[slot][state])

// The cause of a frame of g ms between snapshots a and b with the samples h; details as one line.
static void explain(const HitchSnap &a, const HitchSnap &b, const HitchPch &h, float g, char *cause, char *details)
{
    const int32_t R = HLE_HITCH_RENDER, P = HLE_HITCH_DECODER;
    uint64_t done = g_gpu_done_ns.load(std::memory_order_relaxed);
    // -1 when no completion was noted or the latest came after snapshot b.
    float since_done = done && b.ns >= done ? ms_of(b.ns - done) : -1.0f;
    float dq_ring = D(P, HLE_HITCH_RING), dq_gpu = D(P, HLE_HITCH_GPU), dq_arena = D(P, HLE_HITCH_ARENA);
    HitchPc top[3];
    pch_top(h, top);
    // A wait explains the frame when it fills at least 40% of it: 20 ms of a 50 ms frame.
    float lim = 0.4f * g;
    // The first match wins, so the order is the ranking: waits of the render and decoder threads
    // come before code flushes, an idle guest and last the busiest pc. A stall needs submits
    // pending and not one completion since snapshot a; a GPU that is slow but advancing falls
    // through to the later tests.
    if (D(R, HLE_HITCH_GPU) >= lim && b.completed == a.completed && b.submitted > b.completed)
        snprintf(cause, HITCH_CAUSE, "GPU stalled: no progress for %.0f ms (%llu submits pending)", since_done,
                 (unsigned long long)(b.submitted - b.completed));
    else if (D(R, HLE_HITCH_COMPILE) >= lim)
        snprintf(cause, HITCH_CAUSE, "pipeline compiles %.0f ms (%u)", D(R, HLE_HITCH_COMPILE),
                 N(R, HLE_HITCH_COMPILE));
    else if (dq_ring + dq_gpu + dq_arena >= lim)
        snprintf(cause, HITCH_CAUSE, "decoder blocked %.0f ms: %s", dq_ring + dq_gpu + dq_arena,
                 dq_ring >= dq_gpu && dq_ring >= dq_arena ? "command ring full (render thread)"
                 : dq_arena >= dq_gpu                     ? "upload arena full (GPU)"
                                                          : "waiting for the GPU");
    else if (D(P, HLE_HITCH_FLIP) >= lim)
        snprintf(cause, HITCH_CAUSE, "decoder waited %.0f ms for the flip (display)", D(P, HLE_HITCH_FLIP));
    else if (D(P, HLE_HITCH_TRAP) >= lim)
        snprintf(cause, HITCH_CAUSE, "decoder waited %.0f ms on the guest's GPU interrupt handler",
                 D(P, HLE_HITCH_TRAP));
    else if (b.flushes != a.flushes)
        snprintf(cause, HITCH_CAUSE, "JIT cache flush (%u)", b.flushes - a.flushes);
    else if (h.samples && h.halted * 2 >= h.samples)
        snprintf(cause, HITCH_CAUSE, "guest idle: vCPU halted %.0f%%", 100.0 * h.halted / h.samples);
    else if (h.samples >= 8 && h.host_jit * 10 >= h.samples * 4)
        snprintf(cause, HITCH_CAUSE, "JIT compiling: %u%% of the vCPU in %s", h.host_jit * 100 / h.samples,
                 k_jit_label);
    else if (top[0].count)
        snprintf(cause, HITCH_CAUSE, "%s: %s %08x (%u%%)",
                 top[0].pc >= 0xF0000000u ? "vCPU in host code" : "guest CPU-bound", pc_region(top[0].pc),
                 pc_shown(top[0].pc), top[0].count * 100 / h.samples);
    else
        snprintf(cause, HITCH_CAUSE, "guest CPU-bound (%llu draws)", (unsigned long long)(b.draws - a.draws));
    // Written whichever cause was chosen, so the reader of the line can weigh the others.
    snprintf(details, HITCH_DETAILS,
             "vCPU cpu %.0f ms halted %.0f%% | render cpu %.0f run %.0f idle %.0f compile %.0f (%u) submit %.0f (%u) "
             "gpu %.0f display %.0f | GPU %llu/%llu, last done %.0f ms ago | swaps %llu vblanks %llu draws %llu | "
             "dvd %u ops %.1f MB %.0f ms | jit %u | eip %08x(%s) %u, %08x %u, %08x %u of %u, host: %s %u kernel %u | "
             "decoder cpu %.0f idle %.0f flip %.0f trap %.0f ring %.0f arena %.0f gpu %.0f",
             ms_of(b.cpu_ns[0] - a.cpu_ns[0]), h.samples ? 100.0 * h.halted / h.samples : 0.0,
             ms_of(b.cpu_ns[R] - a.cpu_ns[R]), D(R, HLE_HITCH_RUN), D(R, HLE_HITCH_IDLE), D(R, HLE_HITCH_COMPILE),
             N(R, HLE_HITCH_COMPILE), D(R, HLE_HITCH_SUBMIT), N(R, HLE_HITCH_SUBMIT), D(R, HLE_HITCH_GPU),
             D(R, HLE_HITCH_DISPLAY), (unsigned long long)(b.submitted - a.submitted),
             (unsigned long long)(b.completed - a.completed), since_done, (unsigned long long)(b.swaps - a.swaps),
             (unsigned long long)(b.vblanks - a.vblanks), (unsigned long long)(b.draws - a.draws),
             (uint32_t)(b.dvd_ops - a.dvd_ops), (double)(b.dvd_bytes - a.dvd_bytes) / 1e6,
             ms_of(b.dvd_ns - a.dvd_ns), b.flushes - a.flushes, pc_shown(top[0].pc), pc_region(top[0].pc),
             top[0].count, pc_shown(top[1].pc), top[1].count, pc_shown(top[2].pc), top[2].count, h.samples,
             k_jit_label, h.host_jit, h.host_call, ms_of(b.cpu_ns[P] - a.cpu_ns[P]), D(P, HLE_HITCH_IDLE),
             D(P, HLE_HITCH_FLIP), D(P, HLE_HITCH_TRAP), dq_ring, dq_arena, dq_gpu);
}

#undef D
#undef N

// ---- cadence and thresholds (lock held)

static void cad_add(uint32_t vblanks)
{
    // Clamped to 1 to 8 because cad_median counts in an array with just those indexes; ncad keeps
    // growing and picks the slot modulo 16.
    g_hm.cad[g_hm.ncad++ % HITCH_CAD] = (uint8_t)(vblanks < 1 ? 1 : vblanks > 8 ? 8 : vblanks);
}

// The median number of vblanks per frame times v, or 0 while there are fewer than 8 samples;
// callers then take one vblank as the expected interval.
static float cad_median(float v)
{
    uint32_t n = g_hm.ncad < HITCH_CAD ? g_hm.ncad : HITCH_CAD;
    if (g_hm.ncad < HITCH_CAD_MIN)
        return 0;
    uint32_t count[9] = {};
    for (uint32_t i = 0; i < n; i++)
        count[g_hm.cad[(g_hm.ncad - 1 - i) % HITCH_CAD]]++;
    uint32_t run = 0;
    for (uint32_t k = 1; k <= 8; k++) {
        run += count[k];
        // The first value whose running count passes half wins. With four 1s and six 2s, the count
        // is 4 after 1 (8 is not above 10) and 10 after 2, so the result is 2 vblanks, 33.36 ms at
        // 16.68.
        if (run * 2 > n)
            return (float)k * v;
    }
    return 0;
}

static bool presenter_active(uint64_t now)
{
    // The presenter counts as active for a second after its last pickup; pk_ns is 0 before the
    // first.
    return g_hm.pk_ns && now - g_hm.pk_ns < 1000000000ull;
}

// ---- start

static void *wd_thread(void *);

static float env_float(const char *e, float fallback)
{
    return e && *e ? (float)atof(e) : fallback;
}

// The first swap decides whether the monitor runs (lock held); true when it just started.
static bool start_once()
{
    // The settings are read once; only hle_hitch_reset makes the next swap decide again.
    if (g_hm.decided)
        return false;
    g_hm.decided = true;
    const char *on = nc_settings()->morvo_hle_hitch;
    // Unset or empty leaves the monitor on; "0", or text that doesn't begin with a number, turns
    // it off.
    if (on && atoi(on) == 0 && *on)
        return false;
    // 0 means that the limits are derived from vblank and cadence; a negative setting is treated
    // as 0.
    g_hm.hitch_ms = env_float(nc_settings()->morvo_hle_hitch_ms, 0);
    if (g_hm.hitch_ms < 0)
        g_hm.hitch_ms = 0;
    float hang = env_float(nc_settings()->morvo_hle_hang_ms, 0);
    g_hm.hang_ms = hang > 0 ? hang : HITCH_HANG_DEFAULT;
    g_hm.gtrace = (int32_t)env_float(nc_settings()->morvo_hle_hitch_gtrace, 0);
    g_hm.detail = on && atoi(on) >= 2;
    // Created with g_lock held, so the thread's first step waits until this start is finished. The
    // monitor is switched on only after the thread exists.
    if (!g_hm.no_watchdog) {
        pthread_t t;
        if (hle_thread_create(&t, "hle.hitch", wd_thread, nullptr, 1) != 0) {
            hle_log(k_tag, "the watchdog thread can't start: the monitor stays off");
            return false;
        }
    }
    g_hitch_on.store(true);
    return true;
}

// ---- the summary of late frames

// Counts a late frame into the second being summed up (lock held).
static void sum_add(uint64_t now, float ms, uint32_t dropped, const char *cause)
{
    // The second begins with its first late frame, not on a clock boundary.
    if (!g_hm.sum.start_ns)
        g_hm.sum.start_ns = now;
    g_hm.sum.frames++;
    g_hm.sum.dropped += dropped;
    // With >= a later frame that ties with the worst replaces it.
    if (ms >= g_hm.sum.worst_ms) {
        g_hm.sum.worst_ms = ms;
        // Cut to size, since judge_frame's causes have a buffer 64 bytes longer than this one.
        snprintf(g_hm.sum.worst, sizeof g_hm.sum.worst, "%.*s", (int)sizeof g_hm.sum.worst - 1, cause);
    }
}

// Once its second is over, the summary's line into line (lock held); false while there is none to write.
static bool sum_take(uint64_t now, char *line, size_t size)
{
    if (!g_hm.sum.frames || now - g_hm.sum.start_ns < 1000000000ull)
        return false;
    snprintf(line, size, "%u late frame%s in %.1f s (%llu dropped), the worst %.1f ms: %s", g_hm.sum.frames,
             g_hm.sum.frames == 1 ? "" : "s", ms_of(now - g_hm.sum.start_ns) / 1000.0f,
             (unsigned long long)g_hm.sum.dropped, g_hm.sum.worst_ms, g_hm.sum.worst);
    // Clearing also sets start_ns to 0, so the next late frame opens a new second.
    g_hm.sum = {};
    return true;
}

// ---- swaps

static HitchExpl *expl_for(uint32_t swap)
{
    // The second bound keeps entries that were never filled out of the search while there have
    // been fewer than 8.
    for (uint32_t i = 0; i < HITCH_EXPL && i < g_hm.nexpl; i++)
        if (g_hm.expl[i].swap == swap)
            return &g_hm.expl[i];
    return nullptr;
}

// Closes the guest frame that ended with this swap and opens the next. The old snapshot and pc
// samples are copied out, fresh ones put in their place, and the time between the two snapshots is
// judged. With s = 0 the interval is still measured, but no frame record is opened for the display
// side.
void hle_hitch_pb_swap(uint32_t s)
{
    pthread_mutex_lock(&g_lock);
    bool started = start_once();
    float hang_ms = g_hm.hang_ms;
    pthread_mutex_unlock(&g_lock);
    if (started)
        hle_log(k_tag, "monitor on: frames late by half a vblank or dropped (display), hang >= %.0f ms", hang_ms);
    if (!hle_hitch_on())
        return;
    HitchSnap cur = snapshot();
    pthread_mutex_lock(&g_lock);
    g_hm.swaps++;
    // The snapshot was taken before this swap was counted.
    cur.swaps = g_hm.swaps;
    if (s) {
        // Taking over the slot drops the frame that held it; its later stamps no longer match the
        // swap number and are ignored.
        HitchFrame &f = g_h[s % HLE_HITCH_FRAMES];
        f = {};
        f.swap = s;
        f.t[0] = cur.ns / 1000;
    }
    HitchSnap prev = g_hm.prev;
    HitchPch pch = g_hm.pch;
    bool seen = g_hm.started, paused = g_hm.paused, live = g_hm.live;
    g_hm.prev = cur;
    // The samples belong to the frame that just ended; left in, they would colour the next one's
    // cause.
    memset(&g_hm.pch, 0, sizeof g_hm.pch);
    g_hm.live = false;
    g_hm.started = true;
    g_hm.paused = false;
    // The first swap, and the first after a pause, only set the starting point: the time before
    // them isn't a frame.
    if (!seen || paused) {
        pthread_mutex_unlock(&g_lock);
        return;
    }
    float f = ms_of(cur.ns - prev.ns), v = vblank_ms(), cad = cad_median(v), q = cad ? cad : v;
    // A running mean with a tenth of weight for the new frame: 20 ms and a 30 ms frame give 21.
    // Frames of a second or more are left out so that a hang doesn't distort it.
    if (f < 1000)
        g_hm.avg_ms = g_hm.avg_ms == 0 ? f : 0.9f * g_hm.avg_ms + 0.1f * f;
    bool presenter = presenter_active(cur.ns);
    // Without a fixed limit, at 16.68 ms per vblank and a cadence of 2, q is 33.36: the limit is
    // 41.7 ms with an active presenter and 66.72 without one. The looser limit never goes below 50
    // ms.
    float t = g_hm.hitch_ms ? g_hm.hitch_ms : presenter ? q + v / 2 : (2 * q > 50 ? 2 * q : 50);
    if (f < t) {
        pthread_mutex_unlock(&g_lock);
        return;
    }
    // Stored even when this function reports nothing, because judge_frame looks the explanation up
    // by swap number.
    HitchExpl &e = g_hm.expl[g_hm.nexpl++ % HITCH_EXPL];
    e.swap = s;
    e.ms = f;
    explain(prev, cur, pch, f, e.text, e.details);
    bool hang = f >= g_hm.hang_ms;
    // With an active presenter a late frame would otherwise be counted here and again in
    // judge_frame; hangs are reported here in either case.
    if (!hang && presenter) {
        pthread_mutex_unlock(&g_lock);
        return;   // the frame judgement reports it
    }
    uint32_t n = hang ? ++g_hm.hangs : ++g_hm.stutters;
    char *last = hang ? g_hm.last_hang : g_hm.last_stutter;
    memcpy(last, e.text, HITCH_CAUSE);
    (hang ? g_hm.last_hang_ns : g_hm.last_stutter_ns) = cur.ns;
    (hang ? g_hm.last_hang_ms : g_hm.last_stutter_ms) = f;
    // Copied because the ring entry may be reused once the lock is released.
    HitchExpl copy = e;
    uint64_t swaps = g_hm.swaps;
    bool detail = hang || g_hm.detail;
    char summary[HITCH_CAUSE + 96];
    if (!detail)
        sum_add(cur.ns, f, 0, e.text);
    bool summed = !detail && sum_take(cur.ns, summary, sizeof summary);
    pthread_mutex_unlock(&g_lock);
    if (detail)
        hle_log(k_tag, "%s #%u frame %llu: %.1f ms (expected %.1f%s): %s | %s", hang ? "HANG" : "stutter", n,
                (unsigned long long)swaps, f, q, live ? ", reported live" : "", copy.text, copy.details);
    if (summed)
        hle_log(k_tag, "%s", summary);
}

void hle_hitch_pause()
{
    if (!hle_hitch_on())
        return;
    pthread_mutex_lock(&g_lock);
    // The next swap then starts afresh and the watchdog stands by, so the paused time is judged
    // neither as a late frame nor as a hang.
    g_hm.paused = true;
    g_hm.live = false;
    pthread_mutex_unlock(&g_lock);
}

// ---- frames

// Judges the frame the presenter just took (lock held on entry, released before logging).
static void judge_frame(uint32_t t, uint64_t now_ns)
{
    HitchFrame ft = g_h[t % HLE_HITCH_FRAMES];
    // A frame picked up without a front stamp is taken to have become front at its pickup.
    uint64_t front = ft.t[3] ? ft.t[3] : ft.t[4], pick = ft.t[4];
    bool had = g_hm.pk_valid;
    uint32_t u = g_hm.pk_swap;
    uint64_t u_front = g_hm.pk_front_us, u_pick = g_hm.pk_pick_us, u_compile = g_hm.pk_compile;
    uint32_t u_mark = g_hm.pk_mark;
    uint64_t compile = ld(g_hitch_thr[HLE_HITCH_RENDER].ticks[HLE_HITCH_COMPILE]);
    if (ld(g_hitch_thr[HLE_HITCH_RENDER].state) == HLE_HITCH_COMPILE)
        compile += now_ns - ld(g_hitch_thr[HLE_HITCH_RENDER].since);
    // Replaced before any early return, so the next pickup is measured against this one even when
    // this one isn't judged.
    g_hm.pk_valid = true;
    g_hm.pk_swap = t;
    g_hm.pk_front_us = front;
    g_hm.pk_pick_us = pick;
    g_hm.pk_compile = compile;
    g_hm.pk_ns = now_ns;
    if (g_hm.gtrace > 0)
        g_hm.pk_mark = hle_host_gpu_trace_mark();
    float v = vblank_ms();
    // Not judged: the first pickup, the same or an older frame (the signed difference copes with
    // wrap-around), a gap above 2 s, and a guest that swaps clearly faster than the display (mean
    // below 13.3 ms at 16.68), where dropped frames are normal.
    if (!had || (int32_t)(t - u) <= 0 || !u_front || pick - u_pick > HITCH_PICKUP_GAP_US ||
        (g_hm.avg_ms != 0 && g_hm.avg_ms < 0.8f * v)) {
        pthread_mutex_unlock(&g_lock);
        return;
    }
    float j = (float)((double)(int64_t)(front - u_front) / 1000.0);
    // Swaps that were passed over: frame 105 after 102 gives 2.
    uint32_t k = t - u - 1;
    // Only neighbouring frames feed the cadence, as a skipped one would look like a slower rate.
    // The interval is rounded to whole vblanks: 33.4 ms at 16.68 gives 2.
    if (k == 0)
        cad_add((uint32_t)(j / v + 0.5f));
    float cad = cad_median(v), q = cad ? cad : v;
    float tp = g_hm.hitch_ms ? g_hm.hitch_ms : q + v / 2;
    float longf = g_hm.hitch_ms ? g_hm.hitch_ms : (2 * q > 50 ? 2 * q : 50);
    float prev_j = g_hm.prev_j;
    g_hm.prev_j = j;
    // Between the two limits a frame is late only against a known cadence, and not when it is
    // within half a vblank of the interval before. At cadence 1, 33.4 ms after 16.7 is late (the
    // bound is 25.0), but a second 33.4 isn't (41.7): that is a steady slower rate. A fixed limit
    // makes both limits equal, which leaves no middle range.
    bool late;
    if (j < tp)
        late = false;
    else if (j >= longf)
        late = true;
    else if (cad)
        late = !(j < v / 2 + prev_j);
    else
        late = false;
    if (!late && k == 0) {
        pthread_mutex_unlock(&g_lock);
        return;
    }
    g_hm.dropped += k;
    // Milliseconds from the previous front, negative for what happened before it; a stage without
    // a stamp gives 0.
    auto rel = [&](uint64_t us) { return us ? (float)((double)(int64_t)(us - u_front) / 1000.0) : 0.0f; };
    float r_swap = rel(ft.t[0]), r_write = rel(ft.t[1]), r_ready = rel(ft.t[2]), r_front = rel(front),
          r_shown = rel(pick), r_flip = rel(ft.t[5]);
    const HitchExpl *e = expl_for(t);
    char cause[HITCH_CAUSE + 64];
    if (!late) {
        snprintf(cause, sizeof cause, "%u frame%s dropped: shown %.0f ms after front", k, k == 1 ? "" : "s",
                 (double)(int64_t)(pick - front) / 1000.0);
    } else if (!ft.t[2] || r_ready > q + 1) {
        // The frame wasn't ready when it was due, so the delay lies before presentation. gap runs
        // from the swap to the slot's write, or up to now if it isn't written yet. The guest's own
        // explanation comes first, then the render thread, the GPU and last a swap that simply
        // came late.
        float gap = ft.t[1] ? (float)((double)(int64_t)(ft.t[1] - ft.t[0]) / 1000.0)
                            : (float)((double)(int64_t)(now_ns / 1000 - ft.t[0]) / 1000.0);
        float comp = ms_of(compile - u_compile);
        if (e)
            snprintf(cause, sizeof cause, "guest %.0f ms: %s", e->ms, e->text);
        else if ((!ft.t[1] || gap > v) && comp >= gap / 2)
            snprintf(cause, sizeof cause,
                     "render thread late: pipeline compiles %.0f ms (slot written %.0f ms after the swap)", comp, gap);
        else if (!ft.t[1] || gap > v)
            snprintf(cause, sizeof cause, "render thread late: slot written %.0f ms after the swap", gap);
        else if (!ft.t[2] || r_ready - r_write > q / 2)
            snprintf(cause, sizeof cause, "GPU late: done %.0f ms after the write",
                     ft.t[2] ? r_ready - r_write : -1.0f);
        else
            snprintf(cause, sizeof cause, "late swap: %.0f ms before its vblank, render + GPU %.0f ms", q - r_swap,
                     r_ready - r_swap);
    } else if (ft.t[5] && r_flip > q + 1) {
        // The frame was ready in time but the guest's flip came more than 1 ms after the expected
        // front.
        if (e)
            snprintf(cause, sizeof cause, "guest flipped %.0f ms late (guest %.0f ms: %s)", r_flip - q, e->ms, e->text);
        else
            snprintf(cause, sizeof cause, "guest flipped %.0f ms after its vblank, ready %.0f ms before", r_flip - q,
                     q - r_ready);
    } else {
        snprintf(cause, sizeof cause, "presentation late: ready %.0f ms before its vblank, front %.0f ms after",
                 q - r_ready, r_front - q);
    }
    char skipped[192] = "";
    if (k) {
        // At most 128 skipped frames are looked at, and the counts in the text refer to those.
        uint32_t written = 0, ready = 0, fronts = 0, n = k < HITCH_SKIPPED_MAX ? k : HITCH_SKIPPED_MAX;
        uint64_t last_front = u_front, gap = 0;
        for (uint32_t i = 1; i <= n; i++) {
            const HitchFrame &f = g_h[(u + i) % HLE_HITCH_FRAMES];
            // The record was reused or never opened; the frame then counts as neither written,
            // ready nor front.
            if (f.swap != u + i)
                continue;
            written += f.t[1] != 0;
            ready += f.t[2] != 0;
            if (f.t[3]) {
                fronts++;
                if (f.t[3] - last_front > gap)
                    gap = f.t[3] - last_front;
                last_front = f.t[3];
            }
        }
        float apart = (float)((double)(int64_t)(pick - u_pick) / 1000.0);
        snprintf(skipped, sizeof skipped,
                 " | skipped: %u written %u ready %u front (largest front gap %.0f ms), UI pickups %.0f ms apart",
                 written, ready, fronts, (double)gap / 1000.0, apart);
        // Skipped frames replace the cause found above by how far they got. With 3 skipped, all
        // written and 1 made front, the text says that 2 written frames never made front.
        if (fronts == n)
            snprintf(cause, sizeof cause, "UI missed %u front frame%s (pickups %.0f ms apart)", n, n == 1 ? "" : "s",
                     apart);
        else if (written < n)
            snprintf(cause, sizeof cause, "%u frame%s got no display slot (slots full)", n - written,
                     n - written == 1 ? "" : "s");
        else
            snprintf(cause, sizeof cause, "%u written frame%s never made front", n - fronts,
                     n - fronts == 1 ? "" : "s");
    }
    uint32_t count = ++g_hm.stutters;
    g_hm.last_stutter_ns = now_ns;
    g_hm.last_stutter_ms = j;
    // The cause may be longer than the field that keeps it, so it is cut.
    snprintf(g_hm.last_stutter, HITCH_CAUSE, "%.*s", HITCH_CAUSE - 1, cause);
    char flip[32] = "";
    if (ft.t[5])
        snprintf(flip, sizeof flip, " flip %+.1f", r_flip);
    char details[HITCH_DETAILS] = "";
    if (e)
        memcpy(details, e->details, sizeof details);
    bool dump = g_hm.gtrace > 0;
    // The setting is a number of dumps, used up one per reported frame.
    if (dump)
        g_hm.gtrace--;
    bool detail = g_hm.detail;
    char summary[HITCH_CAUSE + 160];
    if (!detail)
        sum_add(now_ns, j, k, cause);
    bool summed = !detail && sum_take(now_ns, summary, sizeof summary);
    pthread_mutex_unlock(&g_lock);
    if (summed)
        hle_log(k_tag, "%s", summary);
    if (detail)
        hle_log(k_tag,
                "stutter #%u frame %u: front %.1f ms after the last (expected %.1f), %u dropped: %s | swap %+.1f "
                "write %+.1f ready %+.1f%s front %+.1f shown %+.1f ms (vs the last front)%s%s%s",
                count, t, j, q, k, cause, r_swap, r_write, r_ready, flip, r_front, r_shown, skipped,
                details[0] ? " | guest: " : "", details);
    if (dump) {
        char title[32];
        snprintf(title, sizeof title, "stutter #%u", count);
        // Given the mark of the previous pickup, not the one set for this frame.
        hle_host_gpu_trace_dump(title, u_mark);
    }
}

// Stamps one stage of a frame. Stage 0 is refused because hle_hitch_pb_swap sets it when it opens
// the record; a frame whose slot has gone to a newer swap is ignored. Stage 4 also judges the
// frame.
void hle_hitch_frame(uint32_t swap, uint32_t stage)
{
    if (!hle_hitch_on() || stage == 0 || stage >= HLE_HITCH_STAGES)
        return;
    uint64_t now = g_now();
    pthread_mutex_lock(&g_lock);
    HitchFrame &f = g_h[swap % HLE_HITCH_FRAMES];
    if (f.swap != swap) {
        pthread_mutex_unlock(&g_lock);
        return;
    }
    f.t[stage] = now / 1000;
    if (stage != 4) {
        pthread_mutex_unlock(&g_lock);
        return;
    }
    // Releases the lock on each of its paths, so there is no unlock after it.
    judge_frame(swap, now);
}

// ---- watchdog

static uint32_t guest_u32(uint32_t va)
{
    uint32_t w = 0;
    return hle_va_rw(va, &w, 4, false) == 0 ? w : 0;
}

static void hex_bytes(uint32_t va, uint32_t len, char *out)
{
    uint8_t b[64];
    if (len > sizeof b)
        len = sizeof b;
    // One read covers the whole range: if it fails, all bytes are shown as zero. out needs 2 * len
    // + 1 bytes, at most 129.
    if (hle_va_rw(va, b, len, false) != 0)
        memset(b, 0, len);
    for (uint32_t i = 0; i < len; i++)
        snprintf(out + 2 * i, 3, "%02x", b[i]);
}

// The guest's registers, code and stack, and the peeks of MORVO_HLE_HITCH_PEEK, when a hang starts.
static void log_vcpu()
{
    const HleHostCpu *c = hle_host_cpu();
    if (!c)
        return;
    bool halted = c->halted || g_nc_idle_waiting.load(std::memory_order_relaxed);
    uint8_t irql = 0;
    hle_va_rw(c->fs_base + 0x24, &irql, 1, false);
    hle_log(k_tag,
            "hang vCPU: eip %08x eflags %08x (IF %u) irql %u halted %u eax %08x ebx %08x ecx %08x edx %08x esi %08x "
            "edi %08x ebp %08x esp %08x fs %08x",
            c->pc, c->eflags, c->eflags >> 9 & 1, irql, (uint32_t)halted, c->eax, c->ebx, c->ecx, c->edx, c->esi,
            c->edi, c->ebp, c->esp, c->fs_base);
    char text[24 * 9 + 1];
    hex_bytes(c->pc - 16, 48, text);
    hle_log(k_tag, "hang code @%08x: %s", c->pc - 16, text);
    // The first word has no leading space, so the offsets run 0, 8, 17, 26 and so on; 24 words
    // take 215 of the 217 bytes.
    for (uint32_t i = 0, n = 0; i < 24; i++, n += i > 1 ? 9 : 8)
        snprintf(text + n, sizeof text - n, i ? " %08x" : "%08x", guest_u32(c->esp + 4 * i));
    hle_log(k_tag, "hang stack @%08x: %s", c->esp, text);
    static const char *const s_peek = nc_settings()->morvo_hle_hitch_peek;
    for (const char *p = s_peek; p && *p;) {
        char *end;
        uint32_t addr = (uint32_t)strtoul(p, &end, 16), len = HITCH_PEEK_DEFAULT;
        if (*end == ':')
            len = (uint32_t)strtoul(end + 1, &end, 16);
        if (len > HITCH_PEEK_MAX)
            len = HITCH_PEEK_MAX;
        // Rows of 64 bytes make 128 digits and the terminator, the size of line. A length of 80
        // hexadecimal gives two rows.
        for (uint32_t off = 0; off < len; off += 64) {
            char line[129];
            hex_bytes(addr + off, len - off < 64 ? len - off : 64, line);
            hle_log(k_tag, "hang peek @%08x: %s", addr + off, line);
        }
        // Searching on from where parsing stopped skips whatever follows the number, so one
        // malformed item doesn't end the list.
        p = strchr(end, ',');
        p = p ? p + 1 : nullptr;
    }
}

// One round of the watchdog; returns the milliseconds until the next: 100 while paused, 10 while
// no frame is overdue, 1 while sampling.
uint32_t hle_hitch_watch_step()
{
    pthread_mutex_lock(&g_lock);
    if (!g_hm.started || g_hm.paused) {
        bool paused = g_hm.paused;
        pthread_mutex_unlock(&g_lock);
        return paused ? 100 : 10;
    }
    uint64_t now = g_now();
    // The late frames' second is over: its line, even when no frame comes after it.
    char summary[HITCH_CAUSE + 160];
    if (sum_take(now, summary, sizeof summary)) {
        pthread_mutex_unlock(&g_lock);
        hle_log(k_tag, "%s", summary);
        pthread_mutex_lock(&g_lock);
    }
    float f = ms_of(now - g_hm.prev.ns), v = vblank_ms(), cad = cad_median(v), q = cad ? cad : v;
    float o = g_hm.hitch_ms ? g_hm.hitch_ms : (2 * q > 50 ? 2 * q : 50);
    // Sampling starts at 80% of the limit, 40 ms for a limit of 50, so the samples show the end of
    // a long frame, not its beginning.
    if (f < 0.8f * o) {
        pthread_mutex_unlock(&g_lock);
        return 10;
    }
    HitchPch &h = g_hm.pch;
    h.samples++;
    const HleHostCpu *c = hle_host_cpu();
    // A sample without a readable vCPU also counts as halted.
    if (g_nc_idle_waiting.load(std::memory_order_relaxed) || !c || c->halted)
        h.halted++;
    else
        pch_add(h, c->pc);
    // A hang is reported once it reaches hang_ms and then once a second; the samples in between
    // only add to the histogram.
    if (f < g_hm.hang_ms || (g_hm.live && now - g_hm.live_ns < HITCH_LIVE_EVERY_NS)) {
        pthread_mutex_unlock(&g_lock);
        return 1;
    }
    // live is cleared by the next swap or a pause, so the registers and stack are logged once per
    // hang.
    bool started = !g_hm.live;
    g_hm.live = true;
    g_hm.live_ns = now;
    // The pending frame is explained as if it ended now, with copies, so that formatting and
    // logging need no lock.
    HitchSnap prev = g_hm.prev, cur = snapshot();
    cur.swaps = g_hm.swaps;
    HitchPch pch = h;
    uint64_t swaps = g_hm.swaps;
    pthread_mutex_unlock(&g_lock);
    char cause[HITCH_CAUSE], details[HITCH_DETAILS];
    explain(prev, cur, pch, f, cause, details);
    HitchThr &r = g_hitch_thr[HLE_HITCH_RENDER];
    uint32_t rs = ld(r.state);
    uint64_t rsince = ld(r.since);
    if (started)
        log_vcpu();
    hle_log(k_tag, "HANG %s %.2f s since frame %llu: %s | render %s for %.0f ms | %s", started ? "started" : "ongoing",
            f / 1000.0, (unsigned long long)swaps, cause, rs < HLE_HITCH_STATES ? k_state_name[rs] : "?",
            rsince && now > rsince ? ms_of(now - rsince) : 0.0f, details);
    return 1;
}

static void *wd_thread(void *)
{
    for (;;)
        nc_usleep(1000ull * hle_hitch_watch_step());
    return nullptr;
}

// ---- tests

void hle_hitch_reset(uint64_t (*now_ns)(), bool watchdog)
{
    pthread_mutex_lock(&g_lock);
    g_hitch_on.store(false);
    g_now = now_ns ? now_ns : nc_mono_ns;
    memset(g_h, 0, sizeof g_h);
    g_hm = {};
    g_hm.no_watchdog = !watchdog;
    g_gpu_done_ns.store(0);
    for (HitchThr &r : g_hitch_thr)
        r = {};
    // The slot is thread-local: only the calling thread's is cleared here.
    t_hitch = -1;
    pthread_mutex_unlock(&g_lock);
}

void hle_hitch_counts(uint32_t *stutters, uint32_t *hangs, uint64_t *dropped)
{
    pthread_mutex_lock(&g_lock);
    *stutters = g_hm.stutters;
    *hangs = g_hm.hangs;
    *dropped = g_hm.dropped;
    pthread_mutex_unlock(&g_lock);
}

float hle_hitch_cadence(float v_ms)
{
    pthread_mutex_lock(&g_lock);
    float c = cad_median(v_ms);
    pthread_mutex_unlock(&g_lock);
    return c;
}

void hle_hitch_cadence_add(uint32_t vblanks)
{
    pthread_mutex_lock(&g_lock);
    cad_add(vblanks);
    pthread_mutex_unlock(&g_lock);
}
