/*
 * Formats printf-style text into a caller's buffer using only the stack and that buffer.
 * nc_sig_vformat scans the format once and sends each character through out_char, which alone
 * enforces the size limit, while out_number and out_padded build digits and padding on top of it.
 * Text past the limit is dropped, but scanning goes on to the end of the format.
 */
#include "native/core/sigfmt.h"

#include <cstdint>

struct Out {
    char *buf;
    size_t size;
    size_t len;
};

static void out_char(Out *o, char c)
{
    // Keeps one byte back for the terminator; size 0 stores nothing, so buf is not touched then.
    if (o->len + 1 < o->size)
        o->buf[o->len++] = c;
}

static void out_padded(Out *o, const char *text, size_t n, int width, char pad)
{
    for (int i = (int)n; i < width; i++)
        out_char(o, pad);
    for (size_t i = 0; i < n; i++)
        out_char(o, text[i]);
}

static void out_number(Out *o, uint64_t v, bool negative, unsigned base, bool upper, int width, char pad)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Room for the 20 decimal digits of the largest 64-bit value and a sign.
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = digits[v % base];
        v /= base;
    } while (v);
    // The sign goes before zeros but after spaces: -42 at width 5 gives "-0042" with pad 0 and "
    // -42" otherwise.
    if (negative && pad == '0') {
        out_char(o, '-');
        width--;
    } else if (negative) {
        tmp[n++] = '-';
    }
    char text[24];
    for (int i = 0; i < n; i++)
        text[i] = tmp[n - 1 - i];
    out_padded(o, text, (size_t)n, width, pad);
}

size_t nc_sig_vformat(char *buf, size_t size, const char *format, va_list ap)
{
    Out o = {buf, size, 0};
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            out_char(&o, *p);
            continue;
        }
        const char *start = p++;
        char pad = ' ';
        if (*p == '0') {
            pad = '0';
            p++;
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(ap, int);
            p++;
        } else {
            while (*p >= '0' && *p <= '9')
                width = width * 10 + (*p++ - '0');
        }
        int longs = 0;
        while (*p == 'l' || *p == 'z') {
            longs += *p == 'z' ? 2 : 1;
            p++;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            int64_t v = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
            // Negating as unsigned keeps INT64_MIN defined; its magnitude 2^63 doesn't fit
            // int64_t.
            uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
            out_number(&o, mag, v < 0, 10, false, width, pad);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v = longs >= 2 ? va_arg(ap, unsigned long long)
                         : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            out_number(&o, v, false, *p == 'u' ? 10 : 16, *p == 'X', width, pad);
            break;
        }
        case 'p':
            out_char(&o, '0');
            out_char(&o, 'x');
            // The prefix uses two columns: 0x1f with %010p leaves 8 for the digits and gives
            // 0x0000001f.
            out_number(&o, (uintptr_t)va_arg(ap, void *), false, 16, false, width - 2, pad);
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            size_t n = 0;
            while (s[n])
                n++;
            out_padded(&o, s, n, width, ' ');
            break;
        }
        case 'c':
            out_char(&o, (char)va_arg(ap, int));
            break;
        case '%':
            out_char(&o, '%');
            break;
        default:   // unknown: copy the directive as it stands
            for (const char *q = start; q <= p && *q; q++)
                out_char(&o, *q);
            // The format ended inside a directive: step back so the loop's p++ lands on the
            // terminator, not past it.
            if (!*p)
                p--;
            break;
        }
    }
    if (size > 0)
        buf[o.len] = 0;
    return o.len;
}

size_t nc_sig_format(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    size_t n = nc_sig_vformat(buf, size, format, ap);
    va_end(ap);
    return n;
}
