// The draw layer's render targets: the front end's surface table (what lives at which guest address,
// in which format and size), the colour and depth targets derived from the Kelvin surface registers
// whenever they change, the display size, and the viewport and scissor. It tells the renderer through
// op_device, op_display_size, op_surface_define, op_surface_destroy, op_bind_targets, op_viewport and
// op_zwrite. The global write sequence lives here too: every change of a surface's content (draw,
// clear, blit) takes its next value.
//
// Threads: the decoder thread only, except the counter readers (plain loads, any thread).
#pragma once

#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

#define HLE_PBD_SURFS 128u        // surface records: the targets, depth buffers and frame buffers of a title
#define HLE_PBD_SURF_MAX 4096u    // a target side above this is refused (the console's limit)

struct HlePbdSurf {
    HleSurfaceDef def;            // as op_surface_define sent it; def.id is the surface id
    uint64_t bind_stamp;          // bind generation when last bound as a target (eviction order)
    uint64_t content_seq;         // write sequence at its latest content change
    uint64_t zclear_seq;          // content_seq of its last whole depth clear, 0 = none
    uint32_t zclear_word;         // that clear's depth/stencil word
    uint8_t texture;              // made by the texture stage: never a render target
    uint8_t cpu_fb;               // made for a frame buffer the CPU draws: shown from guest memory until a
                                  // render target is bound there
    HlePbdCoh coh;                // coherence with its guest memory
};

// Empties the table and the targets (the draw layer's start).
void pbd_rt_reset();
// A surface, control or window-clip register changed: the targets are derived again at the next use.
void pbd_rt_dirty();
// Derives the bound targets, the display size and the viewport from the Kelvin registers; before
// every draw, clear and swap.
void pbd_sync_rt();
// A video mode set since the last look: the display takes its size (op_display_size) once the device
// exists.
void pbd_mode_sync();
// An exclusive window: the draw is sent once per band of the drawing area outside it (0: not split),
// each after pbd_window_band(i) sets that band's scissor; pbd_window_band(bands) restores the viewport.
#define HLE_PBD_BANDS 4u
uint32_t pbd_window_bands();
void pbd_window_band(uint32_t i);
// Finds or creates the surface; 0 when the table is full and nothing can be evicted, or when a pitched
// surface's rows would not hold its width.
uint32_t pbd_object(uint32_t addr, uint32_t format, uint32_t pitch, uint32_t width, uint32_t height);
// Sends op_device once, with the video mode's size when it gives one, else this size.
void pbd_device(uint32_t width, uint32_t height);
// The display size the current video mode implies (height_hint picks 480 or 576 lines); the mode
// count through *modes. False when the mode gives no size.
bool pbd_mode_size(uint32_t height_hint, uint32_t *width, uint32_t *height, uint32_t *modes);
// The size of a pitched target of this pitch, from the size the registers give.
void pbd_linear_size(uint32_t pitch, uint32_t format, uint32_t aa_x, uint32_t aa_y, uint32_t *width,
                     uint32_t *height);
// The record of a surface id (null for 0 or an evicted id).
HlePbdSurf *pbd_surf(uint32_t id);
// The record at table index i (below pbd_surface_count), in no particular order.
HlePbdSurf *pbd_surf_index(uint32_t i);
// The most recently bound colour surface (not a texture, not depth) at a guest address (28 bits), or
// null.
HlePbdSurf *pbd_surf_at(uint32_t addr);
// A zeroed record appended to the table (its id still 0), or null when the table is full.
HlePbdSurf *pbd_surf_add();
// The record becomes face `face` of the cube `parent` under a new id (sent with op_surface_define): it
// leaves coherence (its guard goes) and, when bound, the colour target. Returns its old id, which the
// caller destroys once it no longer needs the old image.
uint32_t pbd_surf_to_face(HlePbdSurf *s, uint32_t parent, uint32_t face);
// Bumps the write sequence and stores it as the surface's content sequence (no-op for a null record).
void pbd_content_changed(HlePbdSurf *s);
// Before the GPU writes a pitched colour target: other targets of its pitch and texel size over the same
// memory (a window of a frame drawn through its own offset) that were written since it last took them in
// are copied into its image, oldest first, as on the console they are one memory; targets of another
// texel size meet it in memory, which its image then takes (not when the write replaces it whole). _due
// only after the colour target changed or a surface other than the bound ones was written.
void pbd_alias_sync(HlePbdSurf *t, bool whole = false);
void pbd_alias_sync_due(HlePbdSurf *t, bool whole = false);
uint64_t pbd_write_seq();
// A new surface id (textures take theirs from the same counter, so the two never collide).
uint32_t pbd_new_id();

// The bound targets (0 = none), their size in target pixels and the anti-aliasing sample scales.
struct HlePbdTargets {
    uint32_t colour, depth;
    uint32_t width, height;
    uint32_t aa_x, aa_y;
    uint32_t cand, cand_aa_x, cand_aa_y;   // the frame-sized colour candidate
};
const HlePbdTargets *pbd_targets();
// The display: op_device sent, its size, and whether the video mode gave that size.
bool pbd_dev_ready();
void pbd_display(uint32_t *width, uint32_t *height, bool *moded);
// Sends op_display_size and stores the size.
void pbd_display_size(uint32_t width, uint32_t height);
uint32_t pbd_surface_count();
// The i-th surface record (i below pbd_surface_count), and the bind generation (counts target binds).
HlePbdSurf *pbd_surf_nth(uint32_t i);
uint64_t pbd_bind_gen();
