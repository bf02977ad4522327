// GPU event trace: a ring of recent timing events (vertical blanks, interrupt acknowledges, flips,
// decoder stalls, DPCs, interrupt returns, IRQL changes) that the GPU front end's diagnostics dump
// around a moment of interest. Events are recorded only while push-buffer mode runs.
//
// Threads: appends come from any thread, lock-free (one atomic add per event; the slot's fields are
// plain stores, so a dump may see a slot half written: the trace is diagnostic). Dumps read without a
// lock.
#pragma once

#include <cstdint>

#define NC_GTR_EVENTS 32768u   // ring size: about ten seconds of a busy title's events
#define NC_GTR_BEFORE 150u     // events a dump shows before its mark
#define NC_GTR_AFTER 6000u     // and at most this many from the mark on

enum NcGpuTraceKind : int32_t {
    NC_GTR_VBLANK = 1,        // vertical-blank count, bit 31 when early
    NC_GTR_PCRTC_CLR = 2,     // PCRTC status bits written
    NC_GTR_PMC_EN = 3,        // PMC interrupt enable written
    NC_GTR_INTR_CLR = 4,      // PGRAPH status bits written
    NC_GTR_FIFO = 5,          // PGRAPH FIFO access written
    NC_GTR_INCREMENT = 6,     // new flip read index
    NC_GTR_START = 7,         // PCRTC display start
    NC_GTR_TRAP = 8,          // kinds 8-11: the decoder's
    NC_GTR_FLIP_INC = 9,
    NC_GTR_FLIP_STALL = 10,
    NC_GTR_RESUME = 11,
    NC_GTR_DPC_QUEUE = 12,    // DeferredRoutine
    NC_GTR_DPC_RUN = 13,      // DeferredRoutine
    NC_GTR_DPC_REFUSED = 14,  // in_dpc << 8 | IRQL
    NC_GTR_ISR_RET = 15,      // the IRQL restored
    NC_GTR_IRQL = 16,         // op << 24 | thread slot << 16 | previous << 8 | new
    NC_GTR_KINDS
};

struct NcGpuTraceEvent {
    uint64_t ns;     // guest ns
    int32_t kind;
    uint32_t value;
};

// Appends {guest now, kind, value} in push-buffer mode; nothing otherwise.
void hle_host_gpu_trace(int kind, uint32_t value);
// The count of events ever appended, to hand to a later dump.
uint32_t hle_host_gpu_trace_mark();
// Logs the events from 150 before the mark to at most 6000 after it (only those the ring still holds).
void hle_host_gpu_trace_dump(const char *why, uint32_t mark);

// The event range [*start, *stop) a dump at mark shows when end events were ever appended; false when
// it shows nothing.
bool nc_gpu_trace_window(uint32_t mark, uint32_t end, uint32_t *start, uint32_t *stop);
// Empties the ring (boot and tests).
void nc_gpu_trace_reset();
