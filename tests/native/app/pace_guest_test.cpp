// The flip pacing of a game window under a private X server: a guest flipping at every vertical blank
// shows 60 frames per second, and with "uncap" the same guest runs clearly faster. Run alone (serial),
// since the software renderer shares the processor with whatever else runs; a host still too busy to
// draw a frame by its vertical blank makes the guest miss that blank, which the checks allow for.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/xvfb.h"

namespace {

struct Rate {
    double fps, seconds;
};

struct Paced {
    long flips = 0, vblanks = 0, ms = 0;
    std::vector<Rate> rates;   // the front end's 5 s frame-rate lines wholly inside the paced phase
};

// Runs the frame guest with the extra words up to the end of its paced phase.
Paced run_paced(const std::vector<std::string> &words)
{
    Paced p;
    Xvfb x;
    EXPECT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string data = testing::TempDir() + "ombrix-pace-" + std::to_string(getpid());
    mkdir(data.c_str(), 0755);
    std::vector<std::string> args = {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0"};
    args.insert(args.end(), words.begin(), words.end());
    Child c(OMBRIX_PATH, args, {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "OMBRIX_DATA_DIR=" + data});
    EXPECT_TRUE(c.wait_for("frame: paced 1")) << c.err();
    std::string err = c.err();
    size_t paced = err.find("frame: paced 1, ");
    if (paced == std::string::npos)
        return p;
    EXPECT_EQ(sscanf(err.c_str() + paced, "frame: paced 1, %ld flips over %ld vertical blanks in %ld ms", &p.flips,
                     &p.vblanks, &p.ms),
              3);
    // A line that began before the paced phase (the held frames) has few frames and is skipped.
    for (size_t at = err.find("frame: gamma shown"); (at = err.find("Morvo-hle-fps: ", at)) != std::string::npos && at < paced;
         at++) {
        Rate r{};
        unsigned frames = 0;
        if (sscanf(err.c_str() + at, "Morvo-hle-fps: %lf fps (%u frames in %lf s", &r.fps, &frames, &r.seconds) == 3 &&
            frames >= 250)
            p.rates.push_back(r);
    }
    printf("%ld flips over %ld vertical blanks in %ld ms;", p.flips, p.vblanks, p.ms);
    for (const Rate &r : p.rates)
        printf(" %.1f", r.fps);
    printf(" frames per second\n");
    return p;
}

}  // namespace

// 660 frames, one per vertical blank: the blanks come at 60 a second of the guest's time, never two flips
// in one blank, and every 5 s window of the front end's frame rate inside the phase holds 60 +/- 1 but for
// the blanks the guest missed. A missed blank is the host's lateness, yet a pacing fault that costs a
// blank per frame (30 frames a second) misses half of them: at most one in ten may go.
TEST(PaceGuest, AGuestFlippingAtEveryVerticalBlankShowsSixtyFramesPerSecond)
{
    Paced p = run_paced({});
    EXPECT_EQ(p.flips, 660);
    ASSERT_GT(p.ms, 0);
    EXPECT_NEAR(p.vblanks * 1000.0 / p.ms, 60.0, 1.0);
    EXPECT_LE(p.flips, p.vblanks + 1);
    long missed = std::max(0L, p.vblanks - p.flips);
    EXPECT_LE(missed * 10, p.vblanks) << "vertical blanks without a flip";
    ASSERT_GE(p.rates.size(), 1u);
    for (const Rate &r : p.rates) {
        EXPECT_LE(r.fps, 61.0);
        EXPECT_GE(r.fps, 59.0 - missed / r.seconds) << missed << " blanks missed";
    }
}

// With uncap a vertical blank comes as soon as the guest waits for its flip: the same 660 frames take
// clearly less than 11 s, each still flipped.
TEST(PaceGuest, UncapLiftsTheLimit)
{
    Paced p = run_paced({"uncap"});
    EXPECT_EQ(p.flips, 660);
    ASSERT_GT(p.ms, 0);
    EXPECT_GT(p.flips * 1000.0 / p.ms, 90.0);
}
