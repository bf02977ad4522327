// The in-game menu over a running guest, twice: the automation opens it, the window shows the menu's
// tint over a still of the game's last picture (read back from the X server and in the menu's own
// automation picture), the guest stays paused while it is open, and after "Resume" the game presents its
// own frames again and the guest goes on.
#include <X11/keysym.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

#include "tests/support/pixel.h"
#include "tests/support/xvfb.h"

namespace {

// The window's pixel once it is near one of wants, or the last one read.
Rgb x_pixel_soon(Display *d, ::Window w, int x, int y, const std::vector<Rgb> &wants)
{
    return x_pixel_until(d, w, x, y, wants, 4);
}

// The menu's tint at its bottom (0xe1001800) over the still colour.
Rgb tinted(Rgb still)
{
    auto mix = [](int s, int t) { return (int)((t * 225 + s * 30) / 255.0 + 0.5); };
    return Rgb{mix(still.r, 0), mix(still.g, 0x18), mix(still.b, 0)};
}

// A key press and release sent to the window.
void send_key(Display *d, ::Window w, KeySym sym)
{
    XKeyEvent k{};
    k.type = KeyPress;
    k.display = d;
    k.window = w;
    k.root = DefaultRootWindow(d);
    k.keycode = XKeysymToKeycode(d, sym);
    k.same_screen = True;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSendEvent(d, w, True, KeyPressMask, (XEvent *)&k);
    k.type = KeyRelease;
    XSendEvent(d, w, True, KeyReleaseMask, (XEvent *)&k);
    XFlush(d);
}

}  // namespace

TEST(MenuGuest, TheMenuPausesOverAStillAndTheGamePresentsAgainTwice)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-menu-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt", shots = dir + "/shots";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    auto command = [&](const std::string &line) { std::ofstream(cmd, std::ios::app) << line << "\n"; };
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "OMBRIX_DATA_DIR=" + data,
             "MORVO_AUTO_CMD=" + cmd, "MORVO_AUTO_DIR=" + shots});
    ASSERT_TRUE(c.wait_for("present: 640x480 into ")) << c.err();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    ::Window w = x_find_window(d, "ombrix - frame.iso");
    ASSERT_NE(w, 0u);
    XWindowAttributes wa;
    XGetWindowAttributes(d, w, &wa);
    const int cx = wa.width / 2, cy = wa.height / 2, bx = 2, by = wa.height - 3;

    struct Episode {
        const char *shown, *next, *close;
        Rgb colour, next_colour;
        bool hold;   // stay open past the colour's whole hold to show the pause
    } episodes[] = {
        {"red", "green", "OK", {255, 0, 0}, {0, 255, 0}, true},
        {"green", "blue", "BACK", {0, 255, 0}, {0, 0, 255}, false},
    };
    for (size_t i = 0; i < 2; i++) {
        const Episode &e = episodes[i];
        SCOPED_TRACE(e.shown);
        ASSERT_TRUE(c.wait_for(std::string("frame: ") + e.shown + " shown 1")) << c.err();
        command("menu");
        ASSERT_TRUE(c.wait_count("in-game menu: open", i + 1)) << c.err();
        EXPECT_EQ(c.err().find("(no still picture)"), std::string::npos);
        Rgb corner = x_pixel_soon(d, w, bx, by, {tinted(e.colour)});
        EXPECT_TRUE(near(corner, tinted(e.colour), 4)) << corner << " want " << tinted(e.colour);

        // The menu's own picture, by its automation.
        std::string name = "menu" + std::to_string(i), bmp = shots + "/shot_" + name + ".bmp";
        command("shot " + name);
        ASSERT_TRUE(c.wait_for("picture " + bmp)) << c.err();
        int bw = 0, bh = 0;
        Rgb shot = bmp_pixel(bmp, bx, by, &bw, &bh);
        EXPECT_TRUE(near(shot, tinted(e.colour), 4)) << shot;
        EXPECT_EQ(bw, wa.width);
        EXPECT_EQ(std::abs(bh), wa.height);   // rows either way up

        if (e.hold) {
            usleep(6500000);   // longer than the guest holds a colour: it would have moved on unpaused
            EXPECT_EQ(c.err().find(std::string("frame: ") + e.next + " shown 1"), std::string::npos);
            corner = x_pixel(d, w, bx, by);
            EXPECT_TRUE(near(corner, tinted(e.colour), 4)) << corner;
        }

        command(e.close);
        ASSERT_TRUE(c.wait_count("in-game menu: closed (resume)", i + 1)) << c.err();
        // The game's own frames again: no tint, and the guest goes on to its next colour.
        Rgb mid = x_pixel_soon(d, w, cx, cy, {e.colour, e.next_colour});
        EXPECT_TRUE(near(mid, e.colour, 1) || near(mid, e.next_colour, 1)) << mid;
        ASSERT_TRUE(c.wait_for(std::string("frame: ") + e.next + " shown 1")) << c.err();
        mid = x_pixel_soon(d, w, bx, by, {e.next_colour});
        EXPECT_TRUE(near(mid, e.next_colour, 1)) << mid;
    }
    XCloseDisplay(d);
    command("quit");
    EXPECT_EQ(c.wait_exit(), 0);
}

