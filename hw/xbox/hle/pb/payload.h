// Byte layouts of the draw layer's ring payloads, shared by the producer (the decoder's draw layer)
// and the consumer (the render thread). Little-endian; a payload starts zeroed, so every byte not
// named here is 0.
//
// Threads: plain records; written by the decoder thread, read by the render thread after the ring
// hands them over.
#pragma once

#include <cstddef>
#include <cstdint>

#define HLE_DEVICE_DEFS 6u    // surface definitions an op_device payload carries
#define HLE_CLEAR_RECTS 8u    // rectangles of one op_clear
#define HLE_COPY_RECTS 8u     // rectangles of one op_surface_copy
#define HLE_VSH_TOKENS 136u   // tokens of one vertex program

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
