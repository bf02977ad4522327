// Depth and colour reinterpretation. On the console a depth buffer is plain memory: a title may sample
// its 32-bit words (24-bit depth, 8-bit stencil) as colour, or draw colour into memory it then uses as
// depth. The renderer keeps depth and colour images apart, so two small full-screen passes translate:
// op_zread packs a depth surface's depth and stencil into the console's words and writes them, channel
// by channel as the op's map asks, into a colour surface; op_zwrite unpacks a 32-bit colour surface's
// words into a depth surface's depth and stencil. Both are recorded outside passes into the current
// command buffer. The module also gives the draw code a depth-only view of a depth surface.
//
// Map channel numbers: 0 stencil (word bits 0-7), 1..3 depth bits 0-7, 8-15, 16-23 (word bits 8-31),
// 4 and above the constant 1.0. A first map byte of 5 selects halves mode: each depth word is read as
// two 16-bit texels of a texture twice as wide.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/render/surf.h"

#include <cstdint>
#include <volk.h>

#define HLE_ZR_SETS_PER_SLOT 16u   // passes one recording may hold
#define HLE_ZR_PIPES 4u            // pipelines kept per kind (by format)

// Records the depth-to-colour pass from Z into T; null on success, else the reason.
const char *hle_zread_pass(VkCommandBuffer cb, uint32_t slot, HleSurf *z, HleSurf *t, const uint8_t *map);
// Records the colour-to-depth pass from K into Z; null on success, else the reason.
const char *hle_zwrite_pass(VkCommandBuffer cb, uint32_t slot, HleSurf *k, HleSurf *z);
// The surface's depth-only sampling view, made on first use; null without an image or on failure.
VkImageView hle_zread_depth_view(HleSurf *s);
// The dispatch's actions of op_zread and op_zwrite.
void hle_zread_op(const HleZreadCmd *c);
void hle_zwrite_op(const HleZwriteCmd *c);
