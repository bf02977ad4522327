/*
 * Turns a guest resource's header words into a description and a description into checked sizes,
 * offsets and rebuilt header words. hle_res_from_header decodes; hle_res_info checks a
 * description, from there or filled in by a caller, and computes its geometry. hle_res_subresource
 * runs hle_res_info first, then adds up levels with the same level_bytes, so its offsets agree
 * with the total size. All paths look formats up in one table through an index built at compile
 * time. Nothing here is written after start-up, so the calls need no order or locking.
 */
#include "hw/xbox/hle/tex/format.h"

#include <cstring>

// Shorthands for the table's flags column. SW alone is the plain swizzled case: the border test in
// hle_res_from_header compares flags for equality, so a further flag on a row also stops it having
// a border.
#define SW HLE_FMT_SWIZZLED
#define BC HLE_FMT_COMPRESSED
#define LN HLE_FMT_LINEAR
#define LY (HLE_FMT_LINEAR | HLE_FMT_YUV)
#define SD (HLE_FMT_SWIZZLED | HLE_FMT_DEPTH)
#define LD (HLE_FMT_LINEAR | HLE_FMT_DEPTH)

// Rows are grouped by layout, not sorted by code, and may be reordered: lookups go through
// k_fmt_index. For compressed rows, bits is the average per texel, which level_bytes turns into
// bytes per block.
static constexpr HleFmtInfo k_fmt[] = {
    {0x00, 8, SW},  {0x01, 8, SW},  {0x02, 16, SW}, {0x03, 16, SW}, {0x04, 16, SW}, {0x05, 16, SW},
    {0x06, 32, SW}, {0x07, 32, SW}, {0x0B, 8, SW},  {0x19, 8, SW},  {0x1A, 16, SW}, {0x27, 16, SW},
    {0x28, 16, SW}, {0x29, 16, SW}, {0x32, 16, SW}, {0x33, 32, SW}, {0x38, 16, SW}, {0x39, 16, SW},
    {0x3A, 32, SW}, {0x3B, 32, SW}, {0x3C, 32, SW},
    {0x0C, 4, BC},  {0x0E, 8, BC},  {0x0F, 8, BC},   // DXT1, DXT3, DXT5
    {0x10, 16, LN}, {0x11, 16, LN}, {0x12, 32, LN}, {0x13, 8, LN},  {0x16, 16, LN}, {0x17, 16, LN},
    {0x1B, 8, LN},  {0x1C, 16, LN}, {0x1D, 16, LN}, {0x1E, 32, LN}, {0x1F, 8, LN},  {0x20, 16, LN},
    {0x35, 16, LN}, {0x36, 32, LN}, {0x37, 16, LN}, {0x3D, 16, LN}, {0x3E, 16, LN}, {0x3F, 32, LN},
    {0x40, 32, LN}, {0x41, 32, LN},
    {0x24, 16, LY}, {0x25, 16, LY},                  // YUY2, UYVY
    {0x2A, 32, SD}, {0x2B, 32, SD}, {0x2C, 16, SD}, {0x2D, 16, SD},
    {0x2E, 32, LD}, {0x2F, 32, LD}, {0x30, 16, LD}, {0x31, 16, LD},
};
static_assert(sizeof k_fmt / sizeof k_fmt[0] == 54, "format rows");

// Row index + 1 by code (0: no format).
struct FmtIndex {
    // The + 1 lets a zero-initialised entry mean "no format"; the 54 rows fit a byte.
    uint8_t row[HLE_FMT_CODES];
};

// Runs in the compiler. Without it a repeated code would silently take the later row in fmt_index.
static constexpr bool fmt_codes_unique()
{
    FmtIndex seen{};
    for (const HleFmtInfo &f : k_fmt) {
        if (f.code >= HLE_FMT_CODES || seen.row[f.code])
            return false;
        seen.row[f.code] = 1;
    }
    return true;
}
static_assert(fmt_codes_unique(), "a format code listed twice or past the end");

static constexpr FmtIndex fmt_index()
{
    FmtIndex idx{};
    for (uint32_t i = 0; i < sizeof k_fmt / sizeof k_fmt[0]; i++)
        idx.row[k_fmt[i].code] = (uint8_t)(i + 1);
    return idx;
}
static constexpr FmtIndex k_fmt_index = fmt_index();

// Depth-read component maps: format, then the texel byte for red, green, blue and alpha (4 = none).
static const uint8_t k_zread[][5] = {
    {0x12, 2, 1, 0, 3}, {0x1E, 2, 1, 0, 4}, {0x3F, 0, 1, 2, 3}, {0x40, 1, 2, 3, 0}, {0x41, 3, 2, 1, 0},
};

