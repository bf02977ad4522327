// The game process with its window on a private X server: the guest boots on the core thread while the
// main loop runs, automation commands reach the guest's USB driver as pad input, "quit" and closing the
// window end the process with status 0.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/debug_lines.h"
#include "tests/support/xvfb.h"

namespace {

struct GameWindow : testing::Test {
    Xvfb x;
    std::string dir, data, cmd;

    void SetUp() override
    {
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        dir = testing::TempDir() + "ombrix-window-" + std::to_string(getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        data = dir + "/data";
        cmd = dir + "/commands.txt";
        mkdir(dir.c_str(), 0755);
        mkdir(data.c_str(), 0755);
        std::ofstream(cmd).close();
    }

    std::vector<std::string> env() const
    {
        return {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd,
                "NC_PAD_SCRIPT", "NC_PAD_MASK", "NC_PADS"};
    }

    void command(const std::string &line) const
    {
        std::ofstream(cmd, std::ios::app) << line << "\n";
    }
};

}  // namespace

// The guest driver returns to the firmware once it rumbled, which ends the process.
TEST_F(GameWindow, AutomationPressesWhatTheGuestDriverReads)
{
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_OHCI_ISO, "fullscreen=0"}, env());
    ASSERT_TRUE(c.wait_for("Morvo-native-dbg: pad: first")) << c.err();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(x_find_window(d, "ombrix - ohci.iso"), 0u);
    XCloseDisplay(d);
    // One poll of the command file takes all four, so the guest sees them change together.
    command("START*30\nA*30\nLUP*30\nrright*30");
    EXPECT_EQ(c.wait_exit(), 0) << c.err();
    std::string err = c.err();
    std::vector<std::string> lines = guest_debug_lines(err);
    auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("pad: first cc 0 (20) 00 14 buttons 0000 analog 00 00 00 00 00 00 00 00 sticks 0 0 0 0")) << err;
    EXPECT_TRUE(has("pad: later cc 0 (20) 00 14 buttons 0010 analog ff 00 00 00 00 00 00 00 sticks 0 32767 32767 0"))
        << err;
    EXPECT_TRUE(has("pad: rumble out cc 0 (6), set report cc 0, get report 0101 cc 4")) << err;
    EXPECT_NE(err.find("Morvo-auto: 0 scripted actions, commands from " + cmd), std::string::npos) << err;
    EXPECT_NE(err.find("s: RRIGHT for 30.0 s"), std::string::npos) << err;
    // The log also lands in the data folder.
    std::ifstream log(data + "/ombrix.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Morvo-native-dbg: pad: later"), std::string::npos) << text;
}

// A console that stopped without a message leaves the window open; "quit" or closing it ends the process.
TEST_F(GameWindow, AStoppedConsoleKeepsTheWindowUntilQuitOrClose)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "quit");
        Child c(OMBRIX_PATH, {OMBRIX_GUEST_HELLO_ISO, "fullscreen=0"}, env());
        ASSERT_TRUE(c.wait_for("Morvo-app: core: stopped\n")) << c.err();
        // The main loop goes on after the stop: it reads two commands in two of its later passes.
        for (const char *button : {"A", "B"}) {
            command(button);
            ASSERT_TRUE(c.wait_for(std::string("s: ") + button + " for 0.2 s\n")) << c.err();
        }
        EXPECT_EQ(c.wait_exit(0), -1) << "still running\n" << c.err();
        Display *d = XOpenDisplay(x.display.c_str());
        ASSERT_NE(d, nullptr);
        ::Window w = x_find_window(d, "ombrix - hello.iso");
        EXPECT_NE(w, 0u);
        if (close)
            x_close_window(d, w);
        else
            command("quit");
        XCloseDisplay(d);
        EXPECT_EQ(c.wait_exit(), 0) << c.err();
        std::string err = c.err();
        EXPECT_NE(err.find(close ? "Morvo-app: native core: leaving\n" : "s: quit\n"), std::string::npos) << err;
    }
}
