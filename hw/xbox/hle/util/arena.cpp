/*
 * Hands out offsets from a ring of capacity bytes and takes them back in the order they were
 * given. A queue of spans records each stretch with the value that must complete before it is
 * free. Allocation extends or appends the newest span at head, and retiring drops spans from the
 * oldest, stopping at the first unfinished one.
 */
#include "hw/xbox/hle/util/arena.h"

#include <cstring>

void hle_arena_init(HleArena *arena, uint32_t capacity)
{
    memset(arena, 0, sizeof *arena);
    arena->capacity = capacity;
}

uint32_t hle_arena_alloc(HleArena *a, uint32_t size, uint32_t align, uint64_t value)
{
    if (size == 0 || size > a->capacity || align == 0)
        return HLE_ARENA_NONE;
    if (a->count == 0) {
        a->head = 0;
        a->used = 0;
    }
    uint32_t tail = a->count ? a->spans[a->first].start : 0;
    // 64-bit: an alignment or size near 4 GiB must not wrap into a range that seems to fit.
    uint64_t o = ((uint64_t)a->head + align - 1) / align * align;
    // With spans alive, head meeting the oldest start means full, not empty.
    if (a->count && a->head == tail)
        return HLE_ARENA_NONE;
    uint64_t e = o + size;
    uint64_t end, charge;
    bool wrapped = false;
    if (a->count && tail >= a->head) {
        if (e > tail)
            return HLE_ARENA_NONE;
        charge = e - a->head;
        end = e;
    } else if (e <= a->capacity) {
        charge = e - a->head;
        end = e;
    } else {
        if (size > tail)
            return HLE_ARENA_NONE;
        o = 0;
        end = size;
        // With capacity 100, head 90 and size 20, the charge is 30.
        charge = (uint64_t)size + a->capacity - a->head;   // the skipped tail stays used until freed
        wrapped = true;
    }
    HleArenaSpan *newest = a->count ? &a->spans[(a->first + a->count - 1) % HLE_ARENA_SPANS] : nullptr;
    if (!wrapped && !a->sealed && newest && newest->value == value && newest->end == a->head) {
        newest->end = (uint32_t)end;
        newest->charged += (uint32_t)charge;
    } else {
        if (a->count == HLE_ARENA_SPANS)
            return HLE_ARENA_NONE;
        HleArenaSpan *s = &a->spans[(a->first + a->count) % HLE_ARENA_SPANS];
        // Starting at head rather than at the aligned offset keeps the padding inside the span.
        s->start = a->head;
        s->end = (uint32_t)end;
        s->charged = (uint32_t)charge;
        s->value = value;
        a->count++;
        a->made++;
    }
    a->sealed = 0;
    a->used += (uint32_t)charge;
    a->head = (uint32_t)end;
    return (uint32_t)o;
}

void hle_arena_retire(HleArena *a, uint64_t completed)
{
    // made - count is the number of spans already released, so a held of 5 lets four go and keeps
    // the fifth; 0 holds nothing.
    while (a->count && a->spans[a->first].value <= completed && (!a->held || a->made - a->count < a->held - 1)) {
        a->used -= a->spans[a->first].charged;
        a->first = (a->first + 1) % HLE_ARENA_SPANS;
        a->count--;
    }
    if (a->count == 0) {
        a->head = 0;
        a->used = 0;
    }
}