// Limits of the header fields that the GPU accepts.
#define LINEAR_MAX_DIM 4096u
// Also the most the Size word can hold: its top byte gives 255 * 64 + 64 = 16384.
#define LINEAR_MAX_PITCH 16384u
#define SWIZZLED_MAX_LOG2 13u     // width and height below 8192
#define VOLUME_MAX_LOG2 10u       // depth below 1024
#define CUBE_FACES 6u
#define CUBE_FACE_ALIGN 128u

const HleFmtInfo *hle_fmt_info(uint32_t code)
{
    if (code >= HLE_FMT_CODES || k_fmt_index.row[code] == 0)
        return nullptr;
    return &k_fmt[k_fmt_index.row[code] - 1];
}

static bool pow2(uint32_t v)
{
    // v & (v - 1) clears the lowest set bit, leaving 0 for a power of two; 0 would pass too, so it
    // is excluded first.
    return v != 0 && (v & (v - 1)) == 0;
}

// Rounds down. Zero is caught because __builtin_clz(0) is undefined.
static uint32_t log2u(uint32_t v)
{
    return v ? 31u - (uint32_t)__builtin_clz(v) : 0;
}

static uint32_t shr1(uint64_t v, uint32_t l)   // max(1, v >> l), any l
{
    // Shifting a 64-bit value by 64 or more is undefined, and hle_res_level passes the caller's
    // level unchecked.
    uint64_t r = l >= 64 ? 0 : v >> l;
    return r ? (uint32_t)r : 1;
}

static uint64_t min_linear_pitch(uint32_t width, uint32_t bits)
{
    // Rounds the row up to 64 bytes, the unit of the header's pitch field: 100 texels of 16 bits
    // are 200 bytes, so 256.
    return ((uint64_t)width * bits / 8 + 63) & ~(uint64_t)63;
}

// Bits 16 to 18 of common choose the type. The buffer types leave d->size at 0, which hle_res_info
// refuses until the caller sets a byte count. On false, d may be partly filled.
bool hle_res_from_header(uint32_t common, uint32_t format, uint32_t size, HleResDesc *d)
{
    memset(d, 0, sizeof *d);
    switch ((common >> 16) & 7) {
    case 0:
        d->type = HLE_RES_VERTEX_BUFFER;
        return true;
    case 1:
        d->type = HLE_RES_INDEX_BUFFER;
        return true;
    case 2:
        d->type = HLE_RES_PUSH_BUFFER;
        return true;
    case 6:
        d->type = HLE_RES_FIXUP;
        return true;
    case 3:
        d->type = HLE_RES_PALETTE;
        // The top two bits halve the entry count: 0 gives 256, 3 gives 32. palette_info does the
        // reverse.
        d->size = 256u >> (common >> 30);
        return true;
    case 7:
        return false;
    default:
        break;
    }
    // Only type codes 4 and 5 get this far; 5 is a surface.
    bool surface = ((common >> 16) & 7) == 5;
    d->format = (format >> 8) & 0xFF;
    const HleFmtInfo *f = hle_fmt_info(d->format);
    if (!f)
        return false;
    // Linear images take their dimensions from the Size word, stored less one: 0x271DF27F is 640 x
    // 480 with a pitch of 39 * 64 + 64 = 2560. A pitch too short for the width fails.
    if (f->flags & HLE_FMT_LINEAR) {
        d->type = surface ? HLE_RES_SURFACE : HLE_RES_TEXTURE;
        d->width = (size & 0xFFF) + 1;
        d->height = ((size >> 12) & 0xFFF) + 1;
        d->depth = 1;
        d->levels = 1;
        d->pitch = (size >> 24) * 64 + 64;
        return d->pitch >= min_linear_pitch(d->width, f->bits);
    }
    // Other layouts keep each dimension as a power of two in four bits of the Format word. Values
    // beyond the GPU's limits are still accepted here and refused by hle_res_info.
    d->width = 1u << ((format >> 20) & 0xF);
    d->height = 1u << ((format >> 24) & 0xF);
    d->depth = 1u << ((format >> 28) & 0xF);
    d->levels = (format >> 16) & 0xF;
    if (surface) {
        d->type = HLE_RES_SURFACE;
        d->depth = 1;
        return true;
    }
    // Bit 3 set means no border. Compressed and depth formats never get one, and surfaces have
    // already returned.
    d->border = !(format & 8) && f->flags == HLE_FMT_SWIZZLED;
    if (format & 4) {
        d->type = HLE_RES_CUBE;
        d->depth = 1;
    } else if (((format >> 4) & 0xF) == 3) {
        d->type = HLE_RES_VOLUME;
    } else {
        d->type = HLE_RES_TEXTURE;
        d->depth = 1;
    }
    return true;
}

// Base dimensions of the level chain: a bordered texture's are doubled, at least 16 (a volume's depth
// too: its border runs round all six faces).
static uint64_t base_width(const HleResDesc *d)
{
    // A bordered width of 4 gives 16, and 16 gives 32. Levels are shifted from this enlarged size,
    // not from the texture's own.
    return d->border ? (2ull * d->width > 16 ? 2ull * d->width : 16) : d->width;
}

