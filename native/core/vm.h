// Guest address space: which guest page shows which RAM page, which RAM pages are allocated, pinned or
// write-tracked, and the host protection of every view of a RAM page. Guest addresses are host
// addresses (the window sits over the host's low 4 GiB), so a mapped guest page is a real host view of
// the RAM object and translated code reaches it without any translation.
//
// Threads: the allocators, map and unmap run on the guest-CPU thread; the protection and no-access calls
// also run on device, I/O and GPU threads. The page arrays take no lock; the host mapping calls
// serialise themselves (vmos.h).
#pragma once

#include <cstddef>
#include <cstdint>

#define NC_VM_PAGE 4096u
#define NC_VM_PAGES_4G 0x100000u          // guest pages in the 4 GiB window
#define NC_VM_NONE 0xFFFFFFFFu            // "no physical address" from the allocators
#define NC_VM_FIXED_LOW 0x80000000u       // RAM mapped whole, physical 0 upward
#define NC_VM_FIXED_HIGH 0xF0000000u      // the same RAM again
#define NC_VM_RESERVED_PAGES 16           // RAM pages 0-15: claimed at set-up, never handed out
#define NC_VM_RAM_MAX 0x8000000u          // 128 MiB: the larger console; more would reach the device windows
#define NC_VM_TOP_AREA 0x100000u          // the top 1 MiB of RAM, handed out last
#define NC_VM_PIN_BIT 0x80                // pin byte: pinned until freed; bits 0-6 hold the lock count
#define NC_VM_LOCK_MAX 127

// Write-tracking state of one RAM page (NcVm.track).
enum NcPageTrack : uint8_t {
    NC_TRACK_OPEN = 0,      // views read-write
    NC_TRACK_ARMED = 1,     // views read-only; the first guest write faults
    NC_TRACK_WRITTEN = 2,   // written once; the faulting view opened
};

// What the translator holds of one RAM page (NcVm.code).
enum NcPageCode : uint8_t {
    NC_CODE_NONE = 0,      // no translated code watched here
    NC_CODE_WATCHED = 1,   // views read-only: the first write discards the page's translations
    NC_CODE_CHECKED = 2,   // written too often to watch: translations check their guest bytes instead
};

struct NcVm {
    uint8_t *base;          // host address of guest address 0: 0
    uint64_t wrap_base;     // host range holding guest addresses: [wrap_base, wrap_base + wrap_size)
    uint64_t wrap_size;     // 4 GiB
    uint32_t ram_size;      // bytes: 0x4000000 or 0x8000000
    uint8_t *ram;           // physical 0 through the fixed view at guest 0x80000000
    uint8_t *allocated;     // per RAM page: 1 = allocated
    uint32_t *page_map;     // per guest page: physical address | 1, 0 = not mapped
    uint8_t *ram_view;      // whole RAM outside the window, never protected (GPU side)
    uint32_t *last_va;      // per RAM page: guest address that last mapped it outside the fixed views; 0 none
    uint8_t *track;         // per RAM page: NcPageTrack
    uint8_t *pin;           // per RAM page: NC_VM_PIN_BIT | lock count
    uint8_t *code;          // per RAM page: NcPageCode
};

// Hooks for host writes into RAM that the GPU may be reading; each slot null = not installed.
struct NcVmDma {
    uint64_t (*write_fence)(uint32_t pa, uint32_t len);   // GPU work value still reading the range; 0 none
    void (*wait_fence)(uint64_t value);                   // waits for that value
    void (*set_dirty)(uint32_t pa, uint32_t len);         // the host wrote the range
};

// Installed by write tracking after nc_vm_init; null = not installed. nc_vm_init clears them.
extern NcVmDma nc_vm_dma;
extern void (*nc_vm_free_hook)(uint32_t pa, uint32_t len);    // every freed range
extern void (*nc_vm_write_hook)(uint32_t va, uint32_t len);   // before the host writes guest memory
extern void (*nc_vm_read_hook)(uint32_t va, uint32_t len);    // before the host reads guest memory
// Installed by the translator: the RAM range [pa, pa + len) is about to change under its translations.
extern void (*nc_vm_code_hook)(uint32_t pa, uint32_t len);

// The one way the host writes guest memory: before writing [va, va + len) through the guest window,
// translations of code there are discarded (so the views open) and write tracking is told.
void nc_vm_host_store(const NcVm *vm, uint32_t va, uint32_t len);
// After the host wrote RAM [pa, pa + len) outside the guest window (the RAM view): translations of code
// there are discarded and write tracking is told the range changed.
void nc_vm_host_wrote(const NcVm *vm, uint32_t pa, uint32_t len);

// Reserves the window (once per process; later calls reset it), creates RAM of ram_size bytes, maps the
// two fixed views and claims pages 0-15. False on any failure, logged.
bool nc_vm_init(NcVm *vm, uint32_t ram_size);

