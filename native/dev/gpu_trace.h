// GPU event trace: a ring of recent timing events (vertical blanks, interrupt acknowledges, flips,
// decoder stalls, DPCs, interrupt returns, IRQL changes) that the GPU front end's diagnostics dump
// around a moment of interest. Events are recorded only while push-buffer mode runs.
//
// Threads: appends come from any thread, lock-free (one atomic add per event; the slot's fields are
// plain stores, so a dump may see a slot half written: the trace is diagnostic). Dumps read without a
// lock.
#pragma once

#include <cstdint>

#include "native/kernel/outcalls.h"   // the event kinds

#define NC_GTR_EVENTS 32768u   // ring size: about ten seconds of a busy title's events
#define NC_GTR_BEFORE 150u     // events a dump shows before its mark
#define NC_GTR_AFTER 6000u     // and at most this many from the mark on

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
