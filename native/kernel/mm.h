// The memory manager: reservations ("regions") in the title's private range with the virtual-memory
// exports (mm_virtual.cpp), and physically contiguous blocks, system memory, GPU instance memory and
// kept memory that survives a relaunch in "kept.bin" (mm_contig.cpp).
//
// A guest page is committed exactly when the address space maps it; protection values are bookkeeping
// only. Contiguous blocks live in the fixed view of RAM: their guest address is 0x80000000 | physical
// address, so they need no mapping of their own.
//
// Threads: the guest-CPU thread only (kernel calls, boot, relaunch); no locks.
#pragma once

#include <cstdint>

struct NcKernel;
struct NcVm;

#define NC_MM_REGIONS 4096           // reservations: far above what titles make
#define NC_MM_CONTIGS 4096           // live contiguous blocks
#define NC_MM_KEPT 8                 // kept ranges: a title keeps its launch page and a frame buffer or two
#define NC_MM_KSTACKS 64             // kernel stacks made by MmCreateKernelStack and not yet deleted
#define NC_MM_RESERVE_LO 0x10000u    // reservation range [LO, HI)
#define NC_MM_RESERVE_HI 0x7FFE0000u
#define NC_MM_PROTECT_RW 4u          // PAGE_READWRITE

// One reservation.
struct Region {
    uint32_t base;      // first guest address: 64 KiB aligned when reserved, 4 KiB for the image or a tail
    uint32_t size;      // bytes, a multiple of 4 KiB
    uint32_t protect;   // the guest's PAGE_* value, from the reservation or a whole-region protect
    bool image;         // the XBE image: never freed through the exports
};

// One contiguous block.
struct Contig {
    uint32_t va;        // 0x80000000 | first physical address
    uint32_t size;      // requested size rounded up to 4 KiB, at least 4096
    uint32_t ra;        // guest return address of the export call that made it; 0 = the kernel's own
    uint32_t slack;     // bytes claimed after the block for an alignment above 4 KiB; freed with it
    uint32_t protect;   // for MmQueryAddressProtect; 0 reads as 4
};

// One range the title asked to keep across a relaunch.
struct KeptRange {
    uint32_t va;        // as the title gave it; bit 31 set = an address in the physical view
    uint32_t len;       // bytes
};

// ---- regions (mm_virtual.cpp)
void nc_mm_note_image(uint32_t base, uint32_t size);   // the loaded XBE's image region
const Region *nc_mm_region_holding(uint32_t va);       // null when no region holds va
const Region *nc_mm_regions(uint32_t *count);          // the whole table, unordered
void nc_mm_regions_set(const Region *regions, uint32_t count);   // a savestate's table, count <= NC_MM_REGIONS
uint32_t nc_mm_committed_pages(const NcVm *vm, const Region *r);

// ---- contiguous and kept memory (mm_contig.cpp)
void nc_mm_contig_register(NcKernel *kernel);   // its exports and a clean state; nc_mm_register calls it
uint32_t nc_mm_contig_alloc(NcKernel *kernel, uint32_t size);   // a 4 KiB-aligned block; 0 = none
// Frees every block made from a return address in [lo, hi); returns their bytes.
uint32_t nc_mm_contig_free_callers(NcKernel *kernel, uint32_t lo, uint32_t hi);
void nc_mm_keep_drop(uint32_t va);
// Writes "kept.bin" beside the hard-disk folder for the next title (a relaunch); no kept range, no file.
void nc_mm_keep_save(NcKernel *kernel, uint32_t display);
// Reads and deletes "kept.bin", putting its ranges back at their physical addresses; returns the saved
// display address (0 when there is none).
uint32_t nc_mm_keep_restore(NcKernel *kernel);
// Copies the first min(kept, max) ranges (physical address, length); returns their number.
uint32_t nc_mm_kept(uint32_t *addrs, uint32_t *lens, uint32_t max);
// For the statistics line: bytes in blocks, bytes committed inside regions, number of blocks.
void nc_mm_usage(NcKernel *kernel, uint32_t *contig_bytes, uint32_t *committed_bytes, uint32_t *blocks);
