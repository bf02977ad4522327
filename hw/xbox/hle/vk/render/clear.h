// The render thread's clears of the current colour target, depth target or both, whole or inside up to
// 8 rectangles, with the console's channel mask. Cheapest first: a whole-target clear outside a pass
// becomes the next pass's load operation; otherwise an attachment clear inside the pass; a clear of
// some but not all colour channels is drawn with a small pipeline whose write mask holds only those
// channels (at most 16 cached combinations of formats and masks), or done for all channels when that
// pipeline cannot be had.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#define HLE_CLEAR_PIPES 16u   // masked-clear pipelines: formats x masks a title uses

void hle_clear_run(const HleClearCmd *c);
