// Whole host files for tests: read back in one piece, written in one go.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// The file's bytes as a std::string or a std::vector<uint8_t>; empty when it cannot be opened.
template <typename Bytes = std::string> inline Bytes host_read(const std::string &path)
{
    Bytes out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
}

inline void host_write(const std::string &path, const void *bytes, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes, size), (ssize_t)size);
    close(fd);
}

inline void host_write(const std::string &path, const std::string &bytes)
{
    host_write(path, bytes.data(), bytes.size());
}

inline void host_write(const std::string &path, const std::vector<uint8_t> &bytes)
{
    host_write(path, bytes.data(), bytes.size());
}
