// The savestate section "PBD ": the GPU front end's decoder, its Kelvin register file and the draw
// layer's state (method mirror, transform program and constants, current attributes, a begin/end pair's
// collected vertices, counters and the display size). GPU-side objects are not saved: the draw layer
// makes its surfaces again from guest memory and the restored registers. Also what a load leaves for
// the draw layer: the saved display size, the first swap's display check, and the swaps during which
// new colour targets take their guest memory's picture.
//
// Threads: the section's writer and reader on the vCPU thread (the writer with the decoder parked, the
// reader during boot before the decoder walks); hle_pbd_park and the draw layer's hooks on the decoder
// thread.
#pragma once

#include <cstdint>

#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "native/core/rec.h"

#define HLE_PBD_STATE_VERSION 5u        // the section's version: 2 added the display size, 3 the video mode and a
                                        // frame buffer the CPU draws on screen, 4 the fog register, 5 the
                                        // immediate vertices' edge flags
#define HLE_PBD_STATE_BYTES_V1 13746u   // the record as a section holds it
#define HLE_PBD_STATE_BYTES_V2 13755u
#define HLE_PBD_STATE_BYTES 13759u
#define HLE_PBD_RESTORE_SWAPS 120u      // swaps after a load during which new colour targets are filled

// The draw layer's saved fields, in the order a section holds them.
struct HlePbdState {
    uint32_t r[HLE_PBD_METHODS];
    uint32_t pmem[HLE_VTX_PROG_SLOTS * 4];
    uint32_t pload, cload;
    uint32_t consts[HLE_VTX_CONSTS * 4];
    float cur[HLE_VTX_ATTRS * 4];
    uint8_t in_draw;
    uint32_t prim, nimm, ninl, nidx;
    uint8_t vis_open;
    uint64_t clears, swaps, draws;
    uint32_t disp_w, disp_h;   // 0 = no display size known
    uint8_t disp_moded;
    float fog_carry;           // the fog a program that never writes oFog reads
};
extern const NcRec nc_rec_HlePbdState;
extern const NcRec nc_rec_HleKvState;

struct HlePbdSurf;

// The section's writer (always true) and reader (false on a refusal: a short or damaged section, or a
// push-buffer mode other than this run's).
bool nc_pbd_state_save(NcBuf *buf);
bool nc_pbd_state_load(NcRd *rd, uint32_t version);

// The record, and the layer's buffers of immediate vertices, inline words and indices.
void hle_pbd_state_get(HlePbdState *out, const uint8_t **imm, const uint32_t **inl, const uint32_t **idx);
// Puts a record back with its buffers (the counts' worth of each); false when a count is beyond its buffer.
// edge: a bit per immediate vertex whose edge flag is clear ((nimm + 31) / 32 words), or null for none.
bool hle_pbd_state_set(const HlePbdState *in, const uint8_t *imm, const uint32_t *inl, const uint32_t *idx,
                       const uint32_t *edge = nullptr);
// What a load invalidates: coherence records, the stale front-buffer range; starts the restore window.
void hle_pbd_restored();
// The decoder parks for a save: every render target in guest RAM written back and landed.
void hle_pbd_park();

// Empties what a load left (the draw layer's start).
void pbd_state_reset();
// The display size a load saved, while it waits for the device: true with it.
bool pbd_saved_display(uint32_t *width, uint32_t *height, bool *moded);
// The device took its size (the saved one or the video mode's): the saved size is forgotten and the
// first swap needs no display check.
void pbd_saved_display_used();
// At a swap: the first one after a load takes the display size from the swapped target when no video
// mode gave it.
void pbd_restored_swap();
// A new pitched surface: during the restore window a colour one takes its guest memory's picture.
void pbd_restored_fill(HlePbdSurf *s);
