// The pipeline statistics line: per-second differences of the six build counters, the jobs in flight
// and the table's size as they stand, and silence while nothing is in flight and nothing moved.
#include "hw/xbox/hle/vk/diag/pipe_stats.h"

#include <gtest/gtest.h>
#include <string>

TEST(PipeStats, TheLineShowsOneIntervalsDifferencesAndIsQuietWhenNothingMoved)
{
    const HlePipeStats prev{10, 4, 3, 7, 2, 50, 0, 40, 12};
    struct Case {
        const char *what;
        HlePipeStats now;
        const char *line;   // null: no line
    } cases[] = {
        {"nothing moved, nothing in flight", prev, nullptr},
        {"nothing moved, a build in flight", {10, 4, 3, 7, 2, 50, 1, 40, 12},
         "per s: cache=0 queued=0 built=0 inplace=0 inflight=1 prebuilt_used=0 skipped_draws=0 "
         "| pipelines 40 (prebuilt 12)"},
        {"every counter moved", {11, 6, 6, 11, 7, 56, 0, 49, 12},
         "per s: cache=1 queued=2 built=3 inplace=4 inflight=0 prebuilt_used=5 skipped_draws=6 "
         "| pipelines 49 (prebuilt 12)"},
        {"only skipped draws moved", {10, 4, 3, 7, 2, 51, 0, 40, 12},
         "per s: cache=0 queued=0 built=0 inplace=0 inflight=0 prebuilt_used=0 skipped_draws=1 "
         "| pipelines 40 (prebuilt 12)"},
    };
    for (const Case &c : cases) {
        char out[256] = "untouched";
        bool got = hle_pipe_stats_line(&prev, &c.now, out, sizeof out);
        EXPECT_EQ(got, c.line != nullptr) << c.what;
        EXPECT_EQ(std::string(out), c.line ? c.line : "untouched") << c.what;
    }
    char small[16];
    HlePipeStats moved = prev;
    moved.cache++;
    ASSERT_TRUE(hle_pipe_stats_line(&prev, &moved, small, sizeof small));
    EXPECT_EQ(std::string(small), "per s: cache=1 ") << "cut to the buffer";
}
