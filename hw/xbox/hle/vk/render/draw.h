// The draw module of the renderer: the objects every draw pipeline shares, the render thread's copy of
// the front end's draw-state block and vertex programs, and the recording of op_draw records into the
// open pass: pipeline key, pipeline, constants, textures, Push block, dynamic state, vertex input, the
// draw call. A draw that cannot be recorded is dropped with a reason, counted, and its first drop of each
// reason logged.
//
// Threads: hle_draw_init once, from the back end's start, before the render thread exists; everything
// else on the render thread. hle_draw_stats from any thread (plain loads of counters).
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>
#include <volk.h>

#define HLE_DROP_REASONS 8u

struct HleDrawStats {
    uint64_t drops[HLE_DROP_REASONS];   // "no state" .. "pipeline being built", "no sampler", "outside the arena"
    uint64_t draws, vertices, program_draws;
    uint64_t pipe_binds, set1_binds, push_sends, vi_sets, vb_binds, vp_sets, sc_sets, dyn_sets, fb_binds;
    uint64_t builds, build_failures;
    uint64_t pipes_cache, pipes_queued, pipes_built, pipes_inplace, prebuilt_used, prebuilt;
    uint64_t pipes_evicted;   // entries a full pipeline table dropped
    uint64_t texture_sets;
    uint64_t program_fog_draws;
    // Draws that a strip batch could not join or that plain draws could merge with: strips, indexed list
    // draws, list draws after a state change, after other work, after a gap in the vertices; list
    // draws that could have merged.
    uint64_t not_strip, not_idx, not_state, not_work, not_gap, mergeable;
    uint64_t idx_no_state, idx_contiguous;   // indexed list draws with no state between, and contiguous
    uint64_t ff3d, lit, fog, texgen, texxform, blend, psprite;   // fixed-function draws using each feature
    uint32_t pipelines;   // entries of the pipeline table
};

// 0, or -1 when a Vulkan object cannot be made.
int hle_draw_init();
// A command buffer of frame slot `slot` begins: the slot's Push region and texture sets start empty, the
// bound state is forgotten, and the first one clears the placeholder images.
void hle_draw_begin(uint32_t slot, VkCommandBuffer cmd);
// Another module bound its own pipeline or state: the next draw binds everything again.
void hle_draw_state_lost();
// Another index buffer was bound: the next indexed draw binds the arena again.
void hle_draw_ibuf_lost();
// Binds the upload arena's 16-bit index lists unless they are bound already.
void hle_draw_ibuf_use(VkCommandBuffer cmd);
void hle_draw_cmd_state(const void *payload, uint32_t length);
void hle_draw_cmd_state_part(const void *payload, uint32_t length);
void hle_draw_cmd_vsh(const void *payload, uint32_t length);
// Records one draw into cmd inside the open pass; rt and ds are the bound target ids, vp the last
// viewport record. Returns 1 when a draw call was recorded, 0 when the draw was dropped.
int hle_draw_cmd_draw(const HleDrawCmd *draw, VkCommandBuffer cmd, uint32_t rt, uint32_t ds,
                      const HleViewportCmd *vp);
// op_texture: makes (or keeps) the id's image and slot and records the upload from the arena.
void hle_draw_cmd_tex(const HleTextureCmd *tex);
// The id was defined or destroyed as a surface: its texture image, if any, is retired.
void hle_draw_forget_tex(uint32_t id);
// A submit signals value: retired images not yet covered by a submit wait for it.
void hle_draw_tex_stamp(uint64_t value);
// Destroys the retired images whose submit the GPU completed.
void hle_draw_tex_reap(uint64_t completed);
// A submit signals value: pipelines dropped from the table and not yet covered by a submit wait for it.
void hle_pipeline_stamp(uint64_t value);
// Destroys the dropped pipelines whose submit the GPU completed.
void hle_pipeline_reap(uint64_t completed);
// Texture images made, uploads recorded, retired images destroyed, and those still waiting.
void hle_draw_tex_counts(uint64_t *made, uint64_t *uploads, uint64_t *retired, uint32_t *pending);
HleDrawStats hle_draw_stats();
// Counts a draw about to be recorded into the merge and feature statistics (first = its first vertex,
// or vertex offset when indexed).
void hle_draw_count(const HleDrawCmd *draw, uint32_t first);
// The once-a-second statistics lines: draws and their merges, binds and batches per second, then the
// running totals of fixed-function features and drops.
void hle_draw_ff_diag();
// Builds the title's recorded pipelines (back-end start, after hle_draw_init, before the render thread).
void hle_draw_prebuild();
const char *hle_draw_drop_name(uint32_t reason);
// A digest of the render state in force, for the pixel history: alpha test (on, function, reference),
// blending (on, equation, source << 16 | destination), depth (test, function) and the colour write mask.
#define HLE_RS_BRIEF 9u
void hle_draw_rs_brief(uint32_t out[HLE_RS_BRIEF]);
