// The log: one tagged line per call on standard error, which the game process points at its log file.
// Any thread may log; nothing here keeps state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define NC_LOG_TEXT_MAX 1024   // formatted text buffer; longer texts are cut to 1023 characters

// Writes "tag: text\n" with a single write, so lines of different threads never interleave; also to
// the log file when one is set.
void nc_log(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
void hle_log(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));

// fd >= 0: writes the bytes unchanged to fd (the write's result). fd < 0: logs them as one line, with a
// short leading "word:" taken as the tag (else "Morvo-native").
int nc_dump_line(int fd, const char *text, size_t len);

// A second destination of every line (the game process's log file), or -1 for none. The descriptor
// stays open for the life of the process.
void nc_log_set_file(int fd);

// Signal-safe: formats nothing, only concatenates and writes. For fault handlers.
void nc_log_raw(const char *tag, const char *text);

// Call-site caps for messages a guest can repeat; checked before anything is formatted:
//   static NcLogRate s_rate;
//   if (nc_log_rate(&s_rate, 10, nc_mono_ns())) nc_log(...);
// nc_log_cap: true for the first max calls of the site over the life of the process.
inline bool nc_log_cap(std::atomic<uint32_t> *count, uint32_t max)
{
    return count->load(std::memory_order_relaxed) < max && count->fetch_add(1, std::memory_order_relaxed) < max;
}

// A rate cap: at most per_second lines in each one-second window. Racing threads may let a line or
// two more through a window; never fewer.
struct NcLogRate {
    std::atomic<uint64_t> window_ns;   // start of the current window
    std::atomic<uint32_t> count;       // lines let through in it
};
bool nc_log_rate(NcLogRate *rate, uint32_t per_second, uint64_t now_ns);
