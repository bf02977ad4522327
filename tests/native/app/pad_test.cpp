// Host gamepads: two virtual SDL gamepads are hot-plugged as players 1 and 2, the second one's buttons
// (button 1 remapped to start in the settings file) reach the guest's USB driver, and the guest's rumble
// reaches that pad's rumble callback. No window: the terminal runner takes gamepads too.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/debug_lines.h"
#include "tests/support/spawn.h"

TEST(HostPads, VirtualPadsArePlayersOneAndTwoTheirButtonsReachTheGuestAndRumbleComesBack)
{
    std::string dir = testing::TempDir() + "ombrix-pads-" + std::to_string(getpid());
    std::string data = dir + "/data";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(data + "/ombrix.ini") << "map.p2.start = |b1\n";
    Child c(PAD_HOST_PATH, {OMBRIX_GUEST_OHCI_ISO, "console", "hdd=" + dir + "/hdd"},
            {"OMBRIX_DATA_DIR=" + data, "SDL_JOYSTICK_HIDAPI=0", "NC_PAD_SCRIPT", "NC_PAD_MASK", "NC_PADS", "MORVO_AUTO",
             "MORVO_AUTO_CMD"});
    EXPECT_EQ(c.wait_exit(), 0) << c.err();
    std::string err = c.err();
    std::vector<std::string> lines = guest_debug_lines(err);
    auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_NE(err.find("Morvo-app: controller for player 1: virtual one\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Morvo-app: controller for player 2: virtual two\n"), std::string::npos) << err;
    EXPECT_TRUE(has("pad: first cc 0 (20) 00 14 buttons 0000 analog 00 00 00 00 00 00 00 00 sticks 0 0 0 0")) << err;
    EXPECT_TRUE(has("pad: later cc 0 (20) 00 14 buttons 0010 analog ff ff 00 00 00 00 00 00 sticks 0 0 0 0")) << err;
    // The guest sets two strengths a moment apart; the main loop hands on what it finds at its pass, the
    // last one at least.
    EXPECT_NE(err.find("virtual pad 2: rumble ffff 0000\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("virtual pad 1: rumble"), std::string::npos) << err;
}
