// Arena bookkeeping: hands out byte ranges of a GPU-visible buffer in ring order, each tagged with the
// GPU timeline value after which the GPU no longer reads it, and takes them back as the timeline
// passes. Only offsets are kept here; the buffer itself belongs to its owner.
//
// Threads: not thread-safe; one thread uses an arena at a time.
#pragma once

#include <cstdint>

#define HLE_ARENA_SPANS 1024u        // live spans: one per submit boundary in flight, with room to spare
#define HLE_ARENA_NONE 0xFFFFFFFFu   // hle_arena_alloc: the request can't be served now

struct HleArenaSpan {
    uint32_t start;    // the head before alignment
    uint32_t end;      // offset after its last byte
    uint32_t charged;  // bytes it holds in used (alignment and a skipped tail included)
    uint64_t value;    // timeline value after which it is free
};

struct HleArena {
    uint32_t capacity;                     // buffer bytes
    uint32_t head;                         // next free byte
    uint32_t used;                         // bytes held by live spans
    HleArenaSpan spans[HLE_ARENA_SPANS];   // ring of live spans, oldest first
    uint32_t first;                        // the oldest live span
    uint32_t count;                        // live spans
    uint64_t made;                         // spans ever opened: span k lives at spans[k % HLE_ARENA_SPANS]
    uint64_t held;                         // 1 + the first span that is not freed whatever its value; 0 none
    uint8_t sealed;                        // the next allocation opens a span of its own
};

void hle_arena_init(HleArena *arena, uint32_t capacity);
// Offset of size bytes aligned to align (any non-zero alignment), freed after timeline value; or
// HLE_ARENA_NONE, leaving the arena unchanged.
uint32_t hle_arena_alloc(HleArena *arena, uint32_t size, uint32_t align, uint64_t value);
// Frees the oldest spans whose value is at most completed, stopping at the first that is not or that is
// held.
void hle_arena_retire(HleArena *arena, uint64_t completed);
