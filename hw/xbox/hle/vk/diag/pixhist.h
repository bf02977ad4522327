// The pixel history, a developer aid: for one pixel, every draw and clear of a swap that touched it, with
// the colour, depth and stencil before and after, a digest of the draw and its vertices and constants,
// written to "hle_shadow/pix_SWAP.txt". Armed by a change of the property "debug.morvo.pixhist":
// "[h]X,Y[,TARGET]" with "@N" (pass over the first N records), "k" (list the constants of every program
// draw) and "*M" (M swaps in a row) anywhere; h names a stored-image pixel instead of a guest pixel.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

#define HLE_PIX_RECORDS 2048u   // records of one swap; later ones are not kept
#define HLE_PIX_SLOT 256u       // capture-buffer bytes per record

struct HlePixArgs {
    uint8_t host;       // x and y are stored-image pixels
    uint32_t x, y;
    uint32_t target;    // only this colour target; 0 = any
    uint32_t skip;      // matching records passed over first
    uint8_t keep;       // list the constants of every program draw
    uint32_t swaps;     // swaps in a row, at least 1
};

// Empties the module (back-end start and tests); the records stay allocated once made.
void hle_pixhist_init();
// The property's text; false when it does not name a pixel.
bool hle_pixhist_parse(const char *text, HlePixArgs *out);
// Before swap `swap` (counted from 1) is drawn: the property poll.
void hle_pixhist_swap_before(uint64_t swap);
// After the swap's submit of `value`: the file of a captured swap, then the arming of the next swap.
void hle_pixhist_swap_after(uint64_t swap, uint64_t value);
// After every draw (its record) and every clear (null) of the current targets.
void hle_pixhist_after(const HleDrawCmd *draw);
// A capture is armed for the next swap or runs in this one.
bool hle_pixhist_armed();