static uint64_t base_height(const HleResDesc *d)
{
    return d->border ? (2ull * d->height > 16 ? 2ull * d->height : 16) : d->height;
}

// The depth is passed in because level_bytes works with chain_depth, which ignores d->depth for
// anything but a volume.
static uint64_t base_depth(const HleResDesc *d, uint32_t depth)
{
    return d->border && d->type == HLE_RES_VOLUME ? (2ull * depth > 16 ? 2ull * depth : 16) : depth;
}

// The border shrinks with the level: 4, 2, 1, then none from level 3 on.
uint32_t hle_res_level(const HleResDesc *d, uint32_t level, uint32_t *width, uint32_t *height, uint32_t *border)
{
    *width = shr1(base_width(d), level);
    *height = shr1(base_height(d), level);
    *border = d->border && level < 3 ? 4u >> level : 0;
    return *height;
}

uint32_t hle_res_level_depth(const HleResDesc *d, uint32_t level)
{
    return d->type == HLE_RES_VOLUME ? shr1(base_depth(d, d->depth), level) : 1;
}

// Bytes of one level of the chain.
static uint64_t level_bytes(const HleResDesc *d, const HleFmtInfo *f, uint32_t depth, uint32_t level)
{
    // Partial blocks count whole, so a 1 x 1 DXT1 level still takes 8 bytes (2 * 4 bits). Depth is
    // not grouped into blocks.
    uint64_t w = shr1(base_width(d), level), h = shr1(base_height(d), level), z = shr1(base_depth(d, depth), level);
    if (f->flags & HLE_FMT_COMPRESSED)
        return ((w + 3) / 4) * ((h + 3) / 4) * z * (2ull * f->bits);
    return w * h * z * f->bits / 8;
}

static uint64_t level_pitch(const HleResDesc *d, const HleFmtInfo *f, uint32_t level)
{
    uint64_t w = shr1(base_width(d), level);
    if (f->flags & HLE_FMT_COMPRESSED)
        return ((w + 3) / 4) * 2ull * f->bits;
    return w * f->bits / 8;
}

static uint64_t round_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

static bool buffer_info(const HleResDesc *d, HleResInfo *o)
{
    switch (d->type) {
    case HLE_RES_VERTEX_BUFFER:
        *o = {0x01000001, 0, 0, 0, d->size, 12, 0, 1};
        break;
    case HLE_RES_INDEX_BUFFER:
        *o = {0x01010001, 0, 0, 0, d->size, 12, 0, 0};
        break;
    case HLE_RES_PUSH_BUFFER:
        *o = {0x01020001, 0, 0, 0, d->size, 20, 0, 1};
        break;
    default:   // fixup
        *o = {0x01060001, 0, 0, 0, d->size, 28, 0, 0};
        break;
    }
    return d->size != 0;
}

static bool palette_info(const HleResDesc *d, HleResInfo *o)
{
    uint32_t e = d->size;
    if (e != 32 && e != 64 && e != 128 && e != 256)
        return false;
    // 256 entries give 0 in the top two bits and 32 give 3.
    o->common = 0x01030001u | (3u - (log2u(e) - 5)) << 30;
    o->header_size = 12;
    o->gpu_read = 1;
    o->data_size = e * 4;
    return true;
}

// The depth a texture's level chain uses: a volume's own, 1 for every other type.
static uint32_t chain_depth(const HleResDesc *d)
{
    return d->type == HLE_RES_VOLUME ? d->depth : 1;
}

