// The draw layer's clears: the Kelvin clear method turned into one op_clear record, with the clear
// values converted from the surface's own encoding (R5G6B5 colour, 16- or 24-bit integer or float
// depth with stencil) into an ARGB colour, a depth between 0 and 1 and an 8-bit stencil value, and the
// clear rectangle scaled into target pixels.
//
// Threads: the decoder thread only, except pbd_clears (a plain load, any thread).
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

// Method 0x1D94 with its value (bit 0 depth, bit 1 stencil, bits 4-7 colour channels).
void pbd_clear(uint32_t flags);
// The colour, depth and stencil of a clear from the surface format (0x0208), control (0x0290), the
// depth/stencil clear value (0x1D8C) and the colour clear value (0x1D90).
void pbd_clear_values(uint32_t surf_format, uint32_t control, uint32_t zs, uint32_t colour, HleClearCmd *out);
// Resets the count (the draw layer's start).
void pbd_clear_reset();
uint64_t pbd_clears();
void pbd_clears_set(uint64_t clears);   // a savestate load
