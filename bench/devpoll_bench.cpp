// Busy-poll cost of device registers, as the guest pays it: the portpoll guest program reads the ACPI
// timer port (an IN, a system op), the AC'97 global status through its device window (a device-access
// site), and a word of guest memory, each in a loop timed in performance-counter ticks; best of three
// runs. The reference is the plain guest memory read.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PERF_HZ 3375000.0

struct PollRun {
    double port_ns, device_ns, memory_ns;   // per read
};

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
        unsigned long reads = 0, port = 0, device = 0, memory = 0;
        while (fgets(line, sizeof line, p)) {
            const char *at = strstr(line, "portpoll-ticks: ");
            if (at)
                sscanf(at, "portpoll-ticks: %lu reads, port %lu, device %lu, memory %lu", &reads, &port, &device,
                       &memory);
        }
        pclose(p);
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
        if (system(cmd) != 0 || !reads || !port || !device || !memory)
            return false;
        double per = 1e9 / PERF_HZ / (double)reads;
        PollRun r = {port * per, device * per, memory * per};
        if (run == 0 || r.port_ns < out->port_ns)
            out->port_ns = r.port_ns;
        if (run == 0 || r.device_ns < out->device_ns)
            out->device_ns = r.device_ns;
        if (run == 0 || r.memory_ns < out->memory_ns)
            out->memory_ns = r.memory_ns;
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
    bench_report("ACPI timer port read (IN, guest)", r.port_ns, r.memory_ns, "guest memory read");
    bench_report("AC'97 register read (device window, guest)", r.device_ns, r.memory_ns, "guest memory read");
}
