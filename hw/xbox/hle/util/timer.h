// One-shot, re-armable timers of the GPU code, run one at a time on the timer thread "hle-timers". A
// callback re-arms its own timer to make it periodic. Timers are never freed; the thread never ends.
//
// Threads: hle_timer_new and hle_timer_mod from any thread; callbacks run on the timer thread without
// the module's lock, so a callback may re-arm any timer.
#pragma once

#include <cstdint>

struct HleTimer {
    void (*callback)(void *user);   // run on the timer thread when due
    void *user;
    int64_t due_ms;                 // monotonic deadline in ms; -1 = not armed (guarded by the module lock)
    HleTimer *next;                 // the next timer of the module's list (newest first)
};

// A new unarmed timer at the head of the list; the first call starts the timer thread.
HleTimer *hle_timer_new(void (*callback)(void *user), void *user);
// Arms or re-arms the timer for a monotonic deadline in ms (hle_timer_now_ms's clock); a deadline
// already passed runs it at once.
void hle_timer_mod(HleTimer *timer, int64_t due_ms);
int64_t hle_timer_now_ms();
