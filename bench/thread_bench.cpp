// Guest thread switches: the event ping-pong guest program run through ombrix (its own timing, in the
// console's performance-counter ticks) against two host threads handing a futex back and forth.
#include "bench/bench.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PINGPONG_SWITCHES 40000.0     // the guest program's 20,000 rounds, two switches each
#define PERF_HZ 3375000.0
#define HOST_ROUNDS 100000

static std::atomic<int> g_turn;   // 0: the main thread's turn, 1: the partner's

static void futex_wait(int value)
{
    while (g_turn.load() == value)
        syscall(SYS_futex, &g_turn, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

static void hand_over(int to)
{
    g_turn.store(to);
    syscall(SYS_futex, &g_turn, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static void *partner(void *)
{
    for (int i = 0; i < HOST_ROUNDS; i++) {
        futex_wait(0);
        hand_over(0);
    }
    return nullptr;
}

// ns per host switch, best of three runs.
static double host_switch_ns()
{
    double best = 1e300;
    for (int run = 0; run < 3; run++) {
        g_turn.store(0);
        pthread_t t;
        pthread_create(&t, nullptr, partner, nullptr);
        uint64_t t0 = bench_now_ns();
        for (int i = 0; i < HOST_ROUNDS; i++) {
            hand_over(1);
            futex_wait(1);
        }
        double ns = (double)(bench_now_ns() - t0) / (2.0 * HOST_ROUNDS);
        pthread_join(t, nullptr);
        if (ns < best)
            best = ns;
    }
    return best;
}

// ns per guest switch as the program measured it, best of three runs; 0 when it did not report.
static double guest_switch_ns()
{
    double best = 0;
    for (int run = 0; run < 3; run++) {
        char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
        if (!mkdtemp(hdd))
            return 0;
        char cmd[1024];
        snprintf(cmd, sizeof cmd, "'%s' '%s' console hdd=%s 2>&1", OMBRIX_PATH, OMBRIX_GUEST_PINGPONG_ISO, hdd);
        FILE *p = popen(cmd, "r");
        if (!p)
            return 0;
        char line[512];
        unsigned long ticks = 0;
        while (fgets(line, sizeof line, p)) {
            const char *at = strstr(line, "pingpong-ticks: ");
            if (at)
                ticks = strtoul(at + 16, nullptr, 10);
        }
        pclose(p);
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
        if (system(cmd) != 0)
            return 0;
        double ns = ticks / PERF_HZ * 1e9 / PINGPONG_SWITCHES;
        if (ticks && (best == 0 || ns < best))
            best = ns;
    }
    return best;
}

void bench_threads()
{
    double guest = guest_switch_ns(), host = host_switch_ns();
    if (guest == 0) {
        printf("threads: the ping-pong program gave no timing\n");
        return;
    }
    bench_report("guest thread switch (event ping-pong)", guest, host, "host futex ping-pong switch");
    printf("%-44s %10.0f per s   %-28s %10.0f per s\n", "guest thread switches", 1e9 / guest, "host futex switches",
           1e9 / host);
    fflush(stdout);
}
