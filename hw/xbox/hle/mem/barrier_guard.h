// No-access guards and stale ranges of the guest-memory barrier. Guest RAM the GPU has drawn into is
// out of date until read back; rather than read every target back, the draw layer makes it inaccessible
// (a guard), and at each swap registers the front buffer as a stale range. A game access to such a page
// faults; the core asks this module to serve it: the guard's data is landed from the GPU first (or the
// front buffer filled), then the pages open again. Accesses that only share a page with a guard are
// emulated one by one; a page that sees too many of them in a short window is opened for good ("hot").
// The report gate owns further inaccessible pages and is served first.
//
// Threads: the hle_mem_stale_ entries on the guest-CPU thread; registration and drops by the decoder;
// hle_barrier_unguard_range from any host or device writer. One spin lock guards the table; the report
// gate's lock is only ever taken inside it. Fills and GPU waits run with the lock released and guest
// time held.
#pragma once

#include <cstdint>

#define HLE_GUARD_MAX 128          // guards at a time: render targets a frame keeps in guest RAM
#define HLE_STALE_MAX 4            // stale front buffers at a time
#define HLE_GUARD_HOT_ACCESSES 256 // neighbour accesses within the window that a page takes before it opens
#define HLE_GUARD_HOT_WINDOW_MS 100
#define HLE_GUARD_PAGES 0x8000u     // per-page marks: 128 MiB, the larger console

// Lands a guard's data in guest RAM: the timeline value of that landing (0 when none is needed).
typedef uint64_t (*HleGuardFillFn)(uint32_t pa, uint32_t len, bool read);
// Writes the front buffer's newest picture into guest RAM.
typedef void (*HleStaleFillFn)(uint32_t pa, uint32_t len);
// The report gate: serve reports the page pa waits for (false: not a report page); whether the page is
// an armed report page.
typedef bool (*HleGateServeFn)(uint32_t pa, bool write);
typedef bool (*HleGateArmedFn)(uint32_t pa);

// ---- entries of the core

// Serves a game access to an inaccessible page (write also when the direction is unknown); the core
// retries the access afterwards.
void hle_mem_stale_access_rw(uint32_t pa, bool write);
void hle_mem_stale_access(uint32_t pa);
// Classifies a decoded access to [pa, end) (one page) of an inaccessible page: 0 serve it with
// hle_mem_stale_access_rw; 1 emulate just this access; 2 the page was opened, retry.
int hle_mem_stale_neighbour(uint32_t pa, uint32_t end);
// A host or device writer wrote the range: every guard overlapping it is dropped and its pages opened.
void hle_barrier_unguard_range(uint32_t pa, uint32_t len);
// Guest memory was freed: guards overlapping it dropped, hot marks and neighbour counts cleared.
void hle_barrier_freed(uint32_t pa, uint32_t len);

// ---- the draw layer

void hle_barrier_guard(uint32_t pa, uint32_t len);     // registers or renews; pages made inaccessible
void hle_barrier_unguard(uint32_t pa, uint32_t len);   // drops the guard of exactly this range
void hle_barrier_guard_landing(uint32_t pa, uint32_t len, uint64_t value);
// 0 no such guard, 1 guarded without a landing value, 2 with one (*value gets it), 3 open.
int hle_barrier_guard_state(uint32_t pa, uint32_t len, uint64_t *value);
uint32_t hle_barrier_guard_drops();
void hle_barrier_guard_stats(uint64_t *served, uint64_t *hot);
void hle_barrier_set_guard_fill(HleGuardFillFn fn);
// With a fill and a length: the current stale range. Otherwise the whole table is cleared: every page
// opened, every hot mark forgotten.
void hle_barrier_set_stale(uint32_t pa, uint32_t len, HleStaleFillFn fill);

// ---- the report gate's side

void hle_barrier_set_report_gate(HleGateServeFn serve, HleGateArmedFn armed);   // null: off
// Under the guard lock: whether a guard that is not open or a stale range covers pa's page.
bool hle_barrier_guard_covers(uint32_t pa);
// Under the guard lock: calls fn with pa and whether pa's page is covered as above, so that no guard can
// be registered between that check and what fn does with the page (the gate reopening it).
void hle_barrier_guard_with_cover(uint32_t pa, void (*fn)(uint32_t pa, bool covered));

// Clears the table, the per-page marks of ram_size bytes of RAM, the counters and the hooks (GPU
// start-up and tests).
void hle_barrier_guard_init(uint64_t ram_size);
// The millisecond clock of the neighbour windows (null: the monotonic clock); for tests.
void hle_barrier_guard_set_clock(uint32_t (*now_ms)());
