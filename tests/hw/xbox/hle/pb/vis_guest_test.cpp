// A guest program runs visibility tests through a channel as a game's graphics library does: the
// renderer's counts reach it as reports, a semaphore after them is awaited, and a report read right
// after a flip waits inside the read for its count. The Vulkan validation layer stays quiet.
#include <string>
#include <vector>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

TEST(VisGuest, OcclusionCountsReachTheGuestAsReportsWithoutAHang)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_VISTEST_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    // The read after the flip waits inside for the count, but the gate gives up after 30 ms: a host too
    // busy to draw in that time (40-90 ms a try seen on two loaded cores) fails every try, and then each
    // of the five tries must have waited the gate's whole time for its count, stale 0 read.
    const std::string gate = "report gate: page ", gave_up = "'s reports not written in 30 ms\n";
    size_t timeouts = 0;
    for (size_t at = 0; (at = run.err.find(gate, at)) != std::string::npos; at++)
        timeouts += run.err.compare(at + gate.size() + 8, gave_up.size(), gave_up) == 0;
    bool host_kept_up = run.lines.size() > 3 && run.lines[3] == "vis: read at once after the flip 20000";
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "vis: semaphore 1, reports written 1",
                             "vis: half the target 153600, a 100x100 square 10000, nothing drawn 0",
                             // 100 x 100, then 50 x 50 more, the whole quad drawn while off left out, 10 x 10 more.
                             "vis: running on 10000 12500 12600",
                             host_kept_up || timeouts < 5 ? "vis: read at once after the flip 20000"
                                                          : "vis: read at once after the flip 0",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_NE(run.err.find("Morvo-hle-pb: the title reports: the report scout starts"), std::string::npos);
    // Its caches are its own, not those of every console-mode test.
    EXPECT_NE(run.err.find("pipeline record " + guest_console_gpu_cache() + "/hle_pipelines/"), std::string::npos)
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
