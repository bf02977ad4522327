#include "native/core/log.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "tests/support/stderr_capture.h"

TEST(Log, OneTaggedLine)
{
    EXPECT_EQ(capture_stderr([] { nc_log("Morvo-native-io", "open %s: %d", "x", 5); }), "Morvo-native-io: open x: 5\n");
}

TEST(Log, LongTextCutTo1023)
{
    std::string out = capture_stderr([] {
        std::string big(2000, 'a');
        nc_log("T", "%s", big.c_str());
    });
    EXPECT_EQ(out, "T: " + std::string(1023, 'a') + "\n");
}

TEST(Log, DumpLineTags)
{
    struct Case {
        const char *text;
        const char *line;
    };
    static const Case cases[] = {
        {"Morvo-native-stats:   12 switches\n\n", "Morvo-native-stats: 12 switches\n"},
        {"no colon here\n", "Morvo-native: no colon here\n"},
        {"     ", "Morvo-native: \n"},
        {"", "Morvo-native: \n"},
        {"k: v: w", "k: v: w\n"},
    };
    for (const Case &c : cases) {
        static const Case *cur;
        cur = &c;
        EXPECT_EQ(capture_stderr([] { nc_dump_line(-1, cur->text, strlen(cur->text)); }), cur->line) << c.text;
    }
    static std::string long_tag = std::string(70, 'x') + ": tail";
    EXPECT_EQ(capture_stderr([] { nc_dump_line(-1, long_tag.c_str(), long_tag.size()); }),
              "Morvo-native: " + long_tag + "\n");
}

TEST(Log, DumpLineToDescriptorIsUnchanged)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(nc_dump_line(p[1], "a: b\n", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(read(p[0], buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "a: b\n");
    close(p[0]);
    close(p[1]);
}

TEST(Log, CountCapLetsTheFirstLinesThrough)
{
    static std::atomic<uint32_t> s_logged;
    int passed = 0;
    for (int i = 0; i < 100; i++)
        passed += nc_log_cap(&s_logged, 16);
    EXPECT_EQ(passed, 16);
}

TEST(Log, RateCapPerSecondWindow)
{
    NcLogRate rate = {};
    uint64_t t = 5000000000ull;
    int passed = 0;
    for (int i = 0; i < 50; i++)
        passed += nc_log_rate(&rate, 10, t + (uint64_t)i * 1000000);   // 50 lines within 50 ms
    EXPECT_EQ(passed, 10);
    EXPECT_FALSE(nc_log_rate(&rate, 10, t + 999000000));
    EXPECT_TRUE(nc_log_rate(&rate, 10, t + 1000000000));              // a new window
    passed = 1;
    for (int i = 0; i < 20; i++)
        passed += nc_log_rate(&rate, 10, t + 1500000000);
    EXPECT_EQ(passed, 10);
}

namespace {
uint64_t g_now_ns;
uint64_t fake_now()
{
    return g_now_ns;
}
}  // namespace

// Repeats of a line within a second are counted, not written; the count follows in one line once the
// second is over, once a second while the repeats go on, and the line is written again after a quiet
// second. Another tag or text is another line; a flush writes what is still counted.
TEST(Log, RepeatsOfALineAreFoldedIntoOneLineASecond)
{
    nc_log_fold_reset(fake_now);
    nc_log_fold_on(true);
    std::string out = capture_stderr([] {
        struct {
            double t;
            const char *tag, *text;
        } calls[] = {
            {0.0, "T", "poll"}, {0.1, "T", "poll"}, {0.2, "U", "poll"}, {0.5, "T", "poll"}, {0.9, "T", "other"},
            {1.05, "T", "poll"}, {1.5, "T", "poll"}, {2.1, "T", "x"}, {3.6, "T", "poll"}, {3.7, "T", "poll"},
        };
        for (const auto &c : calls) {
            g_now_ns = (uint64_t)(c.t * 1e9);
            nc_log(c.tag, "%s", c.text);
        }
        nc_log_flush();
    });
    nc_log_fold_on(false);
    nc_log_fold_reset(nullptr);
    EXPECT_EQ(out, "T: poll\n"
                   "U: poll\n"
                   "T: other\n"
                   "T: ... 2 more like this in the last second\n"   // the second of 0.0 is over at 1.05
                   "T: ... 2 more like this in the last second\n"   // 1.05 and 1.5, at 2.1
                   "T: x\n"
                   "T: poll\n"                                      // after a quiet second
                   "T: ... 1 more like this in the last second\n"); // flushed
}
