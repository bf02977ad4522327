// The stutter monitor: watches the road from the game's swap to the picture on screen and logs every
// hang of half a second or more, and the frames that came late or were dropped: one line a second (how
// many, the worst with its cause), or with MORVO_HLE_HITCH=2 a line for every such frame with its cause
// and the whole road (tag "Morvo-hle-hitch"). Its sources: the time each busy thread (vCPU, render, decoder) spends in ten
// named states; six stamps per swap (decoder swap, display slot written, GPU done, front, presenter
// pickup, game flip); a sample of the game's program counter while a frame is overdue; and counters of
// the rest of the system. It only logs.
//
// Threads: a thread's state marks are made by that thread alone and read by the monitor without locks;
// swap, frame, completion and pause calls come from the decoder, render, timeline, presenter and vCPU
// threads and share one mutex with the watchdog thread "hle.hitch" (log lines are formatted outside
// it). hle_hitch_reset, the clock seam and hle_hitch_watch_step are for tests, while no other thread
// uses the monitor.
#pragma once

#include <cstdint>

#include "hw/xbox/hle/util/hitch_state.h"

#define HLE_HITCH_FRAMES 256u   // swap timeline records, by swap number & 255
#define HLE_HITCH_STAGES 6u

// The calling thread takes the slot (its record cleared, state "run").
void hle_hitch_thread(int32_t slot);
// The calling thread's slot, -1 when it has none.
int32_t hle_hitch_slot();
bool hle_hitch_on();
// When the monitor is on and the calling thread has a slot in state "run": counts an entry into state
// and switches to it, returning "run"; otherwise HLE_HITCH_NONE. hle_hitch_restore (what mark
// returned) switches back; HLE_HITCH_NONE does nothing.
uint32_t hle_hitch_mark(uint32_t state);
void hle_hitch_restore(uint32_t previous);
// The ring producer's "ring" state.
uint32_t hle_hitch_enter();
void hle_hitch_leave(uint32_t previous);

// The decoder issued swap s: starts the monitor at the first call (unless MORVO_HLE_HITCH reads as 0)
// and judges the game's frame time.
void hle_hitch_pb_swap(uint32_t swap);
// Stamps stage 1 to 5 of swap's record while it still holds that swap; stage 4 (the presenter took it)
// judges the frame's presentation.
void hle_hitch_frame(uint32_t swap, uint32_t stage);
// The GPU timeline completed more work.
void hle_hitch_gpu_done();
// The emulation paused: the gap up to the next swap is neither timed nor reported.
void hle_hitch_pause();

// ---- tests

// Everything cleared and off; the clock (monotonic ns; null: the host's) and whether the first swap
// starts the watchdog thread. Environment switches are read again at the next start.
void hle_hitch_reset(uint64_t (*now_ns)(), bool watchdog);
// One pass of the watchdog (sampling, hang report); returns the milliseconds it would sleep.
uint32_t hle_hitch_watch_step();
// Counters: stutters, hangs, dropped frames.
void hle_hitch_counts(uint32_t *stutters, uint32_t *hangs, uint64_t *dropped);
// The cadence of the last frames in ms (0: none) for the vertical-blank period v_ms.
float hle_hitch_cadence(float v_ms);
void hle_hitch_cadence_add(uint32_t vblanks);
