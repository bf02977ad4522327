// The per-swap debug poll's properties: each row sets a property (or the environment) before the first
// poll and again before the next one, three swaps later, and names the switch it expects and the line
// logged. No device is needed: without probes there is no report to take.
#include "hw/xbox/hle/vk/diag/draw_probe.h"
#include "hw/xbox/hle/vk/diag/draw_psframe.h"
#include "native/core/props.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

TEST(DrawPsframePoll, PropertiesSetTheDrawSwitches)
{
    struct Row {
        const char *name;
        const char *first, *second;   // before the first poll, before the second
        const char *env;              // "NAME=value" set for the row, or null
        const char *logged;           // at the second poll; null: nothing of its own
        std::function<bool(const HleDrawDebug &)> holds;
    } rows[] = {
        {"debug.morvo.eqtol", "", "0", nullptr, "Morvo-hle-pipe: EQUAL depth tests: exact",
         [](const HleDrawDebug &d) { return d.eqtol_off && !d.zeq_off; }},
        {"debug.morvo.eqtol", "", "1", nullptr, "Morvo-hle-pipe: EQUAL depth tests: a step behind, any in front",
         [](const HleDrawDebug &d) { return !d.eqtol_off && d.zeq_off; }},
        // 10 is neither "0" nor "1": both off again.
        {"debug.morvo.eqtol", "0", "10", nullptr,
         "Morvo-hle-pipe: EQUAL depth tests: a step behind, a few in front (the depth read)",
         [](const HleDrawDebug &d) { return !d.eqtol_off && !d.zeq_off; }},
        {"debug.morvo.probe", "", "1a2b,0,3c", nullptr, "Morvo-hle-probe: probe programs: 2 (1a2b,0,3c)",
         [](const HleDrawDebug &) {
             uint64_t p[HLE_PROBE_PROGRAMS];
             return hle_draw_probe_programs(p) == 2 && p[0] == 0x1a2b && p[1] == 0x3c;
         }},
        {"debug.morvo.norec", "", "3", nullptr, "Morvo-hle-pipe: norec=3 (1: no state cache, 2: no firstVertex)",
         [](const HleDrawDebug &d) { return d.norec == 3; }},
        {"debug.morvo.snap", "", "bias", nullptr,
         "Morvo-hle-pipe: vertex positions: all moved by the rounding bias (1/32 pixel)",
         [](const HleDrawDebug &d) { return d.snap_bias == 1; }},
        {"debug.morvo.probez", "", "8", nullptr, "Morvo-hle-probe: probed draws' depth test: overridden",
         [](const HleDrawDebug &) {
             uint64_t h = 0x99;
             hle_draw_probe_set_programs(&h, 1);   // compare op 7 (always) for its draws alone
             return hle_draw_probe_depth_op(0x99, 3) == 7 && hle_draw_probe_depth_op(0x98, 3) == 3;
         }},
        // A psframe text there before the first poll arms nothing; a change arms the swap after the poll.
        {"debug.morvo.psframe", "1", "1", nullptr, nullptr,
         [](const HleDrawDebug &d) { return d.psf_frame == -1; }},
        {"debug.morvo.psframe", "1", "2", nullptr, "Morvo-hle-pipe: psframe armed for swap 4 (maxn 0)",
         [](const HleDrawDebug &d) { return d.psf_frame == 4 && d.psf_nseen == 0; }},
        // With properties off nothing is read; the environment's dump swap still is.
        {"debug.morvo.eqtol", "", "0", "MORVO_NO_PROPS=1", nullptr,
         [](const HleDrawDebug &d) { return !d.eqtol_off; }},
        {"debug.morvo.probe", "", "1a2b", "MORVO_NO_PROPS=1", nullptr,
         [](const HleDrawDebug &) {
             uint64_t p[HLE_PROBE_PROGRAMS];
             return hle_draw_probe_programs(p) == 0;
         }},
        {"debug.morvo.psframe", "1", "2", "MORVO_NO_PROPS=1", nullptr,
         [](const HleDrawDebug &d) { return d.psf_frame == -1; }},
        {"debug.morvo.psframe", "", "", "MORVO_HLE_PSFRAME=7", nullptr,
         [](const HleDrawDebug &d) { return d.psf_frame == 7; }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.first + " -> " + r.second + " " + (r.env ? r.env : ""));
        std::string env = r.env ? r.env : "";
        std::string env_name = env.substr(0, env.find('='));
        if (r.env)
            test_env(env_name.c_str(), env.substr(env.find('=') + 1).c_str());
        nc_props_init(testing::TempDir().c_str(), nullptr);
        hle_draw_psframe_reset();
        hle_draw_probe_set_programs(nullptr, 0);
        hle_draw_probe_set_depth(0);
        nc_win_prop_set(r.name, r.first);
        hle_draw_psframe_poll(0);
        nc_win_prop_set(r.name, r.second);
        hle_draw_psframe_poll(1);   // not a poll swap: nothing read
        std::string log = capture_stderr([] { hle_draw_psframe_poll(3); });
        if (r.logged)
            EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
        EXPECT_TRUE(r.holds(*hle_draw_debug())) << log;
        EXPECT_EQ(hle_draw_debug()->prop_gen, 2u);
        nc_win_prop_set(r.name, nullptr);
        if (r.env)
            test_env(env_name.c_str(), nullptr);
    }
}
