// Swizzled texture layout: the interleaved (Morton) texel order in which the NV2A stores most textures
// and some render targets, and the conversions between it and linear rows. Texel (x, y, z) lies at the
// bits of x, y and z deposited into the x, y and z masks of the image's size (x lowest; a dimension that
// runs out of bits leaves the following bits to the others). Sizes that are not powers of two behave as
// the next power of two.
//
// The conversions trust their arguments: the caller has checked that the regions lie inside both images
// and that the swizzled buffer holds the whole power-of-two image.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

struct HleXgRect {
    uint32_t x, y, w, h;
};

struct HleXgBox {
    uint32_t x, y, z, w, h, d;
};

struct HleXgMasks {
    uint32_t x, y, z;
};

HleXgMasks hle_xg_masks(uint32_t width, uint32_t height, uint32_t depth);
// The bits of v, lowest first, placed into the set bits of mask.
uint32_t hle_xg_deposit(uint32_t v, uint32_t mask);

// Linear rows (the region rect of the source, null: the whole W x H) into the swizzled W x H image at
// (dst_x, dst_y).
void hle_xg_swizzle_rect(const void *src, uint32_t src_pitch, const HleXgRect *rect, void *dst, uint32_t width,
                         uint32_t height, uint32_t dst_x, uint32_t dst_y, uint32_t bytes);
// The region rect of the swizzled W x H image (null: whole) into linear rows at (dst_x, dst_y).
void hle_xg_unswizzle_rect(const void *src, uint32_t width, uint32_t height, const HleXgRect *rect, void *dst,
                           uint32_t dst_pitch, uint32_t dst_x, uint32_t dst_y, uint32_t bytes);
// Swizzled 8-bit palette indices into linear 32-bit colours (dst_x counts 4-byte texels).
void hle_xg_unswizzle_rect_p8(const void *src, uint32_t width, uint32_t height, const HleXgRect *rect,
                              const uint32_t palette[256], void *dst, uint32_t dst_pitch, uint32_t dst_x,
                              uint32_t dst_y);
// The box of the swizzled W x H x D image (null: whole) into linear rows and slices at (x, y, z).
void hle_xg_unswizzle_box(const void *src, uint32_t width, uint32_t height, uint32_t depth, const HleXgBox *box,
                          void *dst, uint32_t row_pitch, uint32_t slice_pitch, uint32_t dst_x, uint32_t dst_y,
                          uint32_t dst_z, uint32_t bytes);
