// The GPU timeline's waits and landings, with the semaphore moved from the host.
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "tests/support/settings_env.h"
#include "tests/support/vk_layer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

uint8_t g_ram[1 << 16];
std::vector<uint32_t> g_done;   // arg * 2 + ok, in the order the callbacks ran

void note(uint32_t arg, bool ok)
{
    g_done.push_back(arg * 2 + ok);
}

void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_vk_init(), 0);
    ASSERT_EQ(hle_tl_init(nullptr), 0);
}

// The GPU reaching value, as a host signal of the semaphore followed by the submit report.
void reach(uint64_t value)
{
    VkSemaphoreSignalInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    si.semaphore = hle_tl_sem();
    si.value = value;
    ASSERT_EQ(g_hvk.table.vkSignalSemaphore(g_hvk.device, &si), VK_SUCCESS);
    hle_tl_signaled(value);
    hle_tl_wait(value);
}

}   // namespace

TEST(VkTimeline, LandingsRunInOrderOnceTheirValueIsReached)
{
    start();
    g_done.clear();
    ASSERT_TRUE(hle_tl_land_note(3, note, 1));
    ASSERT_TRUE(hle_tl_land_note(2, note, 2));
    ASSERT_TRUE(hle_tl_land_note(2, note, 3));
    memcpy(g_ram + 0x100, "abcdefgh", 8);
    ASSERT_TRUE(hle_tl_land_copy(2, 0x100, 4, 0x200, 8, 3, 2, note, 4));   // two rows of three bytes
    EXPECT_EQ(hle_tl_land_oldest(), 2u);
    hle_tl_wait(0);   // nothing to wait for
    reach(2);
    EXPECT_EQ(g_done, (std::vector<uint32_t>{5, 7, 9}));   // equal values in queuing order; 3 still waits
    EXPECT_EQ(memcmp(g_ram + 0x200, "abc\0\0\0\0\0efg", 11), 0);
    EXPECT_EQ(hle_tl_land_oldest(), 3u);
    reach(3);
    EXPECT_EQ(g_done.back(), 3u);
    EXPECT_EQ(hle_tl_land_oldest(), 0u);
    // Already landed: runs at once on this thread.
    ASSERT_TRUE(hle_tl_land_note(1, note, 6));
    EXPECT_EQ(g_done.back(), 13u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkTimeline, TheTableRefusesThe257thAndTakesMoreAfterAPass)
{
    start();
    for (uint32_t i = 0; i < HLE_TL_LANDINGS; i++)
        ASSERT_TRUE(hle_tl_land_note(10 + i % 2, nullptr, 0));
    EXPECT_FALSE(hle_tl_land_room(1));
    EXPECT_FALSE(hle_tl_land_note(10, nullptr, 0));
    reach(10);
    EXPECT_TRUE(hle_tl_land_room(128));
    EXPECT_TRUE(hle_tl_land_note(12, nullptr, 0));
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkTimeline, CopyReportsMarkOnlyTheLandingsTheyFit)
{
    start();
    ASSERT_EQ(hle_vk_land_init(HLE_LAND_BYTES), 0);
    ASSERT_NE(g_hland.buffer, nullptr);
    uint8_t *land = (uint8_t *)g_hland.mapped;
    for (int i = 0; i < 320; i++)
        land[i] = (uint8_t)i;
    memset(g_ram, 0, sizeof g_ram);
    g_done.clear();
    // Rows: 4 rows of 8 bytes at pitch 16 need 56 bytes; a 40-byte destination stays uncopied.
    ASSERT_TRUE(hle_tl_land(5, 64, 0x1000, 64));
    ASSERT_TRUE(hle_tl_land(5, 128, 0x2000, 40));
    ASSERT_TRUE(hle_tl_land_swz(5, 192, 0x3000, 4, 4, 4, note, 1));   // a packed image: rows = 0 report
    ASSERT_TRUE(hle_tl_land_swz(5, 256, 0x4000, 4, 4, 4, note, 2));   // never reported
    hle_tl_land_copied(64, 16, 8, 4);
    hle_tl_land_copied(128, 16, 8, 4);
    hle_tl_land_copied(192, 16, 16, 0);
    reach(5);
    EXPECT_EQ(g_done, (std::vector<uint32_t>{3, 4}));   // the reported swizzled image lands, the other fails
    for (int r = 0; r < 4; r++)
        for (int b = 0; b < 16; b++)
            ASSERT_EQ(g_ram[0x1000 + 16 * r + b], b < 8 ? 64 + 16 * r + b : 0) << r << "," << b;
    EXPECT_EQ(g_ram[0x2000], 0);   // overrun: nothing copied
    EXPECT_EQ(g_ram[0x3000 + 4], 192 + 4);   // texel (1, 0) of a 4 x 4 image stays second when swizzled
    EXPECT_EQ(g_ram[0x3000 + 8], 192 + 16);  // texel (0, 1) comes third
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkTimeline, WithNoSemWaitTheWaitsPollTheCounter)
{
    vk_layer_on();
    test_env("MORVO_HLE_QUIRKS", "no_sem_wait");
    start();
    ASSERT_TRUE(g_hle_quirks.load() & HLE_Q_NO_SEM_WAIT);
    EXPECT_EQ(hle_tl_sem_wait(hle_tl_sem(), 1, 2000000), VK_TIMEOUT);
    reach(4);
    EXPECT_EQ(hle_tl_completed(), 4u);
    EXPECT_EQ(hle_tl_sem_wait(hle_tl_sem(), 4, 0), VK_SUCCESS);
    EXPECT_EQ(vk_layer_errors(), "");
}
