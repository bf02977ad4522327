// Guest page tables on demand. The guest address space is a host mapping managed by the kernel, so
// there are no guest page tables; a few titles nevertheless read CR3 and write their own entries. The
// first CR3 read creates an empty page directory in guest RAM; from then on the kernel mirrors it:
// whenever the guest invalidates a TLB entry, loads CR3, or touches an address with no mapping, the
// directory and its tables are compared with what was applied before and host views are mapped or
// unmapped to match. Entries are the x86 32-bit non-PAE format (bit 0 present, bit 7 in a directory
// entry a 4 MiB page); the other bits are kept and not acted on.
//
// Only the lower 2 GiB follow the title's tables: the upper half holds the kernel's fixed views of RAM,
// its image and the device windows, which a title's entry must never move.
//
// Threads: guest-CPU thread only (system ops and its own host faults).
#pragma once

#include <cstdint>

struct NcKernel;

#define NC_PAGING_NONE 0xFFFFFFFFu   // g_pd_pa with no mirror
#define NC_PAGING_REGIONS 1024       // 4 MiB regions of the address space
#define NC_PAGING_USER_REGIONS 512   // regions below 0x80000000: the ones a title's tables may map

uint32_t nc_paging_cr3(NcKernel *kernel);   // CR3 as the guest reads it; creates the mirror on first use
void nc_paging_flush(NcKernel *kernel);     // re-syncs every region: INVLPG, MOV to CR3
// A fault at va: 0 without mirror; else re-syncs va's region and returns va's page-map entry when it
// is now present (bit 0 set: retry the access), else 0.
uint32_t nc_paging_fault(NcKernel *kernel, uint32_t va);

// Drops the mirror and its shadows, and binds the unit's fault hook.
void nc_paging_register(NcKernel *kernel);
