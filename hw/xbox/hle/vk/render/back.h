// The back end: its steps of the GPU's start (Vulkan device, arenas, timeline, frame slots, the render
// thread), the render thread "hle.render" that consumes the command ring in order, dispatches every
// record, groups the recorded work into submits at the front end's boundaries and lets go of GPU
// resources whose timeline value completed; and its small queries.
//
// Threads: the start's steps once, from hle_gpu_start on the guest-CPU thread at boot. hle_back_kick and
// hle_back_urgent from the ring's producer; the queries from any thread (plain loads of counters the
// render thread writes). hle_back_flush_idle on the render thread only.
#pragma once

#include "hw/xbox/hle/vk/renderer.h"

#include <atomic>
#include <cstdint>

struct HleRing;

// The renderer's steps of the GPU's start (hle_gpu_start in hle.h runs them in order with the others):
// the device (Vulkan, guest RAM, the upload arena, the landing buffer), the timeline, the draw tables,
// the frame slots and the render thread reading ring, and the ready mark. Each: 0 or the start's result
// (-1 no Vulkan device, -3 a later step failed; g_hle_unavailable says why).
int hle_back_start_device();
int hle_back_start_timeline();
int hle_back_start_draw();
int hle_back_start_thread(HleRing *ring);
void hle_back_start_done();
// A step of the start failed: logs it, says so in g_hle_unavailable; -3.
int hle_back_failed(const char *part);
// The sentence for the user after a failed start (why the renderer can't run here), or null.
const char *hle_back_unavailable();
void hle_back_kick();
uint64_t hle_back_submits();
uint64_t hle_back_records();
// CPU time the render thread has used (its thread clock), in ns; 0 before start.
uint64_t hle_back_thread_cpu_ns();
// Ends and submits the open recording without a signal and waits until the queue is idle.
bool hle_back_flush_idle();
extern std::atomic<uint64_t> hle_back_breaks;
// The draw statistics lines, once a second from the diagnostics tick; nothing before the back end runs.
void hle_back_draw_diag();

// Passes ended per reason since start ("other", "submit", "target", "upload", "sampled target",
// "local read", "swap", "copy"), the boundaries folded into later submits, and the draws recorded.
struct HleBackStats {
    uint64_t pass_ends[8];
    uint64_t passes_opened;
    uint64_t merged;
    uint64_t draws, nopass_draws;
    uint64_t unsignalled;   // submits whose value was not above the last signalled one
    uint64_t readback_skips;   // read-backs refused (nothing copied)
};
HleBackStats hle_back_stats();
const char *hle_back_pass_end_name(uint32_t reason);

// The render thread's time by what it did, kept while the driver-call timing runs (vkprof.h), for
// benchmarks: a slot per ring record kind (the HleRingOp code), then the loop's own work. Per slot: the
// count, the time spent (time-stamp ticks for draws, draw state and programs; CPU ns of the thread for
// the rest, which may wait), and the part of it inside driver calls (ticks of short calls, CPU ns of
// long ones). The runs of records (the ring drained once), less their CPU-timed parts, in ticks and in
// CPU ns: their ratio turns the ticks into CPU time. Plain loads of the render thread's counters.
#define HLE_BACK_PROF_SLOTS 32u
enum HleBackProfSlot : uint32_t {
    HLE_BACK_PROF_PENDING = 28,   // submits of work whose boundary waited
    HLE_BACK_PROF_REAP = 29,      // letting go of what the GPU finished
    HLE_BACK_PROF_SPIN = 30,      // awake and waiting for records after the ring ran dry: records came
    HLE_BACK_PROF_SPIN_DRY = 31,  // the same, until the wait gave up (or a submit was urgent)
};
struct HleBackProf {
    uint64_t count[HLE_BACK_PROF_SLOTS], ticks[HLE_BACK_PROF_SLOTS], cpu_ns[HLE_BACK_PROF_SLOTS];
    uint64_t vk_ticks[HLE_BACK_PROF_SLOTS], vk_cpu_ns[HLE_BACK_PROF_SLOTS];
    uint64_t run_ticks, run_cpu_ns;
};
void hle_back_prof(HleBackProf *out);
