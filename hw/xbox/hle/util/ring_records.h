// The contract between the GPU front end and the renderer: the kinds of the records the front end's
// ring carries, the byte layouts of their payloads, and the draw-state block (sent whole by op_state,
// then in 64-byte chunks by op_state_part). The decoder writes these records, the render thread executes
// them, and the shader generators read the draw-state block; none of them needs the other's headers.
// Little-endian; a payload starts zeroed, so every byte not named here is 0.
//
// Threads: plain records; written by the decoder thread, read by the render thread after the ring
// hands them over.
#pragma once

#include "hw/xbox/hle/util/ring.h"

#include <cstddef>
#include <cstdint>

// Record kinds of the GPU front end's ring (the renderer executes each).
enum HleRingOp : uint16_t {
    op_filler = HLE_RING_FILLER,
    op_device = 1,
    op_display_size = 2,
    op_surface_define = 4,
    op_surface_destroy = 5,
    op_bind_targets = 6,
    op_viewport = 7,
    op_clear = 8,
    op_present = 9,
    op_submit = 11,
    op_readback = 12,
    op_state = 13,
    op_texture = 14,
    op_draw = 15,
    op_vertex_program = 16,
    op_vis_begin = 17,
    op_vis_report = 18,
    op_state_part = 19,
    op_gamma = 20,
    op_overlay = 21,
    op_surface_copy = 22,
    op_zread = 23,
    op_upload = 25,
    op_zwrite = 26,
    op_vis_end = 27,
    op_vis_clear = 28,
};

// The draw-state block: 318 u32 slots of pipeline state in the renderer's form.
#define HLE_STATE_SLOTS 318u
#define HLE_STATE_BYTES (HLE_STATE_SLOTS * 4u)
#define HLE_STATE_CHUNK 64u             // the unit of a partial update
#define HLE_STATE_CHUNKS 20u            // 19 of 64 bytes and the last of 56

// Slots the draw layer fills itself before the register file fills the rest.
#define HLE_STATE_SCALE_X 311u          // horizontal sample scale of the bound target, at least 1
#define HLE_STATE_SCALE_Y 312u
#define HLE_STATE_SCALED 315u           // 1 when either scale is above 1
#define HLE_STATE_TARGET_X 310u         // what draws store in the bound colour target's X bits (HLE_XBITS_*)
#define HLE_STATE_FOG_CARRY 98u         // the fog a vertex program that never writes oFog reads (float bits)

// The X bits of X1R5G5B5, X8R8G8B8 and X1A7R8G8B8 targets: draws store 0 or 1 there whatever their alpha
// (clears store their value's bits); a texture with alpha over the memory reads them.
#define HLE_XBITS_NONE 0u               // a target with alpha, or without X bits
#define HLE_XBITS_ZERO 1u               // the alpha channel holds 0
#define HLE_XBITS_ONE 2u                // the alpha channel holds all ones
#define HLE_XBITS_TOP_ZERO 3u           // the top alpha bit is 0 over the alpha's top 7 bits
#define HLE_XBITS_TOP_ONE 4u            // the top alpha bit is 1 over the alpha's top 7 bits

// Rasterisation slots the renderer reads by name.
#define HLE_STATE_FILL_FRONT 82u        // polygon mode of front faces (method 0x38C: 0x1B00 points,
#define HLE_STATE_FILL_BACK 83u         // 0x1B01 lines, 0x1B02 or never written fill) and of back faces
#define HLE_STATE_LINE_WIDTH 84u        // 0x80000000 | the width in eighths of a pixel once written
#define HLE_STATE_SPEC_ALPHA 85u        // 1: the light control (0x294, bit 17) keeps the specular alpha
#define HLE_STATE_LINE_SMOOTH 86u       // method 0x320: lines weighed by their pixels' coverage
#define HLE_STATE_POLY_SMOOTH 87u       // method 0x324: filled polygons weighed by their pixels' coverage
#define HLE_STATE_STIPPLE 88u           // method 0x147C: polygon stipple on (the rows: HLE_CONSTS_STIPPLE)
#define HLE_STATE_POINT_PARAMS 119u     // method 0x318: point parameters (size attenuation) on
#define HLE_STATE_POINT_SIZE 120u       // method 0x43C: the point size register (eighths of a pixel, 9 bits)
#define HLE_STATE_FOG_GEN 97u          // method 0x2A0: where the fog coordinate comes from (1: eye distance)
#define HLE_STATE_TWO_SIDE 309u         // method 0x17C4: two-sided lighting (back faces take the back colours)
#define HLE_STATE_EYE 149u              // 149-151: methods 0x181C-0x1824, the eye vector (floats) a texture
                                        // stage reflecting about a constant eye reflects
