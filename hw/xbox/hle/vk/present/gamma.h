// The game's gamma ramp on the render thread: the last ramp the front end sent, whether it is the
// identity (or gamma is switched off with MORVO_HLE_NOGAMMA), its hand-over to the display, and the
// gamma pass that draws a surface through the ramp into a display slot's image.
//
// Threads: the render thread only. The pass keeps one uniform region and one descriptor set per frame
// slot of the back end: a frame slot is recorded again only after its previous submit completed, so
// rewriting them while recording is safe (a display slot gives no such promise).
#pragma once

#include "hw/xbox/hle/vk/render/surf.h"

#include <cstdint>
#include <volk.h>

// op_gamma: keeps the ramp (red[256], green[256], blue[256]) and hands it to the display.
void hle_gamma_set(const uint8_t ramp[768]);
// The ramp in force; null while it is the identity or gamma is switched off (swaps then blit).
const uint8_t *hle_gamma_ramp();
// Draws the region (0, 0)-(w, h) of s (stored pixels) through the ramp into the display image of
// dw x dh through view, recorded on cb under frame slot frame; the image ends in the shader-read
// layout. False when the pass is not available: the caller then blits.
bool hle_gamma_pass(VkCommandBuffer cb, uint32_t frame, const uint8_t ramp[768], HleSurf *s, uint32_t w, uint32_t h,
                    VkImage image, VkImageView view, uint32_t dw, uint32_t dh);
