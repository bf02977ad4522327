/* The formatting workload of the CPU benchmark (also checked by the corpus test at a small scale): a
   small printf into buffers - decimal, hexadecimal and 64-bit conversions, widths, padding and strings -
   and a hash of what it wrote, `scale` times. */
#include "rt.h"

#include <stdarg.h>

#define LINES 400

/* The longest line that the format in CORPUS_MAIN can produce is 84 characters plus the NUL, so a
   longer field or name has to be checked against this size. */
static char g_buf[128];

/* Digits come out lowest first, so they collect in tmp and are copied back in reverse. The do loop
   makes 0 print as "0". No NUL is written; the caller goes on from the returned pointer. */
static char *put_uint(char *o, uint64_t v, unsigned base, int width, char pad, int upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = digits[v % base];
        v /= base;
    } while (v);
    /* Width is a minimum: width 6 with 3 digits pads three times, and a width at or below n adds
       nothing. */
    while (width-- > n)
        *o++ = pad;
    while (n)
        *o++ = tmp[--n];
    return o;
}

/* Writes without a length limit, so out must hold the whole line and its NUL. The returned length
   leaves the NUL out. */
static int format(char *out, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    char *o = out;
    while (*f) {
        if (*f != '%') {
            *o++ = *f++;
            continue;
        }
        f++;
        char pad = ' ';
        int left = 0, width = 0, longlong = 0;
        if (*f == '-') {
            left = 1;
            f++;
        }
        if (*f == '0') {
            pad = '0';
            f++;
        }
        while (*f >= '0' && *f <= '9')
            width = width * 10 + (*f++ - '0');
        /* Only a double l selects a 64-bit argument; a single one still reads an int. */
        while (*f == 'l') {
            longlong++;
            f++;
        }
        char c = *f++;
        if (c == 's') {
            const char *s = va_arg(ap, const char *);
            int n = 0;
            while (s[n])
                n++;
            if (!left)
                for (int i = n; i < width; i++)
                    *o++ = pad;
            for (int i = 0; i < n; i++)
                *o++ = s[i];
            if (left)
                for (int i = n; i < width; i++)
                    *o++ = ' ';
        } else if (c == 'c') {
            *o++ = (char)va_arg(ap, int);
        } else if (c == 'd') {
            int64_t v = longlong >= 2 ? va_arg(ap, int64_t) : va_arg(ap, int);
            if (v < 0) {
                *o++ = '-';
                /* The sign takes one column: -42 at width 6 leaves 5 for put_uint, which writes
                   three pads and two digits. */
                width--;
            }
            /* Negating as unsigned keeps the most negative int64_t defined: it gives 2^63. */
            o = put_uint(o, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, 10, width, pad, 0);
        } else if (c == 'u' || c == 'x' || c == 'X') {
            uint64_t v = longlong >= 2 ? va_arg(ap, uint64_t) : va_arg(ap, unsigned);
            o = put_uint(o, v, c == 'u' ? 10 : 16, width, pad, c == 'X');
        } else {
            *o++ = '%';
        }
    }
    *o = 0;
    va_end(ap);
    return (int)(o - out);
}

static const char *const k_names[8] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};

void CORPUS_MAIN(work_print)(uint32_t scale)
{
    uint32_t h = 2166136261u, x = 12345, chars = 0;
    uint64_t big = 0x123456789ABCDEFull;
    for (uint32_t r = 0; r < scale; r++)
        for (uint32_t i = 0; i < LINES; i++) {
            x = x * 1664525u + 1013904223u;
            big = big * 2862933555777941757ull + 3037000493ull;
            /* The top three bits of x index the eight names. The casts come before the shifts, so
               both signed conversions also get negative values. */
            int n = format(g_buf, "%-8s|%6d|%08x|%u|%lld|%llX|%c|%5s|%03u\n", k_names[x >> 29], (int)x >> 12,
                           x, x % 100000, (long long)big >> 3, big, 'a' + (int)(x % 26), k_names[i & 7], i % 1000);
            chars += (uint32_t)n;
            for (int k = 0; k < n; k++)
                h = (h ^ (uint8_t)g_buf[k]) * 16777619u;
        }
    rt_put_hex(h, 8);
    rt_putc(' ');
    rt_put_u64(chars);
    rt_nl();
    rt_puts(g_buf);
}
