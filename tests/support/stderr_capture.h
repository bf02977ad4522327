// What a piece of test code writes to this process's standard error.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// Runs fn with standard error on a temporary file (no pipe to fill up) and returns what it wrote.
template <typename F> inline std::string capture_stderr(F fn)
{
    std::string path = testing::TempDir() + "stderr-XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return "";
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    unlink(path.c_str());
    return out;
}
