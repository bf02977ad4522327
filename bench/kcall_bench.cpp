// Kernel-call round trip: the kcall guest program calls KeGetCurrentIrql in a loop, once through its
// guest fast path and once, with NC_NO_FAST, through INT 3Fh, the gate and the host handler; it times
// the loop itself in the console's performance-counter ticks, and a loop calling a function of its own
// beside it. The reference is a call of a noinline host function.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PERF_HZ 3375000.0

struct KcallRun {
    double export_ns;   // ns per KeGetCurrentIrql call
    double own_ns;      // ns per call of the program's own function
};

// The program's figures, best of three runs; false when it did not report.
static bool guest_calls(bool no_fast, KcallRun *out)
{
    *out = {};
    for (int run = 0; run < 3; run++) {
        char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
        if (!mkdtemp(hdd))
            return false;
        char cmd[1024];
        snprintf(cmd, sizeof cmd, "%s'%s' '%s' console hdd=%s 2>&1", no_fast ? "NC_NO_FAST=1 " : "", OMBRIX_PATH,
                 OMBRIX_GUEST_KCALL_ISO, hdd);
        FILE *p = popen(cmd, "r");
        if (!p)
            return false;
        char line[512];
        unsigned long calls = 0, export_ticks = 0, own_ticks = 0;
        while (fgets(line, sizeof line, p)) {
            const char *at = strstr(line, "kcall-ticks: ");
            if (at)
                sscanf(at, "kcall-ticks: %lu calls, export %lu, own %lu", &calls, &export_ticks, &own_ticks);
        }
        pclose(p);
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
        if (system(cmd) != 0 || !calls || !export_ticks || !own_ticks)
            return false;
        double export_ns = export_ticks / PERF_HZ * 1e9 / (double)calls;
        double own_ns = own_ticks / PERF_HZ * 1e9 / (double)calls;
        if (out->export_ns == 0 || export_ns < out->export_ns)
            out->export_ns = export_ns;
        if (out->own_ns == 0 || own_ns < out->own_ns)
            out->own_ns = own_ns;
    }
    return true;
}

static uint8_t g_irql;   // what the host function reads, as the export reads the KPCR byte

__attribute__((noinline)) static uint8_t host_get_irql()
{
    asm volatile("");
    return g_irql;
}

static void host_calls(uint64_t n)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; i++)
        sum += host_get_irql();
    bench_keep(sum);
}

void bench_kcall()
{
    KcallRun fast, gate;
    if (!guest_calls(false, &fast) || !guest_calls(true, &gate)) {
        printf("kcall: the kcall program gave no timing\n");
        return;
    }
    double host = bench_ns_per_op(host_calls);
    bench_report("kernel call through the gate (KeGetCurrentIrql)", gate.export_ns, host, "host noinline call");
    bench_report("kernel call through its guest fast path", fast.export_ns, host, "host noinline call");
    bench_report("guest call of the program's own function", fast.own_ns, host, "host noinline call");
    bench_report("kernel call through the gate", gate.export_ns, fast.export_ns, "the same through its fast path");
}
