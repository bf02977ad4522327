// The report gate on the test thread, with the scout and the decoder's held state as test callbacks:
// reads that need not wait, a report never written, the limits of its tables, and switching it off.
#include <gtest/gtest.h>

#include <string>

#include "hw/xbox/hle/mem/barrier_report.h"
#include "tests/support/stderr_capture.h"

namespace {

const uint32_t PA = 0x30000;   // a report page
uint32_t g_flips;              // what the scout has scanned
bool g_held;

uint32_t scout()
{
    return g_flips;
}

bool held()
{
    return g_held;
}

class ReportGate : public testing::Test {
protected:
    void SetUp() override
    {
        g_flips = 0;
        g_held = false;
        hle_barrier_set_report_scout(nullptr, nullptr);
        hle_barrier_set_report_scout(scout, held);
    }
    void TearDown() override { hle_barrier_set_report_scout(nullptr, nullptr); }
};

TEST_F(ReportGate, AReportWrittenBeforeTheReadOrPushedAfterTheLastFlipCostsNoWait)
{
    hle_barrier_report_pushed(PA, 0);
    EXPECT_TRUE(hle_barrier_report_armed(PA + 0xFFF));
    hle_barrier_report_decoded(PA);
    hle_barrier_report_written(PA);
    g_flips = 1;
    hle_barrier_report_pushed(PA + 0x10, 1);   // after the flip
    EXPECT_TRUE(hle_barrier_report_serve(PA + 4, false));
    EXPECT_EQ(hle_barrier_report_all_stats().waits, 0u);
    EXPECT_FALSE(hle_barrier_report_armed(PA)) << "opened by the read";
    EXPECT_EQ(hle_barrier_report_pending(PA + 0x10), 1u);
    hle_barrier_report_pushed(PA + 0x20, 1);
    EXPECT_TRUE(hle_barrier_report_armed(PA)) << "the next registration arms it again";
}

TEST_F(ReportGate, ADueReportNeverWrittenEndsTheReadAfterItsTimeOnceAndIsDropped)
{
    hle_barrier_report_pushed(PA, 0);
    g_flips = 1;
    std::string log = capture_stderr([] { EXPECT_TRUE(hle_barrier_report_serve(PA, true)); });
    EXPECT_NE(log.find("Morvo-hle-pb: report gate: page 00030000's reports not written in 30 ms"), std::string::npos)
        << log;
    HleRptStats st = hle_barrier_report_all_stats();
    EXPECT_EQ(st.waits, 1u);
    EXPECT_EQ(st.timeouts, 1u);
    EXPECT_GE(st.wait_ns, HLE_RPT_WAIT_NS);
    EXPECT_EQ(hle_barrier_report_pending(PA), 0u);
    hle_barrier_report_pushed(PA + 0x10, 1);   // re-arms the page; nothing due
    EXPECT_TRUE(hle_barrier_report_serve(PA, false));
    EXPECT_EQ(hle_barrier_report_all_stats().waits, 1u) << "the dropped report is not waited for again";

    // Switching the gate off opens the page and forgets the statistics.
    hle_barrier_report_pushed(PA + 0x20, 1);
    hle_barrier_set_report_scout(nullptr, nullptr);
    EXPECT_FALSE(hle_barrier_report_armed(PA));
    EXPECT_EQ(hle_barrier_report_pending(PA + 0x20), 0u);
    uint64_t waits, wait_ns, timeouts, held_n;
    hle_barrier_report_stats(&waits, &wait_ns, &timeouts, &held_n);
    EXPECT_EQ(waits + wait_ns + timeouts + held_n, 0u);
    hle_barrier_report_pushed(PA + 0x30, 1);
    EXPECT_EQ(hle_barrier_report_pending(PA + 0x30), 0u) << "an off gate registers nothing";
}

TEST_F(ReportGate, TheNinthPageAndThe257thReportAreDroppedAsOverflows)
{
    for (uint32_t p = 0; p < 9; p++)
        hle_barrier_report_pushed(PA + 0x1000 * p, 0);
    EXPECT_TRUE(hle_barrier_report_armed(PA + 0x7000));
    EXPECT_FALSE(hle_barrier_report_armed(PA + 0x8000));
    EXPECT_EQ(hle_barrier_report_pending(PA + 0x8000), 0u);
    for (uint32_t i = 8; i < HLE_RPT_ENTRIES + 1; i++)
        hle_barrier_report_pushed(PA + 16 * (i % 256), 0);
    EXPECT_EQ(hle_barrier_report_all_stats().overflows, 2u);
    // Written marks free the oldest entry of an address first.
    hle_barrier_report_written(PA);
    hle_barrier_report_pushed(PA + 0x8000, 0);
    EXPECT_EQ(hle_barrier_report_all_stats().overflows, 3u) << "still no ninth page";
    hle_barrier_report_pushed(PA + 0x10, 0);
    EXPECT_EQ(hle_barrier_report_all_stats().overflows, 3u) << "the freed entry is used";
}

}   // namespace
