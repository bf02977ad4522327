// Software interrupts and the dispatcher lock's release: requests for APC_LEVEL and DISPATCH_LEVEL work
// that fire as soon as the IRQL is below their level, delivering the current thread's kernel-mode APCs or
// letting queued DPCs run at the next scheduling point.
//
// The requests pending are a KPCR byte (bit 1 APC_LEVEL, bit 2 DISPATCH_LEVEL), so they live in guest
// memory with everything a savestate keeps.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;

#define NC_KPCR_SOFT_PENDING (NC_KPCR + 0x801)   // byte: software interrupts requested and not yet fired

// The IRQL is now irql, in a kernel call on frame: the pending requests below which it lies fire (the
// APC one delivers when the call returns).
void nc_hal_softint_fire(NcKernel *k, NcFrame *frame, uint8_t irql);

// Binds HalRequestSoftwareInterrupt, HalClearSoftwareInterrupt and KiUnlockDispatcherDatabase.
void nc_hal_softint_register(NcKernel *k);
