// Draw records: at the end of a begin/end pair the draw layer gathers the vertices (immediate
// vertices, inline words, or vertex arrays in guest memory through the index list), copies them into
// the upload arena with a 16-bit index list, and sends one op_draw record after the constants block,
// the draw-state block and the vertex program. A draw that can't be built is skipped and counted by
// reason.
//
// Threads: the decoder thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

// Skip reasons (the order of hle_pbd_skip_reasons' names).
enum HlePbdSkip : uint32_t {
    PBD_SKIP_EMIT_ARENA = 0,
    PBD_SKIP_IMM_ARENA = 1,
    PBD_SKIP_INLINE_ARENA = 2,
    PBD_SKIP_ARRAYS_SPAN = 3,
    PBD_SKIP_ARRAYS_ARENA = 4,
    PBD_SKIP_ARRAYS_ARENA2 = 5,
    PBD_SKIP_EMPTY = 6,
    PBD_SKIP_NO_TARGET = 7,
};

// Clears the draw counters of the kick rule and the copy-race ranges (the draw layer's start).
void pbd_draw_reset();
// Builds and sends the draw of the begin/end pair that just ended.
void pbd_draw();
// Whether the draw log ("debug.morvo.pbdraws") still has draws to log: other records of the draw layer
// log beside them while it does.
bool pbd_draw_log_armed();
// Bytes of one attribute of a Kelvin array format byte (type in bits 0-3, components in bits 4-7).
uint32_t pbd_attr_bytes(uint32_t format);
