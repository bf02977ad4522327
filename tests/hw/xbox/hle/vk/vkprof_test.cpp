// The driver-call timing: entries of a device table are wrapped once, reach what they wrapped, and add
// their time to the calling thread's record; a call that waits adds its CPU time, not its wait.
#include "hw/xbox/hle/vk/diag/vkprof.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

uint32_t g_draws;

void fake_draw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_draws++;
}

VkResult fake_wait(VkDevice, const VkSemaphoreWaitInfo *, uint64_t)
{
    struct timespec ts = {0, 20000000};   // 20 ms asleep, as a wait for the GPU is
    nanosleep(&ts, nullptr);
    return VK_SUCCESS;
}

VolkDeviceTable g_table;

void *other_thread(void *)
{
    for (int i = 0; i < 10; i++)
        g_table.vkCmdDraw(VK_NULL_HANDLE, 3, 1, 0, 0);
    return nullptr;
}

}   // namespace

TEST(VkProf, WrapsOnceCountsPerThreadAndLeavesWaitsOut)
{
    g_table.vkCmdDraw = fake_draw;
    g_table.vkWaitSemaphores = fake_wait;
    hle_vkprof_install(&g_table);
    EXPECT_FALSE(hle_vkprof_on()) << "wrapped without a request";
    EXPECT_EQ(g_table.vkCmdDraw, fake_draw);
    hle_vkprof_request();
    hle_vkprof_install(&g_table);
    hle_vkprof_install(&g_table);   // a second install must not wrap the wrappers
    ASSERT_TRUE(hle_vkprof_on());
    EXPECT_NE(g_table.vkCmdDraw, fake_draw);
    EXPECT_EQ(g_table.vkQueueSubmit2, nullptr) << "an absent entry stays absent";

    for (int i = 0; i < 1000; i++)
        g_table.vkCmdDraw(VK_NULL_HANDLE, 3, 1, 0, 0);
    EXPECT_EQ(g_table.vkWaitSemaphores(VK_NULL_HANDLE, nullptr, 0), VK_SUCCESS);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, other_thread, nullptr), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(g_draws, 1010u);

    HleVkProfThread self = hle_vkprof_self();
    EXPECT_EQ(self.tid, (int32_t)gettid());
    EXPECT_EQ(self.calls, 1001u);
    EXPECT_GT(self.ticks, 0u);
    EXPECT_LT(self.cpu_ns, 10000000u) << "the wait's sleep was counted as the driver's work";
    HleVkProfThread all[HLE_VKPROF_THREADS];
    uint32_t n = hle_vkprof_threads(all, HLE_VKPROF_THREADS);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(all[0].calls + all[1].calls, 1011u);

    double outside, inside;
    hle_vkprof_overhead(&outside, &inside);
    EXPECT_GT(outside + inside, 0.0);
    EXPECT_EQ(hle_vkprof_self().calls, 1001u) << "the measurement's own calls stay out of the record";
}
