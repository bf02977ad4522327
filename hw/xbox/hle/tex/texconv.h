// Texel conversions: the guest texture formats the renderer cannot sample as they are, turned into
// 32-bit A8R8G8B8 texels while texture definition copies them into the upload arena: DXT1/3/5 blocks
// (plain and volume block order; DXT1 as the chip's texture cache holds it, 5:6:5 with an ordered
// dither by the texel's place in its block), YUY2 and UYVY 4:2:2, and the 16-bit A4R4G4B4, R6G5B5, R5G5B5A1 and R4G4B4A4. Output texels are one u32
// each, blue in bits 0-7, green 8-15, red 16-23, alpha 24-31, rows and slices tightly packed.
//
// Every conversion is told the byte size of its source and destination and refuses (false, nothing
// written) when the image would not fit either, sizes computed in 64 bits, so a guest's texture header
// cannot make it read or write outside the buffers it was given.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define HLE_TEXCONV_DXT1 0x0Cu
#define HLE_TEXCONV_DXT3 0x0Eu
#define HLE_TEXCONV_DXT5 0x0Fu

// Bytes of the 4 x 4 blocks of a width x height x depth DXT image; 0 for another format code.
uint64_t hle_texconv_dxt_bytes(uint32_t format, uint32_t width, uint32_t height, uint32_t depth);

// Decodes width x height x depth texels of the DXT image (slices grouped by four, each block position's
// group slices consecutive) into dst, slice after slice. True with nothing written when a dimension is 0;
// false for another format code, a source shorter than the blocks or a destination shorter than the texels.
bool hle_texconv_dxt_volume(uint32_t format, const void *src, uint64_t src_bytes, uint32_t width,
                            uint32_t height, uint32_t depth, uint32_t *dst, uint64_t dst_texels);

// Converts a YUY2 (Y0 U Y1 V) or, with uyvy, a UYVY (U Y0 V Y1) image into width x height texels. Pairs
// of texels are converted while two remain in a row, so an odd width leaves each row's last texel
// unwritten. True with nothing written when width is below 2 or height is 0; false when the pitch is
// narrower than the row's pairs or either buffer is too short.
bool hle_texconv_yuv_convert(const void *src, uint64_t src_bytes, uint32_t pitch, uint32_t width,
                             uint32_t height, bool uyvy, uint32_t *dst, uint64_t dst_texels);

// One 32-bit texel per 16-bit A4R4G4B4 texel, each 4-bit channel v widened to v x 17.
void hle_texconv_expand_4444(const uint16_t *src, size_t count, uint32_t *dst);

// One 32-bit texel per 16-bit texel of the formats with their channels from the top bits down: R6G5B5
// (code 0x27 or 0x37, opaque), R5G5B5A1 (0x38, 0x3D) and R4G4B4A4 (0x39, 0x3E); each channel widened to
// eight bits by repeating its high bits. Nothing is written for another code.
void hle_texconv_expand_packed(uint32_t code, const uint16_t *src, size_t count, uint32_t *dst);

// One A8R8G8B8 texel per texel of the formats whose sampled form leaves out or repeats a channel, each
// channel as the format's sampling gives it (a channel it lacks reads 255; Y8 repeats its byte in red,
// green and blue): Y8, AY8, A8, A8Y8, R8B8, G8B8 (8-bit channels), X1R5G5B5 and R5G6B5 (widened by
// repeating their high bits), X8R8G8B8, the reordered B8G8R8A8 and R8G8B8A8 layouts and the formats of
// one or two 16-bit channels (rounded to eight bits), swizzled or linear. False, nothing written, for another code (count 0 asks whether the code is one of them).
bool hle_texconv_to_argb(uint32_t code, const uint8_t *src, size_t count, uint32_t *dst);
