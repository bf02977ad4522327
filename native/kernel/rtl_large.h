// The runtime library's 64-bit (LARGE_INTEGER) arithmetic: multiplication by a 32-bit factor, unsigned
// division by a 32-bit divisor with its remainder, and division by a reciprocal ("magic") divisor.
// LARGE_INTEGER arguments arrive as two stack words (low first); results return in EDX:EAX.
//
// Threads: guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;

// Binds RtlExtendedIntegerMultiply, RtlExtendedLargeIntegerDivide and RtlExtendedMagicDivide.
void nc_rtl_large_register(NcKernel *kernel);
