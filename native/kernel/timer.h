// Timers and DPCs. Guest timers (KTIMER, dispatcher objects in guest memory) are armed in a host table
// with due times in guest ns; when one falls due it is signalled, its DPC and (NtSetTimerEx) its APC
// are queued, and a periodic one is re-armed one period after its due time, or one period after now
// when it is late: missed periods are dropped, never fired in a burst. Queued DPCs wait in a ring and
// run one at a time, oldest first, on the kernel's DPC thread at IRQL 2 when the scheduler finds the
// IRQL below 2; each routine returns through the DPC return stub (service operation 1022).
//
// Threads: the guest-CPU thread only. The clock thread only wakes it at the earliest due time.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;

#define NC_TIMERS 512      // armed timers: titles keep a handful
#define NC_DPC_RING 256    // queued DPCs: each KDPC is queued at most once at a time

// Fires the due timers; *fired tells whether any did. Returns the next due time (guest ns, 0 = none).
uint64_t nc_timer_poll(NcKernel *k, bool *fired);
// Queues a KDPC with its two system arguments; false when it is already queued (or unmapped) or the
// ring is full.
bool nc_dpc_queue(NcKernel *k, uint32_t dpc, uint32_t arg1, uint32_t arg2);
// The scheduler's DPC step: below IRQL 2, the oldest queued DPC starts on the DPC thread.
void nc_dpc_dispatch(NcKernel *k);
// Service op 1022: the running DPC routine returned.
void nc_dpc_return(NcKernel *k, NcFrame *frame);