// Maps [va, va + len) to RAM at pa; the new views take the pages' tracking and no-access protection.
bool nc_vm_map(NcVm *vm, uint32_t va, uint32_t pa, uint32_t len);
// Removes the views; page-map and reverse entries cleared; the RAM pages stay allocated.
bool nc_vm_unmap(NcVm *vm, uint32_t va, uint32_t len);

// Marks the given pages allocated. False (and nothing marked) when unaligned, past RAM or when any page
// is already allocated.
bool nc_vm_claim_phys(NcVm *vm, uint32_t pa, uint32_t len);
// Frees ceil(len / 4096) pages from pa's page; a range past RAM is ignored whole.
void nc_vm_free_phys(NcVm *vm, uint32_t pa, uint32_t len);
// delta > 0 raises the lock count (up to 127), delta < 0 lowers it; pin sets "pinned until freed".
void nc_vm_pin(NcVm *vm, uint32_t pa, bool pin, int delta);

// Allocators: a physical address or NC_VM_NONE. Size 0 takes one page; hi 0 or past RAM means RAM end,
// except for nc_vm_alloc_phys, which takes min(hi, RAM size): there hi 0 fails.
uint32_t nc_vm_alloc_phys(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi);              // best fit, no alignment
uint32_t nc_vm_alloc_phys_ex(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align,
                             bool top);                                                      // first fit
uint32_t nc_vm_alloc_phys_top(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align,
                              int *moved);   // highest window, moving mapped pages out of it
uint32_t nc_vm_alloc_phys_compact(NcVm *vm, uint32_t size, uint32_t lo, uint32_t hi, uint32_t align,
                                  int *moved);   // window with the fewest used pages, moving them out
uint32_t nc_vm_alloc_phys_high(NcVm *vm, uint32_t size);   // top below RAM end - 1 MiB, else anywhere
// Backs [va, va + len) with fresh zeroed RAM: one run when pa_out is given (its pa stored), else runs
// from the top of RAM down. On failure everything taken is given back.
bool nc_vm_alloc_at(NcVm *vm, uint32_t va, uint32_t len, uint32_t *pa_out);

// Zeroes RAM [pa, pa + len), whole pages, without touching through a view the pages that no view has
// touched yet (window.h). Tracked and no-access pages are written through the fixed view.
void nc_vm_zero(NcVm *vm, uint32_t pa, uint32_t len);

uint32_t nc_vm_free_bytes(NcVm *vm);
void nc_vm_free_runs(NcVm *vm, char *buf, size_t size);   // " %x+%uK" per run of 16+ pages, then totals

// Write tracking of RAM pages: on arms (track 1, every view read-only), off ends it (read-write, track 0).
// A page the host cannot protect for lack of map areas stays untracked and is reported dirty.
void nc_vm_protect_pages(NcVm *vm, uint32_t pa, uint32_t pages, bool on);
void nc_vm_protect_page(NcVm *vm, uint32_t pa, bool on);
// The translator's watch of a RAM page: on makes every view read-only (NC_CODE_WATCHED); false and
// nothing watched when the host can't protect it. Off ends the watch (NC_CODE_NONE) and gives the views
// the page's own protection again. NC_CODE_CHECKED is the translator's to store in NcVm.code.
bool nc_vm_code_watch(NcVm *vm, uint32_t pa, bool on);

// No-access map: pages whose newest data the GPU holds; every view of them is inaccessible.
void nc_vm_noaccess(NcVm *vm, uint32_t pa, uint32_t pages, bool on);
bool nc_vm_noaccess_has(NcVm *vm, uint32_t pa);

// The "VM  " savestate section (vm_state.cpp): every mapping outside the two fixed views as runs of pages
// whose guest and physical addresses advance together, then the allocation, reverse-map and pin arrays.
// The load refuses runs that are empty, unaligned, overlapping or out of order, that meet the fixed views
// or a device window, or that leave RAM. Both on the vCPU thread with the machine paused.
struct NcBuf;
struct NcRd;
struct NcVmState {
    uint32_t ram_size;
    uint32_t nruns;
};
struct NcVmRun {
    uint32_t va;
    uint32_t pa;
    uint32_t pages;   // at least 1
};
bool nc_vm_save(const NcVm *vm, NcBuf *buf);
bool nc_vm_load(NcVm *vm, NcRd *rd);
// RAM that the host knows to be zero is neither read on save nor written on load (vm_state.cpp).
bool nc_vm_ram_data(uint32_t pa, uint32_t len);   // false: [pa, pa + len) reads as zeros untouched
bool nc_vm_ram_zero(uint32_t pa, uint32_t len);   // zeroes by giving the pages back; false: write zeros
