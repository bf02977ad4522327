// The video overlay on the render thread: one B8G8R8A8 image, filled from the upload arena at each
// op_overlay (the front end converted the YUV frame there) and blitted onto the display image at every
// swap, over the frame, scaled from guest display pixels to the display image. The image stays while the
// overlay is hidden and is drawn again when it is shown; a frame of another size replaces it.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>
#include <volk.h>

// op_overlay.
void hle_overlay_op(const HleOverlayCmd *c);
// At a swap, once the frame is in the display image (shader read-only layout, left so); dw x dh is the
// display image's size.
void hle_overlay_blit(VkCommandBuffer cb, VkImage image, uint32_t dw, uint32_t dh);
