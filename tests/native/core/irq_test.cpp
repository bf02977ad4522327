// Interrupt lines, the idle wake-up of the guest-CPU thread and the pause registry.
#include "native/core/irq.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#define SECOND 1000000000ull

struct Irq : ::testing::Test {
    void SetUp() override { nc_irq_init(); }
};

static std::atomic<int> g_requests;

static void count_request(NcCpu *)
{
    g_requests++;
}

// Every raise or posted work must end an idle wait, however the two threads interleave. A lost wake-up
// shows as a wait that ran into its 10 s time-out (a watchdog, far beyond any real wake-up).
TEST_F(Irq, RaisesRacingTheIdleWaitLoseNoWakeUp)
{
    const int rounds = 100000;
    nc_irq_enable(NC_IRQ_NV2A, true);
    std::atomic<int> acked{0}, done{0};
    int timeouts = 0;
    std::thread cpu([&] {
        while (acked.load() < rounds) {
            uint64_t limit = nc_irq_now_ns() + 10 * SECOND;
            uint32_t lines = nc_irq_idle_wait(limit, 10 * SECOND);
            if (nc_irq_now_ns() >= limit) {
                timeouts++;
                break;
            }
            if (lines & (1u << NC_IRQ_NV2A)) {
                nc_irq_set(NC_IRQ_NV2A, false);
                acked++;
            } else if (nc_irq_take_work()) {
                acked++;
            }
        }
        done = 1;
    });
    for (int i = 0; i < rounds; i++) {
        while (acked.load() < i && !done.load())
            std::this_thread::yield();
        if (done.load())
            break;   // the CPU side gave up
        if (i & 1)
            nc_irq_post_work();
        else
            nc_irq_set(NC_IRQ_NV2A, true);
    }
    cpu.join();
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(acked.load(), rounds);
}

TEST_F(Irq, LinesWakeOnlyWhenEnabled)
{
    int cpu_tag;
    NcCpu *cpu = (NcCpu *)&cpu_tag;
    nc_irq_set_request(count_request);
    g_requests = 0;
    nc_irq_set(NC_IRQ_APU, true);   // pending before the CPU exists: stays pending
    nc_irq_enable(NC_IRQ_APU, true);
    EXPECT_EQ(g_requests, 0);
    nc_irq_attach(cpu);
    EXPECT_EQ(g_requests, 1);
    EXPECT_TRUE(nc_irq_cpu_thread());
    std::thread([] { EXPECT_FALSE(nc_irq_cpu_thread()); }).join();

    uint64_t rose = nc_irq_rise_ns(NC_IRQ_APU);
    EXPECT_NE(rose, 0u);
    nc_irq_set(NC_IRQ_APU, true);   // already pending: nothing, not even the stamp
    EXPECT_EQ(g_requests, 1);
    EXPECT_EQ(nc_irq_rise_ns(NC_IRQ_APU), rose);

    nc_irq_set(NC_IRQ_ACI, true);   // disabled: pending, no request, not reported
    EXPECT_EQ(g_requests, 1);
    EXPECT_EQ(nc_irq_lines(), 1u << NC_IRQ_APU);
    EXPECT_EQ(nc_irq_idle_wait(1, SECOND), 1u << NC_IRQ_APU);   // a past deadline: returns at once
    nc_irq_enable(NC_IRQ_ACI, true);
    EXPECT_EQ(g_requests, 2);
    uint32_t enabled, pending;
    nc_irq_state(&enabled, &pending);
    EXPECT_EQ(enabled, (1u << NC_IRQ_APU) | (1u << NC_IRQ_ACI));
    EXPECT_EQ(pending, enabled);

    nc_irq_set(16, true);   // no such line
    nc_irq_enable(40, true);
    EXPECT_EQ(nc_irq_rise_ns(16), 0u);
    nc_irq_state(&enabled, &pending);
    EXPECT_EQ(pending, enabled);
}

TEST_F(Irq, LatencyMaximum)
{
    nc_irq_set(NC_IRQ_OHCI, false);   // never raised: no latency
    EXPECT_EQ(nc_irq_latency_max(NC_IRQ_OHCI, false), 0u);
    nc_irq_set(NC_IRQ_OHCI, true);
    nc_irq_set(NC_IRQ_OHCI, false);
    EXPECT_EQ(nc_irq_rise_ns(NC_IRQ_OHCI), 0u);
    uint64_t lat = nc_irq_latency_max(NC_IRQ_OHCI, true);
    EXPECT_GT(lat, 0u);
    EXPECT_EQ(nc_irq_latency_max(NC_IRQ_OHCI, false), 0u);
}

TEST_F(Irq, WorkIsTakenOnce)
{
    EXPECT_FALSE(nc_irq_take_work());
    nc_irq_post_work();
    EXPECT_EQ(nc_irq_idle_wait(0, 10 * SECOND), 0u);   // work ends the wait without being consumed
    EXPECT_TRUE(nc_irq_take_work());
    EXPECT_FALSE(nc_irq_take_work());
    nc_pause_set(true);   // a pause posts work so the CPU reaches its pause point
    EXPECT_TRUE(nc_paused());
    EXPECT_TRUE(nc_irq_take_work());
}

// Latch a test thread waits on until the test releases it.
struct Latch {
    std::atomic<int> open{0};
    void release() { open = 1; }
    void wait()
    {
        while (!open.load())
            std::this_thread::yield();
    }
};

TEST_F(Irq, QuiesceNamesTheThreadThatDoesNotAnswer)
{
    const char *busy = nullptr;
    EXPECT_TRUE(nc_pause_quiesce(0, &busy));   // nobody registered
    nc_pause_set(true);
    Latch registered, go;
    std::thread usb([&] {
        nc_pause_register("usb");
        registered.release();
        go.wait();   // busy elsewhere: never answers the pause
        nc_pause_wait();
    });
    registered.wait();
    nc_pause_register("vblank");
    nc_pause_idle(true);
    EXPECT_FALSE(nc_pause_quiesce(SECOND / 1000, &busy));
    ASSERT_NE(busy, nullptr);
    EXPECT_STREQ(busy, "usb");
    go.release();
    EXPECT_TRUE(nc_pause_quiesce(30 * SECOND, &busy));   // ends as soon as usb parks
    nc_pause_set(false);
    usb.join();
}

TEST_F(Irq, KickReleasesOnlyTheCpuThread)
{
    nc_pause_set(true);
    std::atomic<int> device_paused_at_return{-1};
    std::thread device([&] {
        nc_pause_register("apu");
        nc_pause_wait();
        device_paused_at_return = nc_paused();
    });
    const char *busy = nullptr;
    EXPECT_TRUE(nc_pause_quiesce(30 * SECOND, &busy));   // the device thread is parked
    bool cpu_paused_at_return = false, cpu_work = false;
    std::thread cpu([&] {
        nc_pause_wait();
        cpu_paused_at_return = nc_paused();
        cpu_work = nc_pause_cpu_work();
    });
    nc_pause_kick();
    cpu.join();
    EXPECT_TRUE(cpu_paused_at_return);
    EXPECT_TRUE(cpu_work);
    EXPECT_FALSE(nc_pause_cpu_work());
    EXPECT_TRUE(nc_pause_quiesce(0, &busy));   // the device thread still parked
    nc_pause_set(false);
    device.join();
    EXPECT_EQ(device_paused_at_return.load(), 0);
}
