// Self-modifying code: the smcbench guest program run through ombrix times the same loop of one store and
// one call of generated code three ways (its own timing, in the console's performance-counter ticks):
// storing elsewhere, rewriting the code's immediate every round, and storing data into the code's page.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define PERF_HZ 3375000.0

struct SmcTicks {
    unsigned long plain, rewrite, data;   // ticks of each loop
    unsigned long rounds, rewrite_rounds;  // rounds of the plain and data loops, of the rewriting loop
};

// The best (lowest) ticks of each loop over three runs; false when the program did not report.
static bool smc_ticks(SmcTicks *best)
{
    *best = {};
    for (int run = 0; run < 3; run++) {
        char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
        if (!mkdtemp(hdd))
            return false;
        char cmd[1024];
        snprintf(cmd, sizeof cmd, "'%s' '%s' console hdd=%s 2>&1", OMBRIX_PATH, OMBRIX_GUEST_SMCBENCH_ISO, hdd);
        FILE *p = popen(cmd, "r");
        if (!p)
            return false;
        char line[512];
        SmcTicks t = {};
        while (fgets(line, sizeof line, p)) {
            const char *at = strstr(line, "smc-ticks: ");
            if (at)
                sscanf(at, "smc-ticks: plain %lu rewrite %lu data %lu (rounds %lu, %lu rewriting)", &t.plain,
                       &t.rewrite, &t.data, &t.rounds, &t.rewrite_rounds);
        }
        pclose(p);
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
        if (system(cmd) != 0 || !t.plain || !t.rounds || !t.rewrite_rounds)
            return false;
        best->rounds = t.rounds;
        best->rewrite_rounds = t.rewrite_rounds;
        if (!best->plain || t.plain < best->plain)
            best->plain = t.plain;
        if (!best->rewrite || t.rewrite < best->rewrite)
            best->rewrite = t.rewrite;
        if (!best->data || t.data < best->data)
            best->data = t.data;
    }
    return true;
}

static double round_ns(unsigned long ticks, unsigned long rounds)
{
    return ticks / PERF_HZ * 1e9 / rounds;
}

void bench_smc()
{
    SmcTicks t;
    if (!smc_ticks(&t)) {
        printf("smc: the smcbench program gave no timing\n");
        return;
    }
    double plain = round_ns(t.plain, t.rounds);
    bench_report("guest round rewriting the called immediate", round_ns(t.rewrite, t.rewrite_rounds), plain,
                 "guest round storing elsewhere");
    bench_report("guest round storing data on the code's page", round_ns(t.data, t.rounds), plain,
                 "guest round storing elsewhere");
    fflush(stdout);
}
