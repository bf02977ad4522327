// Busy-poll cost of device registers, as the guest pays it: the portpoll guest program reads the ACPI
// timer port (an IN), and through their device windows (device-access sites) the PTIMER time, the
// raster position, the NV2A interrupt status and the AC'97 global status, and a word of guest memory,
// each in a loop timed in performance-counter ticks; best of three runs. The reference is the plain
// guest memory read.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PERF_HZ 3375000.0
#define POLL_REGS 5

static const char *const k_regs[POLL_REGS] = {
    "ACPI timer port read (IN, guest)",
    "PTIMER read (device window, guest)",
    "raster read (device window, guest)",
    "NV2A interrupt status read (window, guest)",
    "AC'97 status read (device window, guest)",
};

// Per read, in ns: the registers in k_regs' order, and guest memory.
struct PollRun {
    double reg_ns[POLL_REGS], memory_ns;
};

static void keep_best(double *best, double v, int run)
{
    if (run == 0 || v < *best)
        *best = v;
}

static bool guest_polls(PollRun *out)
{
    *out = {};
    for (int run = 0; run < 3; run++) {
        char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
        if (!mkdtemp(hdd))
            return false;
        char cmd[1024];
        snprintf(cmd, sizeof cmd, "'%s' '%s' console hdd=%s 2>&1", OMBRIX_PATH, OMBRIX_GUEST_PORTPOLL_ISO, hdd);
        FILE *p = popen(cmd, "r");
        if (!p)
            return false;
        char line[512];
        unsigned long reads = 0, port = 0, aci = 0, memory = 0, ptimer = 0, raster = 0, intr = 0;
        while (fgets(line, sizeof line, p)) {
            const char *at = strstr(line, "portpoll-ticks: ");
            if (at)
                sscanf(at, "portpoll-ticks: %lu reads, port %lu, device %lu, memory %lu, ptimer %lu, raster %lu, intr %lu",
                       &reads, &port, &aci, &memory, &ptimer, &raster, &intr);
        }
        pclose(p);
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
        unsigned long ticks[POLL_REGS] = {port, ptimer, raster, intr, aci};
        if (system(cmd) != 0 || !reads || !memory)
            return false;
        double per = 1e9 / PERF_HZ / (double)reads;
        for (int i = 0; i < POLL_REGS; i++) {
            if (!ticks[i])
                return false;
            keep_best(&out->reg_ns[i], ticks[i] * per, run);
        }
        keep_best(&out->memory_ns, memory * per, run);
    }
    return true;
}

void bench_devpoll()
{
    PollRun r;
    if (!guest_polls(&r)) {
        printf("devpoll: the portpoll program gave no timing\n");
        return;
    }
    for (int i = 0; i < POLL_REGS; i++)
        bench_report(k_regs[i], r.reg_ns[i], r.memory_ns, "guest memory read");
}
