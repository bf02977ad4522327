// Draws that read what they draw into, and surfaces a draw samples. Per draw it decides which texture
// stages sample the colour target and could be served by frame-buffer fetch, moves every other sampled
// surface into a readable layout before the pass begins, and gives stages that sample the target without
// frame-buffer fetch a snapshot: a copy of the target made just before the draw. It also finds the
// texture slot of a surface that a stage samples (render to texture).
//
// The dispatch calls, around each op_draw: hle_draw_fb_stages and hle_draw_zeq (the targets the draw
// fetches then stay in the local-read layout), hle_draw_tex_needs_prep (closing the pass and calling
// hle_draw_tex_prep when it says so), hle_draw_snap_needed (closing the pass and calling hle_draw_snap),
// hle_draw_zsnap_needed (the same with hle_draw_zsnap), the pass, hle_draw_fb_bind for a draw that
// fetches, the draw, hle_draw_snap_end.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/render/surf.h"

#include <cstdint>
#include <volk.h>

#define HLE_SNAPS 8u            // target snapshots kept for the run (by format, size and kind)
#define HLE_SAMPLED_SURFS 256u  // surfaces sampled as textures with a slot of their own

// The equal-depth tolerance bits of the draw being recorded (hle_draw_zeq when its depth view was bound,
// else 0): set by the dispatch, read into the pipeline key.
extern uint32_t g_hle_zeq;

// Bit i (0..3): stage i samples the colour target and frame-buffer fetch serves it; bit 4: the blend is
// done in the shader. 0 without a target, frame-buffer fetch or a valid draw state.
uint32_t hle_draw_fb_stages(const HleDrawCmd *draw, uint32_t target);
// Inside the pass of a draw that reads its targets: makes what the pass wrote so far visible to the
// draw's fragment shader and binds set 2 with the colour attachment (colour non-null) and the depth read
// view (depth_read non-null; depth_written: the depth attachment was written since the last depth read).
void hle_draw_fb_bind(VkCommandBuffer cmd, HleSurf *colour, HleSurf *depth, VkImageView depth_read,
                      bool depth_written);
// The equal-depth tolerance of a draw on the depth surface ds: 0 for none, else the shader's stored-depth
// test bits (32 a 24-bit depth, 64 a 16-bit one), read through frame-buffer fetch.
uint32_t hle_draw_zeq(const HleDrawCmd *draw, uint32_t ds);
// Whether a surface the draw samples, other than its targets, is not yet in a layout the draw can read.
bool hle_draw_tex_needs_prep(const HleDrawCmd *draw, uint32_t target, uint32_t ds);
// Moves the sampled surfaces of the four stage ids but the targets into the shader-read layout (outside
// a pass).
void hle_draw_tex_prep(const uint32_t ids[4], uint32_t target, uint32_t ds, VkCommandBuffer cmd);
// Whether a combiner stage samples the colour target where frame-buffer fetch does not serve it, or a
// signed blend equation needs the target's values without frame-buffer fetch.
bool hle_draw_snap_needed(const HleDrawCmd *draw, uint32_t target);
// Copies the target into a snapshot the stages sample (outside a pass); without one they show white.
void hle_draw_snap(VkCommandBuffer cmd, HleSurf *target);
// Whether a combiner stage samples the depth target ds (a depth texture over the buffer being drawn
// with); such a stage reads a copy of its depth made by hle_draw_zsnap (outside a pass).
bool hle_draw_zsnap_needed(const HleDrawCmd *draw, uint32_t ds);
void hle_draw_zsnap(VkCommandBuffer cmd, HleSurf *depth);
void hle_draw_snap_end();
// The slot of the copy of target rt the current draw's signed blend reads; 0 for none.
uint32_t hle_draw_snap_blend_slot(const HleDrawCmd *draw, uint32_t rt);
// Whether no pixel can be covered twice by the draw: one point, line, triangle or quad. Only such a draw
// blends in the shader where the device's blend is right but for rounding or the X bits: the shader
// cannot see what the draw's own earlier primitives wrote.
bool hle_draw_covers_once(const HleDrawCmd *draw);
// The slot of a surface sampled by `stage` (render to texture, or the snapshot of the target rt); 0 =
// the white placeholder. Sets flags bit `stage` for a linear stage, and 256 << stage when the surface
// is stored at render scale 2 or more.
uint32_t hle_draw_surface_slot(const HleDrawCmd *draw, uint32_t stage, uint32_t rt, uint32_t *flags);
// The surface went away: its sampled-surface entries and their slots are given up.
void hle_draw_surface_forget(uint32_t id);
