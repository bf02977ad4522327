// Call-stack walks of the guest: the return addresses of the current thread's chain of EBP frames, as
// the console's kernel reads them for RtlGetCallersAddress, RtlCaptureStackBackTrace and
// RtlWalkFrameChain.
//
// Threads: guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;

// Binds RtlGetCallersAddress, RtlCaptureStackBackTrace and RtlWalkFrameChain.
void nc_rtl_stack_register(NcKernel *kernel);
