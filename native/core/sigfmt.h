// Text formatting that is safe inside a signal handler: no locale, no allocation, no stdio. Fault and
// crash paths format into a stack buffer with it and hand the text to write(2) (nc_log_raw).
//
// Conversions: %d %i %u %x %X %p %s %c %%, with the flag 0, a width (digits or *) and the length
// modifiers l, ll and z. Anything else is copied as it stands.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into buf (always terminated when size > 0); returns the length written, cut to size - 1.
size_t nc_sig_format(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
size_t nc_sig_vformat(char *buf, size_t size, const char *format, va_list ap);
