// The draw layer: the part of the decoder thread that turns the Kelvin method stream into ring records
// for the renderer. Its state record, start and stop (the start starts the back end once), the runs
// entry that takes whole method runs, submit boundaries for the guest-memory barrier, the idle hook,
// the wait phase, and the counters of the diagnostics.
//
// Threads: the decoder thread, except hle_pbd_phase and the counter readers, which any thread may call
// (plain loads; a slightly stale value is fine).
#pragma once

#include <cstddef>
#include <cstdint>

#define HLE_PBD_METHODS 2048u          // Kelvin method words mirrored (method / 4)
#define HLE_PBD_INDEX_CAP 0x100000u    // u32 indices of one draw
#define HLE_PBD_INLINE_CAP 0x100000u   // u32 words of one inline array
#define HLE_PBD_IMM_VERTICES 65535u    // immediate vertices of one draw
#define HLE_PBD_SKIPS 8u

// The draw layer's start, with push-buffer mode; false (and nothing drawn) when the GPU did not start
// first (hle_gpu_start).
bool hle_pbd_start();
void hle_pbd_stop();
bool hle_pbd_started();
void hle_pbd_method(uint32_t method, uint32_t value);
// A report request at the guest address: true when the renderer will answer it after its visibility
// test, false when the caller writes the report itself.
bool hle_pbd_vis_report(uint32_t addr);
// True when MORVO_HLE_PB_NOVIS is "1": reports are answered at once, without a visibility test.
bool hle_pbd_novis();
void hle_pbd_run(uint32_t method, bool noninc, const uint32_t *words, uint32_t count);
void hle_pbd_boundary(uint64_t value);
void hle_pbd_idle();
const char *hle_pbd_phase();
// A visibility report waits for the next submit (the method handling sets it).
void hle_pbd_vis_pending();
// Before a semaphore release: waits until the reports sent so far are in guest RAM.
void hle_pbd_reports_settle();

void hle_pbd_counts(uint64_t *clears, uint64_t *shows, uint32_t *surfaces, uint64_t *uploads);
void hle_pbd_draw_counts(uint64_t *draws, uint64_t *ff_draws, uint64_t *skipped, uint64_t *textures);
uint64_t hle_pbd_const_reuses();
void hle_pbd_vb_counts(uint64_t *in_place, uint64_t *copied, uint64_t *boundaries, uint64_t *sequential);
void hle_pbd_vis_counts(uint64_t *reports, uint64_t *idle_submits);
void hle_pbd_skip_reasons(char *buf, size_t size);
uint64_t hle_pbd_submits();
// The index buffer's fill, and a mirrored method word (tests and diagnostics).
uint32_t hle_pbd_index_count(const uint32_t **indices);
uint32_t hle_pbd_inline_count();
uint32_t hle_pbd_reg(uint32_t method);
bool hle_pbd_ff_reg(uint32_t method);
// A zeroed record of the draw layer's in the ring (the wait for room shows as the "ring" phase); the
// caller commits. For the draw layer's own files.
uint8_t *pbd_ring(uint16_t op, uint32_t length);
// A present was sent: it counts as a submit (the renderer submits at a present).
void pbd_submitted();
// What the decoder waits for, shown by hle_pbd_phase: 1 arena space, 0 nothing.
void pbd_set_phase(int32_t phase);
// The Kelvin mirror by method / 4, for the draw layer's own files.
const uint32_t *pbd_regs();
// Counts a draw skipped for the reason (an index of hle_pbd_skip_reasons' names).
void pbd_skip(uint32_t reason);
enum HlePbdCount { PBD_DRAW, PBD_FF_DRAW, PBD_COPIED, PBD_SEQUENTIAL, PBD_CONST_REUSE, PBD_TEXTURE };
void pbd_count(HlePbdCount what);
// True (and the time noted) when a submit is due: the interval passed since the last one, or a
// visibility report waits; never for an interval of 0.
bool pbd_kick_due(uint64_t interval_ns);
// Sends a submit boundary with the next timeline value.
void pbd_submit();
// The savestate's share of the layer's record: the method mirror, the open visibility test, the draws.
void pbd_layer_get(uint32_t r[HLE_PBD_METHODS], uint8_t *vis_open, uint64_t *draws);
// Puts them back; a test that was open is opened again once the device is ready.
void pbd_layer_set(const uint32_t r[HLE_PBD_METHODS], bool vis_open, uint64_t draws);
