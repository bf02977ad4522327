/* String routines written here: length, compare, copy, search, reverse, number conversion both ways,
   a small formatter and a sort of words. */
#include "rt.h"

/* Runs small string routines over fixed words and numbers and prints what they return. The entry
   point sorts the words, joins some into a buffer and searches it, converts numbers both ways,
   formats one line, then hashes a loop of conversions that grows with scale. Callers own each
   destination buffer and must size it for the result. */
static size_t s_len(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

static int s_cmp(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    /* The unsigned casts make the order independent of whether char is signed. A prefix sorts
       first, because its terminator compares as 0. */
    return (unsigned char)*a - (unsigned char)*b;
}

static char *s_cpy(char *d, const char *s)
{
    char *r = d;
    while ((*d++ = *s++))
        ;
    return r;
}

static char *s_cat(char *d, const char *s)
{
    s_cpy(d + s_len(d), s);
    return d;
}

static const char *s_str(const char *hay, const char *needle)
{
    size_t n = s_len(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return hay;
    /* An empty needle already matches at the first character above, so this gives hay only when
       both strings are empty. */
    return n ? 0 : hay;
}

static void s_rev(char *s)
{
    size_t n = s_len(s);
    for (size_t i = 0; i < n / 2; i++) {
        char t = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = t;
    }
}

static int64_t s_atoi(const char *s)
{
    int neg = 0;
    int64_t v = 0;
    while (*s == ' ')
        s++;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    /* Conversion stops at the first character that is no digit: "123abc" gives 123. The value must
       fit int64_t. */
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

/* Writes digits lowest first, then the sign, and reverses the lot: -255 in base 16 is built as
   "ff-" and becomes "-ff". The base must be 2 to 36, and base 2 can need 66 bytes with sign and
   terminator. */
static char *s_itoa(int64_t v, char *out, unsigned base)
{
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    char *p = out;
    do {
        *p++ = "0123456789abcdefghijklmnopqrstuvwxyz"[u % base];
        u /= base;
    } while (u);
    if (v < 0)
        *p++ = '-';
    *p = 0;
    s_rev(out);
    return out;
}

/* %d %x %s %c only. */
static void s_format(char *out, const char *fmt, const int64_t *args)
{
    char num[72];
    *out = 0;
    for (; *fmt; fmt++) {
        /* A lone % at the end of the format is copied as it stands. */
        if (*fmt != '%' || !fmt[1]) {
            char one[2] = {*fmt, 0};
            s_cat(out, one);
            continue;
        }
        fmt++;
        switch (*fmt) {
        case 'd': s_cat(out, s_itoa(*args++, num, 10)); break;
        case 'x': s_cat(out, s_itoa(*args++, num, 16)); break;
        case 's': s_cat(out, (const char *)(uintptr_t)*args++); break;
        case 'c': { char one[2] = {(char)*args++, 0}; s_cat(out, one); break; }
        /* No argument is consumed here, so "%%" also prints "%?". */
        default: s_cat(out, "%?"); break;
        }
    }
}

static const char *const k_words[] = {
    "translator", "block", "exit", "stub", "lookup", "guest", "host", "frame", "flags", "return",
    "stack", "page", "fault", "link", "flush", "poll", "zeta", "alpha", "blocks", "a", "",
};

void CORPUS_MAIN(strings)(uint32_t scale)
{
    enum { N = sizeof k_words / sizeof k_words[0] };
    const char *w[N];
    for (int i = 0; i < N; i++)
        w[i] = k_words[i];
    for (int i = 1; i < N; i++)
        for (int j = i; j > 0 && s_cmp(w[j - 1], w[j]) > 0; j--) {
            const char *t = w[j];
            w[j] = w[j - 1];
            w[j - 1] = t;
        }
    for (int i = 0; i < N; i++) {
        rt_puts(w[i]);
        rt_putc(',');
    }
    rt_nl();
    char buf[512];
    buf[0] = 0;
    for (int i = 0; i < 12; i++) {
        s_cat(buf, k_words[i]);
        s_cat(buf, "/");
    }
    rt_puts(buf);
    rt_putc(' ');
    rt_put_u64(s_len(buf));
    rt_nl();
    /* "frame/f" matches across a separator, "" prints 0, and "zzz" and "/t" print -1. */
    const char *needles[] = {"stub", "frame/f", "zzz", "", "/t"};
    for (int i = 0; i < 5; i++) {
        const char *at = s_str(buf, needles[i]);
        rt_put_i64(at ? at - buf : -1);
        rt_putc(' ');
    }
    rt_nl();
    const char *nums[] = {"0", "-1", "  +42", "9223372036854775807", "-9223372036854775807", "123abc"};
    for (int i = 0; i < 6; i++) {
        char out[72];
        int64_t v = s_atoi(nums[i]);
        rt_puts(s_itoa(v, out, 10));
        rt_putc(' ');
        rt_puts(s_itoa(v, out, 16));
        rt_putc(' ');
        rt_puts(s_itoa(v, out, 36));
        rt_nl();
    }
    int64_t args[] = {-17, 255, (int64_t)(uintptr_t)"mid", 'Q', 1234567890123ll};
    s_format(buf, "[%d|%x|%s|%c|%d|%%|%z]", args);
    rt_puts(buf);
    rt_nl();
    uint32_t h = 0;
    for (uint32_t r = 0; r < 300 * scale; r++) {
        char tmp[80];
        /* r % 35 is 0 to 34, so the base runs through 2 to 36. */
        s_itoa((int64_t)r * 7919 - 100000, tmp, 2 + r % 35);
        s_rev(tmp);
        h = h * 131 + (uint32_t)s_len(tmp) + (uint32_t)s_cmp(tmp, k_words[r % N]);
    }
    rt_put_hex(h, 8);
    rt_nl();
}
