// The dashboard's save-states page over a slot the game saved: a game process saves slot 2 and quits;
// the dashboard, driven through the automation command file, goes home -> games -> the game -> "Load
// state", shows slot 2's thumbnail in its row and its preview, and choosing it starts the game's process
// with the slot's load word, which boots into the saved state and goes on from there.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

#include "tests/native/app/dash_auto.h"
#include "tests/support/xvfb.h"

TEST(DashStatesGuest, ASlotOfTheStatesPageStartsTheGameInItsState)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-dash-states-" + std::to_string(getpid());
    std::string data = dir + "/data", games = dir + "/games", cmd = dir + "/commands.txt", shots = dir + "/shots";
    for (const std::string &d : {dir, data, games, shots})
        mkdir(d.c_str(), 0755);
    {
        std::ifstream src(OMBRIX_GUEST_FRAME_ISO, std::ios::binary);
        std::ofstream(games + "/frame.iso", std::ios::binary) << src.rdbuf();
    }
    ASSERT_EQ(truncate((games + "/frame.iso").c_str(), 2 << 20), 0);   // the library lists images of 1 MiB and up
    std::ofstream(data + "/ombrix.ini") << "gamedir=" << games << "\nfullscreen=0\ncovers=0\nui.anim=0\n";
    std::ofstream(cmd).close();
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                    "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd, "MORVO_AUTO_DIR=" + shots};
    std::string states = data + "/states/4F4D0182.0";
    {
        Child game(OMBRIX_PATH, {games + "/frame.iso"}, env);
        ASSERT_TRUE(game.wait_for("frame: red shown 1")) << game.err();
        std::ofstream(cmd, std::ios::app) << "save 2\n";
        ASSERT_TRUE(game.wait_for("present: picture 1280x960 in " + states + "/slot2.bmp")) << game.err();
        std::ofstream(cmd, std::ios::app) << "quit\n";
        ASSERT_EQ(game.wait_exit(), 0) << game.err();
    }

    Display *xd = XOpenDisplay(x.display.c_str());
    ASSERT_NE(xd, nullptr);
    XWarpPointer(xd, None, DefaultRootWindow(xd), 0, 0, 0, 0, 1279, 1023);   // no hovering over a list
    XCloseDisplay(xd);
    Child c(OMBRIX_PATH, {}, env);
    DashAuto dash{c, cmd, shots};
    ASSERT_TRUE(dash.started()) << c.err();
    const Rgb accent = {0xd8, 0xff, 0x7a};
    ASSERT_TRUE(dash.shot("home", {{852, 198, {0x38, 0x8f, 0x11}, 16}})) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    ASSERT_TRUE(dash.shot("games", {{188, 300, accent, 24}})) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    ASSERT_TRUE(dash.shot("game", {{400, 180, accent, 24}})) << c.err();
    ASSERT_TRUE(dash.command("DOWN")) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    // The page on slot 1, empty; slot 2's row holds its thumbnail, the red picture of the save.
    ASSERT_TRUE(dash.shot("states", {{105, 246, {255, 0, 0}, 4}})) << c.err();
    ASSERT_TRUE(dash.command("DOWN")) << c.err();
    ASSERT_TRUE(dash.shot("slot2", {{938, 351, {255, 0, 0}, 4}})) << c.err();   // its preview
    std::ofstream(cmd, std::ios::app) << "OK\n";
    ASSERT_TRUE(c.wait_for("game started: process ")) << c.err();
    ASSERT_TRUE(c.wait_for("---- started again (a state loaded)")) << c.err();
    std::string err = c.err();
    size_t again = err.find("---- started again (a state loaded)");
    EXPECT_NE(err.find("loadstate=" + states + "/slot2.qvs"), std::string::npos) << err;
    ASSERT_TRUE(c.wait_for("frame: green shown 1")) << err.substr(again);
    err = c.err();
    EXPECT_NE(err.find("frame: green shown 1", again), std::string::npos) << err.substr(again);
    EXPECT_EQ(err.find("frame: set up", again), std::string::npos) << err.substr(again);

    std::ofstream(cmd, std::ios::app) << "quit\n";
    ASSERT_TRUE(c.wait_for("game ended with status 0")) << c.err();
    // The dashboard reads the lines written once the game's end is logged.
    std::ofstream(cmd, std::ios::app) << "quit\n";
    EXPECT_EQ(c.wait_exit(), 0) << c.err();
}
