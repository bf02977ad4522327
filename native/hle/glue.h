// The core's side of the GPU front end: its start at the end of the boot, the guest register snapshot
// it reads, the after-op step, and its start-up options.
//
// Threads: the guest-CPU thread (nc_hle_boot once per process, then after every system op); the
// snapshot is written there and read by the front end's threads.
#pragma once

#include "native/hle/host.h"

struct NcContext;
struct NcCpu;
struct NcKernel;
struct NcVm;

// Before the devices start, every boot: the front end takes the NV2A register block's events (the block
// hands them over in push-buffer mode or not).
void nc_hle_attach();
// Starts the GPU-side services after the first guest thread exists: host services, the front end's
// view of guest RAM, its start-up and, with push-buffer mode on, the title's detection.
void nc_hle_boot(NcKernel *kernel, NcVm *vm, NcCpu *cpu, const NcContext *boot);
void nc_hle_after_sysop(NcKernel *kernel);   // a pending code flush, the store watch's re-arm
// The translator's hook question for the GPU's code probes; a probe's hook snapshots the registers into
// nc_hle_regs, reports the hit and lets the instruction run once without the hook.
bool nc_hle_probe_at(uint32_t eip);
bool nc_hle_pb_active();

// Pipeline options for the renderer, set by the option code before the GPU starts.
void nc_hle_set_pipeline_options(bool async, bool prebuild);
void nc_hle_pipeline_options(bool *async, bool *prebuild);
