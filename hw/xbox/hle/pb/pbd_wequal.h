// Whether a fixed-function draw can hold a triangle whose three clip w are equal. Such triangles take
// their texture coordinates from per-triangle planes through a geometry stage (tie_planes.h), which costs
// the host's driver a good share of the draw; a draw with none of them (the perspective geometry of most
// scenes) is marked so that its pipeline leaves the stage out. The test is conservative: w is worked out
// from the composite matrix and the float positions as the vertex stage does, and vertices whose w lie
// within float rounding of each other count as equal, so that only triangles the stage would pass over
// anyway lose it.
//
// Threads: the decoder thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

// True when the built draw record (its vertices and index list in the upload arena) surely has no
// triangle with equal clip w; false for any draw it cannot tell (vertex programs, skinning, positions
// other than floats, lines and points).
bool pbd_wequal_none(const HleDrawCmd *cmd, const uint32_t *regs);
