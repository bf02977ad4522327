// Guest programs on threads and waits, run as the user runs them ("ombrix <image> console") and
// compared by their debug lines; the idle stop runs the console in this process with guest time on a
// clock that races ahead, so 30 s of guest time pass without sleeping.
#include <atomic>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>

#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/machine/core.h"
#include "native/kernel/ke_time.h"
#include "tests/native/kernel/guest_console.h"

// The lines of a run without the ones that carry timings.
static std::vector<std::string> steady_lines(const char *iso)
{
    GuestConsole run = guest_console(iso, false);
    std::vector<std::string> out;
    for (const std::string &l : run.lines)
        if (l.find("-ticks:") == std::string::npos)
            out.push_back(l);
    EXPECT_NE(run.err.find("Morvo-native-frontier: stop: "), std::string::npos) << run.err;
    return out;
}

TEST(GuestThreads, EventPingPongBetweenTwoThreads)
{
    EXPECT_EQ(steady_lines(OMBRIX_GUEST_PINGPONG_ISO),
              (std::vector<std::string>{"pingpong: 20000 rounds, count 20000, end wait 0", "guest: main returned 0"}));
}

TEST(GuestThreads, WaitsOnSeveralObjectsSemaphoresAndMutants)
{
    EXPECT_EQ(steady_lines(OMBRIX_GUEST_WAITS_ISO), (std::vector<std::string>{
                                                        "any: 1, states 0 0 1",
                                                        "all, one missing: 102, states 1 0 0",
                                                        "all, set later: 0, states 0 0 0",
                                                        "65 objects: c000000d",
                                                        "semaphore release: 0, previous 1",
                                                        "semaphore past its limit: c0000047",
                                                        "semaphore empty: 102",
                                                        "mutant again: 0, state -1",
                                                        "contender: owned mutant 102",
                                                        "mutant released once: previous -1",
                                                        "mutant released twice: previous 0",
                                                        "contender: mutant 0 owner is me 1",
                                                        "mutant at the end: state 1 owner 00000000",
                                                        "guest: main returned 0",
                                                    }));
}

static NcCore g_core;
static std::atomic<uint64_t> g_skew;   // guest time runs ahead of the host by this much

// Every reading moves guest time 50 ms further ahead of the host; the clock thread reads it too.
static uint64_t racing_clock()
{
    return nc_mono_ns() + g_skew.fetch_add(50000000ull) + 50000000ull;
}

static void *run_core(void *arg)
{
    nc_fault_thread_init();
    if (nc_core_boot(&g_core, *(int *)arg))
        nc_core_run(&g_core);
    return nullptr;
}

TEST(GuestThreads, EveryThreadWaitingForeverStopsTheConsoleAfter30SecondsOfGuestTime)
{
    int fd = nc_open(OMBRIX_GUEST_IDLE_ISO, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nc_core_fault_install(&g_core.vm));
    nc_ke_time_reset();
    g_nc_ke_clocks.mono_ns = racing_clock;
    g_nc_ke_clocks.coarse_ns = racing_clock;
    nc_irq_init();
    nc_irq_post_work();   // nothing takes it: the idle loop never sleeps
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 16u << 20);
    pthread_t thread;
    uint64_t host_start = nc_mono_ns();
    ASSERT_EQ(pthread_create(&thread, &attr, run_core, &fd), 0);
    pthread_join(thread, nullptr);
    uint64_t host_took = nc_mono_ns() - host_start;
    pthread_attr_destroy(&attr);
    nc_ke_time_reset();
    EXPECT_TRUE(g_core.kernel.stop_requested);
    EXPECT_STREQ(g_core.kernel.stop_message, "no runnable thread: every thread waits with no timeout (idle 30 s)");
    // The 30 s came from the racing clock, not from waiting them out.
    EXPECT_LT(host_took, 30000000000ull);
    EXPECT_GT(g_skew.load(), 0u);
}

// Events, semaphores and mutants under random use from one thread (creation with any counts, set, clear,
// pulse, releases of every kind, queries, zero time-out waits on one, any and all), against a model of the
// console kernel's signal states.
TEST(ThreadGuest, ObjectsUnderRandomUseKeepTheirSignalStates)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_OBJSTRESS_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"rounds: 6000, faults: 0", "guest: main returned 0"})) << run.err;
}
