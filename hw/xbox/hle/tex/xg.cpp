/*
 * Copies texels between linear rows and the swizzled order, for whole images, rectangles, boxes
 * and palette indices. Each conversion first builds the image's bit masks with hle_xg_masks,
 * deposits the region's starting coordinates into them, then walks the region with next. The masks
 * share no bits, so OR-ing the per-axis offsets gives a texel's index, which times the texel size
 * is its byte offset. Faster paths handle whole images and 4 x 4 aligned palette regions.
 */
#include "hw/xbox/hle/tex/xg.h"

#include <cstddef>
#include <cstring>

// Deals out index bits in rounds, one to each dimension that s has not reached yet. An 8 x 2 x 1
// image gives x bit 0, y bit 1, then x bits 2 and 3: x = 0xD, y = 0x2, z = 0. A width of 6 takes
// three bits, as 8 does. s is 64-bit so that doubling it cannot wrap to 0 when a dimension is
// above 2^31.
HleXgMasks hle_xg_masks(uint32_t width, uint32_t height, uint32_t depth)
{
    HleXgMasks m = {0, 0, 0};
    uint32_t bit = 0;
    for (uint64_t s = 1; (s < width || s < height || s < depth) && bit < 32; s <<= 1) {
        if (s < width && bit < 32)
            m.x |= 1u << bit++;
        if (s < height && bit < 32)
            m.y |= 1u << bit++;
        if (s < depth && bit < 32)
            m.z |= 1u << bit++;
    }
    return m;
}

uint32_t hle_xg_deposit(uint32_t v, uint32_t mask)
{
    uint32_t out = 0;
    // Each round uses up the lowest bit of both the mask and v: v = 3 into mask 0xA sets bit 1,
    // then bit 3, giving 0xA. Bits of v beyond the mask's last set bit are dropped.
    for (uint32_t m = mask; m && v; m &= m - 1, v >>= 1)
        if (v & 1)
            out |= m & (0u - m);   // the lowest set bit of what is left of the mask
    return out;
}

// The next coordinate along one mask, without recomputing the deposit.
static inline uint32_t next(uint32_t cur, uint32_t mask)
{
    // Setting the bits outside the mask lets the carry of the + 1 run through them to the next
    // mask bit. With mask 0x5, 1 becomes 4 (coordinate 1 to 2), and the last value, 5, wraps to 0.
    return mask & ((cur | ~mask) + 1);
}

static inline void copy_texel(uint8_t *dst, const uint8_t *src, uint32_t bytes)
{
    // The fixed sizes let the compiler replace the memcpy with a plain load and store; memcpy also
    // puts no alignment demand on either pointer.
    switch (bytes) {
    case 1:
        *dst = *src;
        break;
    case 2:
        memcpy(dst, src, 2);
        break;
    case 4:
        memcpy(dst, src, 4);
        break;
    default:
        memcpy(dst, src, bytes);
        break;
    }
}

void hle_xg_swizzle_rect(const void *src, uint32_t src_pitch, const HleXgRect *rect, void *dst, uint32_t width,
                         uint32_t height, uint32_t dst_x, uint32_t dst_y, uint32_t bytes)
{
    // width and height describe the swizzled destination; without a rect they are also the size of
    // the source region.
    HleXgRect r = rect ? *rect : HleXgRect{0, 0, width, height};
    HleXgMasks m = hle_xg_masks(width, height, 1);
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    uint32_t x0 = hle_xg_deposit(dst_x, m.x);
    uint32_t yo = hle_xg_deposit(dst_y, m.y);
    for (uint32_t i = 0; i < r.h; i++, yo = next(yo, m.y)) {
        const uint8_t *row = s + (size_t)src_pitch * (r.y + i) + (size_t)bytes * r.x;
        uint32_t xo = x0;
        for (uint32_t j = 0; j < r.w; j++, xo = next(xo, m.x))
            copy_texel(d + (size_t)(xo | yo) * bytes, row + (size_t)j * bytes, bytes);
    }
}

// The whole image, two texels a step: texels 2k and 2k + 1 of a row are neighbours in the swizzled
// order, since x takes the lowest bit.
static void unswizzle_whole(const uint8_t *s, uint32_t width, uint32_t height, uint8_t *d, uint32_t pitch,
                            uint32_t dst_x, uint32_t dst_y, uint32_t bytes, HleXgMasks m)
{
    // Without bit 0 in the mask, next moves two texels at once: for a 4 x 4 image m.x is 0x5, the
    // pair mask 0x4, and xo takes 0 then 4.
    uint32_t pair_mask = m.x & ~1u;
    uint32_t yo = 0;
    for (uint32_t y = 0; y < height; y++, yo = next(yo, m.y)) {
        uint8_t *row = d + (size_t)pitch * (dst_y + y) + (size_t)bytes * dst_x;
        // One texel wide, the image has an empty x mask and bit 0 belongs to y, so there are no
        // pairs to copy.
        if (width == 1) {
            copy_texel(row, s + (size_t)yo * bytes, bytes);
            continue;
        }
        uint32_t xo = 0, x = 0;
        for (; x + 1 < width; x += 2, xo = next(xo, pair_mask))
            copy_texel(row + (size_t)x * bytes, s + (size_t)(xo | yo) * bytes, 2 * bytes);
        if (x < width)   // an odd width's last texel
            copy_texel(row + (size_t)x * bytes, s + (size_t)(xo | yo) * bytes, bytes);
    }
}

