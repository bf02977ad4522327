// Back-end surfaces: the renderer's table of GPU images that stand for the console's surfaces (render
// targets, depth buffers, textures rendered into, views of one level or face of such a texture), keyed
// by the front end's surface ids. Definition, creation at the render scale, layout transitions, and
// destruction once the GPU timeline passed the value the surface was last used under.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/renderer.h"

#include <cstdint>
#include <volk.h>

#define HLE_SURFS 256u           // live records: every target, depth buffer and rendered texture of a frame
#define HLE_SURF_HINT_IDS 8192u  // ids whose look-ups are cached
#define HLE_SURF_RETIRED 128u    // retired views waiting for the GPU
#define HLE_SURF_SCRATCH 8u      // scratch images: one per size in use by uploads and down-scaling
#define HLE_SURF_PARKED 0xFFFFFFFFFFFFFFFFull   // destroy_at: after the value of the next submit

struct HleSurf {
    uint8_t live;
    uint32_t id;
    HleSurfaceDef def;
    uint32_t width, height;   // stored size = guest size x scale
    uint32_t scale;
    uint32_t vk_format;       // 0: not renderable
    uint32_t aspect;          // 1 colour, 2 depth, 6 depth and stencil
    uint32_t texel_bytes;
    VkImage image;            // own, or the parent's for a view
    VkDeviceMemory memory;
    VkImageView view;         // attachment view: level 0, layer 0
    uint64_t view_gen;
    uint64_t last_swap, prev_swap;   // swap count + 1 of the last two frames that drew on it; 0 = none
    uint64_t read_swap;       // swap count + 1 of the last frame that read it (hle_surf_read); 0 = none
    uint64_t skip_swap;       // swap count + 1 of the last frame that left out a draw on it; 0 = none
    uint32_t layout;          // current layout; 0 before first use, general for multi images
    uint64_t destroy_at;      // 0 live; HLE_SURF_PARKED; else the timeline value
    uint32_t rec_gen;
    uint8_t multi;
    uint8_t local_read;
    uint32_t levels, layers;
    uint64_t written_mask;
    uint32_t levels_written;
    VkImage view_parent_image;
    uint64_t written_gen;
    uint32_t sample_levels;       // level count of the sampling views
    VkImageView sample_view;      // 2D sampling view over levels 0..sample_levels-1
    VkImageView sample_cube;      // cube sampling view (six layers only)
    VkImageView order_view;       // view with reordered channels (hle_surf_order_view)
    uint32_t order_row, order_levels;   // its order row and level count
    uint64_t order_gen;           // view generation stamp of the order view
    VkImageView depth_view;       // depth-only sampling view (reinterpretation, depth fetch)
    VkImageView depth_view2;      // stencil-only sampling view
    uint64_t zread_gen;           // the depth surface's written_gen when this texture was last filled from it
    uint32_t zread_src;           // the depth surface it was last filled from
    uint32_t zread_map;           // the 4 map bytes of that fill
};


void hle_surf_init();   // empties the table (back-end start and tests)
HleSurf *hle_surf_get(uint32_t id);
HleSurf *hle_surf_define(const HleSurfaceDef *def);
bool hle_surf_ensure(HleSurf *s);
void hle_surf_destroy_after(uint32_t id, uint64_t value);
void hle_surf_stamp_parked(uint64_t value);
void hle_surf_reap(uint64_t completed);
void hle_surf_destroy_all();
void hle_surf_transition(VkCommandBuffer cmd, HleSurf *s, uint32_t layout);
void hle_img_barrier(VkCommandBuffer cmd, VkImage image, uint32_t aspect, uint32_t old_layout, uint32_t new_layout);
void hle_surf_written(HleSurf *s);
// How its depth image is stored (an HleZStore), HLE_ZSTORE_NONE for an image that is not depth.
uint8_t hle_surf_zstore(const HleSurf *s);
// The copies of its depth plane and, when stored, its stencil plane, tightly packed from offset on (the
// layout hle_zconv_to_guest and hle_zconv_from_guest work on); how many.
uint32_t hle_surf_zplanes(const HleSurf *s, uint64_t offset, VkBufferImageCopy out[2]);
// Its image is read: landed or written back into guest memory, copied, or sampled by a draw. A frame
// that left out a draw on it (its pipeline still building) is logged: the reader sees it missing.
void hle_surf_read(HleSurf *s);
// Whether it was read in swap period `frame` (a swap count + 1) or later.
bool hle_surf_read_since(const HleSurf *s, uint64_t frame);
void hle_surf_rec_begin();
void hle_surf_rec_end();
// Retires a view: destroyed once the GPU passed the value of the next submit.
void hle_surf_retire_view(VkImageView view);
uint32_t hle_surf_live();   // live records (tests and diagnostics)
// The sampling views of a multi-level or cube surface, or of a single-level surface whose channels read
// differently from its attachment view (depth only, R8/R16 as grey, R8G8, an undefined alpha as one).
void hle_surf_sample_views(HleSurf *s, VkImageView *view2d, VkImageView *cube);
// A view of an own B8G8R8A8 colour image whose channels read the image bytes in another order, for a
// texture format that orders them differently: row 1 (B, G, R, A), row 2 (G, R, A, B), row 3
// (A, R, G, B), byte 0 being B. Null for other rows and surfaces. Kept while row and level count stay.
VkImageView hle_surf_order_view(HleSurf *s, uint32_t row);
// A colour surface whose guest format leaves the alpha byte undefined.
bool hle_surf_x_alpha(const HleSurf *s);
// 24 or 16 for a float depth buffer (its image keeps the console's depth words), else 0.
uint32_t hle_surf_zfloat_bits(const HleSurf *s);
// Whether sampling surface `id` while `target` is written would see writes not yet made visible.
bool hle_surf_read_pending(HleSurf *target, uint32_t id);
// A scratch image (optimal, one level, transfer source and destination) of this format and size, reused
// by format and size; with every entry holding another size, the one used longest ago is replaced once
// the GPU is past its last use. Null when the format cannot be blitted or no entry can be had.
VkImage hle_surf_scratch(uint32_t vk_format, uint32_t width, uint32_t height);
