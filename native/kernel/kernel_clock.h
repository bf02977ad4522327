// The clock thread: a host thread that wakes the guest CPU when the earliest kernel deadline (timer,
// wait time-out, end of a time slice) passes and, in tick mode, every millisecond while kernel calls do
// not refresh guest time. The CPU then leaves translated code with the interrupt poll, whose handler
// runs the clock check (clock_tick, kernel.h).
//
// Threads: nc_kernel_clock_arm runs on the guest-CPU thread; the clock thread only reads guest time,
// publishes it and requests CPU interrupts; both take the clock mutex. nc_kernel_clock_ticks is for any
// thread.
#pragma once

#include <cstdint>

struct NcKernel;

// After any change of the timer, wait or slice due times or of the current thread: hands the earliest
// deadline to the clock thread, starting it on first use (NC_CLOCK=0 keeps it off).
void nc_kernel_clock_arm(NcKernel *kernel);
uint64_t nc_kernel_clock_ticks();   // ticks that interrupted the CPU, for the statistics
