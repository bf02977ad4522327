// A byte ring of records for one producer and one consumer, without a lock. The producer reserves
// records and fills them privately, then publishes all of them at once; the consumer peeks at the next
// published record, uses it and consumes it. A record never wraps: a filler record takes the space left
// before the end of the ring.
//
// Threads: hle_ring_reserve and hle_ring_publish on the producer thread only; hle_ring_peek and
// hle_ring_consume on the consumer thread only; hle_ring_used on either. The record bytes are written
// before publish moves (release) and read after the consumer loads it (acquire); the producer reuses
// bytes only after loading read (acquire), which the consumer moves after it is done with them.
#pragma once

#include <atomic>
#include <cstdint>

#define HLE_RING_MIN 4096u   // smallest ring: a few records of the largest common payload
#define HLE_RING_FILLER 0u   // the op of a filler record; the users' record kinds start at 1

// A record's header; the payload follows it, padded to a multiple of 8 bytes.
struct HleRingRecord {
    uint16_t op;        // HleRingOp; 0 = filler
    uint16_t zero;
    uint32_t length;    // payload bytes
};
static_assert(sizeof(HleRingRecord) == 8, "ring format");

// The control block: the producer's and the consumer's counters lie on separate cache lines so the two
// sides never write one line. Positions are free-running; position p lies at base + (p & mask).
struct HleRing {
    alignas(64) uint8_t *base;          // 64-byte aligned memory
    uint32_t size;                      // bytes, a power of two >= HLE_RING_MIN
    uint32_t mask;                      // size - 1
    alignas(64) std::atomic<uint32_t> publish;   // producer: end of the published records
    alignas(64) std::atomic<uint32_t> read;      // consumer: start of the next record
    alignas(64) uint32_t write;         // producer: end of the reserved records (private)
    uint32_t read_seen;                 // producer: its last copy of read
};

inline uint8_t *hle_ring_payload(HleRingRecord *rec)
{
    return (uint8_t *)(rec + 1);
}

// Bytes a record of this payload length occupies.
inline uint64_t hle_ring_record_bytes(uint32_t length)
{
    return ((uint64_t)length + 15) & ~(uint64_t)7;
}

// 0, or -1 when size is below HLE_RING_MIN or not a power of two, or memory is not 8-byte aligned.
int hle_ring_init(HleRing *ring, uint8_t *memory, uint32_t size);
// Payload pointer of a new record with its header written; null when length is above half the ring
// or there is no room now.
uint8_t *hle_ring_reserve(HleRing *ring, uint16_t op, uint32_t length);
void hle_ring_publish(HleRing *ring);
// The next published record that is not a filler (fillers on the way are consumed); null when none.
HleRingRecord *hle_ring_peek(HleRing *ring);
void hle_ring_consume(HleRing *ring);
uint32_t hle_ring_used(HleRing *ring);
