// Diagnostics of the kernel: the counters of system ops and kernel calls with the periodic statistics
// report and its debugging hooks (peek, dump on demand, thread resume), notes on slow system ops, the ring
// of recent kernel calls that fault reports show, slow-call notes, failed-call lines and the on-demand
// call trace with frame chains.
//
// Threads: the guest-CPU thread only, except nc_kernel_dump_recent, which a fault report calls on the
// faulting thread (best effort: it reads the ring without a lock).
#pragma once

#include <cstddef>
#include <cstdint>

struct NcFrame;
struct NcKernel;
struct NcThread;

// Scheduling counters that the scheduler, the DPC return and interrupt delivery count and each statistics
// report prints and resets.
struct NcSchedStats {
    uint64_t schedules;
    uint64_t switches;
    uint64_t idle;
    uint64_t slices;
    uint64_t dpc_wait_max_ns;
    uint64_t dpc_run_max_ns;
    uint64_t dpc_over_8ms;
    uint32_t line_interrupts[16];
};
extern NcSchedStats g_nc_sched;

// ---- system ops
// What a system op looked like at entry, for the slow-op note (NC_IRQ_SCHED).
struct NcOpMark {
    uint64_t t0;        // host ns at entry; 0 = not timed
    uint64_t idle0;     // scheduler idle waits at entry
    uint64_t ints0;     // interrupts delivered at entry
    uint32_t ordinal;   // of an INT 3Fh kernel call; 0 otherwise
};
// Counts the op, runs the statistics check every 4096 ops and starts the slow-op timing.
void nc_kernel_diag_op_begin(NcKernel *kernel, uint32_t op, uint32_t eip, NcOpMark *mark);
// Notes an op that held the CPU 4 ms or more (with NC_IRQ_SCHED only); inline, as most ops are not timed.
void nc_kernel_diag_op_timed(NcKernel *kernel, uint32_t op, uint32_t eip, const NcOpMark *mark);
inline void nc_kernel_diag_op_end(NcKernel *kernel, uint32_t op, uint32_t eip, const NcOpMark *mark)
{
    if (mark->t0)
        nc_kernel_diag_op_timed(kernel, op, eip, mark);
}
void nc_kernel_diag_int_exit(uint32_t eip);   // an interrupt-poll exit at eip, for the dump on demand

// ---- kernel calls, for the gate
uint32_t recent_add(NcThread *thread, uint16_t ordinal, uint32_t caller, const uint32_t *args);   // ring entry
void recent_done(uint32_t entry, uint32_t result);
void slow_note(const char *name, uint32_t caller, const uint32_t *args, uint64_t guest_ns);
// After each handler: the trace while one runs, else the note of a failed I/O or object call.
void nc_kernel_trace_call(NcKernel *kernel, NcFrame *frame, uint32_t thread_id, const char *name,
                          uint32_t caller, const uint32_t *args, uint64_t result);

// " %08x" per return address along the guest EBP chain, at most six.
void nc_kernel_frame_chain(NcKernel *kernel, NcFrame *frame, char *buffer, size_t size);
void nc_kernel_dump_recent(int fd);   // the last 16 calls, oldest first; fd < 0 = the log
void nc_kernel_trace_trigger(const char *path);   // every path the I/O manager opens
