// The guest-memory barrier: what the GPU side knows of changes to guest RAM and of its own use of it.
// Per 4 KiB page of guest physical memory it keeps a write sequence (and one per 256 KiB block, with a
// global write epoch) so the draw layer can tell whether memory changed since it copied it; the highest
// GPU timeline value that still reads the page, so the game's first write and host DMA wait for the GPU;
// the byte span the decoder copied vertex data or texels from (or that a pushed draw will read), so a
// write there first catches the decoder up; and a contended bit for pages the game had to wait on. The
// core reports the game's writes and host writes through the hle_mem_ entries.
//
// Threads: hle_mem_first_write, hle_barrier_kicked, hle_barrier_arm_pushed, hle_mem_write_fence and
// hle_mem_wait_fence on the guest-CPU thread; hle_mem_host_wrote on any thread; arming and the copied
// spans on the decoder thread; the queries on any thread. Sequences and spans are atomics; the page-use
// table is written by the decoder only and read without a lock (a stale read only delays or skips one
// wait); the rewritten spans awaiting the next kick are the guest-CPU thread's own.
#pragma once

#include <cstdint>

#define HLE_BARRIER_RECENT 8     // waited-on pages remembered for diagnostics
#define HLE_BARRIER_REWRITES 16  // pages of rewritten vertex bytes armed again at the game's next kick

typedef uint64_t (*HleBarrierCompletedFn)();      // highest completed timeline value
typedef void (*HleBarrierWaitFn)(uint64_t value);  // blocks until value completes
typedef void (*HleBarrierFlushFn)(uint64_t value); // submit recorded work up to value now
typedef void (*HleBarrierCatchUpFn)();             // guest-CPU thread: the decoder took all that was pushed

struct HleBarrierStats {
    uint64_t traps;          // first writes handled
    uint64_t waits;          // of them, waits for the GPU
    uint64_t wait_ns;        // total time of those waits
    uint64_t traps_in_use;   // first writes to pages the GPU still read
    uint64_t traps_unarmed;  // first writes while nothing was ever armed
    uint64_t pages_armed;    // pages newly armed
};

// Tables for ram_size bytes of guest RAM, callbacks and counters cleared (once at GPU start, before the
// decoder; tests start afresh with it). Without MORVO_HLE_NO_CLEAN in the environment, write sequences
// are kept.
void hle_barrier_init(uint64_t ram_size);

// Callbacks; each may be null (no waiting without a completed callback).
void hle_barrier_set_waiter(HleBarrierCompletedFn completed, HleBarrierWaitFn wait);
void hle_barrier_set_flush(HleBarrierFlushFn flush);
void hle_barrier_set_catch_up(HleBarrierCatchUpFn catch_up);

// ---- entries of the core (addresses are physical plus hle_ram_addr_base)

// The game's first write to a write-tracked page: bumps its sequences, catches the decoder up when the
// write lands in a copied vertex span, and holds the guest until the GPU no longer reads the page.
void hle_mem_first_write(uint32_t address, uint32_t len);
// The game pushed more words (its PUT write): the copied vertex spans it wrote into since its last kick
// are armed again, so that its next write there waits until the decoder took the draws that read them.
void hle_barrier_kicked();
// A host or device writer changed [pa, pa + len): sequences and epoch move on, nothing waits.
void hle_mem_host_wrote(uint32_t pa, uint32_t len);
// Before host DMA writes [pa, pa + len): the timeline value still reading it (flushed), 0 when none.
uint64_t hle_mem_write_fence(uint32_t pa, uint32_t len);
// Holds guest time and waits for value; nothing for 0 or without a wait callback.
void hle_mem_wait_fence(uint64_t value);

// ---- the GPU side

// The GPU reads [pa, pa + len) until value completes (direct reads of guest RAM, landings): page use
// raised, write tracking re-armed.
void hle_barrier_arm(uint32_t pa, uint32_t len, uint64_t value);
void hle_barrier_arm_landing(uint32_t pa, uint32_t len, uint64_t value);
// Page use and re-arming that keeps earlier dirtiness: _keep for the whole pages inside the range only,
// _src for every page touching it.
void hle_barrier_arm_keep(uint32_t pa, uint32_t len, uint64_t value);
void hle_barrier_arm_src(uint32_t pa, uint32_t len, uint64_t value);
// The decoder copied vertex data or texels from [pa, pa + len) (only with a catch-up installed).
void hle_barrier_arm_copied(uint32_t pa, uint32_t len);
// Guest-CPU thread: a draw pushed but not yet taken reads [pa, pa + len), so the game's next write there
// first catches the decoder up (only with a catch-up installed). Earlier writes stay dirty.
void hle_barrier_arm_pushed(uint32_t pa, uint32_t len);
// Whether the game ever waited on a page of the range (true for an empty or out-of-range request).
bool hle_barrier_contended(uint32_t pa, uint32_t len);
// The draw layer copied [pa, pa + len): write tracking re-armed; whether any page had been written
// since (true for an empty or out-of-range request).
bool hle_mem_written(uint32_t pa, uint32_t len);
void hle_mem_mark_written(uint32_t pa, uint32_t len);   // the GPU side wrote guest RAM (reports, copies)
void hle_mem_mark_landed(uint32_t pa, uint32_t len);    // a render-target image landed in guest RAM
void hle_mem_cache_inval(uint32_t pa, uint32_t len);    // nothing to do: kept for the callers' symmetry

// ---- queries

uint32_t hle_mem_write_epoch();
// Sum of the page sequences covering the range; *first and *last (may be null) get the first and last
// page's (all 0 when sequences are off, or for an empty or out-of-range request).
uint64_t hle_mem_wseq_sum(uint32_t pa, uint32_t len, uint32_t *first, uint32_t *last);
uint64_t hle_mem_wseq_blocks(uint32_t pa, uint32_t len);   // the same over 256 KiB blocks
// Highest timeline value of GPU work reading the range (0 for none or an empty range).
uint64_t hle_barrier_page_use(uint32_t pa, uint32_t len);
// The completed value (0 without a callback), and a flush-and-wait for value on the guest-CPU thread
// when it is above it; shared with the no-access guards.
uint64_t hle_barrier_completed();
void hle_barrier_flush_wait(uint64_t value);
void hle_barrier_stats(HleBarrierStats *out);
// The most recently waited-on pages, newest first: min(n, 8, total) of them.
uint32_t hle_barrier_wait_pages(uint32_t *out, uint32_t n);
