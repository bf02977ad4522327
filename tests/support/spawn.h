// Runs a program from a test and waits for it; its standard error can come back as text.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// Runs path with args as argv[1..], in this process's environment changed by env: "NAME=value" sets NAME,
// a bare "NAME" removes it. With err, the standard error goes to a temporary file and comes back in *err;
// without, the program shares the test's. Returns the exit status, -1 when it did not start or not exit.
inline int spawn_capture(const char *path, const std::vector<std::string> &args, std::string *err = nullptr,
                         const std::vector<std::string> &env = {})
{
    std::vector<char *> argv = {(char *)path};
    for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; e++) {
        bool changed = false;
        for (const std::string &v : env) {
            size_t len = std::min(v.find('='), v.size());
            changed |= strncmp(*e, v.c_str(), len) == 0 && (*e)[len] == '=';
        }
        if (!changed)
            envp.push_back(*e);
    }
    for (const std::string &v : env)
        if (v.find('=') != std::string::npos)
            envp.push_back((char *)v.c_str());
    envp.push_back(nullptr);

    std::string errfile = testing::TempDir() + "spawn-stderr-XXXXXX";
    int fd = err ? mkostemp(errfile.data(), O_CLOEXEC) : -1;
    if (err && fd < 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (err)
        posix_spawn_file_actions_adddup2(&fa, fd, 2);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, path, &fa, nullptr, argv.data(), envp.data()) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    if (err) {
        err->clear();
        char buf[4096];
        ssize_t n;
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof buf)) > 0)
            err->append(buf, (size_t)n);
        close(fd);
        unlink(errfile.c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
