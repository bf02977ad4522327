// Guest-memory write tracking for the GPU side. A RAM page can be write-tracked: all its views are
// read-only until the guest CPU writes it, which faults once, is reported to the front end's barrier
// and opens the view; or no-access (the GPU holds newer data): any CPU access faults and the front end
// serves it. Writes that do not come from the guest CPU reach the front end through the DMA hooks
// (hle_host_mem_set_dirty). Per-page dirty flags let the front end ask whether a range changed since it
// last armed it. Diagnostic watches log stores to chosen physical ranges (NC_WATCHPA, NC_DEVWATCH).
//
// Threads: the fault handling, the host store and load hooks and the watch re-arm run on the guest-CPU
// thread (the fault on its signal stack); host writes come from any thread; rearm, test-and-clear,
// landed and no-access from the front end's threads. No lock: dirty flags are plain bytes and the page
// protection changes are serialised by the guest memory record.
#pragma once

#include <cstdint>
#include <ucontext.h>

struct NcFaultInfo;
struct NcVm;

#define NC_DIRTY_TALLY 16    // fault tally slots for the statistics line
#define NC_DIRTY_SAMPLE 64   // one tally sample per this many write-tracking faults

// Remembers vm, allocates the dirty flags and installs the DMA, host store/load, free and fault hooks.
void nc_hle_dirty_init(NcVm *vm);

// Whether the page changed since it was armed: true before init, past RAM or when the page is not
// armed; else its dirty flag.
bool hle_host_mem_dirty(uint32_t pa);
// Whether CPU access to the page does not fault: true before init or past RAM; false when armed or
// no-access.
bool hle_host_mem_open(uint32_t pa);
// Whether any page of the range (cut at the RAM end) changed since armed; clears their flags and arms
// every page that was not armed. False before init.
bool hle_host_mem_test_and_clear(uint32_t pa, uint32_t len);
// Re-arms the range keeping the knowledge of change: each page not armed is flagged, then armed.
void hle_host_mem_rearm(uint32_t pa, uint32_t len);
// GPU data landed in guest RAM: the barrier is told, armed pages are flagged and stay armed.
void hle_host_mem_landed(uint32_t pa, uint32_t len);
// Puts the pages covering [pa, pa + len) into the no-access map or takes them out.
void hle_host_mem_noaccess(uint32_t pa, uint32_t len, bool on);

// The fault dispatcher's write-tracking step: true = handled, resume the guest.
bool nc_hle_dirty_fault(const NcFaultInfo *fault, ucontext_t *uc);
// Write-tracking faults handled since init.
uint64_t nc_hle_dirty_faults();
// Drains the fault tally: up to n physical page numbers, busiest first (the lower slot wins a tie),
// counts in faults; returns how many.
uint32_t nc_hle_dirty_top(uint32_t *pages, uint32_t *counts, uint32_t n);

// The physical-range store watch (NC_WATCHPA = "low:length:delay_s").
bool nc_hle_watch_pa(uint32_t pa);
void nc_hle_watch_store(uint32_t va, uint32_t pa, uint32_t eip, uint32_t size);
void nc_hle_watch_rearm();   // after every system op

// The host store hook: before the host writes guest virtual [va, va + len).
void hle_va_store(uint32_t va, uint32_t len);