#define HLE_STATE_ZCLIP_MIN 89u         // the depth clip range (methods 0x394, 0x398): floats in depth-buffer
#define HLE_STATE_ZCLIP_MAX 90u         // units
#define HLE_STATE_ZMINMAX 91u           // the low 12 bits of method 0x1D78; bit 30 depth from w (control 0
                                        // bit 16, whether or not the depth test is on); bit 31 once the range
                                        // is written
// Bits of the z min/max control (method 0x1D78).
#define HLE_ZMM_CULL_NEAR_FAR 0x1u      // primitives wholly outside the range are dropped
#define HLE_ZMM_CLAMP 0x10u             // depth is clamped into the range (clear: fragments outside are dropped)
#define HLE_ZMM_W 0x40000000u
#define HLE_ZMM_RANGE_SET 0x80000000u
// Polygon modes of the chip (methods 0x38C and 0x390), as the fill slots hold them.
#define HLE_FILL_POINTS 0x1B00u
#define HLE_FILL_LINES 0x1B01u

struct HleDrawState {
    uint32_t s[HLE_STATE_SLOTS];
};
static_assert(sizeof(HleDrawState) == 1272, "ring format");

// op_state_part's payload header; length bytes of the block's new contents follow.
struct HleStatePart {
    uint32_t offset;                    // byte offset into HleDrawState, a multiple of 64
    uint32_t length;
};
static_assert(sizeof(HleStatePart) == 8, "ring format");

// The payloads, by record kind.
#define HLE_DEVICE_DEFS 6u    // surface definitions an op_device payload carries
#define HLE_CLEAR_RECTS 8u    // rectangles of one op_clear
#define HLE_COPY_RECTS 8u     // rectangles of one op_surface_copy
#define HLE_VSH_TOKENS 139u   // tokens of one vertex program, with a lit one's lighting record (3)

struct HleSurfaceDef {
    uint32_t id;        // never reused; 0 is never an id
    uint32_t format;    // NV2A texture format code
    uint32_t width, height;
    uint32_t addr;      // guest physical address
    uint32_t pitch;     // 0 = swizzled (or a cube made of faces)
    uint32_t aux;
    uint32_t parent;    // the cube of a face, 0 = none
    uint16_t levels, faces, level, face;
};
static_assert(sizeof(HleSurfaceDef) == 40 && offsetof(HleSurfaceDef, levels) == 32, "op_surface_define");

struct HleDeviceCmd {   // op_device, op_display_size
    uint32_t width, height;
    uint32_t present_id;
    uint32_t count;
    HleSurfaceDef defs[HLE_DEVICE_DEFS];
};
static_assert(sizeof(HleDeviceCmd) == 256, "op_device");

struct HleSurfaceDestroyCmd {
    uint64_t value;   // timeline value after which the surface may go, 0 = now
    uint32_t id;
    uint32_t zero;
};
static_assert(sizeof(HleSurfaceDestroyCmd) == 16, "op_surface_destroy");

struct HleBindTargetsCmd {
    uint32_t colour, depth;   // 0 = none
};
static_assert(sizeof(HleBindTargetsCmd) == 8, "op_bind_targets");

struct HleViewportCmd {
    int32_t x, y;
    uint32_t width, height;
    float min_depth, max_depth;
    uint32_t zero[2];
    uint32_t scissor;
    int32_t sx0, sy0, sx1, sy1;
};
static_assert(sizeof(HleViewportCmd) == 52 && offsetof(HleViewportCmd, scissor) == 32, "op_viewport");

struct HleClearCmd {
    uint32_t flags;     // bit 0 depth, bit 1 stencil, bits 4-7 colour channels
    uint32_t colour;    // ARGB 8:8:8:8
    float depth;
    uint32_t stencil;
    uint32_t rects;     // 0 = the whole target
    int32_t rect[HLE_CLEAR_RECTS][4];
};
static_assert(sizeof(HleClearCmd) == 148, "op_clear");

struct HlePresentCmd {
    uint64_t value;
    uint32_t swap;
    uint32_t surface;
    int32_t minus_one;
    uint32_t width, height;
    uint32_t zero;
};
static_assert(sizeof(HlePresentCmd) == 32, "op_present");

struct HleSubmitCmd {
    uint64_t value;   // 0 = none
};
static_assert(sizeof(HleSubmitCmd) == 8, "op_submit");

#define HLE_RB_ROWS (-1)     // the image row by row into the landing space
#define HLE_RB_PACKED (-2)   // the packed image at the landing offset (swizzled on landing)
#define HLE_RB_DEPTH (-3)    // a depth buffer's depth and stencil planes at the landing offset (converted on landing)

