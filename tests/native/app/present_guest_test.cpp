// The first visible frames: a guest clears its colour target, swaps and flips at the vertical blank;
// the game window on a private X server shows each colour (read back from the X server), an automation
// picture holds the same, and the guest's gamma ramp changes the shown colour. The Vulkan validation layer
// stays quiet. Slots, screenshots and restarts follow.
#include <fstream>
#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include "tests/support/pixel.h"
#include "tests/support/vk_layer.h"
#include "tests/support/xvfb.h"

namespace {

// The window's pixel once it matches want, or the last one read.
Rgb x_pixel_soon(Display *d, ::Window w, int x, int y, Rgb want)
{
    return x_pixel_until(d, w, x, y, {want}, 1);
}

// CPU time of the thread named "window" over ms milliseconds, as a share of one core.
double window_thread_share(pid_t pid, int ms)
{
    auto ticks = [&]() -> long {
        std::string task = "/proc/" + std::to_string(pid) + "/task";
        DIR *dir = opendir(task.c_str());
        long total = -1;
        while (dirent *e = dir ? readdir(dir) : nullptr) {
            std::ifstream comm(task + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name != "window")
                continue;
            std::ifstream stat(task + "/" + e->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const char *p = strrchr(text.c_str(), ')');
            long utime = 0, stime = 0;
            if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) == 2)
                total = utime + stime;
        }
        if (dir)
            closedir(dir);
        return total;
    };
    long a = ticks();
    usleep(ms * 1000);
    long b = ticks();
    return a < 0 || b < 0 ? 1.0 : (double)(b - a) / sysconf(_SC_CLK_TCK) / (ms / 1000.0);
}

}  // namespace

TEST(PresentGuest, ClearedFramesReachTheWindowThroughFlipsAndGamma)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vk_layer_on();
    std::string dir = testing::TempDir() + "ombrix-present-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt", shots = dir + "/shots";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    auto command = [&](const std::string &line) { std::ofstream(cmd, std::ios::app) << line << "\n"; };
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0", "showfps=1"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd,
             "MORVO_AUTO_DIR=" + shots});
    ASSERT_TRUE(c.wait_for("frame: set up 1")) << c.err();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    ::Window w = x_find_window(d, "ombrix - frame.iso");
    ASSERT_NE(w, 0u);
    XWindowAttributes wa;
    XGetWindowAttributes(d, w, &wa);
    int cx = wa.width / 2, cy = wa.height / 2;

    // Each colour in the window's middle (away from the frame-rate digits in the corner), and the
    // automation picture of the same moment.
    struct Step {
        const char *name;
        Rgb want;
    } steps[] = {{"red", {255, 0, 0}}, {"green", {0, 255, 0}}, {"blue", {0, 0, 255}},
                 {"gamma", {255 - 200, 100 / 2, 50}}};   // 0xC86432 through the guest's ramp
    // The presenter's first start compiles its programs: the first colour waits for its first picture.
    ASSERT_TRUE(c.wait_for("present: 640x480 into ")) << c.err();
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(c.wait_for(std::string("frame: ") + s.name + " shown 1")) << c.err();
        Rgb mid = x_pixel_soon(d, w, cx, cy, s.want), corner = x_pixel_soon(d, w, 2, wa.height - 3, s.want);
        EXPECT_TRUE(near(mid, s.want, 1)) << mid;
        EXPECT_TRUE(near(corner, s.want, 1)) << corner;
        command(std::string("shot ") + s.name);
        std::string bmp = shots + "/shot_" + s.name + ".bmp";
        ASSERT_TRUE(c.wait_for("present: picture " + std::to_string(wa.width) + "x" + std::to_string(wa.height) +
                               " in " + bmp))
            << c.err();
        int bw = 0, bh = 0;
        EXPECT_TRUE(near(bmp_pixel(bmp, cx, cy, &bw, &bh), s.want, 1)) << bmp_pixel(bmp, cx, cy);
        EXPECT_EQ(bw, wa.width);
        EXPECT_EQ(bh, -wa.height);   // top-down rows
    }

    // The paced phase (its rate is measured alone, in the pace tests) and the guest's end.
    ASSERT_TRUE(c.wait_for("frame: paced 1")) << c.err();
    // The guest stopped; the window keeps its last picture and the main thread sleeps between passes
    // (the share is printed; the bound only catches a loop that spins).
    ASSERT_TRUE(c.wait_for("Morvo-app: core: stopped\n")) << c.err();
    usleep(500000);
    double share = window_thread_share(c.pid, 2000);
    printf("window thread: %.1f%% of a core while nothing changes\n", share * 100);
    EXPECT_LT(share, 0.25);
    XCloseDisplay(d);
    EXPECT_EQ(vk_layer_errors(), "");
}

