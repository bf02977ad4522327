// NV2A texture formats and the guest's resource headers: the format table (bits per texel and layout
// by format code), the decoder of a resource's three header words (Common, Format, Size) and the
// geometry derived from them: header words, total size, mip levels, row pitch, and the offset of any
// cube face and level. Sizes are computed in 64 bits; a description whose data would not fit 32 bits
// is refused, so no caller sizes a buffer from a wrapped number.
//
// Threads: pure functions over constant tables; any thread.
#pragma once

#include <cstdint>

#define HLE_FMT_CODES 0x42u        // format codes 0x00 .. 0x41

// Format flags.
#define HLE_FMT_LINEAR 0x01u       // pitch-addressed rows
#define HLE_FMT_SWIZZLED 0x02u
#define HLE_FMT_COMPRESSED 0x04u   // 4 x 4 texel blocks
#define HLE_FMT_DEPTH 0x08u
#define HLE_FMT_YUV 0x10u          // 4:2:2

struct HleFmtInfo {
    uint8_t code;
    uint8_t bits;    // per texel
    uint8_t flags;
};

enum HleResType : uint8_t {
    HLE_RES_NONE = 0,
    HLE_RES_VERTEX_BUFFER = 1,
    HLE_RES_INDEX_BUFFER = 2,
    HLE_RES_PUSH_BUFFER = 3,
    HLE_RES_FIXUP = 4,
    HLE_RES_PALETTE = 5,
    HLE_RES_TEXTURE = 6,
    HLE_RES_CUBE = 7,
    HLE_RES_VOLUME = 8,
    HLE_RES_SURFACE = 9,
};

// The texture header the front end builds from the texture registers.
struct HleTexHeader {
    uint32_t common;   // 0x00040001: a texture with reference count 1
    uint32_t data;     // guest address of the texels
    uint32_t lock;
    uint32_t format;   // the texture's format register
    uint32_t size;     // the image rectangle in the Size word's layout
};
static_assert(sizeof(HleTexHeader) == 20, "guest layout");

// A decoded resource.
struct HleResDesc {
    uint8_t type;      // HleResType
    uint32_t format;   // NV2A code
    uint32_t width, height, depth;   // texels
    uint32_t levels;   // the Format word's level field; 0 = a full chain
    uint32_t size;     // buffers: bytes; palettes: entries
    uint32_t pitch;    // linear formats: bytes per row
    bool border;       // the texture carries a texel border
};

// What a description gives.
struct HleResInfo {
    uint32_t common, format, size;   // the header words as they would be written
    uint32_t levels;                 // the actual count
    uint32_t data_size;              // bytes of all faces and levels
    uint32_t header_size;            // bytes of the guest's header object
    uint32_t pitch;                  // bytes per row of level 0 (or per row of 4 x 4 blocks)
    uint8_t gpu_read;                // the GPU reads the resource from memory
};

// Null for codes above 0x41 and unlisted codes.
const HleFmtInfo *hle_fmt_info(uint32_t code);
bool hle_res_from_header(uint32_t common, uint32_t format, uint32_t size, HleResDesc *out);
// False when the description is not valid (unknown format, bad dimensions or pitch, a size that does
// not fit 32 bits).
bool hle_res_info(const HleResDesc *desc, HleResInfo *out);
// Level l's width, height and border; returns the height.
uint32_t hle_res_level(const HleResDesc *desc, uint32_t level, uint32_t *width, uint32_t *height,
                       uint32_t *border);
// Level l's depth as stored, border included (1 for all but volumes).
uint32_t hle_res_level_depth(const HleResDesc *desc, uint32_t level);
// Byte offset of (face, level) from the start of the data and that level's row pitch; 0 and pitch 0 for
// an invalid description or a face or level it does not have. Linear formats: 0 and the header's pitch.
uint32_t hle_res_subresource(const HleResDesc *desc, uint32_t face, uint32_t level, uint32_t *pitch);
// The texels' byte size of a built texture header; 0 when it does not decode.
uint32_t hle_draw_tex_bytes(const HleTexHeader *header);
// For the linear 32-bit formats that read a depth surface: the byte of the texel feeding red, green,
// blue and alpha (4 = none), packed red first in the lowest byte.
bool hle_res_zread_map(uint32_t format, uint32_t *map);
