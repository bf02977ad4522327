// A private X server for window tests: Xvfb on a display number no one holds, stopped when the object goes.
// Also a program started in the background whose standard error a test can read while it runs.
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

extern char **environ;

struct Xvfb {
    pid_t pid = -1;
    std::string display;   // ":N", empty when the server did not start

    Xvfb()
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
        const char *argv[] = {"Xvfb", "-displayfd", wfd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                              "-noreset", nullptr};
        if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, (char **)argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        // The number ends with a newline once the server accepts connections.
        while (pid > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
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

// A program running in the background with its standard error in a file.
struct Child {
    pid_t pid = -1;
    std::string errfile;

    // env: "NAME=value" sets NAME, a bare "NAME" removes it.
    Child(const char *path, const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        errfile = testing::TempDir() + "child-stderr-" + std::to_string(getpid()) + "-" + std::to_string(rand());
        std::vector<char *> argv = {(char *)path};
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char **e = environ; *e; e++) {
            bool replaced = false;
            for (const std::string &v : env) {
                size_t len = std::min(v.find('='), v.size());
                replaced |= strncmp(*e, v.c_str(), len) == 0 && (*e)[len] == '=';
            }
            if (!replaced)
                envs.push_back(*e);
        }
        for (const std::string &v : env)
            if (v.find('=') != std::string::npos)
                envs.push_back(v);
        std::vector<char *> envp;
        for (std::string &v : envs)
            envp.push_back((char *)v.c_str());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, path, &fa, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unlink(errfile.c_str());
    }
    std::string err() const
    {
        std::string text;
        int fd = open(errfile.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, (size_t)n);
        if (fd >= 0)
            close(fd);
        return text;
    }
    // Waits until standard error holds text; false after timeout_ms or once the program ended.
    bool wait_for(const std::string &text, int timeout_ms = 60000) const
    {
        for (int t = 0; t < timeout_ms; t += 20) {
            if (err().find(text) != std::string::npos)
                return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                const_cast<Child *>(this)->pid = -1;
                return err().find(text) != std::string::npos;
            }
            usleep(20000);
        }
        return false;
    }
    // The exit status once it ended (at most timeout_ms), -1 when it did not exit.
    int wait_exit(int timeout_ms = 60000)
    {
        for (int t = 0; pid > 0; t += 20) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (t >= timeout_ms)
                break;
            usleep(20000);
        }
        return -1;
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
