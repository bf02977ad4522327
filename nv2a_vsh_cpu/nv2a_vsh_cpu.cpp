// NV2A vertex-program arithmetic on the CPU.
#include "nv2a_vsh_cpu/nv2a_vsh_cpu.h"

#include <cmath>
#include <cstring>

// Computes one vertex-program operation per function, from three packed vec4 operands (A at in[0],
// B at in[4], C at in[8]) to four result floats. Small bit-level helpers bend IEEE results to the
// chip's: products pass through sat_mul and dot-product totals through sat_sum. The reciprocal
// operations read only in[0] and splat one value over the four lanes. The interpreter reaches the
// functions through kDispatchTable, and nothing is kept between calls.
static inline uint32_t f2u(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
static inline float u2f(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

// The largest finite float with the sign of v.
static inline float max_finite(float v) { return u2f((f2u(v) & 0x80000000u) | 0x7F7FFFFFu); }

// A product that overflows from finite factors stops at the largest finite float.
static inline float sat_mul(float a, float b) {
    float p = a * b;
    // An infinite factor keeps its infinite product, and a NaN such as 0 * infinity passes through
    // because isinf is false for it.
    if (std::isinf(p) && !std::isinf(a) && !std::isinf(b))
        return max_finite(p);
    return p;
}

// Unlike sat_mul this cannot tell an overflow from an infinite term, so both end at the largest
// finite float; a NaN stays.
static inline float sat_sum(float s) { return std::isinf(s) ? max_finite(s) : s; }

static inline void splat(float out[4], float v) { out[0] = out[1] = out[2] = out[3] = v; }

void nv2a_vsh_cpu_mov(float out[4], const float in[12]) { memcpy(out, in, 16); }

void nv2a_vsh_cpu_mul(float out[4], const float in[12]) {
    for (int k = 0; k < 4; k++)
        out[k] = sat_mul(in[k], in[4 + k]);
}

void nv2a_vsh_cpu_add(float out[4], const float in[12]) {
    // The sum is not clamped here, so two large finite values can still give infinity.
    for (int k = 0; k < 4; k++)
        out[k] = in[k] + in[4 + k];
}

void nv2a_vsh_cpu_mad(float out[4], const float in[12]) {
    // The product saturates before the addition: 1e30 * 1e30 plus the most negative finite float
    // gives 0, not infinity.
    for (int k = 0; k < 4; k++)
        out[k] = sat_mul(in[k], in[4 + k]) + in[8 + k];
}

static float dot3(const float in[12]) {
    // Partial sums may still overflow to infinity, so each caller passes its total through
    // sat_sum.
    return (sat_mul(in[0], in[4]) + sat_mul(in[1], in[5])) + sat_mul(in[2], in[6]);
}

void nv2a_vsh_cpu_dp3(float out[4], const float in[12]) { splat(out, sat_sum(dot3(in))); }
void nv2a_vsh_cpu_dph(float out[4], const float in[12]) { splat(out, sat_sum(dot3(in) + in[7])); }
void nv2a_vsh_cpu_dp4(float out[4], const float in[12]) { splat(out, sat_sum(dot3(in) + sat_mul(in[3], in[7]))); }

void nv2a_vsh_cpu_dst(float out[4], const float in[12]) {
    out[0] = 1.0f;
    out[1] = sat_mul(in[1], in[5]);
    out[2] = in[2];
    out[3] = in[7];
}

void nv2a_vsh_cpu_min(float out[4], const float in[12]) {
    // A false comparison picks B, so a NaN on either side, or a pair of zeros, yields B's value.
    for (int k = 0; k < 4; k++)
        out[k] = in[k] < in[4 + k] ? in[k] : in[4 + k];
}

void nv2a_vsh_cpu_max(float out[4], const float in[12]) {
    for (int k = 0; k < 4; k++)
        out[k] = in[k] > in[4 + k] ? in[k] : in[4 + k];
}

// -0.0 counts as below +0.0.
static inline bool slt(float a, float b) {
    // The operator < holds the two zeros equal, hence the extra test on their bits.
    return a < b || (f2u(a) == 0x80000000u && f2u(b) == 0u);
}

void nv2a_vsh_cpu_slt(float out[4], const float in[12]) {
    for (int k = 0; k < 4; k++)
        out[k] = slt(in[k], in[4 + k]) ? 1.0f : 0.0f;
}

void nv2a_vsh_cpu_sge(float out[4], const float in[12]) {
    // Being the exact complement of SLT, this gives 1 for a NaN operand, where >= would give 0.
    for (int k = 0; k < 4; k++)
        out[k] = slt(in[k], in[4 + k]) ? 0.0f : 1.0f;
}

void nv2a_vsh_cpu_arl(float out[4], const float in[12]) {
    // The small bias lifts values just under an integer: 2.9995 becomes index 3, while 2.5 stays
    // 2.
    out[0] = out[1] = floorf(in[0] + 0.001f);
    out[2] = out[3] = 0.0f;
}

void nv2a_vsh_cpu_rcp(float out[4], const float in[12]) {
    float x = in[0];
    // Taking 1 from the bits of r lowers its magnitude for either sign: x = 3 gives 0x3EAAAAAB,
    // then 0x3EAAAAAA, while x = 4 has no mantissa bits and stays 0.25. A zero r is left out
    // because the subtraction would wrap it into a NaN.
    float r;
    if (x == 1.0f)
        r = 1.0f;
    else if (x == 0.0f)
        r = std::signbit(x) ? -INFINITY : INFINITY;
    else
        r = 1.0f / x;
    // A step nearer zero than the rounded quotient, but for powers of two, as the chip's.
    if ((f2u(x) & 0x7FFFFFu) != 0 && r != 0.0f && std::isfinite(r))
        r = u2f(f2u(r) - 1);
    splat(out, r);
}

void nv2a_vsh_cpu_rcc(float out[4], const float in[12]) {
    float x = in[0];
    if (x == 1.0f) {
        splat(out, 1.0f);
        return;
    }
    // A zero x makes r infinite, so +0 ends at 0x5F800000 and -0 at 0xDF800000.
    float r = 1.0f / x;
    if (r > 0.0f) {
        if (r < u2f(0x1F7FFFFDu))
            r = u2f(0x1F7FFFFDu);
        else if (r > 1.884467e19f)
            r = u2f(0x5F800000u);
    } else if (r < -1.884467e19f) {
        r = u2f(0xDF800000u);
    } else if (r > -5.42101e-20f) {    // both zeros too; a NaN stays
        r = u2f(0x9F7FFFFDu);
    }
    splat(out, r);
}

void nv2a_vsh_cpu_rsq(float out[4], const float in[12]) {
    // The sign is dropped first, so -4 gives 0.5 and both zeros give +infinity.
    float a = fabsf(in[0]);
    float r;
    if (a == 1.0f)
        r = 1.0f;
    else if (a == 0.0f)
        r = INFINITY;
    else
        r = 1.0f / sqrtf(a);
    splat(out, r);
}

void nv2a_vsh_cpu_exp(float out[4], const float in[12]) {
    // For 2.5 the results are 4, 0.5, about 5.657 and 1; flooring keeps the fraction non-negative,
    // so -1.25 splits into 2^-2 and 0.75.
    float f = floorf(in[0]);
    out[0] = exp2f(f);
    out[1] = in[0] - f;
    out[2] = exp2f(in[0]);
    out[3] = 1.0f;
}

void nv2a_vsh_cpu_log(float out[4], const float in[12]) {
    float a = fabsf(in[0]);
    out[1] = out[3] = 1.0f;
    if (a == 0.0f) {
        out[0] = out[2] = -INFINITY;
    } else if (std::isinf(a)) {
        out[0] = out[2] = INFINITY;
    } else {
        // With the sign already cleared, the top bits are the exponent alone: 10 splits into 3 and
        // 1.25, with about 3.32 as the full logarithm.
        uint32_t b = f2u(a);
        out[0] = (float)((int)(b >> 23) - 127);
        out[1] = u2f((b & 0x7FFFFFu) | 0x3F800000u);
        out[2] = log2f(a);
    }
}

void nv2a_vsh_cpu_lit(float out[4], const float in[12]) {
    out[0] = 1.0f;
    out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    // fmaxf returns its other argument for a NaN, so a NaN power becomes the lower bound.
    float power = fminf(fmaxf(in[3], -127.9961f), 127.9961f);
    if (in[0] > 0.0f) {
        out[1] = in[0];
        if (in[1] > 0.0f)
            out[2] = powf(in[1], power);
    }
}

// The order must follow Nv2aVshOpcode, since the interpreter indexes with the raw opcode.
const Nv2aVshCpuFunc kDispatchTable[NV2A_VSH_OP_COUNT] = {
    nullptr,          nv2a_vsh_cpu_mov, nv2a_vsh_cpu_mul, nv2a_vsh_cpu_add, nv2a_vsh_cpu_mad,
    nv2a_vsh_cpu_dp3, nv2a_vsh_cpu_dph, nv2a_vsh_cpu_dp4, nv2a_vsh_cpu_dst, nv2a_vsh_cpu_min,
    nv2a_vsh_cpu_max, nv2a_vsh_cpu_slt, nv2a_vsh_cpu_sge, nv2a_vsh_cpu_arl, nv2a_vsh_cpu_rcp,
    nv2a_vsh_cpu_rcc, nv2a_vsh_cpu_rsq, nv2a_vsh_cpu_exp, nv2a_vsh_cpu_log, nv2a_vsh_cpu_lit,
};
static_assert(sizeof kDispatchTable / sizeof kDispatchTable[0] == NV2A_VSH_OP_COUNT);
