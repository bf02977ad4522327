// Host services for the GPU code: what the front end and the renderer ask of the core without knowing
// its records (the guest register snapshot, leaving translated code, holding guest time, dropping
// translated code, guest virtual copies, the cache folder, render settings, a lost GPU, host writes
// into guest RAM). The NV2A register and vertical-blank accessors belong to the NV2A device.
//
// Threads: nc_hle_host_init, the hold and the code flush run on the guest-CPU thread (a hold asked on
// any other thread does nothing); hle_host_code_changed, hle_va_rw, the settings and the path may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct NcCpu;
struct NcKernel;
struct NcVm;

// The guest register snapshot the GPU code reads (taken at boot and at every code hook).
struct HleHostCpu {
    uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
    uint32_t pc, eflags, fs_base;
    uint32_t halted;   // always 0
};
extern HleHostCpu nc_hle_regs;   // written by the boot and the code probes' hooks (glue.h)

void nc_hle_host_init(NcKernel *kernel, NcVm *vm, NcCpu *cpu);
const HleHostCpu *hle_host_cpu();   // null before init
void hle_host_kick();               // the guest CPU leaves translated code at its next poll
// Nested hold of guest time; the outermost release moves the guest time-stamp counter on by the held
// time so the guest sees none pass.
void hle_host_guest_hold(bool on);
void hle_host_code_changed();       // a whole-cache flush after the current system op
void nc_hle_host_flush();           // performs a pending flush (after every system op)
void nc_hle_host_flush_discard();   // drops a pending flush
uint32_t hle_host_code_flushes();
// Copies between buf and guest virtual memory page by page; 0 when every byte was handled, -1 at the
// first unmapped page or an address at or above 0xFD000000 (the pieces before it were copied).
int hle_va_rw(uint32_t va, void *buf, size_t len, bool write);
bool hle_host_disc_stats(uint64_t *a, uint64_t *b, uint64_t *c);   // none kept here: false
void hle_host_gpu_lost(const char *text);                          // the fatal message, GPU-lost kind
// A host or device writer changed guest RAM [pa, pa + len): translations there are dropped and write
// tracking is told.
void hle_host_mem_set_dirty(uint32_t pa, uint32_t len);

void nc_hle_set_render_scale(int s);   // held to 1..4
void nc_hle_set_anisotropy(int a);     // 0, 2, 4, 8 or 16
int hle_host_render_scale();
int hle_host_anisotropy();
