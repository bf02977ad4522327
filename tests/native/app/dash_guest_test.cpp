// The program without a disc image is the dashboard. On a private X server, driven only through the
// automation command file: home -> games -> the game -> its settings, where the aspect row is stepped to
// 16:9 over the global 4:3 -> back -> play. The game's process runs the guest program with the game's own
// setting (its picture letterboxed) while the dashboard hides, quits, and the dashboard shows itself again
// and ends on "quit". Each step's picture is checked at chosen pixels.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

#include "tests/native/app/dash_auto.h"
#include "tests/support/xvfb.h"

namespace {

// The top-level window named exactly name: 1 mapped, 0 unmapped, -1 none; polled until it is want.
int mapped_soon(const std::string &display, const char *name, int want)
{
    Display *d = XOpenDisplay(display.c_str());
    int state = -1;
    wait_until(
        [&] {
            Window root = DefaultRootWindow(d), parent, *kids = nullptr;
            unsigned n = 0;
            state = -1;
            if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
                for (unsigned i = 0; i < n; i++) {
                    char *title = nullptr;
                    XWindowAttributes wa;
                    if (XFetchName(d, kids[i], &title) && title) {
                        if (strcmp(title, name) == 0 && XGetWindowAttributes(d, kids[i], &wa))
                            state = wa.map_state == IsViewable ? 1 : 0;
                        XFree(title);
                    }
                }
                if (kids)
                    XFree(kids);
            }
            return !d || state == want;
        },
        TEST_HANG_MS, 100000);
    if (d)
        XCloseDisplay(d);
    return state;
}

}  // namespace

TEST(DashGuest, HomeToPlayLaunchesTheGameWithItsOwnSettingsAndReturnsWhenItQuits)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-dash-" + std::to_string(getpid());
    std::string data = dir + "/data", games = dir + "/games", cmd = dir + "/commands.txt", shots = dir + "/shots";
    for (const std::string &d : {dir, data, games, shots})
        mkdir(d.c_str(), 0755);
    {
        std::ifstream src(OMBRIX_GUEST_FRAME_ISO, std::ios::binary);
        std::ofstream(games + "/frame.iso", std::ios::binary) << src.rdbuf();
    }
    // The library lists files of at least 1 MiB only: the image grows by zeros past its end.
    ASSERT_EQ(truncate((games + "/frame.iso").c_str(), 2 << 20), 0);
    std::ofstream(data + "/ombrix.ini") << "gamedir=" << games << "\nfullscreen=0\naspect=4:3\ncovers=0\nui.anim=0\n";
    std::ofstream(cmd).close();
    // The pointer out of every list: the windows appearing would otherwise hover-select the row under it.
    Display *xd = XOpenDisplay(x.display.c_str());
    ASSERT_NE(xd, nullptr);
    XWarpPointer(xd, None, DefaultRootWindow(xd), 0, 0, 0, 0, 1279, 1023);
    XCloseDisplay(xd);
    Child c(OMBRIX_PATH, {}, {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                              "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd, "MORVO_AUTO_DIR=" + shots});
    DashAuto dash{c, cmd, shots};
    ASSERT_TRUE(dash.started()) << c.err();
    const Rgb accent = {0xd8, 0xff, 0x7a};
    // Home, with "Games" selected: its button lit, "Memory" not.
    const std::vector<Probe> home = {{852, 198, {0x38, 0x8f, 0x11}, 16}, {852, 270, {0x12, 0x37, 0x07}, 16}};
    ASSERT_TRUE(dash.shot("home", home)) << c.err();

    ASSERT_TRUE(dash.command("OK")) << c.err();
    // The games screen: the one card, enlarged and outlined as the selected one.
    ASSERT_TRUE(dash.shot("games", {{188, 300, accent, 24}, {320, 300, {0x8c, 0xf0, 0x2a}, 24}})) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    // The game's page: the selection bar of its first row, "Play".
    ASSERT_TRUE(dash.shot("game", {{400, 180, accent, 24}})) << c.err();
    ASSERT_TRUE(dash.command("DOWN")) << c.err();
    ASSERT_TRUE(dash.command("DOWN")) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    // Its settings: the aspect row, stepped from the global setting through "auto" and "4:3" to "16:9".
    ASSERT_TRUE(dash.command("DOWN")) << c.err();
    ASSERT_TRUE(dash.shot("game_settings", {{70, 238, accent, 24}})) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    ASSERT_TRUE(dash.command("OK")) << c.err();
    ASSERT_TRUE(dash.command("BACK")) << c.err();
    ASSERT_TRUE(dash.shot("game_again", {{400, 180 + 2 * 60, accent, 24}})) << c.err();
    std::ifstream game_ini(data + "/games/4F4D0182.0.ini");
    std::string text((std::istreambuf_iterator<char>(game_ini)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("aspect=16:9\n"), std::string::npos) << text;

    ASSERT_TRUE(dash.command("UP")) << c.err();
    ASSERT_TRUE(dash.command("UP")) << c.err();
    std::ofstream(cmd, std::ios::app) << "OK\n";
    ASSERT_TRUE(c.wait_for("game started: process ")) << c.err();
    // The guest's red holds for seconds; on a loaded host its own wait for the picture may give up first.
    ASSERT_TRUE(c.wait_for("frame: red shown ")) << c.err();
    ASSERT_TRUE(c.wait_for("present: 640x480 into 1280x720")) << c.err();
    // The game's picture: 640x480 at 16:9 in its 1280x960 window leaves bars above and below.
    std::string game_bmp = shots + "/shot_play.bmp";
    std::ofstream(cmd, std::ios::app) << "shot play\n";
    ASSERT_TRUE(c.wait_for("present: picture 1280x960 in " + game_bmp)) << c.err();
    EXPECT_TRUE(near(bmp_pixel(game_bmp, 640, 480), {255, 0, 0}, 1)) << bmp_pixel(game_bmp, 640, 480);
    EXPECT_TRUE(near(bmp_pixel(game_bmp, 640, 60), {0, 0, 0}, 1)) << bmp_pixel(game_bmp, 640, 60);
    // The dashboard hides while the game runs (8 s after the launch at the latest).
    EXPECT_EQ(mapped_soon(x.display, "ombrix", 0), 0);

    std::ofstream(cmd, std::ios::app) << "quit\n";
    ASSERT_TRUE(c.wait_for("game ended with status 0")) << c.err();
    EXPECT_EQ(mapped_soon(x.display, "ombrix", 1), 1);
    // Back on the game's page, where the dashboard was left.
    ASSERT_TRUE(dash.shot("returned", {{400, 180, accent, 24}})) << c.err();
    ASSERT_TRUE(dash.command("BACK")) << c.err();
    ASSERT_TRUE(dash.command("BACK")) << c.err();
    ASSERT_TRUE(dash.shot("home_again", home)) << c.err();
    std::ofstream(cmd, std::ios::app) << "quit\n";
    EXPECT_EQ(c.wait_exit(), 0) << c.err();
}
