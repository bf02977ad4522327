// Read-backs: copies of a surface's image into host-visible memory that the front end asked for with
// op_readback, recorded into the open command buffer and reaching memory with the submit of its value.
// Image mode copies level 0 as pitch-linear rows into the landing space (the timeline lands the rows in
// guest RAM); the packed modes copy one level and layer tightly packed, into the landing space (landed
// swizzled) or into the upload arena at a given offset.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <volk.h>

// The op_readback action. Every mode submits the payload's value when it is not 0, copied or not.
void hle_readback_run(const HleReadbackCmd *cmd);
// Records the packed copy of the payload's level and layer at offset in buffer; false (nothing
// recorded) when the request does not fit the surface.
bool hle_readback_packed(const HleReadbackCmd *cmd, VkBuffer buffer, uint32_t offset);