// Slot 3 is saved with a thumbnail of the next picture while the guest goes on; loading an empty slot
// fails and the game keeps running; loading slot 3 runs the program again into the state, and the guest
// goes on from the saved point (the frame after the one shown when saving). The screenshot hotkey
// (F12, sent to the window) writes a picture named by the game's key.
TEST(PresentGuest, SlotsSaveWithAThumbnailAndLoadRestartsIntoTheSavedPoint)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-slots-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    auto command = [&](const std::string &line) { std::ofstream(cmd, std::ios::app) << line << "\n"; };
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd});
    ASSERT_TRUE(c.wait_for("present: 640x480 into ")) << c.err();
    ASSERT_TRUE(c.wait_for("frame: red shown 1")) << c.err();
    command("save 3");
    std::string states = data + "/states/4F4D0182.0";
    ASSERT_TRUE(c.wait_for("savestate 3: saved")) << c.err();
    ASSERT_TRUE(c.wait_for("present: picture 1280x960 in " + states + "/slot3.bmp")) << c.err();
    EXPECT_TRUE(near(bmp_pixel(states + "/slot3.bmp", 640, 480), {255, 0, 0}, 1));

    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    ::Window w = x_find_window(d, "ombrix - frame.iso");
    ASSERT_NE(w, 0u);
    XKeyEvent k{};
    k.type = KeyPress;
    k.display = d;
    k.window = w;
    k.root = DefaultRootWindow(d);
    k.keycode = XKeysymToKeycode(d, XK_F12);
    k.same_screen = True;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSendEvent(d, w, True, KeyPressMask, (XEvent *)&k);
    k.type = KeyRelease;
    XSendEvent(d, w, True, KeyReleaseMask, (XEvent *)&k);
    XFlush(d);
    EXPECT_TRUE(c.wait_for("present: picture 1280x960 in " + data + "/screenshots/4F4D0182.0-")) << c.err();
    XCloseDisplay(d);

    command("load 4");
    ASSERT_TRUE(c.wait_for("savestate 4: ")) << c.err();
    ASSERT_TRUE(c.wait_for("frame: green shown 1")) << c.err();   // the same process goes on
    ASSERT_TRUE(c.wait_for("frame: blue shown 1")) << c.err();
    command("load 3");
    ASSERT_TRUE(c.wait_for("---- started again (a state loaded)")) << c.err();
    std::string err = c.err();
    size_t again = err.find("---- started again (a state loaded)");
    EXPECT_NE(err.find("running again: "), std::string::npos);
    EXPECT_NE(err.find("\"loadstate=" + states + "/slot3.qvs\""), std::string::npos) << err;
    ASSERT_TRUE(c.wait_count("frame: green shown 1", 2)) << err.substr(again);   // the first before the load
    err = c.err();
    EXPECT_NE(err.find("frame: green shown 1", again), std::string::npos) << err.substr(again);
    EXPECT_EQ(err.find("frame: set up", again), std::string::npos) << err.substr(again);
}

// A restart whose program can't be executed: the failure is logged and the same process goes on running
// the guest and presenting its pictures.
TEST(PresentGuest, AFailedRestartKeepsTheGameRunning)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    std::string dir = testing::TempDir() + "ombrix-restart-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    auto command = [&](const std::string &line) { std::ofstream(cmd, std::ios::app) << line << "\n"; };
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_FRAME_ISO, "fullscreen=0"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd,
             "MORVO_RESTART_EXE=" + dir + "/missing"});
    ASSERT_TRUE(c.wait_for("frame: red shown 1")) << c.err();
    command("save 3");
    ASSERT_TRUE(c.wait_for("savestate 3: saved")) << c.err();
    command("load 3");
    ASSERT_TRUE(c.wait_for("running again: " + dir + "/missing can't be executed (No such file or directory)"))
        << c.err();
    ASSERT_TRUE(c.wait_for("frame: green shown 1")) << c.err();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    ::Window w = x_find_window(d, "ombrix - frame.iso");
    ASSERT_NE(w, 0u);
    XWindowAttributes wa;
    XGetWindowAttributes(d, w, &wa);
    Rgb mid = x_pixel_soon(d, w, wa.width / 2, wa.height / 2, {0, 255, 0});
    EXPECT_TRUE(near(mid, {0, 255, 0}, 1)) << mid;
    XCloseDisplay(d);
    EXPECT_EQ(c.err().find("started again"), std::string::npos);
}
