/* Printing for corpus programs, on top of rt_putc. Built into both the i386 and the native runtime. */
#include "rt.h"

/* Turns strings, integers and doubles into single characters for rt_putc, so the text is the same
   on each runtime. The double printer writes the exact bits through the hex printer first, then a
   rounded decimal built on the unsigned one. */
void rt_puts(const char *s)
{
    while (*s)
        rt_putc(*s++);
}

void rt_nl(void)
{
    rt_putc('\n');
}

void rt_put_u64(uint64_t v)
{
    char digits[20];
    int n = 0;
    /* The test comes last so that 0 still prints one digit. */
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        rt_putc(digits[--n]);
}

void rt_put_i64(int64_t v)
{
    if (v < 0) {
        rt_putc('-');
        /* Unsigned negation also handles INT64_MIN, whose magnitude 2^63 does not fit int64_t. */
        rt_put_u64(0 - (uint64_t)v);
    } else {
        rt_put_u64((uint64_t)v);
    }
}

void rt_put_hex(uint64_t v, int digits)
{
    for (int i = digits - 1; i >= 0; i--)
        rt_putc("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

void rt_put_double(double v, int places)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    rt_put_hex(bits, 16);
    rt_putc(' ');
    if (v != v) {
        rt_puts("nan");
        return;
    }
    if (v < 0) {
        rt_putc('-');
        v = -v;
    }
    if (v >= 18446744073709551616.0) {
        rt_puts("huge");
        return;
    }
    double scale = 1;
    for (int i = 0; i < places; i++)
        scale *= 10;
    uint64_t whole = (uint64_t)v;
    uint64_t frac = (uint64_t)((v - (double)whole) * scale + 0.5);
    /* Rounding can carry: 0.96 to one place gives frac 10 with scale 10, so it prints 1.0. */
    if ((double)frac >= scale) {
        whole++;
        frac = 0;
    }
    rt_put_u64(whole);
    if (places) {
        rt_putc('.');
        char digits[20];
        for (int i = places - 1; i >= 0; i--) {
            digits[i] = (char)('0' + frac % 10);
            frac /= 10;
        }
        for (int i = 0; i < places; i++)
            rt_putc(digits[i]);
    }
}
