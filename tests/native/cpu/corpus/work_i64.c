/* The 64-bit integer workload of the CPU benchmark (also checked by the corpus test at a small scale):
   what an i386 compiler makes of 64-bit values - add/adc chains and double shifts, 64-bit multiplies,
   and division and remainder through the runtime's helpers - `scale` times. */
#include "rt.h"

#define VALUES 256

static uint64_t g_v[VALUES];

static uint64_t chains(uint64_t sum)
{
    for (int k = 0; k < 40; k++)
        for (int i = 0; i < VALUES; i++) {
            sum += g_v[i] ^ (sum >> 7);
            sum = sum << 3 | sum >> 61;
            sum -= (uint64_t)(int64_t)(int32_t)g_v[(i + k) & (VALUES - 1)];
        }
    return sum;
}

static uint64_t products(uint64_t prod)
{
    for (int k = 0; k < 40; k++)
        for (int i = 0; i < VALUES; i++)
            prod = prod * (g_v[i] | 1) + (g_v[(i + 1) & (VALUES - 1)] >> 32) * (uint32_t)g_v[i];
    return prod;
}

static uint64_t quotients(int64_t *signed_acc)
{
    uint64_t q = 0;
    int64_t s = 0;
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < VALUES; i++) {
            uint64_t a = g_v[i], b = g_v[(i + k + 1) & (VALUES - 1)];
            q += a / ((b >> 40) | 1);             /* a 32-bit divisor */
            q ^= a % ((b >> 12) | 1);             /* a 52-bit divisor */
            s += (int64_t)a / ((int64_t)(b >> 33) - 0x3FFFFFFF);
            s ^= (int64_t)(a >> 1) % ((int64_t)b >> 30 | 1);
        }
    *signed_acc += s;
    return q;
}

void CORPUS_MAIN(work_i64)(uint32_t scale)
{
    uint64_t x = 0x9E3779B97F4A7C15ull, sum = 0, prod = 1, q = 0;
    int64_t s = 0;
    for (uint32_t r = 0; r < scale; r++) {
        for (int i = 0; i < VALUES; i++) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            g_v[i] = x;
        }
        sum = chains(sum);
        prod = products(prod);
        q += quotients(&s);
    }
    rt_put_hex(sum, 16);
    rt_nl();
    rt_put_hex(prod, 16);
    rt_nl();
    rt_put_hex(q, 16);
    rt_nl();
    rt_put_i64(s);
    rt_nl();
}
