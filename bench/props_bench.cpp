// Property lookups (a slot hit and a miss that reaches the environment) against a plain getenv.
#include "bench/bench.h"
#include "native/core/props.h"

#include <cstdlib>

// Times hle_prop_get on a name that bench_props has set and on one it leaves unset, with getenv as
// the reference.
static void lookup_hit(uint64_t n)
{
    char v[NC_PROP_VALUE_MAX];
    for (uint64_t i = 0; i < n; i++)
        bench_keep((uint64_t)(hle_prop_get("debug.morvo.bench", v)));
}

static void lookup_miss(uint64_t n)
{
    char v[NC_PROP_VALUE_MAX];
    for (uint64_t i = 0; i < n; i++)
        bench_keep((uint64_t)(hle_prop_get("debug.morvo.absent", v)));
}

static void raw_getenv(uint64_t n)
{
    // The variable is the absent property's name in capitals, with underscores for the dots.
    for (uint64_t i = 0; i < n; i++)
        bench_keep((uint64_t)(getenv("DEBUG_MORVO_ABSENT") != nullptr));
}

void bench_props()
{
    nc_props_init("/nonexistent-ombrix-bench", nullptr);
    // Must precede the timing: without this slot lookup_hit would measure a miss as well.
    nc_win_prop_set("debug.morvo.bench", "1");
    double ref = bench_ns_per_op(raw_getenv);
    bench_report("property lookup, run-time slot hit", bench_ns_per_op(lookup_hit), ref, "getenv miss");
    bench_report("property lookup, miss (file, environment)", bench_ns_per_op(lookup_miss), ref, "getenv miss");
}