// The menu's slot picker: saving into slot 2 writes the savestate and its thumbnail; in load mode the
// empty slot 1 does nothing, slot 2's row previews its thumbnail, and choosing it starts the program
// again into the saved state, from which the guest goes on.
TEST(MenuGuest, ThePickerSavesASlotAndLoadingItRestartsIntoIt)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-menu-slots-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt", shots = dir + "/shots";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "OMBRIX_DATA_DIR=" + data,
             "MORVO_AUTO_CMD=" + cmd, "MORVO_AUTO_DIR=" + shots});
    // The menu acts on every line it reads at once in one frame: each line goes with a picture request
    // and the next waits for that picture, taken at the end of the frame that read the line.
    int sync = 0;
    auto command = [&](const std::string &line) {
        std::string name = "sync" + std::to_string(++sync);
        std::ofstream(cmd, std::ios::app) << line << "\nshot " << name << "\n";
        ASSERT_TRUE(c.wait_for("picture " + shots + "/shot_" + name + ".bmp")) << c.err();
    };
    ASSERT_TRUE(c.wait_for("frame: red shown 1")) << c.err();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    ::Window w = x_find_window(d, "ombrix - frame.iso");
    ASSERT_NE(w, 0u);
    XWindowAttributes wa;
    XGetWindowAttributes(d, w, &wa);
    // The menu shown over the still colour; it reads the command file on from its "menu" line.
    auto menu_up = [&](size_t times, Rgb still) {
        std::ofstream(cmd, std::ios::app) << "menu\n";
        ASSERT_TRUE(c.wait_count("in-game menu: open", times)) << c.err();
        Rgb corner = x_pixel_soon(d, w, 2, wa.height - 3, {tinted(still)});
        ASSERT_TRUE(near(corner, tinted(still), 4)) << corner;
    };

    menu_up(1, {255, 0, 0});
    for (const char *line : {"DOWN", "OK", "DOWN", "OK"})
        command(line);
    ASSERT_TRUE(c.wait_for("in-game menu: closed (save)")) << c.err();
    std::string states = data + "/states/4F4D0182.0";
    ASSERT_TRUE(c.wait_for("savestate 2: saved")) << c.err();
    ASSERT_TRUE(c.wait_for("present: picture 1280x960 in " + states + "/slot2.bmp")) << c.err();

    ASSERT_TRUE(c.wait_for("frame: green shown 1")) << c.err();
    menu_up(2, {0, 255, 0});
    for (const char *line : {"DOWN", "DOWN", "OK", "OK"})   // load mode; slot 1 is empty
        command(line);
    EXPECT_EQ(c.count("in-game menu: closed"), 1u);
    command("DOWN");
    // The preview beside the list: slot 2's thumbnail, a red picture.
    float scale = wa.height / 720.0f, pw = wa.width / scale / 2 - 104;
    int px = (int)((wa.width / scale / 2 + 30 + pw / 2) * scale), py = (int)((150 + 0.375f * pw) * scale);
    Rgb preview = x_pixel_soon(d, w, px, py, {{255, 0, 0}});
    EXPECT_TRUE(near(preview, {255, 0, 0}, 4)) << preview;
    command("OK");
    ASSERT_TRUE(c.wait_for("in-game menu: closed (load)")) << c.err();
    ASSERT_TRUE(c.wait_for("---- started again (a state loaded)")) << c.err();
    std::string err = c.err();
    size_t again = err.find("---- started again (a state loaded)");
    EXPECT_NE(err.find("\"loadstate=" + states + "/slot2.qvs\""), std::string::npos) << err;
    ASSERT_TRUE(c.wait_count("frame: green shown 1", 2)) << err.substr(again);   // the first before the save
    err = c.err();
    EXPECT_NE(err.find("frame: green shown 1", again), std::string::npos) << err.substr(again);
    EXPECT_EQ(err.find("frame: set up", again), std::string::npos) << err.substr(again);
    XCloseDisplay(d);
}

