// Runs a program from a test: to its end with its standard error coming back as text (spawn_capture), or
// in the background with its standard error in a file the test reads while it runs (Child).
//
// Threads: the test's thread only.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/wait.h"

extern char **environ;

// This process's environment changed by env: "NAME=value" sets NAME, a bare "NAME" removes it.
inline std::vector<std::string> spawn_env(const std::vector<std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        bool changed = false;
        for (const std::string &v : env) {
            size_t len = std::min(v.find('='), v.size());
            changed |= strncmp(*e, v.c_str(), len) == 0 && (*e)[len] == '=';
        }
        if (!changed)
            out.push_back(*e);
    }
    for (const std::string &v : env)
        if (v.find('=') != std::string::npos)
            out.push_back(v);
    return out;
}

// Starts path with args as argv[1..] in spawn_env(env), its standard error written to the descriptor
// err_fd and its standard output to out_fd (-1: shared with the test's). The process id, or -1 when it did
// not start.
inline pid_t spawn_start(const char *path, const std::vector<std::string> &args, const std::vector<std::string> &env,
                         int err_fd, int out_fd = -1)
{
    std::vector<char *> argv = {(char *)path};
    for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    std::vector<std::string> envs = spawn_env(env);
    std::vector<char *> envp;
    for (std::string &v : envs)
        envp.push_back((char *)v.c_str());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid;
    if (posix_spawn(&pid, path, &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A temporary file for one of a child's outputs (-1 when none is wanted or it can't be made).
inline int spawn_out_file(const std::string *want, std::string *name, const char *what)
{
    *name = testing::TempDir() + "spawn-" + what + "-XXXXXX";
    return want ? mkostemp(name->data(), O_CLOEXEC) : -1;
}

// What the child wrote into fd, into *text; closes and removes the file.
inline void spawn_out_read(int fd, const std::string &name, std::string *text)
{
    text->clear();
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text->append(buf, (size_t)n);
    close(fd);
    unlink(name.c_str());
}

// Runs path with args to its end, in spawn_env(env). With err (out), the standard error (output) goes to a
// temporary file and comes back in *err (*out); without, the program shares the test's. Returns the exit
// status, -1 when it did not start or not exit.
inline int spawn_capture(const char *path, const std::vector<std::string> &args, std::string *err = nullptr,
                         const std::vector<std::string> &env = {}, std::string *out = nullptr)
{
    std::string errfile, outfile;
    int efd = spawn_out_file(err, &errfile, "stderr"), ofd = spawn_out_file(out, &outfile, "stdout");
    if ((err && efd < 0) || (out && ofd < 0)) {
        if (efd >= 0)
            close(efd), unlink(errfile.c_str());
        if (ofd >= 0)
            close(ofd), unlink(outfile.c_str());
        return -1;
    }
    pid_t pid = spawn_start(path, args, env, efd, ofd);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (err)
        spawn_out_read(efd, errfile, err);
    if (out)
        spawn_out_read(ofd, outfile, out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program running in the background with its standard error in a file. The waits end on what the
// program writes there; their wall-clock bound only ends a hang.
struct Child {
    pid_t pid = -1;
    std::string errfile;

    // env: "NAME=value" sets NAME, a bare "NAME" removes it.
    Child(const char *path, const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        errfile = testing::TempDir() + "child-stderr-XXXXXX";
        int fd = mkostemp(errfile.data(), O_CLOEXEC);
        if (fd < 0)
            return;
        pid = spawn_start(path, args, env, fd);
        close(fd);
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
    // How often standard error holds text.
    size_t count(const std::string &text) const
    {
        std::string all = err();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            n++;
        return n;
    }
    // Waits until standard error holds text at least times times; false once the program ended without
    // (or after timeout_ms).
    bool wait_count(const std::string &text, size_t times, int timeout_ms = TEST_HANG_MS)
    {
        bool ended = false;
        wait_until(
            [&] {
                if (count(text) >= times)
                    return true;
                int status;
                ended = pid <= 0 || waitpid(pid, &status, WNOHANG) == pid;
                if (ended && pid > 0)
                    pid = -1;
                return ended;
            },
            timeout_ms, 20000);
        return count(text) >= times;
    }
    // Waits until standard error holds text; false once the program ended without (or after timeout_ms).
    bool wait_for(const std::string &text, int timeout_ms = TEST_HANG_MS) { return wait_count(text, 1, timeout_ms); }
    // The exit status once it ended (at most timeout_ms), -1 when it did not exit.
    int wait_exit(int timeout_ms = TEST_HANG_MS)
    {
        int code = -1;
        wait_until(
            [&] {
                int status;
                if (pid <= 0)
                    return true;   // already ended and reaped by a wait before
                if (waitpid(pid, &status, WNOHANG) != pid)
                    return false;
                pid = -1;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            timeout_ms, 20000);
        return code;
    }
};
