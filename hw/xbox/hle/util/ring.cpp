/*
 * Moves variable-length records between two threads with free-running byte counters: write runs
 * ahead privately, publish catches up with it, and read trails behind. A reserve writes the header
 * and returns the payload to fill, and one publish exposes everything reserved so far. Peek leaves
 * read at the record it returns, so consume must follow once the payload is done with.
 */
#include "hw/xbox/hle/util/ring.h"

#include <cstring>

int hle_ring_init(HleRing *ring, uint8_t *memory, uint32_t size)
{
    if (size < HLE_RING_MIN || (size & (size - 1)) != 0 || ((uintptr_t)memory & 7) != 0)
        return -1;
    ring->base = memory;
    ring->size = size;
    ring->mask = size - 1;
    ring->publish.store(0, std::memory_order_relaxed);
    ring->read.store(0, std::memory_order_relaxed);
    ring->write = 0;
    ring->read_seen = 0;
    return 0;
}

static void put_header(uint8_t *at, uint16_t op, uint32_t length)
{
    HleRingRecord h = {op, 0, length};
    memcpy(at, &h, sizeof h);
}

uint8_t *hle_ring_reserve(HleRing *ring, uint16_t op, uint32_t length)
{
    uint64_t s = hle_ring_record_bytes(length);
    // With s at most half the ring, skip is below s and need below the ring's size, so an empty
    // ring can take the record at any offset.
    if (length > ring->size / 2 || s > ring->size / 2)
        return nullptr;
    uint32_t o = ring->write & ring->mask;
    uint32_t skip = o + s > ring->size ? ring->size - o : 0;
    uint64_t need = s + skip;
    // A stale read_seen only understates the room, so the shared counter is loaded just when the
    // copy shows too little.
    if (ring->size - (ring->write - ring->read_seen) < need) {
        ring->read_seen = ring->read.load(std::memory_order_acquire);
        if (ring->size - (ring->write - ring->read_seen) < need)
            return nullptr;
    }
    if (skip) {
        // Records are multiples of 8 bytes, so skip is at least 8 and the header fits; a skip of
        // 16 gives length 8, which hle_ring_record_bytes turns back into 16.
        put_header(ring->base + o, HLE_RING_FILLER, skip - 8);
        ring->write += skip;
        o = 0;
    }
    put_header(ring->base + o, op, length);
    ring->write += (uint32_t)s;
    return ring->base + o + 8;
}

void hle_ring_publish(HleRing *ring)
{
    ring->publish.store(ring->write, std::memory_order_release);
}

static HleRingRecord *record_at(HleRing *ring, uint32_t pos)
{
    return (HleRingRecord *)(ring->base + (pos & ring->mask));
}

HleRingRecord *hle_ring_peek(HleRing *ring)
{
    uint32_t r = ring->read.load(std::memory_order_relaxed);
    uint32_t p = ring->publish.load(std::memory_order_acquire);
    while (r != p) {
        HleRingRecord *rec = record_at(ring, r);
        if (rec->op != HLE_RING_FILLER)
            return rec;
        r += (uint32_t)hle_ring_record_bytes(rec->length);
        ring->read.store(r, std::memory_order_release);
    }
    return nullptr;
}

void hle_ring_consume(HleRing *ring)
{
    uint32_t r = ring->read.load(std::memory_order_relaxed);
    r += (uint32_t)hle_ring_record_bytes(record_at(ring, r)->length);
    ring->read.store(r, std::memory_order_release);
}

uint32_t hle_ring_used(HleRing *ring)
{
    return ring->publish.load(std::memory_order_acquire) - ring->read.load(std::memory_order_acquire);
}
