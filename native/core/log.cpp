#include "native/core/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#define NC_LOG_TAG_MAX 64   // a dump line's own tag must stand in fewer than this many characters

static std::atomic<int> g_log_file{-1};   // second destination of every line; -1 = none

void nc_log_set_file(int fd)
{
    g_log_file.store(fd, std::memory_order_relaxed);
}

static void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

// Tag and text are joined into one buffer and written at once: stderr is unbuffered, and a formatted
// write of three pieces could interleave with another thread's line.
static void write_line(const char *tag, const char *text)
{
    char line[NC_LOG_TAG_MAX + NC_LOG_TEXT_MAX + 4];
    size_t tl = strnlen(tag, NC_LOG_TAG_MAX);
    size_t xl = strnlen(text, NC_LOG_TEXT_MAX - 1);
    size_t n = 0;
    memcpy(line + n, tag, tl);
    n += tl;
    line[n++] = ':';
    line[n++] = ' ';
    memcpy(line + n, text, xl);
    n += xl;
    line[n++] = '\n';
    write_all(STDERR_FILENO, line, n);
    int file = g_log_file.load(std::memory_order_relaxed);
    if (file >= 0)
        write_all(file, line, n);
}

static void vlog(const char *tag, const char *format, va_list ap)
{
    char text[NC_LOG_TEXT_MAX];
    int r = vsnprintf(text, sizeof text, format, ap);
    if (r < 0)
        text[0] = 0;
    write_line(tag, text);
}

void nc_log(const char *tag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(tag, format, ap);
    va_end(ap);
}

void hle_log(const char *tag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(tag, format, ap);
    va_end(ap);
}

void nc_log_raw(const char *tag, const char *text)
{
    write_line(tag, text);
}

int nc_dump_line(int fd, const char *text, size_t len)
{
    if (fd >= 0)
        return (int)write(fd, text, len);

    char tag[NC_LOG_TAG_MAX] = "Morvo-native";
    const char *p = text;
    const char *end = text + len;
    const char *colon = (const char *)memchr(text, ':', len);
    if (colon && colon - text < NC_LOG_TAG_MAX) {
        memcpy(tag, text, (size_t)(colon - text));
        tag[colon - text] = 0;
        p = colon + 1;
    }
    while (p < end && *p == ' ')
        p++;
    while (end > p && end[-1] == '\n')
        end--;
    nc_log(tag, "%.*s", (int)(end - p), p);
    return 0;
}

bool nc_log_rate(NcLogRate *rate, uint32_t per_second, uint64_t now_ns)
{
    uint64_t start = rate->window_ns.load(std::memory_order_relaxed);
    if (now_ns - start >= 1000000000ull || rate->count.load(std::memory_order_relaxed) == 0) {
        if (rate->window_ns.compare_exchange_strong(start, now_ns, std::memory_order_relaxed))
            rate->count.store(0, std::memory_order_relaxed);
    }
    return rate->count.fetch_add(1, std::memory_order_relaxed) < per_second;
}