void hle_xg_unswizzle_rect(const void *src, uint32_t width, uint32_t height, const HleXgRect *rect, void *dst,
                           uint32_t dst_pitch, uint32_t dst_x, uint32_t dst_y, uint32_t bytes)
{
    HleXgMasks m = hle_xg_masks(width, height, 1);
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    if (!rect && (bytes == 1 || bytes == 2 || bytes == 4)) {
        unswizzle_whole(s, width, height, d, dst_pitch, dst_x, dst_y, bytes, m);
        return;
    }
    HleXgRect r = rect ? *rect : HleXgRect{0, 0, width, height};
    uint32_t x0 = hle_xg_deposit(r.x, m.x);
    uint32_t yo = hle_xg_deposit(r.y, m.y);
    for (uint32_t i = 0; i < r.h; i++, yo = next(yo, m.y)) {
        uint8_t *row = d + (size_t)dst_pitch * (dst_y + i) + (size_t)bytes * dst_x;
        uint32_t xo = x0;
        for (uint32_t j = 0; j < r.w; j++, xo = next(xo, m.x))
            copy_texel(row + (size_t)j * bytes, s + (size_t)(xo | yo) * bytes, bytes);
    }
}

// Texels of a 4 x 4 tile in swizzled order (x lowest): (x, y) of source bytes 0 .. 15.
static const uint8_t k_tile[16][2] = {
    {0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1},
    {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 2}, {3, 2}, {2, 3}, {3, 3},
};

static inline void put_u32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

void hle_xg_unswizzle_rect_p8(const void *src, uint32_t width, uint32_t height, const HleXgRect *rect,
                              const uint32_t palette[256], void *dst, uint32_t dst_pitch, uint32_t dst_x,
                              uint32_t dst_y)
{
    HleXgMasks m = hle_xg_masks(width, height, 1);
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    HleXgRect r = rect ? *rect : HleXgRect{0, 0, width, height};
    // The low nibbles 0x5 and 0xA mean that x and y alternate over the first four index bits, so
    // 16 consecutive bytes are one 4 x 4 tile. A 2 x 8 image has a y mask of 0xE and fails this.
    // The region must also start and end on multiples of four, since the tile loop writes whole
    // tiles.
    bool tiles = (m.x & 0xF) == 0x5 && (m.y & 0xF) == 0xA && ((r.x | r.y | r.w | r.h | dst_x | dst_y) & 3) == 0;
    uint32_t x0 = hle_xg_deposit(r.x, m.x);
    if (tiles) {
        uint32_t tile_x = m.x & ~0xFu, tile_y = m.y & ~0xFu;   // step four texels at a time
        uint32_t yo = hle_xg_deposit(r.y, m.y);
        for (uint32_t i = 0; i < r.h; i += 4, yo = next(yo, tile_y)) {
            uint8_t *row = d + (size_t)dst_pitch * (dst_y + i) + (size_t)4 * dst_x;
            uint32_t xo = x0;
            for (uint32_t j = 0; j < r.w; j += 4, xo = next(xo, tile_x)) {
                const uint8_t *t = s + (xo | yo);
                // Byte 6 (binary 0110) has x bits 0 and 2 reading 2 and y bits 1 and 3 reading 1,
                // hence the table's (2, 1).
                for (uint32_t k = 0; k < 16; k++)
                    put_u32(row + (size_t)dst_pitch * k_tile[k][1] + (size_t)4 * (j + k_tile[k][0]),
                            palette[t[k]]);
            }
        }
        return;
    }
    uint32_t yo = hle_xg_deposit(r.y, m.y);
    for (uint32_t i = 0; i < r.h; i++, yo = next(yo, m.y)) {
        uint8_t *row = d + (size_t)dst_pitch * (dst_y + i) + (size_t)4 * dst_x;
        uint32_t xo = x0;
        for (uint32_t j = 0; j < r.w; j++, xo = next(xo, m.x))
            put_u32(row + (size_t)4 * j, palette[s[xo | yo]]);
    }
}

void hle_xg_unswizzle_box(const void *src, uint32_t width, uint32_t height, uint32_t depth, const HleXgBox *box,
                          void *dst, uint32_t row_pitch, uint32_t slice_pitch, uint32_t dst_x, uint32_t dst_y,
                          uint32_t dst_z, uint32_t bytes)
{
    HleXgMasks m = hle_xg_masks(width, height, depth);
    HleXgBox b = box ? *box : HleXgBox{0, 0, 0, width, height, depth};
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    uint32_t x0 = hle_xg_deposit(b.x, m.x), y0 = hle_xg_deposit(b.y, m.y);
    uint32_t zo = hle_xg_deposit(b.z, m.z);
    // Each axis is stepped on its own, and y and x restart from y0 and x0 for every slice and row.
    // In a 2 x 2 x 2 image the masks are 1, 2 and 4, so texel (1, 0, 1) is read from index 5.
    for (uint32_t k = 0; k < b.d; k++, zo = next(zo, m.z)) {
        uint32_t yo = y0;
        for (uint32_t j = 0; j < b.h; j++, yo = next(yo, m.y)) {
            uint8_t *row = d + (size_t)slice_pitch * (dst_z + k) + (size_t)row_pitch * (dst_y + j) +
                           (size_t)bytes * dst_x;
            uint32_t xo = x0;
            for (uint32_t i = 0; i < b.w; i++, xo = next(xo, m.x))
                copy_texel(row + (size_t)i * bytes, s + (size_t)(xo | yo | zo) * bytes, bytes);
        }
    }
}
