/* Floating point in doubles: n-body steps with square roots, series for sine and exponential,
   conversions to and from integers of both widths and signs, comparisons with infinities and NaN,
   and a matrix product. Every operation rounds once, so the x87 at 53-bit precision and SSE agree. */
#include "rt.h"

/* Runs small numeric workloads one after another and prints their results as text that two builds
   can compare. The entry moves an array of bodies with advance and measures them with energy
   before and after, then calls sine and expo for arguments on both sides of zero. Doubles are
   printed with their bit pattern, so a difference in the last bit shows even where the rounded
   decimals agree. */
struct Body {
    double x, y, z, vx, vy, vz, m;
};

/* Visits each pair once and changes the velocities of both bodies. Positions move only in the
   second loop, so every pull in a step is computed from the same starting positions. */
static void advance(struct Body *b, int n, double dt)
{
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
            double d2 = dx * dx + dy * dy + dz * dz;
            /* d2 * sqrt(d2) is the distance cubed; one power cancels against the length of (dx,
               dy, dz), leaving an inverse-square pull. Two bodies at the same point would divide
               by zero. */
            double mag = dt / (d2 * __builtin_sqrt(d2));
            b[i].vx -= dx * b[j].m * mag;
            b[i].vy -= dy * b[j].m * mag;
            b[i].vz -= dz * b[j].m * mag;
            b[j].vx += dx * b[i].m * mag;
            b[j].vy += dy * b[i].m * mag;
            b[j].vz += dz * b[i].m * mag;
        }
    for (int i = 0; i < n; i++) {
        b[i].x += dt * b[i].vx;
        b[i].y += dt * b[i].vy;
        b[i].z += dt * b[i].vz;
    }
}

static double energy(const struct Body *b, int n)
{
    double e = 0;
    for (int i = 0; i < n; i++) {
        e += 0.5 * b[i].m * (b[i].vx * b[i].vx + b[i].vy * b[i].vy + b[i].vz * b[i].vz);
        /* Starting at i + 1 counts the potential of each pair once and keeps a body from being
           paired with itself. */
        for (int j = i + 1; j < n; j++) {
            double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
            e -= b[i].m * b[j].m / __builtin_sqrt(dx * dx + dy * dy + dz * dz);
        }
    }
    return e;
}

static double sine(double x)
{
    double term = x, sum = x;
    for (int k = 1; k < 12; k++) {
        /* Each term comes from the one before, without powers or factorials: k = 1 turns x into
           -x^3 / (2 * 3), k = 2 that into x^5 / 120. */
        term = -term * x * x / ((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

static double expo(double x)
{
    double term = 1, sum = 1;
    for (int k = 1; k < 30; k++) {
        term = term * x / k;
        sum += term;
    }
    return sum;
}

static void show(const char *what, double v)
{
    rt_puts(what);
    rt_putc(' ');
    rt_put_double(v, 9);
    rt_nl();
}

void CORPUS_MAIN(float)(uint32_t scale)
{
    struct Body b[5] = {
        {0, 0, 0, 0, 0, 0, 39.47841760435743},
        {4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.0377},
        {8.34, 4.12, -0.40, -1.01, 1.82, 0.008, 0.0113},
        {12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017},
        {15.37, -25.91, 0.179, 0.979, 0.594, -0.034, 0.0020},
    };
    show("energy0", energy(b, 5));
    for (uint32_t i = 0; i < 1000 * scale; i++)
        advance(b, 5, 0.01);
    show("energy1", energy(b, 5));
    show("x1", b[1].x);
    for (int i = -4; i <= 4; i++) {
        double x = i * 0.7;
        show("sin", sine(x));
        show("exp", expo(x));
    }
    /* Conversions. */
    static const double k_vals[] = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, 1e9, -1e9, 2147483647.0,
                                    -2147483648.0, 4294967295.0, 1e18, -1e18, 123456.789, -0.999};
    for (unsigned i = 0; i < sizeof k_vals / sizeof k_vals[0]; i++) {
        double v = k_vals[i];
        rt_put_i64((int64_t)v);
        rt_putc(' ');
        /* A cast truncates toward zero and is undefined in C when the result does not fit, hence
           the open bounds one past each limit: -2147483648.0 passes, 4294967295.0 is left out. */
        if (v > -2147483649.0 && v < 2147483648.0) {
            rt_put_i64((int32_t)v);
            rt_putc(' ');
        }
        /* -0.0 compares equal to zero and passes; -0.5 does not. */
        if (v >= 0 && v < 4294967296.0) {
            rt_put_u64((uint32_t)v);
            rt_putc(' ');
        }
        if (v >= 0) {
            rt_put_u64((uint64_t)v);
            rt_putc(' ');
        }
        rt_put_double(v * 3 / 7, 6);
        rt_nl();
    }
    /* The values around 2^53 test rounding: 2^53 - 1 is exact in a double, 2^53 + 1 is a tie that
       goes to 2^53. */
    static const int64_t k_ints[] = {0, 1, -1, 0x7FFFFFFF, -0x7FFFFFFF - 1, 0x1FFFFFFFFFFFFFll,
                                     0x20000000000001ll, -0x20000000000001ll, INT64_MAX, INT64_MIN};
    for (unsigned i = 0; i < sizeof k_ints / sizeof k_ints[0]; i++) {
        rt_put_double((double)k_ints[i], 0);
        rt_putc(' ');
        rt_put_double((double)(uint64_t)k_ints[i], 0);
        rt_putc(' ');
        rt_put_double((double)(int32_t)k_ints[i], 0);
        rt_putc(' ');
        rt_put_double((double)(uint32_t)k_ints[i], 0);
        rt_nl();
    }
    /* Infinities and NaN in comparisons. */
    volatile double zero = 0;
    /* The volatile zero keeps the compiler from folding these divisions, so they happen at run
       time. */
    double inf = 1 / zero, nan = zero / zero;
    double cmp[] = {-inf, -1, 0, 1, inf, nan};
    /* Checksum of all 36 pairs, wrapping at 32 bits. A pair adds 9 for less, 6 for equal, 12 for
       greater and 8 if either side is NaN, where only != holds. */
    uint32_t bits = 0;
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 6; j++)
            bits = bits * 3 + (cmp[i] < cmp[j]) + (cmp[i] == cmp[j]) * 2 + (cmp[i] >= cmp[j]) * 4 +
                   (cmp[i] != cmp[j]) * 8;
    rt_put_hex(bits, 8);
    rt_nl();
    /* A matrix product. */
    double a[12][12], m[12][12], c[12][12];
    for (int i = 0; i < 12; i++)
        for (int j = 0; j < 12; j++) {
            a[i][j] = (i * 12 + j) / 7.0 - 3;
            m[i][j] = 1.0 / (1 + i + j);
        }
    for (int i = 0; i < 12; i++)
        for (int j = 0; j < 12; j++) {
            double s = 0;
            for (int k = 0; k < 12; k++)
                s += a[i][k] * m[k][j];
            c[i][j] = s;
        }
    /* Not a plain trace: each diagonal element is multiplied by the one in the mirrored column of
       its row. */
    double trace = 0;
    for (int i = 0; i < 12; i++)
        trace += c[i][i] * c[i][11 - i];
    show("trace", trace);
}
