// Code probes: the list in MORVO_HLE_PROBE and which hits are logged. Hits come with a register snapshot
// and no guest memory here (the stack words read as zeros); a running title's hits are in
// tests/hw/xbox/hle/vk/probe_guest_test.cpp.
#include "hw/xbox/hle/core/probe.h"
#include "hw/xbox/hle/core/title.h"
#include "native/core/props.h"
#include "native/hle/host.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string register_list(const char *list, uint32_t *n)
{
    test_env("MORVO_HLE_PROBE", list);
    std::string log = capture_stderr([&] { *n = hle_probe_register(); });
    test_env("MORVO_HLE_PROBE", nullptr);
    return log;
}

}  // namespace

TEST(HleProbe, TheListTakesUpToEightDistinctNonZeroAddresses)
{
    hle_title_reset(HLE_POSTURE_REPLACE);
    struct Case {
        const char *list;
        std::vector<std::string> logged;   // in order
        std::vector<uint32_t> not_probes;
    } cases[] = {
        // A repeated address and 0 are skipped; counts are decimal.
        {"11000:3,11000,0,11200", {"probe at 00011000 (first 3 logged)", "probe at 00011200 (first 16 logged)"}, {0}},
        // A ninth address is not taken.
        {"1,2,3,4,5,6,7,8,9",
         {"probe at 00000001", "probe at 00000002", "probe at 00000003", "probe at 00000004", "probe at 00000005",
          "probe at 00000006", "probe at 00000007", "probe at 00000008"},
         {9}},
        // Parsing stops at the first item not followed by a comma.
        {"12000;13000,14000", {"probe at 00012000 (first 16 logged)"}, {0x13000, 0x14000}},
        // An address beyond 32 bits is no guest address.
        {"123456789,15000:2", {"probe at 00015000 (first 2 logged)"}, {0x23456789}},
        {"", {}, {0x11000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        uint32_t n = 0;
        std::string log = register_list(c.list, &n);
        EXPECT_EQ(n, c.logged.size());
        EXPECT_EQ(count(log, "probe at "), c.logged.size()) << log;
        size_t at = 0;
        for (const std::string &want : c.logged) {
            at = log.find("Morvo-hle-probe: " + want, at);
            ASSERT_NE(at, std::string::npos) << want << "\n" << log;
            unsigned va = std::stoul(want.substr(9, 8), nullptr, 16);
            EXPECT_TRUE(hle_probe_at(va));
        }
        for (uint32_t va : c.not_probes)
            EXPECT_FALSE(hle_probe_at(va));
    }
    // Outside push-buffer mode no address is a probe.
    uint32_t n;
    register_list("11000", &n);
    hle_title_reset(HLE_POSTURE_OFF);
    EXPECT_FALSE(hle_probe_at(0x11000));
}

TEST(HleProbe, LogsTheFirstHitsAndEveryThousandthAndRearmsThroughTheProperty)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    hle_title_reset(HLE_POSTURE_REPLACE);
    uint32_t n;
    register_list("11000,11200:2", &n);
    ASSERT_EQ(n, 2u);
    HleHostCpu a = {1, 2, 3, 4, 0x7000, 6, 7, 8, 0x11000, 0x202, 0, 0};
    HleHostCpu b = a, other = a;
    b.pc = 0x11200;
    other.pc = 0x11100;
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 1000; i++)
            hle_probe_hit(&a);
        for (int i = 0; i < 3; i++)
            hle_probe_hit(&b);
        hle_probe_hit(&other);   // no probe there: nothing counted
    });
    EXPECT_EQ(count(log, "Morvo-hle-probe: 00011000 #"), 17u) << log;
    EXPECT_NE(log.find("00011000 #16 eax 00000001 ecx 00000002 edx 00000003 ebx 00000004 esi 00000007 edi 00000008 "
                       "ebp 00000006 | esp 00007000: 00000000 00000000"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("00011000 #17 "), std::string::npos);
    EXPECT_NE(log.find("00011000 #1000 "), std::string::npos);
    EXPECT_EQ(count(log, "00011200 #"), 2u);
    EXPECT_EQ(hle_probe_hits(0x11000), 1000u);
    EXPECT_EQ(hle_probe_hits(0x11200), 3u);
    EXPECT_EQ(hle_probe_hits(0x11100), 0u);

    // The property changes: the 1024th call after the first look sees it and counts start again.
    nc_win_prop_set("debug.morvo.probe", "again");
    log = capture_stderr([&] {
        for (int i = 0; i < 21; i++)
            hle_probe_hit(&b);
    });
    EXPECT_NE(log.find("Morvo-hle-probe: re-armed (again)"), std::string::npos) << log;
    EXPECT_EQ(hle_probe_hits(0x11000), 0u);
    EXPECT_EQ(hle_probe_hits(0x11200), 1u);   // the look comes before the hit that makes it
    nc_win_prop_set("debug.morvo.probe", nullptr);
}
