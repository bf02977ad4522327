// The texts that choose what the debug captures take: the swaps of the render-target dump and the pixel
// of the pixel history.
#include "hw/xbox/hle/vk/diag/capture.h"
#include "hw/xbox/hle/vk/diag/pixhist.h"

#include <gtest/gtest.h>
#include <string>

// Runs tables of texts through two parsers, hle_capture_parse_range and hle_pixhist_parse,
// comparing first the returned verdict and then the parsed values with each row. A row that
// expects refusal checks the verdict alone, so the tests fix nothing about the outputs left by a
// refused text. Each check prints the row's text on failure, which tells the rows of a loop apart.
TEST(Capture, TheDumpedSwapsAndExtraIdsComeFromTheVariable)
{
    const struct {
        const char *text;
        bool on;
        uint64_t first, last;
        std::vector<uint32_t> extra;
    } k_cases[] = {
        {"100-102", true, 100, 102, {}},
        {"7", true, 7, 7, {}},
        {"5+12,0x20,010", true, 5, 5, {12, 0x20, 8}},
        {"3-4+1,2,3,4,5,6,7,8,9", true, 3, 4, {1, 2, 3, 4, 5, 6, 7, 8}},   // at most 8 extra ids
        {"9+4,x", true, 9, 9, {4}},                                        // a word that is no id ends the list
        {"0", false, 0, 0, {}},
        {"", false, 0, 0, {}},
        {"-3", false, 0, 0, {}},
    };
    for (const auto &c : k_cases) {
        uint64_t first, last;
        uint32_t extra[HLE_RTD_EXTRA], n;
        EXPECT_EQ(hle_capture_parse_range(c.text, &first, &last, extra, &n), c.on) << c.text;
        // The outputs start uninitialised in each round, so reading them after a refusal would
        // compare garbage.
        if (!c.on)
            continue;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(last, c.last) << c.text;
        EXPECT_EQ(std::vector<uint32_t>(extra, extra + n), c.extra) << c.text;
    }
    uint64_t first, last;
    uint32_t extra[HLE_RTD_EXTRA], n;
    EXPECT_FALSE(hle_capture_parse_range(nullptr, &first, &last, extra, &n));
}

TEST(Capture, ThePixelHistoryReadsItsPixelTargetSkipConstantsAndSwaps)
{
    // The values fill HlePixArgs in member order, so reordering its members changes what the rows
    // mean. In "10,10,7k*4" the 7 lands fourth, k makes the sixth 1 and *4 makes the seventh 4;
    // the seventh is 1 without a star, and also for *0.
    const struct {
        const char *text;
        bool ok;
        HlePixArgs a;
    } k_cases[] = {
        {"320,240", true, {0, 320, 240, 0, 0, 0, 1}},
        {"h320,240", true, {1, 320, 240, 0, 0, 0, 1}},
        {"10,10@5", true, {0, 10, 10, 0, 5, 0, 1}},
        {"10,10,7k*4", true, {0, 10, 10, 7, 0, 1, 4}},
        {"1,2*1", true, {0, 1, 2, 0, 0, 0, 1}},
        {"1,2*0", true, {0, 1, 2, 0, 0, 0, 1}},
        {"10", false, {}},
        {"h", false, {}},
        {"x,y", false, {}},
    };
    for (const auto &c : k_cases) {
        HlePixArgs a{};
        EXPECT_EQ(hle_pixhist_parse(c.text, &a), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(a.host, c.a.host) << c.text;
        EXPECT_EQ(a.x, c.a.x) << c.text;
        EXPECT_EQ(a.y, c.a.y) << c.text;
        EXPECT_EQ(a.target, c.a.target) << c.text;
        EXPECT_EQ(a.skip, c.a.skip) << c.text;
        EXPECT_EQ(a.keep, c.a.keep) << c.text;
        EXPECT_EQ(a.swaps, c.a.swaps) << c.text;
    }
}
