// Texture stages over render-target memory: the target a stage samples instead of guest memory (the
// target drawn at the texture's address, a cube map assembled from six face targets, a linear texture
// cut out of a larger pitched target by op_surface_copy), the channel order of a stage whose texture
// format orders a target's bytes differently, and the note that a texture read a target's memory.
//
// Threads: the decoder thread only.
#pragma once

#include <cstdint>

// A cube texture (format bit 2) whose six faces were drawn as six targets at the face stride: one
// surface of six faces, the face targets becoming its faces with their pixels copied in. Its id, or 0
// (not such a cube, a face missing, or no room in the surface table).
uint32_t pbd_texrt_cube(uint32_t offset, uint32_t format);
// The render-target surface a stage samples: the target at the texture's address whose memory the CPU
// did not change since, or a linear texture's own surface copied from the pitched target that contains
// it. 0 when the texture is read from guest memory.
uint32_t pbd_texrt_surface(uint32_t offset, uint32_t format, uint32_t control1, uint32_t image_rect);
// The stage's channel order for op_draw: 1, 2 or 3 when a texture format of a reordered 32-bit layout
// reads a 32-bit ARGB target surface, else 0.
uint32_t pbd_texrt_order(uint32_t format, uint32_t id);
// Whether the stage reads the X bits of a target without alpha as its alpha: a texture format with alpha of
// the target's texel size over an X1R5G5B5 or X8R8G8B8 target.
bool pbd_texrt_xalpha(uint32_t format, uint32_t id);
// A texture was defined from [address, address + bytes): targets whose memory it read since their last
// draw take the current write sequence as their texture sequence.
void pbd_texrt_read(uint32_t address, uint32_t bytes);
