// The swap on the render thread: the shown surface copied into a display slot (through the gamma pass
// when a ramp is in force, else by a scaling blit) and submitted with the swap's timeline value; and
// the live debug properties that the render thread re-reads every third swap.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

// op_present: every call counts one swap, whether or not anything could be shown.
void hle_swap_present(const HlePresentCmd *p);
