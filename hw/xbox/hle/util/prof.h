// Profiling counters of the GPU code: the time-stamp counter's calibration against the monotonic clock,
// and the renderer's tick sums and event counts, reported once a second by the diagnostics tick when
// MORVO_HLE_PROF is set.
//
// Threads: hle_prof_init once at start-up (guest-CPU thread), hle_prof_calibrate before the readers; the sums and counts are added to by the
// render thread and read by hle_prof_diag on the timer thread, all atomic.
#pragma once

#include <atomic>
#include <cstdint>

enum HleProfSlot : uint32_t { HLE_PROF_BACK = 0, HLE_PROF_SUBMIT = 1, HLE_PROF_SLOTS = 2 };

extern std::atomic<bool> g_hle_prof_on;             // MORVO_HLE_PROF is set
extern std::atomic<double> g_hle_prof_ns_per_tick;  // nanoseconds per time-stamp-counter tick
extern std::atomic<uint64_t> g_hle_prof_ns[HLE_PROF_SLOTS];    // tick sums
extern std::atomic<uint64_t> g_hle_prof_cnt[HLE_PROF_SLOTS];   // event counts

uint64_t hle_prof_ticks();   // the time-stamp counter
uint64_t hle_prof_thread_ns();   // the calling thread's CPU time (a system call)
// Adds the ticks since t0 (a hle_prof_ticks value) and one event to the slot.
void hle_prof_add(HleProfSlot slot, uint64_t t0);
// Reads MORVO_HLE_PROF and calibrates the counter over 20 ms of the monotonic clock (busy wait); 1.0
// ns per tick when the counter did not move.
void hle_prof_init();
// The calibration alone, for other users of the counter (a busy wait of 20 ms).
void hle_prof_calibrate();
// Logs the time and events of each slot since the previous report; nothing unless profiling is on.
void hle_prof_diag();
