/* The transcendental workload of the CPU benchmark (also checked by the corpus test at a small scale):
   FSIN, FCOS, FPATAN, FYL2X and F2XM1 inside double arithmetic - rotations, a polar walk and a
   logarithm sum, `scale` times. Every build runs the same x87 instructions for the transcendentals (the
   x86-64 compiler has no others); each result is rounded to a double through memory, so the i386 build
   cannot keep it at 64-bit precision where the x86-64 build could not. */
#include "rt.h"

#define STEPS 2000

static double as_double(long double v)
{
    volatile double d = (double)v;
    return d;
}

static double x_sin(double v)
{
    long double r;
    __asm__("fsin" : "=t"(r) : "0"((long double)v));
    return as_double(r);
}

static double x_cos(double v)
{
    long double r;
    __asm__("fcos" : "=t"(r) : "0"((long double)v));
    return as_double(r);
}

/* atan2(y, x) */
static double x_atan2(double y, double x)
{
    long double r;
    __asm__("fpatan" : "=t"(r) : "0"((long double)x), "u"((long double)y) : "st(1)");
    return as_double(r);
}

/* y * log2(x) */
static double x_ylog2(double y, double x)
{
    long double r;
    __asm__("fyl2x" : "=t"(r) : "0"((long double)x), "u"((long double)y) : "st(1)");
    return as_double(r);
}

/* 2^v - 1 for |v| <= 1 */
static double x_exp2m1(double v)
{
    long double r;
    __asm__("f2xm1" : "=t"(r) : "0"((long double)v));
    return as_double(r);
}

void CORPUS_MAIN(work_x87)(uint32_t scale)
{
    double px = 1, py = 0, walk = 0, logs = 0, waves = 0;
    for (uint32_t r = 0; r < scale; r++)
        for (int i = 0; i < STEPS; i++) {
            double t = (double)(i + 1) * (1.0 / STEPS) + (double)(r & 15);
            double c = x_cos(t * 0.01), s = x_sin(t * 0.01);
            double nx = px * c - py * s, ny = px * s + py * c;
            px = nx;
            py = ny;
            walk += x_atan2(py, px + 2.0) * 0.001;
            logs += x_ylog2(0.5, t + 1.0) - x_exp2m1(t * (1.0 / 16) - (double)(r & 15) * (1.0 / 16));
            waves += x_sin(t) * x_cos(t * 0.5) / (1.0 + t * t);
        }
    rt_put_double(px, 9);
    rt_nl();
    rt_put_double(py, 9);
    rt_nl();
    rt_put_double(walk, 9);
    rt_nl();
    rt_put_double(logs, 9);
    rt_nl();
    rt_put_double(waves, 9);
    rt_nl();
}
