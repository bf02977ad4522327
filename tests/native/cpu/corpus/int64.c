/* 64-bit arithmetic: multiply, divide and remainder of both signs, shifts by variable counts,
   comparisons and carries across the word halves. */
#include "rt.h"

/* Folds the results of many 64-bit operations into running sums and prints those in hex, first
   over all pairs of edge values, then over pseudo-random operands. The random part draws from this
   shared seed through next, so its result depends on the seed being set first and on the order of
   the draws. */
static uint64_t g_seed;

static uint64_t next(void)
{
    g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull;
    return g_seed;
}

static const uint64_t k_edges[] = {
    0, 1, 2, 3, 7, 10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, 0x100000001ull,
    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull,
    1000000007ull, 0x123456789ABCDEFull,
};

static void show(const char *what, uint64_t v)
{
    rt_puts(what);
    rt_putc(' ');
    rt_put_hex(v, 16);
    rt_nl();
}

void CORPUS_MAIN(int64)(uint32_t scale)
{
    const int n = (int)(sizeof k_edges / sizeof k_edges[0]);
    uint64_t sum = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            uint64_t a = k_edges[i], b = k_edges[j];
            int64_t sa = (int64_t)a, sb = (int64_t)b;
            sum = sum * 31 + a * b;
            sum ^= (a + b) - (a < b);
            if (b) {
                sum += a / b + a % b;
                /* INT64_MIN / -1 does not fit in 64 bits and is undefined in C, as is its
                   remainder. */
                if (!(sa == INT64_MIN && sb == -1))
                    sum += (uint64_t)(sa / sb) ^ (uint64_t)(sa % sb);
            }
            /* Shifting by 64 or more is undefined, so the mask keeps counts in 0 to 63: b =
               0x100000001 shifts by 1. */
            sum += a << (b & 63);
            sum += a >> (b & 63);
            sum += (uint64_t)(sa >> (b & 63));
            /* One bit per comparison, mixing signed and unsigned: a = all ones, b = 1 gives 1 + 4
               + 8 = 13. */
            sum += (sa < sb) + 2 * (a < b) + 4 * (sa <= sb) + 8 * (a >= b);
        }
    show("edges", sum);
    g_seed = 42;
    uint64_t acc = 0;
    uint32_t rounds = 20000 * scale;
    for (uint32_t i = 0; i < rounds; i++) {
        /* One draw per statement: the order of two calls in one expression is unspecified. */
        uint64_t a = next();
        uint64_t b = next();
        /* A random shift gives divisors of every magnitude; b can become zero, which the checks
           below catch. */
        b >>= next() & 63;
        int64_t sa = (int64_t)a, sb = (int64_t)b;
        if (b)
            acc += a / b * 3 + a % b;
        if (sb && !(sa == INT64_MIN && sb == -1))
            acc ^= (uint64_t)(sa / sb) + (uint64_t)(sa % sb);
        acc = (acc << 7 | acc >> 57) + (uint64_t)((int64_t)(int32_t)a * (int64_t)(int32_t)b);
    }
    show("random", acc);
    rt_put_i64(INT64_MIN);
    rt_nl();
    rt_put_i64(-1234567890123456789ll);
    rt_nl();
    rt_put_u64(18446744073709551615ull);
    rt_nl();
    /* A 128-bit product out of 64-bit halves. */
    uint64_t x = 0xFEDCBA9876543210ull, y = 0x0F1E2D3C4B5A6978ull;
    uint64_t xl = (uint32_t)x, xh = x >> 32, yl = (uint32_t)y, yh = y >> 32;
    uint64_t ll = xl * yl, lh = xl * yh, hl = xh * yl, hh = xh * yh;
    /* Sums three values below 2^32, so it cannot overflow; the bits above 32 are the carry into
       the high half. */
    uint64_t mid = (ll >> 32) + (uint32_t)lh + (uint32_t)hl;
    show("mul128 hi", hh + (lh >> 32) + (hl >> 32) + (mid >> 32));
    show("mul128 lo", (mid << 32) | (uint32_t)ll);
}
