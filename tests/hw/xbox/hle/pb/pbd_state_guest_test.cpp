// A savestate taken while a guest program draws without end (an off-screen target rendered and sampled
// as a texture every frame, vertices the CPU writes, a flip at every vertical blank): loaded by a fresh
// process, the next frames it presents equal, pixel for pixel, the frames of the same numbers in an
// uninterrupted run. The frame number is drawn into each picture, so a picture is taken only once it
// shows the frame asked for. The validation layer stays quiet.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/guest_shot.h"

namespace {

const int k_shots = 3;           // frames compared after the load
const int k_save_after = 60;     // the save is asked for once the guest drew this many frames

// Probes of the frame number's twelve squares (white for a set bit).
std::vector<ShotProbe> number(int frame)
{
    std::vector<ShotProbe> p;
    for (int b = 0; b < 12; b++)
        p.push_back({"frame bit", 16 + 24 * b, 16, (frame >> b & 1) ? 0xFFFFFFu : 0x202020u});
    return p;
}

// The frame number of the first "shot: fN ready" at or after from in the log, or -1.
int next_shot(const GuestShots &g, size_t from)
{
    int n = -1;
    wait_until(
        [&] {
            std::string err = g.err();
            size_t at = err.find("shot: f", from);
            if (at == std::string::npos || err.find('\n', at) == std::string::npos)
                return false;
            if (sscanf(err.c_str() + at, "shot: f%d ready", &n) != 1)
                n = -1;
            return true;
        },
        TEST_HANG_MS, 20000);
    return n;
}

// Pixels of two pictures more than 2 apart in a channel.
long differing(const ShotPicture &a, const ShotPicture &b)
{
    if (!a.ok() || a.w != b.w || a.h != b.h)
        return -1;
    long n = 0;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            ShotRgb p = a.at(x, y), q = b.at(x, y);
            n += std::abs(p.r - q.r) > 2 || std::abs(p.g - q.g) > 2 || std::abs(p.b - q.b) > 2;
        }
    return n;
}

}   // namespace

TEST(PbdStateGuest, AStateSavedWhileDrawingLoadsIntoTheFramesOfAnUninterruptedRun)
{
    // Saved while drawing, in the automation's slot 3.
    std::string state, hdd;
    {
        GuestShots s(OMBRIX_GUEST_PBSAVE_ISO);
        ASSERT_FALSE(s.x.display.empty()) << "Xvfb did not start";
        ASSERT_TRUE(s.child->wait_for("pbsave: frame " + std::to_string(k_save_after) + "\n")) << s.err();
        FILE *cmd = fopen(s.cmd.c_str(), "a");
        ASSERT_NE(cmd, nullptr);
        fputs("save 3\n", cmd);
        fclose(cmd);
        ASSERT_TRUE(s.child->wait_for("savestate 3: saved")) << s.err();
        std::string err = s.err();
        EXPECT_NE(err.find("parked for a savestate at GET "), std::string::npos) << err;
        EXPECT_EQ(vk_layer_errors(), "");
        state = s.dir + "/data/states/4F4D0200.0/slot3.qvs";
        hdd = s.hdd;
    }

    // Loaded by a fresh process on the same hard disk, which now holds every frame for the host.
    std::vector<int> frames;
    std::vector<ShotPicture> loaded;
    {
        GuestShots l(OMBRIX_GUEST_PBSAVE_ISO, {"hdd=" + hdd, "loadstate=" + state}, {"dense"});
        size_t from = 0;
        for (int i = 0; i < k_shots; i++) {
            int f = next_shot(l, from);
            ASSERT_GE(f, k_save_after) << l.err();
            from = l.err().find("shot: f" + std::to_string(f) + " ready") + 1;
            frames.push_back(f);
            loaded.push_back(l.shot("f" + std::to_string(f), number(f)));
            ASSERT_EQ(shot_check(loaded.back(), number(f)), "") << l.err();
        }
        std::string err = l.err();
        EXPECT_NE(err.find("savestate: decoder at GET "), std::string::npos) << err;
        EXPECT_NE(err.find("device 640x480"), std::string::npos) << err;
        EXPECT_EQ(frames[1], frames[0] + 1);
        EXPECT_EQ(vk_layer_errors(), "");
    }

    // The uninterrupted run holds the same frames for the host.
    std::vector<std::string> marks;
    for (int f : frames)
        marks.push_back("mark_" + std::to_string(f));
    GuestShots r(OMBRIX_GUEST_PBSAVE_ISO, {}, marks);
    for (int i = 0; i < k_shots; i++) {
        std::string name = "f" + std::to_string(frames[i]);
        ShotPicture ref = r.shot(name, number(frames[i]));
        ASSERT_EQ(shot_check(ref, number(frames[i])), "") << r.err();
        EXPECT_EQ(differing(loaded[i], ref), 0) << name << ": " << loaded[i].path << " against " << ref.path;
        printf("frame %d after the load: %ld of %d pixels differ from the uninterrupted run's\n", frames[i],
               differing(loaded[i], ref), ref.w * ref.h);
    }
    EXPECT_EQ(vk_layer_errors(), "");
}
