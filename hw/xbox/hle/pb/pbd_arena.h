// Allocation in the GPU arenas from the decoder thread: every allocation is tagged with the timeline
// value of the submit boundary that will cover the work being recorded (the last value handed out plus
// one) and comes back once the GPU completed it. A full arena waits for the GPU; when the data filling
// it was never given a boundary, a submit is forced first. Also the landing-space helpers of read-backs.
//
// Threads: the decoder thread only (it alone allocates; the completed value is read from the timeline).
#pragma once

#include "hw/xbox/hle/util/arena.h"
#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

// Offset of size bytes at the alignment in the arena, or HLE_ARENA_NONE after two forced submits or when
// only held spans could make room.
uint32_t pbd_ring_alloc(HleArena *arena, uint32_t size, uint32_t align);
// The upload arena, 256- or 16-byte aligned: offset, and *ptr the mapped address; HLE_ARENA_NONE on
// failure.
uint32_t hle_draw_arena_alloc(uint32_t size, uint8_t **ptr);
uint32_t hle_draw_arena_alloc16(uint32_t size, uint8_t **ptr);
// Landing space (the landing buffer, or the upload arena without one), 256-byte aligned: offset + 1, or
// 0 for size 0 or a failure. hle_res_rb_fb is also 0 when read-backs go straight into guest RAM.
uint32_t hle_res_land_alloc(uint32_t size);
uint32_t hle_res_rb_fb(uint32_t size);
// Queues the row landing of the record's guest range at value when off1 is not 0, and on success
// stores off1 and size in the record's landing fields.
void hle_res_rb_land(HleReadbackCmd *rb, uint32_t off1, uint32_t size, uint64_t value);
// A draw's allocations, from its vertex data to its record, are held: a submit while the draw is still
// being built (forced by a full arena, or by a wait for the GPU) gives that data a boundary before the
// draw that reads it is recorded, and the data would come back, to be reused by the draw's own textures
// or constants, before the draw ran. Held spans are not freed; at the release they take the value that
// covers the draw. Null releases the hold.
void pbd_arena_hold(HleArena *arena);
// Forced submits of full arenas since start (diagnostics and tests).
uint64_t pbd_arena_forced();
