// The process's monotonic clock against the raw system call it wraps.
#include "bench/bench.h"
#include "native/compat/compat.h"

#include <ctime>

// Times two loops that differ only in the clock call, so the reported ratio shows what the wrapper
// adds.
static void nc_clock(uint64_t n)
{
    struct timespec ts;
    for (uint64_t i = 0; i < n; i++) {
        nc_clock_gettime(NC_CLOCK_MONOTONIC, &ts);
        // Using the result each round stops the compiler from discarding work whose value nobody
        // reads.
        bench_keep((uint64_t)(ts.tv_nsec));
    }
}

static void raw_clock(uint64_t n)
{
    struct timespec ts;
    for (uint64_t i = 0; i < n; i++) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        bench_keep((uint64_t)(ts.tv_nsec));
    }
}

void bench_clock()
{
    bench_report("nc_clock_gettime(monotonic)", bench_ns_per_op(nc_clock), bench_ns_per_op(raw_clock),
                 "clock_gettime(MONOTONIC)");
}
