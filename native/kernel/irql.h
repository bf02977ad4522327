// IRQL, thread priorities and the interlocked exports.
//
// Threads: the guest-CPU thread only.
#pragma once

struct NcKernel;

#define NC_IRQL_DISPATCH 2    // DPCs run here; lowering below it lets queued DPCs in
#define NC_IRQL_SYNCH 28

// Binds KfRaiseIrql, KfLowerIrql, KeRaiseIrqlToDpcLevel, KeRaiseIrqlToSynchLevel, KeGetCurrentIrql,
// KeGetCurrentThread, the five priority exports and the five interlocked exports.
void nc_irql_register(NcKernel *kernel);
