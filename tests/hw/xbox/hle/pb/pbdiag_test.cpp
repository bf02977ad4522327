// The decoder's once-a-second report on a decoder record set by hand: the top-methods list, the main
// line's tail, the flip-stall and on-demand trace dumps, and the method log's budget from its property.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hw/xbox/hle/pb/pbdiag.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "native/compat/compat.h"
#include "native/core/props.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

namespace {

// Each test fills the global g_pb by hand, runs the report or one of its parts, and checks the
// text or the budget left behind. No guest program runs, so all figures are exact.
class PbDiag : public testing::Test {
protected:
    void SetUp() override
    {
        // The variables go before the properties are initialised. The DEBUG_ names are the
        // upper-case forms of the two properties set below, so values from the caller's shell
        // cannot disturb a test.
        test_env("MORVO_NO_PROPS", nullptr);
        unsetenv("DEBUG_MORVO_PBTRACE");
        unsetenv("DEBUG_MORVO_PBLOG");
        nc_props_init(testing::TempDir().c_str(), nullptr);
        // The decoder's record and the report's own memory are reset separately, and both must
        // start fresh because the report compares with what it saw before.
        hle_pb_reset();
        hle_pb_diag_reset();
        nc_gpu_trace_reset();
        hle_host_pb_mode(true);   // the trace records only in push-buffer mode
        for (int i = 0; i < 20; i++)
            hle_host_gpu_trace(NC_GTR_VBLANK, (uint32_t)i);
    }
    void TearDown() override
    {
        // Mode and properties are process-wide, so they are put back for whichever test runs next.
        hle_host_pb_mode(false);
        test_env("MORVO_NO_PROPS", nullptr);
        nc_props_init(nullptr, nullptr);
    }
    // Every call is a real report that moves the baselines for counts and property values, so the
    // order of calls within a test matters.
    static std::string report()
    {
        return capture_stderr([] { hle_pb_diag_report(); });
    }
};

TEST_F(PbDiag, TopMethodsListTheTwelveLargestSinceTheLastReport)
{
    char top[HLE_PB_DIAG_TOP_TEXT + 1];
    unsigned long long methods;
    hle_pb_diag_top(top, sizeof top, &methods);
    EXPECT_STREQ(top, "");
    EXPECT_EQ(methods, 0u);

    // Thirteen methods; the last two tie with the twelfth's count, so they do not displace it.
    for (uint32_t i = 0; i < 11; i++)
        g_pb.histogram[i % HLE_PB_SUBCH][0x100 + i] = 1000 - 16 * i;
    // Histogram columns are method addresses divided by 4, so 0x600 prints as 1800. Three entries
    // tie at 32 for the one place left, and subchannel 0's 1800 wins over 7:17fc, though that is
    // set first.
    g_pb.histogram[7][0x17FC / 4] = 32;
    g_pb.histogram[0][0x600] = 32;
    g_pb.histogram[0][0x601] = 32;
    hle_pb_diag_top(top, sizeof top, &methods);
    EXPECT_STREQ(top, " 0:0400=1000 1:0404=984 2:0408=968 3:040c=952 4:0410=936 5:0414=920 6:0418=904 7:041c=888 "
                      "0:0420=872 1:0424=856 2:0428=840 0:1800=32");
    // The total also covers methods left off the list: the eleven large counts give 11000 - 16 *
    // 55 = 10120, the three ties 96.
    EXPECT_EQ(methods, 10120u + 96u);

    // The count is now 48, of which 32 were already reported, leaving 16.
    g_pb.histogram[7][0x17FC / 4] += 16;
    hle_pb_diag_top(top, sizeof top, &methods);
    EXPECT_STREQ(top, " 7:17fc=16") << "differences since the previous report";
    EXPECT_EQ(methods, 16u);
}

TEST_F(PbDiag, TheMainLineEndsWithTheConditionAndAnEmptyTopList)
{
    std::string log = report();
    EXPECT_NE(log.find("Morvo-hle-pb: kicks 0 words 0 headers 0 methods 0 faults 0 GET 00000000 PUT "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" | top\n"), std::string::npos) << "no method since the last report\n" << log;
    EXPECT_EQ(log.find("catch-up:"), std::string::npos) << "no catch-up line while the count stands\n" << log;
    EXPECT_EQ(log.find("report gate:"), std::string::npos) << log;

    // Pairs of method and count, printed in hex with the largest count first; 66 stays ahead of 77
    // at equal counts. The total before the bracket is a separate counter, still 0 here.
    g_pb.trap_table[0] = {0x66, 3};
    g_pb.trap_table[1] = {0x1234, 9};
    g_pb.trap_table[2] = {0x77, 3};
    g_pb.trap_other = 2;
    g_pb.trap_wait = 1;
    log = report();
    EXPECT_NE(log.find(" traps 0 (1234=9 66=3 77=3 other=2) runs "), std::string::npos) << log;
    EXPECT_NE(log.find(" (trap) | top\n"), std::string::npos) << log;
}

TEST_F(PbDiag, ALongFlipStallAndEachChangeOfThePropertyDumpTheTraceOnce)
{
    nc_win_prop_set("debug.morvo.pbtrace", "1");
    g_pb.flip_wait = 1;
    g_pb.flip_wait_mark = 5;
    // Backdated by 150 ms, past the 100 ms limit, so the test need not sleep.
    g_pb.flip_wait_since = nc_mono_ns() - 150000000ull;
    std::string log = report();
    EXPECT_NE(log.find("Morvo-native-trace: flip stall over 100 ms: 20 GPU events"), std::string::npos) << log;
    EXPECT_NE(log.find(" (flip stall) | top\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("on demand"), std::string::npos) << "a value set before the first report dumps nothing\n" << log;

    log = report();
    EXPECT_EQ(log.find("flip stall over"), std::string::npos) << "one such dump per start\n" << log;
    EXPECT_EQ(log.find("on demand"), std::string::npos) << log;

    // The value before is "1". An empty value dumps nothing but is remembered, so the same "2"
    // counts as a change afterwards. Dumping leaves the 20 events in place.
    struct Step {
        const char *value;
        bool dumps;
    } steps[] = {{"2", true}, {"2", false}, {"", false}, {"2", true}};
    for (const Step &s : steps) {
        nc_win_prop_set("debug.morvo.pbtrace", s.value);
        log = report();
        EXPECT_EQ(log.find("Morvo-native-trace: on demand: 20 GPU events") != std::string::npos, s.dumps)
            << "value '" << s.value << "'\n" << log;
    }

    // The stall in g_pb survives this reset; only the memory of having dumped it is cleared.
    hle_pb_diag_reset();   // push-buffer mode started again
    log = report();
    EXPECT_NE(log.find("flip stall over 100 ms"), std::string::npos) << log;

    test_env("MORVO_NO_PROPS", "1");
    nc_props_init(testing::TempDir().c_str(), nullptr);
    nc_win_prop_set("debug.morvo.pbtrace", "3");
    report();
    nc_win_prop_set("debug.morvo.pbtrace", "4");
    EXPECT_EQ(report().find("on demand"), std::string::npos) << "MORVO_NO_PROPS turns the property off";
}

TEST_F(PbDiag, TheMethodLogBudgetFollowsChangesOfItsProperty)
{
    g_pb.log_budget = 3;
    nc_win_prop_set("debug.morvo.pblog", "7");
    hle_pb_diag_poll_log();
    EXPECT_EQ(g_pb.log_budget, 3u) << "the value seen first is no change";
    nc_win_prop_set("debug.morvo.pblog", "25");
    hle_pb_diag_poll_log();
    EXPECT_EQ(g_pb.log_budget, 25u);
    // Stands for a budget used up by logging.
    g_pb.log_budget = 0;
    hle_pb_diag_poll_log();
    EXPECT_EQ(g_pb.log_budget, 0u) << "an unchanged value does not refill the budget";
    nc_win_prop_set("debug.morvo.pblog", nullptr);
    hle_pb_diag_poll_log();
    EXPECT_EQ(g_pb.log_budget, 0u) << "an empty value leaves it";
}

}   // namespace
