// The log: one tagged line per call on standard error, which the game process points at its log file.
// Once the program turns folding on, repeats of one line are folded so that a title polling for a
// missing file, or a slow host, cannot fill the log: within a second of a line, the same line again (tag and text) is only counted, and once that
// second is over one line "tag: ... N more like this in the last second" stands for them; while the
// repeats go on, that summary comes once a second and the line itself is not written again.
// Any thread may log; the folding table is guarded by one mutex (never taken by nc_log_raw).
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

// Folding is the program's choice (off until then, so that tests in one process may log a line twice).
void nc_log_fold_on(bool on);
// Writes the summaries of repeats still being counted (before the process ends or executes itself).
void nc_log_flush();
// For tests: forgets the folding table and sets its clock (monotonic ns; null: the host's).
void nc_log_fold_reset(uint64_t (*now_ns)());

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
