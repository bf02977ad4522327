// The stutter monitor on an injected clock: late and dropped frames explained from the swap timeline,
// a decoder hang reported live by the watchdog and again at the next swap, and the thresholds, the
// cadence, the switches and pauses that decide what is reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "hw/xbox/hle/hitch.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

namespace {

uint64_t g_ns;   // the monitor's clock
uint64_t fake_now()
{
    return g_ns;
}

const double V = 16.68;   // the vertical-blank period without an NV2A model

void at(double ms)
{
    g_ns = (uint64_t)(ms * 1e6 + 0.5);
}

// The swap timeline of frames drawn back to back: each swap's frame is written, done, made front at the
// next vblank and taken by the presenter; t is the next swap's time.
struct Timeline {
    uint32_t swap = 0;
    double t = 1000;

    // A frame with stage offsets from its swap (negative: never stamped); the next swap comes at its
    // front time.
    void frame(double write, double done, double front, double compile = 0)
    {
        uint32_t s = ++swap;
        at(t);
        hle_hitch_pb_swap(s);
        if (compile > 0) {
            uint32_t prev = hle_hitch_mark(HLE_HITCH_COMPILE);
            at(t + compile);
            hle_hitch_restore(prev);
        }
        if (write >= 0) {
            at(t + write);
            hle_hitch_frame(s, 1);
        }
        if (done >= 0) {
            at(t + done);
            hle_hitch_frame(s, 2);
        }
        if (front >= 0) {
            at(t + front);
            hle_hitch_frame(s, 3);
            at(t + front + 1);
            hle_hitch_frame(s, 4);
            t += front;
        } else {
            t += V;
        }
    }
    void regular(int n)
    {
        for (int i = 0; i < n; i++)
            frame(1, 3, V);
    }
};

class Hitch : public testing::Test {
protected:
    void SetUp() override
    {
        test_env("MORVO_HLE_HITCH", "2");   // a line for every late frame, as these tests read them
        test_env("MORVO_HLE_HITCH_MS", nullptr);
        test_env("MORVO_HLE_HANG_MS", nullptr);
        hle_hitch_reset(fake_now, false);
        at(1000);
        hle_hitch_thread(HLE_HITCH_RENDER);   // the test thread stands for the render thread
    }
    void TearDown() override { hle_hitch_reset(nullptr, false); }
};

TEST_F(Hitch, LateAndDroppedFramesAreExplainedFromTheSwapTimeline)
{
    Timeline tl;
    std::string log = capture_stderr([&] { tl.regular(10); });
    EXPECT_NE(log.find("Morvo-hle-hitch: monitor on: frames late by half a vblank or dropped (display), hang >= 500 ms"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("stutter"), std::string::npos) << "frames on every vblank are not reported\n" << log;
    EXPECT_NEAR(hle_hitch_cadence((float)V), V, 0.01);

    struct Case {
        const char *what;
        double write, done, front, compile;
        bool skip_one_unwritten;
        const char *line;
    };
    const Case cases[] = {
        {"a pipeline build holds the render thread", 40, 42, 45, 35, false,
         "front 45.0 ms after the last (expected 16.7), 0 dropped: render thread late: pipeline compiles 35 "
         "ms (slot written 40 ms after the swap) | swap +0.0 write +40.0 ready +42.0 front +45.0 shown +46.0 ms (vs "
         "the last front)"},
        {"the render thread writes the slot late", 30, 32, 34, 0, false,
         "0 dropped: render thread late: slot written 30 ms after the swap |"},
        {"the GPU finishes late", 1, 31, 33, 0, false, "0 dropped: GPU late: done 30 ms after the write |"},
        {"a frame never got a display slot", 1, 3, V, 0, true,
         "1 dropped: 1 frame got no display slot (slots full) | swap +16.7 write +17.7 ready +19.7 front +33.4 shown "
         "+34.4 ms (vs the last front) | skipped: 0 written 0 ready 0 front (largest front gap 0 ms), UI pickups 33 "
         "ms apart"},
    };
    uint32_t n = 0;
    for (const Case &c : cases) {
        tl.regular(3);
        log = capture_stderr([&] {
            if (c.skip_one_unwritten)
                tl.frame(-1, -1, -1);
            tl.frame(c.write, c.done, c.front, c.compile);
        });
        n++;
        EXPECT_NE(log.find("Morvo-hle-hitch: stutter #" + std::to_string(n) + " frame "), std::string::npos)
            << c.what << "\n" << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
    }
    uint32_t stutters, hangs;
    uint64_t dropped;
    hle_hitch_counts(&stutters, &hangs, &dropped);
    EXPECT_EQ(stutters, n);
    EXPECT_EQ(hangs, 0u);
    EXPECT_EQ(dropped, 1u);
}

TEST_F(Hitch, ADecoderHangIsReportedLiveThenAtTheNextSwap)
{
    Timeline tl;
    capture_stderr([&] { tl.regular(10); });
    double last_swap = tl.t - V;
    // The decoder (its own thread) goes into a flip stall right after the last swap and stays there.
    at(last_swap);
    std::thread([] {
        hle_hitch_thread(HLE_HITCH_DECODER);
        hle_hitch_mark(HLE_HITCH_FLIP);
    }).join();

    at(last_swap + 30);
    EXPECT_EQ(hle_hitch_watch_step(), 10u) << "a frame not yet overdue is polled every 10 ms";
    at(last_swap + 45);
    std::string log = capture_stderr([] { EXPECT_EQ(hle_hitch_watch_step(), 1u) << "overdue: sampled every ms"; });
    EXPECT_EQ(log, "");
    at(last_swap + 600);
    log = capture_stderr([] { hle_hitch_watch_step(); });
    EXPECT_NE(log.find("Morvo-hle-hitch: HANG started 0.60 s since frame 10: decoder waited 600 ms for the flip "
                       "(display) | render run for "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("| decoder cpu 0 idle 0 flip 600 trap 0 ring 0 arena 0 gpu 0"), std::string::npos) << log;
    at(last_swap + 900);
    log = capture_stderr([] { hle_hitch_watch_step(); });
    EXPECT_EQ(log, "") << "one live report a second";
    at(last_swap + 1700);
    log = capture_stderr([] { hle_hitch_watch_step(); });
    EXPECT_NE(log.find("HANG ongoing 1.70 s since frame 10: decoder waited 1700 ms for the flip (display)"),
              std::string::npos)
        << log;
    at(last_swap + 1800);
    log = capture_stderr([&] { hle_hitch_pb_swap(++tl.swap); });
    EXPECT_NE(log.find("Morvo-hle-hitch: HANG #1 frame 11: 1800.0 ms (expected 16.7, reported live): decoder waited "
                       "1800 ms for the flip (display) | vCPU cpu "),
              std::string::npos)
        << log;
    uint32_t stutters, hangs;
    uint64_t dropped;
    hle_hitch_counts(&stutters, &hangs, &dropped);
    EXPECT_EQ(hangs, 1u);
}

// Without the detail switch the monitor writes one line a second for the late frames of that second:
// how many, how many dropped, and the worst one with its cause; nothing for a second without any.
TEST_F(Hitch, WithoutTheDetailSwitchLateFramesMakeOneLineASecond)
{
    test_env("MORVO_HLE_HITCH", nullptr);
    hle_hitch_reset(fake_now, false);
    Timeline tl;
    std::string log = capture_stderr([&] {
        tl.regular(10);
        for (double front : {45.0, 60.0, 40.0}) {
            tl.frame(front - 5, front - 3, front, front - 10);
            tl.regular(3);
        }
        at(tl.t + 1200);
        hle_hitch_watch_step();
        at(tl.t + 2400);
        hle_hitch_watch_step();
    });
    EXPECT_EQ(log.find("stutter #"), std::string::npos) << log;
    size_t line = log.find(" late frames in 1.");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find("(0 dropped), the worst 60.0 ms: ", line), std::string::npos) << log;
    EXPECT_EQ(log.find("late frame", line + 20), std::string::npos) << "one line for the second\n" << log;
    uint32_t stutters, hangs;
    uint64_t dropped;
    hle_hitch_counts(&stutters, &hangs, &dropped);
    EXPECT_GE(stutters, 3u);
}

TEST_F(Hitch, SwitchesThresholdsPausesAndCadenceDecideWhatIsReported)
{
    // Without a presenter, swap gaps are judged alone: 50 ms at least.
    auto gaps = [](std::initializer_list<double> ms, bool pause_before_last = false) {
        return capture_stderr([&] {
            double t = 1000;
            uint32_t s = 0;
            at(t);
            hle_hitch_pb_swap(++s);
            size_t i = 0;
            for (double g : ms) {
                if (pause_before_last && ++i == ms.size())
                    hle_hitch_pause();
                t += g;
                at(t);
                hle_hitch_pb_swap(++s);
            }
        });
    };
    std::string log = gaps({30, 60});
    EXPECT_EQ(log.find("frame 2:"), std::string::npos) << log;
    EXPECT_NE(log.find("stutter #1 frame 3: 60.0 ms (expected 16.7): guest CPU-bound (0 draws) | vCPU cpu "),
              std::string::npos)
        << log;

    hle_hitch_reset(fake_now, false);
    test_env("MORVO_HLE_HANG_MS", "-5");
    log = gaps({499, 500});
    EXPECT_NE(log.find("hang >= 500 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("stutter #1 frame 2: 499.0 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("HANG #1 frame 3: 500.0 ms"), std::string::npos) << log;
    test_env("MORVO_HLE_HANG_MS", nullptr);

    hle_hitch_reset(fake_now, false);
    log = gaps({700, 700}, true);
    EXPECT_NE(log.find("HANG #1 frame 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("frame 3"), std::string::npos) << "a pause between two swaps leaves that gap out\n" << log;

    hle_hitch_reset(fake_now, false);
    test_env("MORVO_HLE_HITCH", "0");
    log = gaps({700});
    EXPECT_EQ(log, "");
    EXPECT_FALSE(hle_hitch_on());
    test_env("MORVO_HLE_HITCH", "1");
    hle_hitch_reset(fake_now, false);
    gaps({});
    EXPECT_TRUE(hle_hitch_on());
    test_env("MORVO_HLE_HITCH", nullptr);

    hle_hitch_reset(fake_now, false);
    for (int i = 0; i < 7; i++)
        hle_hitch_cadence_add(2);
    EXPECT_EQ(hle_hitch_cadence((float)V), 0.0f) << "seven samples give no cadence";
    hle_hitch_cadence_add(2);
    EXPECT_NEAR(hle_hitch_cadence((float)V), 2 * V, 0.01);
}

}   // namespace