// A game the player paused (the pause key) stays paused after the menu's "Resume", opened by its own key
// (F1), until the player resumes it.
TEST(MenuGuest, APausedGameStaysPausedAfterTheMenu)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-menu-pause-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "OMBRIX_DATA_DIR=" + data,
             "MORVO_AUTO_CMD=" + cmd});
    ASSERT_TRUE(c.wait_for("frame: red shown 1")) << c.err();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    ::Window w = x_find_window(d, "ombrix - frame.iso");
    ASSERT_NE(w, 0u);
    XWindowAttributes wa;
    XGetWindowAttributes(d, w, &wa);
    send_key(d, w, XK_F2);
    ASSERT_TRUE(c.wait_for("Morvo-app: paused\n")) << c.err();
    send_key(d, w, XK_F1);
    ASSERT_TRUE(c.wait_for("in-game menu: open")) << c.err();
    Rgb corner = x_pixel_soon(d, w, 2, wa.height - 3, {tinted({255, 0, 0})});
    ASSERT_TRUE(near(corner, tinted({255, 0, 0}), 4)) << corner;
    std::ofstream(cmd, std::ios::app) << "OK\n";
    ASSERT_TRUE(c.wait_for("in-game menu: closed (resume)")) << c.err();
    Rgb mid = x_pixel_soon(d, w, wa.width / 2, wa.height / 2, {{255, 0, 0}});
    EXPECT_TRUE(near(mid, {255, 0, 0}, 1)) << mid;   // the game's own picture again, still paused
    usleep(6500000);
    EXPECT_EQ(c.err().find("frame: green shown 1"), std::string::npos);
    send_key(d, w, XK_F2);
    ASSERT_TRUE(c.wait_for("Morvo-app: resumed\n")) << c.err();
    EXPECT_TRUE(c.wait_for("frame: green shown 1")) << c.err();
    XCloseDisplay(d);
}

// A setting changed in the menu holds across a restart: the game started with showfps=1 on its command
// line, the menu turns "Show frame rate" off (written to the settings file), and loading a state starts
// the program again without the command line's showfps=1, which would undo the change.
TEST(MenuGuest, ASettingChangedInTheMenuHoldsWhenAStateIsLoaded)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-menu-keep-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt", shots = dir + "/shots";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    // The folder (settings, states and their pictures, some 120 MB) goes once the game has ended, unless
    // something failed: declared before the game so that it is removed after it.
    struct Folder {
        std::string path;
        ~Folder()
        {
            std::error_code ec;
            if (!testing::Test::HasFailure())
                std::filesystem::remove_all(path, ec);
        }
    } folder{dir};
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0", "showfps=1"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "OMBRIX_DATA_DIR=" + data,
             "MORVO_AUTO_CMD=" + cmd, "MORVO_AUTO_DIR=" + shots});
    int sync = 0;
    auto command = [&](const std::string &line) {
        std::string name = "sync" + std::to_string(++sync);
        std::ofstream(cmd, std::ios::app) << line << "\nshot " << name << "\n";
        ASSERT_TRUE(c.wait_for("picture " + shots + "/shot_" + name + ".bmp")) << c.err();
    };
    auto menu_up = [&](size_t times) {
        std::ofstream(cmd, std::ios::app) << "menu\n";
        ASSERT_TRUE(c.wait_count("in-game menu: open", times)) << c.err();
    };
    ASSERT_TRUE(c.wait_for("frame: red shown 1")) << c.err();
    menu_up(1);
    // Settings, its first tab, "Show frame rate" (the eighth row): off; back to the menu; save into slot 1.
    for (int i = 0; i < 5; i++)
        command("DOWN");
    command("OK");
    for (int i = 0; i < 7; i++)
        command("DOWN");
    for (const char *line : {"OK", "BACK", "UP", "UP", "UP", "UP", "OK", "OK"})
        command(line);
    ASSERT_TRUE(c.wait_for("in-game menu: closed (save)")) << c.err();
    EXPECT_TRUE(c.wait_for("showfps: changed in the menu; the command line's showfps=1 no longer counts")) << c.err();
    ASSERT_TRUE(c.wait_for("savestate 1: saved")) << c.err();
    std::ifstream ini(data + "/ombrix.ini");
    std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("showfps=0\n"), std::string::npos) << text;

    menu_up(2);
    for (const char *line : {"DOWN", "DOWN", "OK", "OK"})   // load slot 1
        command(line);
    ASSERT_TRUE(c.wait_for("---- started again (a state loaded)")) << c.err();
    std::string err = c.err();
    size_t again = err.find("Morvo-app: running again: ");
    ASSERT_NE(again, std::string::npos) << err;
    std::string line = err.substr(again, err.find('\n', again) - again);
    EXPECT_EQ(line.find("showfps"), std::string::npos) << line;
    EXPECT_NE(line.find("\"fullscreen=0\""), std::string::npos) << line;
}