struct HleReadbackCmd {
    uint64_t value;
    uint32_t surface;
    uint32_t addr;
    uint32_t pitch;
    int32_t mode;
    uint32_t level, layer;
    uint32_t width, height;
    uint32_t land_off1;   // landing offset + 1; 0 = no landing space
    uint32_t land_bytes;
};
static_assert(sizeof(HleReadbackCmd) == 48, "op_readback");

#define HLE_DRAW_BINDINGS 16u    // vertex buffers and attributes of one op_draw
#define HLE_DRAW_STAGES 4u       // texture stages of one op_draw
#define HLE_DRAW_NO_INDEX 0xFFFFFFFFu   // index_off of a non-indexed draw

// op_draw: one draw. Arena offsets are byte offsets into the upload arena; a binding whose bit is set in
// inplace_mask carries a guest physical address instead.
struct HleDrawCmd {
    uint32_t topology;          // Vulkan primitive topology code
    uint32_t count;             // indices (indexed) or vertices (non-indexed)
    uint32_t vertex_off;        // single vertex buffer of a record without bindings; 0 from the draw layer
    uint32_t edges;             // triangles drawn as edges: 1 = only each one's first (a polygon's outline)
    uint32_t vertex_stride;     // of that single buffer; 0 from the draw layer
    uint32_t index_off;         // u16 index list, HLE_DRAW_NO_INDEX = non-indexed
    uint32_t fvf;               // vertex format of a record without bindings; 0 from the draw layer
    uint32_t imm_layout;        // non-zero: a record without bindings uses the immediate layout
    uint32_t textures[HLE_DRAW_STAGES];   // surface id per stage, 0 = none
    uint64_t stage_flags;       // bit s: stage s disabled; bit 32 + s: stage s linear
    uint32_t channel_orders;    // 2 bits per stage at bit 2s: 0 none, 1..3 the ARGB reorder; bit 8 + s:
                                // stage s reads the X bits of its target as alpha
    uint32_t image_rects[HLE_DRAW_STAGES];   // linear stages: width << 16 | height, else 0
    uint32_t quads;             // 1: a smooth quad list, each quad as the triangles p0 p1 p2 and p0 p2 p3
    uint64_t program_hash;      // vertex or fixed-function program sent with op_vertex_program, 0 = none
    uint32_t consts_off;        // constants block (HLE_CONSTS_BYTES)
    float depth_scale;          // target depth range to 0..1
    uint32_t inplace_mask;      // bit b: binding b's offset is a guest physical address
    uint32_t nbind;             // 0..16
    uint32_t bind_off[HLE_DRAW_BINDINGS];
    uint32_t bind_stride[HLE_DRAW_BINDINGS];    // 0 = one element for every vertex
    uint32_t attr[HLE_DRAW_BINDINGS];   // by attribute: format byte | binding << 8 | offset << 16
    int32_t ff_consts;          // FfConst block offset, -1 = none (the draw layer's only value)
    uint32_t light;             // HLE_DRAW_LIT_PROGRAM or 0 from the draw layer
    uint32_t tint;              // 0 from the draw layer
    uint32_t const_colour;      // arena offset + 1 of a constant diffuse colour, 0 = none
    float w_scale;              // 0 from the draw layer
    uint32_t w_apart;           // 1: no triangle has its three clip w equal (pbd_wequal.h): no texture planes
};
static_assert(sizeof(HleDrawCmd) == 320 && offsetof(HleDrawCmd, stage_flags) == 48 &&
                  offsetof(HleDrawCmd, program_hash) == 80 && offsetof(HleDrawCmd, inplace_mask) == 96 &&
                  offsetof(HleDrawCmd, bind_off) == 104 && offsetof(HleDrawCmd, attr) == 232 &&
                  offsetof(HleDrawCmd, ff_consts) == 296 && offsetof(HleDrawCmd, w_scale) == 312,
              "op_draw");

// In HleDrawCmd::light: a vertex program drawn with lighting on; its constants block is
// HLE_CONSTS_LIT_BYTES long.
#define HLE_DRAW_LIT_PROGRAM 0x40000000u

// Attribute word fields of HleDrawCmd::attr.
inline uint32_t hle_draw_attr_format(uint32_t a) { return a & 0xFFu; }
inline uint32_t hle_draw_attr_binding(uint32_t a) { return (a >> 8) & 0xFFu; }
inline uint32_t hle_draw_attr_offset(uint32_t a) { return a >> 16; }

#define HLE_CONSTS_COUNT 192u                           // four-float transform constants
// The constants block: the constants, the 16 current attributes, then the polygon stipple's 32 rows
// (methods 0x1480 on), which the draw layer writes only while stipple is on.
#define HLE_CONSTS_STIPPLE (HLE_CONSTS_COUNT * 16u + 256u)
#define HLE_STIPPLE_BYTES 128u
#define HLE_CONSTS_BYTES (HLE_CONSTS_STIPPLE + HLE_STIPPLE_BYTES)
// A program drawn with lighting on (HLE_DRAW_LIT_PROGRAM) has the fixed-function constant image after that.
#define HLE_CONSTS_LIT_BYTES (HLE_CONSTS_BYTES + HLE_CONSTS_COUNT * 16u)

