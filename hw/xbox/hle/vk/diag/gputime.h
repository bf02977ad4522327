// The GPU's own time for the renderer's work, with MORVO_HLE_PROF: timestamps around every command
// buffer and around the first 48 passes of each recording, read back when their frame slot is used
// again (its work is finished by then). Once a second it logs the GPU milliseconds of the command
// buffers, the passes of a frame by their place in it (busiest first, with their sizes, formats and
// work), and the passes ended per second by reason. A device without timestamp queries says so once.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/vk/render/surf.h"

#include <cstdint>
#include <volk.h>

#define HLE_GPUT_PASSES 48u    // passes timed per recording; passes of a frame with statistics
#define HLE_GPUT_SHOWN 16u     // passes reported a second

// The slot's command buffer began (after its first barrier): its previous timestamps are read, its own
// begin is written.
void hle_gput_cb_begin(uint32_t slot, VkCommandBuffer cmd);
// Before the slot's command buffer ends.
void hle_gput_cb_end(uint32_t slot, VkCommandBuffer cmd);
// A pass on colour r and depth d (either may be null) of w x h begins, with the clear flags of its load
// operations; and the open pass ended.
void hle_gput_pass_begin(uint32_t slot, VkCommandBuffer cmd, const HleSurf *r, const HleSurf *d, uint32_t w,
                         uint32_t h, uint32_t clear_flags);
void hle_gput_pass_end(uint32_t slot, VkCommandBuffer cmd);
// A swap: the next pass is the frame's first.
void hle_gput_swap();