// The range tests on type depend on the order of HleResType. The fields of o are valid only when
// this returns true; a refusal can leave some set.
bool hle_res_info(const HleResDesc *d, HleResInfo *o)
{
    memset(o, 0, sizeof *o);
    if (d->type >= HLE_RES_VERTEX_BUFFER && d->type <= HLE_RES_FIXUP)
        return buffer_info(d, o);
    if (d->type == HLE_RES_PALETTE)
        return palette_info(d, o);
    if (d->type < HLE_RES_TEXTURE || d->type > HLE_RES_SURFACE)
        return false;
    const HleFmtInfo *f = hle_fmt_info(d->format);
    if (!f || d->width == 0 || d->height == 0)
        return false;
    bool surface = d->type == HLE_RES_SURFACE, cube = d->type == HLE_RES_CUBE,
         volume = d->type == HLE_RES_VOLUME;
    o->common = surface ? 0x01050001u : 0x01040001u;
    o->header_size = surface ? 24 : 20;
    o->gpu_read = 1;
    if (f->flags & HLE_FMT_LINEAR) {
        if (d->width > LINEAR_MAX_DIM || d->height > LINEAR_MAX_DIM || cube || volume || d->pitch % 64)
            return false;
        uint64_t min = min_linear_pitch(d->width, f->bits);
        // A pitch of 0 asks for the smallest valid one.
        uint64_t pitch = d->pitch ? d->pitch : min;
        if (pitch > LINEAR_MAX_PITCH || pitch < min)
            return false;
        o->levels = 1;
        o->pitch = (uint32_t)pitch;
        o->data_size = (uint32_t)(d->height * pitch);
        // Bit 3 marks no border, 0x10000 a single level. The log2 fields stay 0, since o->size
        // carries the dimensions.
        o->format = 1u | 8u | 0x20u | 0x10000u | f->code << 8;
        o->size = (d->width - 1) | (d->height - 1) << 12 | (uint32_t)(pitch / 64 - 1) << 24;
        return true;
    }
    uint32_t depth = chain_depth(d);
    if (!pow2(d->width) || !pow2(d->height) || !pow2(depth) || log2u(d->width) >= SWIZZLED_MAX_LOG2 ||
        log2u(d->height) >= SWIZZLED_MAX_LOG2 || log2u(depth) >= VOLUME_MAX_LOG2)
        return false;
    // The longest side, a volume's depth included, sets the full chain: 256 x 64 has 9 levels. At
    // most 13 are possible, which fits the four-bit level field.
    uint32_t full = log2u(d->width);
    if (log2u(d->height) > full)
        full = log2u(d->height);
    if (log2u(depth) > full)
        full = log2u(depth);
    full += 1;
    // A level count of 0, or one longer than the full chain, becomes the full chain.
    uint32_t levels = surface ? 1 : d->levels >= 1 && d->levels <= full ? d->levels : full;
    uint64_t bytes = 0;
    for (uint32_t l = 0; l < levels; l++)
        bytes += level_bytes(d, f, depth, l);
    // Each face is padded before multiplying: a 4 x 4 DXT1 cube has three 8-byte levels, 24 bytes,
    // so 128 per face and 768 in all.
    if (cube)
        bytes = round_up(bytes, CUBE_FACE_ALIGN) * CUBE_FACES;
    // A volume of 4096 x 4096 x 512 32-bit texels is 32 GiB: refused rather than wrapped.
    if (bytes > UINT32_MAX)
        return false;
    o->levels = levels;
    o->data_size = (uint32_t)bytes;
    o->pitch = (uint32_t)level_pitch(d, f, 0);
    // The volume's 0x10 joins 0x20 to make the 3 that hle_res_from_header looks for. The
    // dimensions written are those without the border.
    o->format = f->code << 8 | 1u | (cube ? 4u : 0) | (d->border ? 0 : 8u) | 0x20u | (volume ? 0x10u : 0) |
                levels << 16 | log2u(d->width) << 20 | log2u(d->height) << 24 | log2u(depth) << 28;
    return true;
}

uint32_t hle_res_subresource(const HleResDesc *d, uint32_t face, uint32_t level, uint32_t *pitch)
{
    *pitch = 0;
    HleResInfo info;
    if (!hle_res_info(d, &info) || d->type < HLE_RES_TEXTURE)
        return 0;
    // Cannot be null: hle_res_info has already refused unknown formats.
    const HleFmtInfo *f = hle_fmt_info(d->format);
    if (f->flags & HLE_FMT_LINEAR) {   // one image: every face and level is the image itself
        *pitch = info.pitch;
        return 0;
    }
    bool cube = d->type == HLE_RES_CUBE;
    // Checked against info.levels, because d->levels may be 0 for a full chain.
    if (level >= info.levels || face >= (cube ? CUBE_FACES : 1u))
        return 0;
    uint32_t depth = chain_depth(d);
    uint64_t off = 0;
    for (uint32_t l = 0; l < level; l++)
        off += level_bytes(d, f, depth, l);
    // data_size is six padded faces, so the division is exact and gives the distance between
    // faces.
    if (cube)
        off += face * (info.data_size / CUBE_FACES);
    *pitch = (uint32_t)level_pitch(d, f, level);
    return (uint32_t)off;
}

uint32_t hle_draw_tex_bytes(const HleTexHeader *h)
{
    HleResDesc d;
    HleResInfo info;
    if (!hle_res_from_header(h->common, h->format, h->size, &d) || !hle_res_info(&d, &info))
        return 0;
    return info.data_size;
}

// Format 0x12 gives 0x03000102: red from byte 2, green from 1, blue from 0, alpha from 3. For
// other formats map is left untouched.
bool hle_res_zread_map(uint32_t format, uint32_t *map)
{
    for (const uint8_t *row : k_zread) {
        if (row[0] == format) {
            *map = row[1] | row[2] << 8 | row[3] << 16 | (uint32_t)row[4] << 24;
            return true;
        }
    }
    return false;
}
