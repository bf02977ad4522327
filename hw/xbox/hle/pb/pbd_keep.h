// The kept-range ring: guest ranges the kernel asks to keep across a relaunch (contiguous memory that
// persists), queued on the guest-CPU thread and taken by the decoder, which writes back every GPU image
// in them. A range queued while the ring is full is merged into the newest pending one, so no range is
// lost; the decoder takes every pending range exactly once and then publishes the timeline value that
// lands them, which the waiting side reads after the taken index.
//
// Threads: keep_push and keep_wait_index on the guest-CPU thread, keep_take and keep_done on the
// decoder; a small mutex serialises the slots, the indices are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#define HLE_KEEP_SLOTS 8u

struct HleKeepRing {
    pthread_mutex_t lock;
    uint32_t addr[HLE_KEEP_SLOTS], len[HLE_KEEP_SLOTS];
    uint32_t wr, rd;                 // free-running under the lock; slot = index % HLE_KEEP_SLOTS
    std::atomic<uint32_t> done;      // ranges below this index are written back and value is theirs
    std::atomic<uint64_t> value;     // timeline value of the last kept write-back
    uint64_t merged;                 // ranges folded into a pending one because the ring was full
};

void keep_init(HleKeepRing *k);
void keep_push(HleKeepRing *k, uint32_t addr, uint32_t len);
// Takes every pending range into out (at most HLE_KEEP_SLOTS); returns the count and, through *upto,
// the index keep_done must be given once they are handled.
uint32_t keep_take(HleKeepRing *k, uint32_t addr[HLE_KEEP_SLOTS], uint32_t len[HLE_KEEP_SLOTS], uint32_t *upto);
void keep_done(HleKeepRing *k, uint32_t upto, uint64_t value);
// The write index now: the ranges queued so far are handled once done reaches it.
uint32_t keep_wait_index(HleKeepRing *k);
bool keep_handled(const HleKeepRing *k, uint32_t index);
