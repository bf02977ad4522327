// Runs a guest program's disc image with the program as the user starts it ("ombrix <image> console")
// and collects its debug output. The test target defines OMBRIX_PATH and depends on the ombrix target.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

struct GuestConsole {
    std::string err;                  // all of standard error
    std::vector<std::string> lines;   // the "Morvo-native-dbg: " lines, without the tag
};

// The hard-disk folder of the runs below: one per test process and mode, kept between runs so a second
// boot finds what the first one wrote.
inline std::string guest_console_hdd(bool no_fast)
{
    return testing::TempDir() + "ombrix-guest-hdd-" + std::to_string(getpid()) + (no_fast ? "-nofast" : "");
}

// no_fast: with NC_NO_FAST set, so every export reaches its kernel handler instead of the guest fast path.
// words: option words after the image's, as a user adds them ("lang=3").
inline GuestConsole guest_console(const char *iso, bool no_fast, const std::vector<std::string> &words = {})
{
    std::string tag = std::to_string(getpid()) + (no_fast ? "-nofast" : "");
    std::string errfile = testing::TempDir() + "ombrix-guest-stderr-" + tag;
    std::string hdd = "hdd=" + guest_console_hdd(no_fast);
    mkdir(hdd.c_str() + 4, 0755);
    std::string path = OMBRIX_PATH, image = iso, console = "console";
    std::vector<std::string> args = words;
    std::vector<char *> argv = {path.data(), image.data(), console.data(), hdd.data()};
    for (std::string &w : args)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "NC_NO_FAST=", 11) != 0)
            env.push_back(*e);
    std::string no_fast_var = "NC_NO_FAST=1";
    if (no_fast)
        env.push_back(no_fast_var.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int status;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), env.data()) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    GuestConsole out;
    int fd = open(errfile.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out.err.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    unlink(errfile.c_str());
    static const std::string k_dbg = "Morvo-native-dbg: ";
    for (size_t at = 0; (at = out.err.find(k_dbg, at)) != std::string::npos;) {
        if (at == 0 || out.err[at - 1] == '\n') {
            size_t end = out.err.find('\n', at);
            out.lines.push_back(out.err.substr(at + k_dbg.size(), end - at - k_dbg.size()));
        }
        at += k_dbg.size();
    }
    return out;
}

// The program's debug lines equal want: with no_fast every export reaches its kernel handler, else the
// guest fast paths take their share.
inline void expect_guest_lines(const char *iso, const std::vector<std::string> &want, bool no_fast)
{
    SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
    GuestConsole run = guest_console(iso, no_fast);
    EXPECT_EQ(run.lines, want) << run.err;
}

// The same with the fast paths and without.
inline void expect_guest_lines(const char *iso, const std::vector<std::string> &want)
{
    for (bool no_fast : {false, true})
        expect_guest_lines(iso, want, no_fast);
}
