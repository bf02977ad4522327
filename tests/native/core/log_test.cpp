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
