// IRQL, thread priorities and the interlocked exports.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;

#define NC_IRQL_DISPATCH 2    // DPCs run here; lowering below it lets queued DPCs in
#define NC_IRQL_SYNCH 28

// The current IRQL, the byte at NC_KPCR_IRQL in the guest's KPCR.
uint8_t nc_irql_get(NcKernel *kernel);
void nc_irql_set(NcKernel *kernel, uint8_t irql);

// Binds KfRaiseIrql, KfLowerIrql, KeRaiseIrqlToDpcLevel, KeRaiseIrqlToSynchLevel, KeGetCurrentIrql,
// KeGetCurrentThread, the five priority exports and the five interlocked exports.
void nc_irql_register(NcKernel *kernel);
