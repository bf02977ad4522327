// Asynchronous procedure calls: each guest thread has a FIFO queue of APCs (NcApc, in its slot) whose
// routines run on that thread only when it waits alertably (or, a queue of kernel-mode ones, at an
// APC-level software interrupt). A delivery redirects the thread into the routines one after another,
// each returning through the APC return stub (service operation 1019), and finally returns from the
// interrupted wait with NC_STATUS_USER_APC. Deliveries nest NC_APC_NEST deep (an APC routine that itself
// waits alertably).
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcApc;
struct NcFrame;
struct NcKernel;
struct NcThread;

#define NC_APC_QUEUE_MAX (1u << 20)   // APCs queued to one thread: a title that never waits alertably
                                      // must not eat host memory without bound

// Appends an APC to t's queue; when t waits alertably (and is not already four deliveries deep) the
// delivery starts at once and t becomes ready. False, with nothing queued, when the queue cannot grow.
bool nc_apc_queue(NcKernel *k, NcThread *t, const NcApc *apc);
// An alertable wait of the current thread: when an APC is pending, its delivery starts on the call's
// frame (esp after the call's pop, ret its return address); true = started.
bool nc_apc_alert(NcKernel *k, NcFrame *frame, uint32_t esp, uint32_t ret);
// The APC software interrupt: the current thread's queue is delivered as at an alertable wait (ending at
// ret with esp), but only while every APC in it is a kernel-mode KAPC: the delivery takes the whole
// queue, and user-mode APCs wait for an alertable wait. True when a delivery was set up.
bool nc_apc_kernel_deliver(NcKernel *k, NcFrame *frame, uint32_t esp, uint32_t ret);
// Service op 1019: an APC routine returned; the next one runs, or the interrupted wait returns.
void nc_apc_return(NcKernel *k, NcFrame *frame);
