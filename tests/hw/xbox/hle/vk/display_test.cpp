// The display slots between the render thread, the front end and the presenter: creation by size and
// generation, the free/written/done/front machine with its drops, late presents, the render thread's
// wait for a slot with take-over and give-up, and the gamma hand-over. Each test runs in its own
// process with its own device and the validation layer on.
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

void open_display(uint32_t w, uint32_t h)
{
    vk_layer_on();
    ASSERT_EQ(hle_vk_init(), 0);
    ASSERT_EQ(hle_disp_init(w, h), 0);
}

int state(int slot, bool *held = nullptr, uint32_t *swap = nullptr)
{
    bool h;
    uint32_t s;
    int r = hle_disp_slot_state(slot, &h, &s);
    if (held)
        *held = h;
    if (swap)
        *swap = s;
    return r;
}

// Writes swap into a slot and makes it front; the presenter then holds it (not released).
int shown_and_held(uint32_t swap)
{
    int slot = hle_disp_begin_write(swap, swap);
    EXPECT_GE(slot, 0);
    hle_disp_end_write(slot);
    EXPECT_TRUE(hle_disp_present(swap));
    HleDispFrame f;
    EXPECT_TRUE(hle_disp_acquire(&f));
    EXPECT_EQ((int)f.slot, slot);
    return slot;
}

}   // namespace

