// A private X server for window tests: Xvfb on a display number no one holds, stopped when the object goes.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/wait.h"

extern char **environ;

struct Xvfb {
    pid_t pid = -1;
    std::string display;   // ":N", empty when the server did not start

    explicit Xvfb(const char *screen = "1280x1024x24")
    {
        // The server picks a free display number itself and writes it to a pipe: probing numbers could
        // connect to another test's server that holds the number, and lose it when that one stops.
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string wfd = std::to_string(fds[1]);
        const char *argv[] = {"Xvfb", "-displayfd", wfd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                              "-noreset", nullptr};
        if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, (char **)argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        // The number ends with a newline once the server accepts connections.
        while (pid > 0 && poll(&p, 1, TEST_HANG_MS) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            display = ":" + number;
        else if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Xvfb()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The top-level window whose name begins with prefix on display, or 0.
inline Window x_find_window(Display *d, const char *prefix)
{
    Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, root, &root, &parent, &kids, &n))
        return 0;
    for (unsigned i = 0; i < n && !found; i++) {
        char *name = nullptr;
        if (XFetchName(d, kids[i], &name) && name) {
            if (strncmp(name, prefix, strlen(prefix)) == 0)
                found = kids[i];
            XFree(name);
        }
    }
    if (kids)
        XFree(kids);
    return found;
}

// Asks the window to close as a window manager's close button does.
inline void x_close_window(Display *d, Window w)
{
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}
