// The front end's one command ring to the renderer (16 MiB) and the numbering of GPU timeline values.
// The decoder thread writes records; the render thread reads them in order. A producer that finds the
// ring full publishes what it holds, wakes the consumer and waits until there is room.
//
// Threads: hle_fe_init once, from the renderer's start, before either side runs. hle_fe_begin_raw,
// hle_fe_begin, hle_fe_commit and hle_fe_next_value on the producer (decoder) thread; hle_fe_ring's
// ring on the consumer (render) thread as ring.h says; hle_fe_last_value and hle_fe_set_kick on any.
#pragma once

#include "hw/xbox/hle/util/ring.h"
#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

#define HLE_FE_RING_BYTES 0x1000000u   // 16 MiB: several frames of records, so the decoder runs ahead
#define HLE_FE_FULL_SLEEP_US 100u      // a full ring's producer polls for room this often

// Allocates the ring once (the process ends when that fails); 0.
int hle_fe_init();
HleRing *hle_fe_ring();
// Payload pointer of a record reserved in the ring, waiting while the ring is full; not cleared. Null
// only for a payload above half the ring, which can never fit (logged once).
uint8_t *hle_fe_begin_raw(uint16_t op, uint32_t length);
// The same, with the payload zeroed.
uint8_t *hle_fe_begin(uint16_t op, uint32_t length);
// Publishes every reserved record and wakes the consumer.
void hle_fe_commit();
// The value of the next submit boundary: the last value handed out + 1, stored.
uint64_t hle_fe_next_value();
// The last value handed out (0 before the first).
uint64_t hle_fe_last_value();
// The consumer's wake-up, called after each publish (null: the consumer polls).
void hle_fe_set_kick(void (*kick)());