TEST(VkDisplay, SlotsAreMadePerSizeWithANewGenerationEachTime)
{
    EXPECT_EQ(hle_disp_begin_write(1, 1), -1);   // before set-up
    uint32_t gen, swap;
    EXPECT_FALSE(hle_disp_front(&gen, &swap));
    vk_layer_on();
    ASSERT_EQ(hle_vk_init(), 0);
    std::string log = capture_stderr([] { ASSERT_EQ(hle_disp_init(64, 48), 0); });
    EXPECT_NE(log.find("display 64x48 gen 1 (4 slots)"), std::string::npos) << log;
    VkImage first = hle_disp_image(0);
    for (int i = 0; i < 4; i++)
        EXPECT_NE(hle_disp_image(i), VK_NULL_HANDLE);
    EXPECT_EQ(hle_disp_image(4), VK_NULL_HANDLE);
    log = capture_stderr([] { ASSERT_EQ(hle_disp_init(64, 48), 0); });   // same size: nothing happens
    EXPECT_EQ(log, "");
    EXPECT_EQ(hle_disp_gen(), 1u);
    EXPECT_EQ(hle_disp_image(0), first);
    // A frame in flight is forgotten when the slots are made anew.
    ASSERT_GE(hle_disp_begin_write(3, 3), 0);
    ASSERT_EQ(hle_disp_init(128, 96), 0);
    EXPECT_EQ(hle_disp_gen(), 2u);
    uint32_t w, h;
    hle_disp_size(&w, &h);
    EXPECT_EQ(w, 128u);
    EXPECT_EQ(h, 96u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(state(i), HLE_DISP_FREE);
    EXPECT_FALSE(hle_disp_present(3));
    // Sizes the device cannot make are refused without a Vulkan call; the display is then off.
    for (uint32_t bad_w : {0u, g_hvk.props.limits.maxImageDimension2D + 1}) {
        log = capture_stderr([bad_w] { EXPECT_EQ(hle_disp_init(bad_w, 96), -1); });
        EXPECT_NE(log.find("display slot 3 " + std::to_string(bad_w) + "x96 failed"), std::string::npos) << log;
        EXPECT_NE(log.find("display disabled: slot creation failed"), std::string::npos) << log;
        EXPECT_EQ(hle_disp_image(0), VK_NULL_HANDLE);
        EXPECT_EQ(hle_disp_begin_write(4, 4), -1);
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkDisplay, PresentingASwapDropsOlderUnshownFramesAndKeepsNewerOnes)
{
    open_display(32, 32);
    // Swaps 5, 6, 7 written, 8 written with a value the GPU already reached: 8 is done.
    int s5 = hle_disp_begin_write(5, 10), s6 = hle_disp_begin_write(6, 11), s7 = hle_disp_begin_write(7, 12),
        s8 = hle_disp_begin_write(8, 1);
    ASSERT_EQ(s5, 0);
    ASSERT_EQ(s8, 3);
    hle_disp_on_complete(1);
    EXPECT_EQ(state(s8), HLE_DISP_DONE);
    EXPECT_EQ(state(s7), HLE_DISP_WRITTEN);
    HleDispFrame f;
    EXPECT_FALSE(hle_disp_acquire(&f));   // nothing front yet
    EXPECT_TRUE(hle_disp_present(7));     // still only written: shown before its GPU work completes
    EXPECT_EQ(state(s5), HLE_DISP_FREE);
    EXPECT_EQ(state(s6), HLE_DISP_FREE);
    EXPECT_EQ(state(s7), HLE_DISP_FRONT);
    EXPECT_EQ(state(s8), HLE_DISP_DONE);
    HleDispStats st;
    EXPECT_EQ(hle_disp_stats(&st)->written, 4u);
    EXPECT_EQ(st.presented, 1u);
    EXPECT_EQ(st.dropped, 2u);
    EXPECT_FALSE(hle_disp_present(99));   // no slot holds it

    // The front slot's copy is not yet submitted: the presenter is told so and keeps its own frame.
    ASSERT_TRUE(hle_disp_acquire(&f));
    EXPECT_EQ((int)f.slot, s7);
    EXPECT_EQ(f.swap, 7u);
    EXPECT_EQ(f.value, 12u);
    EXPECT_EQ(f.submitted, 0u);
    EXPECT_EQ(f.generation, 1u);
    EXPECT_EQ(f.width, 32u);
    EXPECT_EQ(f.image, hle_disp_image(s7));
    EXPECT_NE(f.view, VK_NULL_HANDLE);
    hle_disp_end_write(s7);
    ASSERT_TRUE(hle_disp_acquire(&f));   // twice without release: the same slot, still held
    EXPECT_EQ((int)f.slot, s7);
    EXPECT_EQ(f.submitted, 1u);
    uint32_t gen, swap;
    ASSERT_TRUE(hle_disp_front(&gen, &swap));
    EXPECT_EQ(swap, 7u);

    // Swap 8 becomes front: 7 goes free uncounted, but stays unusable while the presenter holds it.
    EXPECT_TRUE(hle_disp_present(8));
    bool held;
    EXPECT_EQ(state(s7, &held), HLE_DISP_FREE);
    EXPECT_TRUE(held);
    EXPECT_EQ(hle_disp_stats(&st)->dropped, 2u);
    EXPECT_EQ(hle_disp_begin_write(9, 20), s5);   // the lowest free slot that is not held
    hle_disp_release(s7);
    EXPECT_EQ(state(s7, &held), HLE_DISP_FREE);
    EXPECT_FALSE(held);
    // A slot that got no copy goes back: the swap cannot become front and 8 stays shown.
    int s10 = hle_disp_begin_write(10, 21);
    hle_disp_cancel_write(s10);
    EXPECT_EQ(state(s10), HLE_DISP_FREE);
    EXPECT_EQ(hle_disp_stats(&st)->dropped, 3u);
    EXPECT_FALSE(hle_disp_present(10));
    ASSERT_TRUE(hle_disp_front(&gen, &swap));
    EXPECT_EQ(swap, 8u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkDisplay, InLateModeASwapAskedForBeforeItsWriteBecomesFrontAtTheWrite)
{
    open_display(16, 16);
    hle_disp_present_late(true);
    EXPECT_FALSE(hle_disp_present(4));
    int s3 = hle_disp_begin_write(3, 3);   // below the swap asked for: front at once
    EXPECT_EQ(state(s3), HLE_DISP_FRONT);
    int s4 = hle_disp_begin_write(4, 4);
    EXPECT_EQ(state(s4), HLE_DISP_FRONT);
    EXPECT_EQ(state(s3), HLE_DISP_FREE);
    int s5 = hle_disp_begin_write(5, 5);   // not asked for yet
    EXPECT_EQ(state(s5), HLE_DISP_WRITTEN);
    hle_disp_present_late(false);
    EXPECT_FALSE(hle_disp_present(6));
    EXPECT_EQ(state(hle_disp_begin_write(6, 6)), HLE_DISP_WRITTEN);   // off: the request is forgotten
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkDisplay, TheRenderThreadWaitsForASlotTakesOverTheOldestUnshownOrGivesUp)
{
    open_display(16, 16);
    // Three slots held by a stalled presenter, the fourth written with swap 4 and never shown.
    for (uint32_t swap = 1; swap <= 3; swap++)
        shown_and_held(swap);
    int s4 = hle_disp_begin_write(4, 4);
    ASSERT_EQ(s4, 3);
    HleDispStats st;
    EXPECT_EQ(hle_disp_begin_write(5, 5), s4);   // taken over after the 100 ms wait
    EXPECT_EQ(hle_disp_stats(&st)->dropped, 1u);
    EXPECT_GE(st.waits, 2u);
    bool held;
    uint32_t swap;
    EXPECT_EQ(state(s4, &held, &swap), HLE_DISP_WRITTEN);
    EXPECT_EQ(swap, 5u);

    // A slot holding swap 0xFFFFFFFF is never taken over: after 300 ms the frame is skipped.
    EXPECT_EQ(hle_disp_begin_write(0xFFFFFFFFu, 6), s4);   // takes over swap 5 in its turn
    std::string log = capture_stderr([] { EXPECT_EQ(hle_disp_begin_write(7, 7), -1); });
    EXPECT_NE(log.find("display: no free slot for swap 7 (frame skipped)"), std::string::npos) << log;

    // A release while the render thread waits hands it that slot at once.
    uint64_t waits_before = hle_disp_stats(&st)->waits;
    std::thread presenter([waits_before] {
        HleDispStats now;
        while (hle_disp_stats(&now)->waits == waits_before)
            std::this_thread::yield();
        hle_disp_release(1);
    });
    int got = hle_disp_begin_write(8, 8);
    presenter.join();
    EXPECT_EQ(got, 1);
    EXPECT_LE(hle_disp_stats(&st)->waits - waits_before, 2u) << "woken by the release, not by the timeout";
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkDisplay, TheGammaRampIsHandedOverOnlyWhenItChanges)
{
    uint8_t ramp[768], got[768];
    for (int i = 0; i < 768; i++)
        ramp[i] = (uint8_t)(i & 255);
    uint32_t seen = 0;
    bool identity = false;
    hle_disp_set_gamma(ramp, true);   // identity while already identity: no new sequence
    EXPECT_EQ(hle_disp_gamma_seq(), 0u);
    EXPECT_FALSE(hle_disp_gamma(got, &identity, &seen));
    for (int i = 0; i < 768; i++)
        ramp[i] = (uint8_t)(255 - (i & 255));
    hle_disp_set_gamma(ramp, false);
    EXPECT_EQ(hle_disp_gamma_seq(), 2u);
    ASSERT_TRUE(hle_disp_gamma(got, &identity, &seen));
    EXPECT_EQ(seen, 2u);
    EXPECT_FALSE(identity);
    EXPECT_EQ(memcmp(got, ramp, 768), 0);
    EXPECT_FALSE(hle_disp_gamma(got, &identity, &seen));   // already seen
    hle_disp_set_gamma(ramp, true);                         // back to the identity: a change
    ASSERT_TRUE(hle_disp_gamma(got, &identity, &seen));
    EXPECT_TRUE(identity);
    EXPECT_EQ(seen, 4u);
    EXPECT_FALSE(hle_disp_gamma_consumer());
    hle_disp_gamma_by_consumer(true);
    EXPECT_TRUE(hle_disp_gamma_consumer());
}