struct HleVertexProgramCmd {
    uint64_t hash;
    uint32_t count;
    uint32_t zero;
    uint32_t tokens[HLE_VSH_TOKENS][4];
};
static_assert(offsetof(HleVertexProgramCmd, tokens) == 16, "op_vertex_program");

struct HleVisReportCmd {
    uint32_t test;
    uint32_t sample_scale;
    uint32_t addr;
    uint32_t zero;
    uint64_t value;
};
static_assert(sizeof(HleVisReportCmd) == 24, "op_vis_report");

struct HleGammaCmd {
    uint32_t one;
    uint8_t ramp[768];
};
static_assert(sizeof(HleGammaCmd) == 772, "op_gamma");

struct HleOverlayCmd {
    uint32_t show;
    uint32_t offset;
    uint32_t width, height;
    int32_t src[4];
    int32_t dst[4];
    uint32_t shown_width, shown_height;
};
static_assert(sizeof(HleOverlayCmd) == 56, "op_overlay");

struct HleSurfaceCopyCmd {
    uint32_t src, dst;
    uint32_t whole;
    uint32_t rects;
    int32_t rect[HLE_COPY_RECTS][4];
    int32_t dx[HLE_COPY_RECTS];
    int32_t dy[HLE_COPY_RECTS];
};
static_assert(sizeof(HleSurfaceCopyCmd) == 208 && offsetof(HleSurfaceCopyCmd, dx) == 144, "op_surface_copy");

struct HleZreadCmd {
    uint32_t texture, depth;
    uint8_t map[4];
};
static_assert(sizeof(HleZreadCmd) == 12, "op_zread");

struct HleZwriteCmd {
    uint32_t depth, colour;
};
static_assert(sizeof(HleZwriteCmd) == 8, "op_zwrite");

// op_texture: a texture's texels in the upload arena, linear and tightly packed: faces one after the
// other, within a face its levels from 0, within a level its depth slices, within a slice its rows
// from the top. A row of block-compressed data is one row of 4 x 4 blocks.
struct HleTextureCmd {
    uint32_t id;        // never 0; shares the surface ids' number space
    uint32_t format;    // NV2A format code of the data in the arena (after any conversion)
    uint32_t width, height;   // level 0, without border (with its ring under HLE_TEX_RING)
    uint32_t depth;     // volume textures: at least 1; others 1
    uint32_t levels;    // at least 1
    uint32_t faces;     // 6 for a cube texture, else 1
    uint32_t offset;    // upload-arena offset of the texels, 16-byte aligned
    uint32_t bytes;
    uint32_t flags;     // HLE_TEX_RING
};
// The texels come with the ring of 4 border texels the texture stores round them (width, height and a
// volume's depth count it): a stage clamping to the border reads those texels past the edges.
#define HLE_TEX_RING 1u
static_assert(sizeof(HleTextureCmd) == 40 && offsetof(HleTextureCmd, offset) == 28, "op_texture");

#define HLE_UPLOAD_RECTS 8u   // rectangles of one op_upload

// op_upload: rows of guest memory copied into an existing surface. The byte of source texel (x, y)
// lies at arena offset arena_off1 - 1 + (base + pitch * y + bytes per texel * x - first).
struct HleUploadCmd {
    uint32_t surface;
    uint32_t base;      // guest physical address of the image; 0 = the arena rows are the linear image
    uint32_t pitch;     // bytes
    uint32_t first;     // first copied guest address
    uint32_t arena_off1;   // upload-arena offset + 1 of the rows; 0 = read guest RAM in place
    uint32_t count;     // 1 .. HLE_UPLOAD_RECTS
    int32_t rect[HLE_UPLOAD_RECTS][4];   // x0, y0, x1, y1 in source texels (x1, y1 exclusive)
    int32_t dx[HLE_UPLOAD_RECTS];
    int32_t dy[HLE_UPLOAD_RECTS];
    // A depth buffer's upload: the arena rows hold the guest's words, converted into the image's depth and
    // stencil planes at this upload-arena offset + 1 (4-byte aligned; 0 for colour) of zplane_bytes.
    uint32_t zplane_off1;
    uint32_t zplane_bytes;
};
static_assert(sizeof(HleUploadCmd) == 224 && offsetof(HleUploadCmd, dx) == 152 &&
                  offsetof(HleUploadCmd, dy) == 184,
              "op_upload");
