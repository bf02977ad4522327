// Interrupt objects and their delivery: guest KINTERRUPTs connected to the interrupt lines 0-15, and the
// interrupt thread (priority 2000) on which a connected routine runs at its IRQL when its line is
// pending, unmasked and may be taken. Line L has vector 48 + L and IRQL 26 - L.
//
// Threads: the guest-CPU thread only; device threads only raise and lower lines (native/core/irq.h).
#pragma once

#include <cstdint>

struct NcKernel;
struct NcThread;

// Guest KINTERRUPT (the fields used).
#define NC_KINT_ROUTINE 0u     // u32 ServiceRoutine
#define NC_KINT_CONTEXT 4u     // u32 ServiceContext
#define NC_KINT_LEVEL 8u       // u32 BusInterruptLevel: the line
#define NC_KINT_IRQL 12u       // u32, read as its low byte
#define NC_KINT_CONNECTED 16u  // byte
#define NC_KINT_SHARE 17u      // byte, stored only
#define NC_KINT_MODE 18u       // byte, stored only

// Starts the routine of the most urgent pending line that may be taken (may_take: the guest's IF); true
// when an interrupt routine was started.
bool nc_intr_dispatch(NcKernel *kernel, bool may_take);
// Service op 1020: the interrupt routine returned; the interrupt thread parks. Returns that thread.
NcThread *nc_intr_return(NcKernel *kernel);
// Line of the running interrupt routine (255 = none), for savestates.
int nc_intr_isr_line();
void nc_intr_isr_line_set(int line);
