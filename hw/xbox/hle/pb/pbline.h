// The 2D solid line object: lines given by their two points (packed 16-bit pairs or 32-bit coordinates),
// polylines and polylines with a colour per point, drawn in the object's colour into the destination of
// the 2D surface registers, inside the clip rectangle of a clip object in its context. A line covers
// one pixel per step along its longer axis, from its first point up to but not including its last; every
// operation draws the colour as it is (a source copy). The decoder draws into guest memory once the GPU
// images under the line landed, and the target there takes the drawn rows into its image, as for an
// image blit that reads its destination.
//
// Threads: the decoder thread.
#pragma once

#include <cstdint>

// A method of the line object bound to subchannel s (after its register record took v, for the
// methods it keeps).
void pb_line_method(uint32_t s, uint32_t m, uint32_t v);
