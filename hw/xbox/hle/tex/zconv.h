// Depth buffers between the renderer's depth images and guest memory. The renderer keeps depth in 0..1:
// 24-bit integer depth as a 24-bit normalised value (or a float where the device lacks that format),
// 16-bit integer depth as a 16-bit normalised value, stencil as 8 bits. The console stores a 24-bit depth
// with its stencil as the word depth << 8 | stencil and a 16-bit depth as itself, integer or float: a
// 24-bit float depth is an unsigned float's bits above its low 7 (8-bit exponent, 16-bit mantissa), a
// 16-bit one the float's bits rebased by 0x3C000000 above its low 11 (4-bit exponent, 12-bit mantissa).
// A float depth spans far more than a float in 0..1 keeps (a 24-bit one from 2^-126 to 2^128), so the
// renderer keeps the console's word itself as a fraction, exact in a float: word x 2^-24 for 24 bits,
// word x 2^-16 for 16; depth tests compare the same order as the floats. Pitched buffers in rows,
// swizzled ones in the interleaved order.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

// How the renderer stores a depth image: the layout of the depth and stencil planes it copies out.
enum HleZStore : uint8_t {
    HLE_ZSTORE_NONE = 0,
    HLE_ZSTORE_D24S8 = 1,    // 4 bytes a texel, the normalised depth in bits 0-23; a stencil plane
    HLE_ZSTORE_D32FS8 = 2,   // a float a texel; a stencil plane
    HLE_ZSTORE_D16 = 3,      // 2 bytes a texel, normalised
    HLE_ZSTORE_D32F = 4,     // a float a texel
};

// The largest float u with u x m <= 1 for the range m of a float depth buffer (the depth clipped at 1).
float hle_zfloat_scale(bool depth24);
// The renderer's stored depth of a float depth buffer's word (the 24-bit depth, or the 16-bit value).
float hle_zfloat_stored(uint32_t word, bool depth24);
// Bytes a texel of the depth plane (0 for none), and whether a stencil plane (a byte a texel) follows it.
uint32_t hle_zstore_bytes(uint8_t store);
bool hle_zstore_stencil(uint8_t store);
// Whether the format code is one of the eight depth buffer formats (0x2A to 0x31).
bool hle_zconv_format(uint32_t code);
// Bytes of one guest texel of a depth format: 4 for the 24-bit ones, 2 for the 16-bit ones.
uint32_t hle_zconv_word_bytes(uint32_t code);
// One guest depth texel (a 32-bit word, or a 16-bit value for the 16-bit formats) of format code from
// the stored depth texel and its stencil.
uint32_t hle_zconv_texel(uint8_t store, const uint8_t *depth, uint8_t stencil, uint32_t code);
// The guest's width x height depth buffer of format code at dst (rows of pitch bytes, or swizzled when
// pitch is 0: dst then holds the power-of-two image) from the stored planes: depth rows of src_width
// texels, the stencil plane (null when the store has none) likewise; the image is stored at scale times
// the guest's size and each guest texel takes the stored texel at (x, y) x scale. False with nothing
// written for an unknown store or format.
bool hle_zconv_to_guest(uint8_t store, const uint8_t *depth, const uint8_t *stencil, uint32_t src_width,
                        uint32_t scale, uint32_t code, uint32_t width, uint32_t height, uint32_t pitch, uint8_t *dst);
// The other way: the stored depth texel (and *stencil) of one guest texel of format code, the inverse of
// hle_zconv_texel (exact but for integer depth kept as a float, which rounds to the nearest float).
void hle_zconv_stored(uint8_t store, uint32_t word, uint32_t code, uint8_t *depth, uint8_t *stencil);
// The stored planes of a dst_width x dst_height image at scale times the guest's size from the guest's
// width x height depth buffer of format code in rows of pitch bytes at src: each guest texel fills scale
// x scale stored texels (those past the guest's size repeat its last row and column); the stencil plane
// (null when the store has none) follows the depth plane's layout. False with nothing written for an
// unknown store or format, a zero scale or rows narrower than the buffer.
bool hle_zconv_from_guest(uint8_t store, const uint8_t *src, uint32_t pitch, uint32_t code, uint32_t width,
                          uint32_t height, uint32_t scale, uint32_t dst_width, uint32_t dst_height, uint8_t *depth,
                          uint8_t *stencil);
