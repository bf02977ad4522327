// UI sounds on SDL's disk audio driver: lengths, channels, echo and what playing does to the queue.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unistd.h>

#include "native/app/ui/sound.h"

TEST(UiSound, SixSoundsOfTheirLengthsOnTwoEqualChannels)
{
    char tmp[] = "/tmp/ombrix-snd-XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    std::string dir = tmp;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
    snd_init();
    const int frames[SND_COUNT] = {7680, 20160, 14400, 9600, 17280, 52800};
    for (int n = 0; n < SND_COUNT; n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(snd_frames(n), frames[n]);
        const float *s = snd_samples(n);
        ASSERT_NE(s, nullptr);
        int first_diff = -1;
        float peak = 0;
        for (int i = 0; i < frames[n]; i++) {
            if (first_diff < 0 && s[2 * i] != s[2 * i + 1])
                first_diff = i;
            peak = fmaxf(peak, fabsf(s[2 * i]));
        }
        EXPECT_GT(peak, 0.02f);
        EXPECT_LT(peak, 1.0f);
        // Both channels start equal, and the cross-fed echo adds equal values to each, so they stay equal.
        EXPECT_EQ(first_diff, -1);
        EXPECT_EQ(s[0], 0.0f);   // the attack and the noise sweep start from silence
    }
    // Playing queues the whole buffer; a new sound replaces the one queued; out of range and disabled do nothing.
    snd_play(5);
    uint32_t q5 = snd_queued();
    EXPECT_LE(q5, 52800u * 8);
    EXPECT_GT(q5, 52800u * 8 - 48000u);
    snd_play(0);
    EXPECT_LE(snd_queued(), 7680u * 8);
    snd_play(6);
    snd_play(-1);
    EXPECT_LE(snd_queued(), 7680u * 8);
    snd_play(5);
    snd_enable(0);
    uint32_t before = snd_queued();
    snd_play(0);
    EXPECT_GE(snd_queued() + 48000u, before);   // still the long sound, draining
    EXPECT_GT(snd_queued(), 7680u * 8);
    snd_shutdown();
    EXPECT_EQ(snd_frames(0), 0);
    snd_play(0);   // after shutdown: nothing, no crash
    unlink((dir + "/out.raw").c_str());
    rmdir(tmp);
}
