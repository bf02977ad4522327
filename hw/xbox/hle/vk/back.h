// The back end: its one start (Vulkan device, arenas, command ring, timeline, frame slots, the render
// thread), the render thread "hle.render" that consumes the command ring in order, dispatches every
// record, groups the recorded work into submits at the front end's boundaries and lets go of GPU
// resources whose timeline value completed; and its small queries.
//
// Threads: hle_back_start once, from the draw layer's start on the decoder thread. hle_back_kick and
// hle_back_urgent from the ring's producer; the queries from any thread (plain loads of counters the
// render thread writes). hle_back_flush_idle on the render thread only.
#pragma once

#include "hw/xbox/hle/vk/renderer.h"

#include <atomic>
#include <cstdint>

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
