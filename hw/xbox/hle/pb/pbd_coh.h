// Render-target coherence: the guest's memory and the renderer's image of an off-screen colour target
// kept consistent. After the GPU draws into a target its pages are guarded (no CPU access); a CPU
// access stops the CPU until the decoder read the image back ("landed" it) into guest RAM; before the
// GPU writes a target again, CPU writes since the last landing are uploaded first. Guest memory is
// compared by snapshots: sums of the barrier's page and block write sequences and hashes of the partial
// first and last pages.
//
// Threads: coh_fill on the thread whose access hit a guard (the guest-CPU thread), coh_landed on the
// thread that lands the timeline value; everything else on the decoder thread. The fill request is
// handed over through its state word under a spin lock that admits one requester; a coherence record
// through its state word and an atomic landed count.
#pragma once

#include <cstdint>

#define HLE_COH_RECORDS 64u         // landings in flight at a time
#define HLE_COH_SMALL 16384u        // a pitched target this small is written back, not guarded
#define HLE_COH_SHOWN_FOR 32u       // a shown surface stays "recently shown" for this many shows
#define HLE_COH_FILL_MS 250u        // the accessing thread waits this long for the decoder to take it

struct HlePbdSurf;

struct HleCohSnap {
    uint64_t page_sum;     // sum of the page write sequences of the range
    uint64_t first_hash;   // XXH3-64 of the bytes of a partial first page, 0 when none
    uint64_t last_hash;    // the same of a partial last page
    uint64_t block_sum;    // sum of the 256 KiB block write sequences
    uint32_t first_seq, last_seq;
    uint8_t valid;
};

// The coherence fields of a surface record (also the surface-table fields it reads: span hashes,
// cpu-written bit, shown flag and stamp).
struct HlePbdCoh {
    uint64_t landed_seq;      // content sequence last landed in guest memory or taken as its copy
    HleCohSnap snap;
    uint64_t texture_seq;     // write sequence when a texture last read this memory after its last draw
    uint64_t inflight_value, inflight_seq;   // the landing queued last, 0 = none
    uint64_t last_land;       // timeline value of the last landing
    uint32_t first_seen, last_seen;          // page sequences at the last check
    uint64_t swaps_at_check;
    uint32_t check_epoch;     // write epoch + 1 of the last check, 0 = none
    uint8_t check_result;
    uint32_t drops_seen;      // barrier guard drops + 1 when last guarded, 0 = never guarded
    uint8_t same_guard, land_wanted, land_requested;
    uint64_t span[2];         // hashes of the partial first and last pages as last uploaded
    uint8_t cpu_written;      // uploaded because the CPU wrote it
    uint8_t shown;
    uint64_t shown_stamp;     // show count when last shown
    uint64_t pend_copy;       // a queued guest copy writes its memory at this timeline value; 0 none
    uint64_t alias_seq;       // write sequence when its image last took in the targets over its memory
};

// Start of the draw layer and savestate loads: every record idle under a new generation.
void pbd_coh_reset();
// The surface's guest byte size (0 for an unknown format).
uint32_t coh_bytes(const HlePbdSurf *s);
// An off-screen colour target kept coherent by guards and landings.
bool coh_tracked(const HlePbdSurf *s);
bool coh_recently_shown(const HlePbdSurf *s);
// A depth buffer of a known format with a size (not a texture, not a sub-surface).
bool coh_depth(const HlePbdSurf *s);
// A target written back rather than landed, and guarded all the same after the GPU wrote it: a pitched
// colour target that is not coherence-tracked (small, CPU-written or recently shown) or a depth buffer.
bool coh_wb_target(const HlePbdSurf *s);
// A colour surface of a known, plain format (not compressed, not depth, 8 bits or more) with a size.
bool pbd_coh_plain(const HlePbdSurf *s);
// The first-write check: the decoder went idle, swapped or changed targets (the CPU may have run), so
// the next GPU write into the colour target checks its guest memory first (pbd_coh_before_write).
void pbd_coh_note_idle();
void pbd_coh_before_write(HlePbdSurf *s, bool whole);
// The same for the depth buffer before a draw or clear uses it: what the CPU wrote into its memory since
// goes into its image first, unless the use replaces every word (whole).
void pbd_coh_before_depth(HlePbdSurf *z, bool whole);

// The barrier's guard fill: the decoder first takes the draws pushed before the access; the timeline
// value that lands [address, address + length), or 0.
uint64_t coh_fill(uint32_t address, uint32_t length, bool read);
// The decoder serves a waiting fill request.
void coh_serve();
// Queues a landing of the surface's image into guest RAM: its timeline value, or 0.
uint64_t coh_land(HlePbdSurf *s);
// Before the surface's image goes into guest RAM: the older images of other targets over its memory that
// the memory still lacks go first, oldest first, or they would land later over the newer one.
void coh_land_older(const HlePbdSurf *s);
// Queues what brings the target's GPU image into guest RAM: a landing, or a write-back while its guard
// shows nothing wrote its memory since the GPU did; the timeline value, or 0.
uint64_t coh_land_any(HlePbdSurf *s);
// Before the decoder reads [address, address + size) of guest memory (a texture's texels): every target
// there with GPU content its memory lacks is landed or written back, and waited for; whether any was.
bool coh_land_range(uint32_t address, uint32_t size);
// The landing callback (generation x 64 + record index).
void coh_landed(uint32_t arg, bool ok);
// Landed records adopted by their surfaces (done before any snapshot is read).
void coh_finish();
// After a draw, clear or blit into a target (colour or depth): guards it.
void coh_drawn(HlePbdSurf *s);
// Before the first GPU write into a target after the CPU may have changed it; whole when the write
// covers it completely.
void coh_first_write(HlePbdSurf *s, bool whole);
// Before a draw or clear into a colour target the GPU never wrote, after the decoder went idle: the
// images of other targets over its memory (landings, write-backs) reach guest memory first, so the
// first write's upload takes what they drew. skip: the write replaces the target whole.
void rt_first_land(bool skip);
// The target's image becomes its guest memory, once every target over that memory with an image the
// memory lacks landed there, oldest first (waited for).
void coh_take_memory(HlePbdSurf *s);
// Guest memory changed since the snapshot (the CPU's data is newer than the GPU's image).
bool coh_mem_newer(HlePbdSurf *s);
void coh_snap_take(uint32_t address, uint32_t size, HleCohSnap *snap);
// The CPU changed [address, address + size) since the span hashes were stored (pages re-armed).
bool span_written(uint32_t address, uint32_t size, const uint64_t span[2]);
// XXH3-64 of the guest bytes, 0 outside RAM.
uint64_t span_hash(uint32_t address, uint32_t size);
// Stores the span hashes of the partial first and last pages of the range.
void span_store(uint32_t address, uint32_t size, uint64_t span[2]);
// Lands the surfaces whose landing was asked for by repeated fills (from the decoder's idle hook).
void coh_idle();

struct HleCohCounts {
    uint64_t landings, uploads, waits, fills, fill_timeouts;
    uint32_t land_requests;
};
HleCohCounts coh_counts();
