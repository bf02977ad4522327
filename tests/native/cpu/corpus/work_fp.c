/* The floating-point workload of the CPU benchmark (also checked by the corpus test at a small
   scale): n-body steps and a matrix product with a Jacobi-style update, `scale` times. */
#include "rt.h"

/* Steps a small set of mutually attracting bodies and multiplies two matrices, then prints one
   coordinate and the summed matrix results. The bodies carry their state from round to round,
   while matrix refills its global inputs from the round number on each call. */
#define BODIES 5
#define MAT 48

struct Body {
    double x, y, z, vx, vy, vz, m;
};

static double g_a[MAT][MAT], g_b[MAT][MAT], g_c[MAT][MAT];

/* Visits each pair once and gives both bodies opposite pulls. Positions move only after all
   velocities are updated, so each distance belongs to the same moment. No two bodies may coincide,
   as the distance is a divisor. */
static void advance(struct Body *b, double dt)
{
    for (int i = 0; i < BODIES; i++)
        for (int j = i + 1; j < BODIES; j++) {
            double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
            double d2 = dx * dx + dy * dy + dz * dz;
            /* The divisor is the distance cubed: d2 = 4 gives 4 * 2 = 8. */
            double mag = dt / (d2 * __builtin_sqrt(d2));
            double mi = b[i].m * mag, mj = b[j].m * mag;
            b[i].vx -= dx * mj;
            b[i].vy -= dy * mj;
            b[i].vz -= dz * mj;
            b[j].vx += dx * mi;
            b[j].vy += dy * mi;
            b[j].vz += dz * mi;
        }
    for (int i = 0; i < BODIES; i++) {
        b[i].x += dt * b[i].vx;
        b[i].y += dt * b[i].vy;
        b[i].z += dt * b[i].vz;
    }
}

static double matrix(uint32_t r)
{
    for (int i = 0; i < MAT; i++)
        for (int j = 0; j < MAT; j++) {
            /* The remainder 0 to 16 maps to -1 to 1 in exact steps of 1/8. */
            g_a[i][j] = (double)((i * 7 + j * 3 + (int)r) % 17) / 8.0 - 1;
            g_b[i][j] = 1.0 / (1 + i + j + (int)(r & 3));
        }
    for (int i = 0; i < MAT; i++)
        for (int j = 0; j < MAT; j++) {
            double s = 0;
            for (int k = 0; k < MAT; k++)
                s += g_a[i][k] * g_b[k][j];
            g_c[i][j] = s;
        }
    /* Just the two diagonals of the product reach the result. */
    double t = 0;
    for (int i = 0; i < MAT; i++)
        t += g_c[i][i] - 0.5 * g_c[i][MAT - 1 - i];
    return t;
}

void CORPUS_MAIN(work_fp)(uint32_t scale)
{
    struct Body b[BODIES] = {
        {0, 0, 0, 0, 0, 0, 39.47841760435743},
        {4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.0377},
        {8.34, 4.12, -0.40, -1.01, 1.82, 0.008, 0.0113},
        {12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017},
        {15.37, -25.91, 0.179, 0.979, 0.594, -0.034, 0.0020},
    };
    double acc = 0;
    for (uint32_t r = 0; r < scale; r++) {
        for (int s = 0; s < 2000; s++)
            advance(b, 0.001);
        acc += matrix(r);
    }
    rt_put_double(b[1].x, 9);
    rt_nl();
    rt_put_double(acc, 9);
    rt_nl();
}
