// The draw layer's texture stages: for each stage of a draw, the renderer surface it samples. A render
// target the texture lies on is sampled as a surface (pbd_texrt); any other texture is defined once from
// guest memory and kept in a texture table (2048 entries by register key) as long as its memory and its
// palette do not change; the least recently checked quarter goes when the table fills.
//
// Threads: the decoder thread only.
#pragma once

#include <cstdint>

#define HLE_PBD_TEXTURES 2048u     // texture table entries in the draw layer's block
#define HLE_PBD_TEX_ENTRY 64u      // bytes of one entry
#define HLE_PBD_TEX_FILL 1535u     // above this many entries a miss evicts first

// Takes the table block (HLE_PBD_TEXTURES x HLE_PBD_TEX_ENTRY bytes) and empties it (the draw layer's start).
void pbd_tex_reset(uint8_t *block);
// The surface id stage s samples; 0 for a disabled stage or a texture that cannot be defined.
uint32_t pbd_texture(int stage, bool *disabled, bool *linear);
// Tells the renderer to destroy the texture surface id (nothing when the ring is closed).
void pbd_tex_destroy(uint32_t id);
// Entries in the table, and look-ups that found an unchanged texture (tests, diagnostics).
uint32_t pbd_tex_count();
uint64_t pbd_tex_hits();
