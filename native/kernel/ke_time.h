// Guest time: nanoseconds since boot without paused or held time, and the guest's clocks.
#pragma once

#include <cstdint>

void nc_kernel_set_clock(int64_t ms);   // takes effect at the next kernel start
int64_t nc_kernel_clock_ms();
