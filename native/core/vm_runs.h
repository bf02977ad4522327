// Free-run index of the physical-page allocator: every run of free RAM pages, filed by length, so that
// best fit finds its run and the free-page count is known without a scan of the page bytes.
//
// The index keeps its own copy of the `allocated` bytes and changes both together. Anyone may still
// write `allocated` directly (a savestate load, a test fixture): nc_vm_runs_sync notices it by comparing
// the two and builds the index again, so a reader that syncs first never sees a stale run.
//
// Threads: the guest-CPU thread, like the allocators that call it.
#pragma once

#include <cstdint>

// Sizes the index for a RAM of `pages` pages, all of them free. False when the host has no memory.
bool nc_vm_runs_init(uint32_t pages);
// Builds the index again when `allocated` no longer matches the index's copy.
void nc_vm_runs_sync(const uint8_t *allocated);
// Marks [p, p + n) used or free, in `allocated` and in the index.
void nc_vm_runs_set(uint8_t *allocated, uint32_t p, uint32_t n, bool used);
// Free pages. Sync first.
uint32_t nc_vm_runs_free();
// The smallest free run of at least `pages` pages, the highest among runs of that length: its first page
// and length. False when no run is long enough. Sync first.
bool nc_vm_runs_best(uint32_t pages, uint32_t *first, uint32_t *len);
