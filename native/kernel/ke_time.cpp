#include "native/kernel/ke_time.h"

static int64_t g_clock_ms;   // ms added to the host's UTC at kernel start ("clock=")

void nc_kernel_set_clock(int64_t ms)
{
    g_clock_ms = ms;
}

int64_t nc_kernel_clock_ms()
{
    return g_clock_ms;
}
