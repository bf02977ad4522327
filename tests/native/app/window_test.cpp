// The game process with its window on a private X server: the guest boots on the core thread while the
// main loop runs, automation commands reach the guest's USB driver as pad input, "quit" and closing the
// window end the process with status 0.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/debug_lines.h"
#include "tests/support/pixel.h"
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

// A guest that stopped by itself (here its bug check) leaves the window open over its last picture,
// saying so with the reason; "quit" or closing the window ends the process.
TEST_F(GameWindow, AStoppedConsoleKeepsTheWindowUntilQuitOrClose)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "quit");
        Child c(OMBRIX_PATH, {OMBRIX_GUEST_HELLO_ISO, "fullscreen=0"}, env());
        ASSERT_TRUE(c.wait_for("Morvo-app: the game stopped: KeBugCheck(00001234)")) << c.err();
        // The main loop goes on after the stop: it reads two commands in two of its later passes.
        for (const char *button : {"A", "B"}) {
            command(button);
            ASSERT_TRUE(c.wait_for(std::string("s: ") + button + " for 0.2 s\n")) << c.err();
        }
        EXPECT_EQ(c.wait_exit(0), -1) << "still running\n" << c.err();
        Display *d = XOpenDisplay(x.display.c_str());
        ASSERT_NE(d, nullptr);
        ::Window w = x_find_window(d, "ombrix - hello.iso");
        ASSERT_NE(w, 0u);
        // The message's band across the middle (dark green over the guest's black picture), black above it.
        XWindowAttributes wa;
        XGetWindowAttributes(d, w, &wa);
        Rgb band = x_pixel(d, w, 4, wa.height / 2), above = x_pixel(d, w, 4, wa.height / 8);
        EXPECT_TRUE(near(band, {0, 16, 0}, 6)) << band;
        EXPECT_TRUE(near(above, {0, 0, 0}, 2)) << above;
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

namespace {

// The top-level window named exactly name, or 0 (SDL's message box is titled "ombrix").
::Window x_find_exact(Display *d, const char *name)
{
    ::Window root = DefaultRootWindow(d), parent, *kids = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &kids, &n))
        return 0;
    // The name as a text property: SDL's message box sets it in UTF-8, which XFetchName does not return.
    for (unsigned i = 0; i < n && !found; i++) {
        XTextProperty title;
        if (XGetWMName(d, kids[i], &title) && title.value) {
            if (strcmp((const char *)title.value, name) == 0)
                found = kids[i];
            XFree(title.value);
        }
    }
    if (kids)
        XFree(kids);
    return found;
}

}  // namespace

// A failure the game can't go on from reaches the user in a message box over its window (SDL's, or the
// desktop's dialog program where the display lacks the fonts SDL draws with), and the process ends with
// status 1 once it is closed: a file that is no disc image, and a renderer that can't start because its
// Vulkan loader is not there.
TEST_F(GameWindow, AFailureEndsInTheMessageBox)
{
    std::string garbage = dir + "/garbage.iso";
    std::string bytes(256 * 1024, 0);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i * 2654435761u >> 13);
    std::ofstream(garbage, std::ios::binary) << bytes;
    struct {
        const char *name;
        std::string iso;
        std::string env;
        std::string said;
    } cases[] = {
        {"not a disc image", garbage, "MORVO_VULKAN_LIBRARY", "Morvo-app: The game's file isn't an Xbox disc image.\n"},
        {"no Vulkan loader", OMBRIX_GUEST_FRAME_ISO, "MORVO_VULKAN_LIBRARY=" + dir + "/none/libvulkan.so.1",
         "Morvo-app: The renderer can't start: the Vulkan loader " + dir + "/none/libvulkan.so.1 can't be loaded.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> e = env();
        e.push_back(c.env);
        e.push_back("SDL_AUDIODRIVER=dummy");
        Child p(OMBRIX_PATH, {c.iso, "fullscreen=0"}, e);
        ASSERT_TRUE(p.wait_for("Morvo-app: message box shown\n")) << p.err();
        EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
        Display *d = XOpenDisplay(x.display.c_str());
        ASSERT_NE(d, nullptr);
        ::Window box = 0;
        for (int i = 0; i < 250 && !box; i++, usleep(20000))
            box = x_find_exact(d, "ombrix");
        ASSERT_NE(box, 0u) << "no message box";
        usleep(300000);
        EXPECT_EQ(p.wait_exit(0), -1) << "it waits for the user\n" << p.err();
        x_close_window(d, box);
        XCloseDisplay(d);
        EXPECT_EQ(p.wait_exit(), 1) << p.err();
    }
}

// "none pick" asks for the disc image in the file dialog (zenity; a stand-in here answers), and the
// chosen image starts as a game; a cancel ends the process quietly, and without the dialog program the
// user is told what to install.
TEST_F(GameWindow, ThePickStartAsksForTheImage)
{
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    auto zenity = [&](const std::string &body) {
        std::ofstream(bin + "/zenity") << "#!/bin/sh\necho \"$@\" > '" << dir << "/asked'\n" << body << "\n";
        chmod((bin + "/zenity").c_str(), 0755);
    };
    const char *path = getenv("PATH");
    std::string with_bin = "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin");

    zenity(std::string("echo '") + OMBRIX_GUEST_HELLO_ISO + "'");
    std::vector<std::string> e = env();
    e.push_back(with_bin);
    {
        Child c(OMBRIX_PATH, {"none", "pick", "fullscreen=0"}, e);
        ASSERT_TRUE(c.wait_for("Morvo-app: the game stopped: KeBugCheck(00001234)")) << c.err();
        std::ifstream f(dir + "/asked");
        std::string asked((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(asked.find("--file-selection"), std::string::npos) << asked;
        EXPECT_NE(asked.find("*.iso *.xiso"), std::string::npos) << asked;
        command("quit");
        EXPECT_EQ(c.wait_exit(), 0) << c.err();
    }
    zenity("exit 1");
    {
        Child c(OMBRIX_PATH, {"none", "pick"}, e);
        EXPECT_EQ(c.wait_exit(), 0) << c.err();
        EXPECT_EQ(c.err().find("native core:"), std::string::npos) << c.err();
    }
    // No dialog program, and no display for a message box: the reason in the log, status 1.
    Child c(OMBRIX_PATH, {"none", "pick"}, {"DISPLAY", "PATH=/nonexistent", "OMBRIX_DATA_DIR=" + data});
    EXPECT_EQ(c.wait_exit(), 1) << c.err();
    EXPECT_NE(c.err().find("zenity"), std::string::npos) << c.err();
}

// The dashboard starts fullscreen, as a console's menu does, unless the settings say fullscreen=0 (with
// no window manager here nothing resizes the window: the dashboard says which it asked SDL for).
TEST_F(GameWindow, TheDashboardStartsFullscreen)
{
    for (const char *ini : {"covers=0\n", "covers=0\nfullscreen=0\n"}) {
        SCOPED_TRACE(ini);
        std::ofstream(data + "/ombrix.ini") << ini;
        std::vector<std::string> e = env();
        e.push_back("SDL_AUDIODRIVER=dummy");
        Child c(OMBRIX_PATH, {}, e);
        bool full = strstr(ini, "fullscreen=0") == nullptr;
        EXPECT_TRUE(c.wait_for(full ? "dashboard: a fullscreen window" : "dashboard: a plain window")) << c.err();
    }
}
