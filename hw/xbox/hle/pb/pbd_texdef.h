// Texture definition: a texture header (and a palette) turned into texels the renderer can sample,
// read from guest RAM, unswizzled, decompressed or expanded where the device lacks the format, placed in
// the upload arena and announced with op_texture. Also guest rows copied into existing surfaces
// (op_upload) and the YUV overlay image. Sizes are computed in 64 bits and refused above guest RAM or
// the upload arena, and guest row pitches are checked against the copied width, so no header can make a
// copy read or write outside its buffers.
//
// Threads: the decoder thread only.
#pragma once

#include "hw/xbox/hle/tex/format.h"

#include <cstdint>

// The id when an op_texture record was written, 0 otherwise; *bytes receives the texture's size in
// guest memory whenever the header decodes to a texture, cube, volume or surface. argb: for a stage that
// reads the border colour, a format whose sampled form leaves out or repeats a channel is kept as
// A8R8G8B8 texels (the border colour then reaches the stage as written), and a 2D texture or volume that
// stores border texels is level 0 with their ring (HLE_TEX_RING). row_pitch: a linear texture's
// bytes per row as the stage gives them (any multiple of the texel size, where the header's pitch counts
// in 64 bytes), 0 for the header's.
uint32_t hle_draw_tex_define(uint32_t id, const HleTexHeader *header, const uint32_t palette[256],
                             uint32_t palette_entries, uint32_t *bytes, bool argb, uint32_t row_pitch);
// Arena offset of the overlay image converted to width x height 32-bit texels; all ones on failure.
uint32_t hle_draw_overlay_upload(const HleTexHeader *header, uint32_t *width, uint32_t *height);
// One op_upload per group of up to 8 rectangles (x0, y0, x1, y1 each) of the guest image at base.
void hle_res_upload(uint32_t surface, uint32_t base, uint32_t pitch, uint32_t count, const int32_t (*rects)[4],
                    const int32_t (*dest)[2]);
// Textures defined since start and the texture bytes placed in the arena (diagnostics and tests).
void hle_draw_texdef_counts(uint64_t *defined, uint64_t *bytes);
