/*
 * Checks the CPU versions of the vertex shader operations against fixed results, mostly where they
 * part from plain IEEE arithmetic: saturation, signed zeros, NaN operands and clamped reciprocals.
 * A table of cases is run through the dispatch table, each case packing its three operands into
 * one flat array, and the outputs are compared bit by bit. A separate test calls the clamped
 * reciprocal directly, for a value in a narrow range that the table does not reach.
 */
#include "nv2a_vsh_cpu/nv2a_vsh_cpu.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

// Copying the bytes keeps the exact bit pattern, so expected values one step apart can be written
// in hex.
static float u2f(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }
static uint32_t f2u(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }

// The op is also the index into the dispatch table. Operands left short or empty are filled with
// zeros, so {4} means {4, 0, 0, 0}.
struct OpCase {
    const char *what;
    uint32_t op;
    float a[4], b[4], c[4];
    float want[4];
};

// Compares bit patterns (so signs of zeros and infinities count); NaN matches any NaN.
static void expect_same(const float got[4], const float want[4], const char *what) {
    for (int k = 0; k < 4; k++) {
        if (std::isnan(want[k]))
            EXPECT_TRUE(std::isnan(got[k])) << what << " [" << k << "]";
        else
            EXPECT_EQ(f2u(got[k]), f2u(want[k])) << what << " [" << k << "] " << got[k] << " vs " << want[k];
    }
}

// In the mad case, FLT_MAX * 2 saturates to FLT_MAX and adding -FLT_MAX gives 0; an unsaturated
// product would leave infinity. An operand that is already infinite stays infinite, as the third
// lane of mul shows.
TEST(VshCpu, ChipArithmetic) {
    const float inf = INFINITY, nan = NAN, big = FLT_MAX;
    // Some rows worked through: dph is 4 + 10 + 18 + 7 = 39; log takes the magnitude, and 6 = 1.5
    // * 2^2 gives 2 and 1.5; lit raises 4 to 0.5 and gets 2. Min of -0 and +0 must give +0,
    // although slt ranks -0 below it. For rcp of 3 the rounded quotient would be 0x3EAAAAAB, one
    // step above the value wanted.
    const OpCase cases[] = {
        {"mul saturates a finite overflow", NV2A_VSH_OP_MUL, {big, -big, inf, 3}, {2, 2, 2, -2}, {},
         {big, -big, inf, -6}},
        {"mad adds after the saturated product", NV2A_VSH_OP_MAD, {big, 1, 2, 3}, {2, 1, 2, 3}, {-big, 1, 1, 1},
         {0, 2, 5, 10}},
        {"add", NV2A_VSH_OP_ADD, {1, 2, 3, 4}, {10, 20, 30, 40}, {}, {11, 22, 33, 44}},
        {"dp3 ignores w", NV2A_VSH_OP_DP3, {1, 2, 3, 100}, {4, 5, 6, 100}, {}, {32, 32, 32, 32}},
        {"dp3 saturates its sum", NV2A_VSH_OP_DP3, {big, big, 0, 0}, {1, 1, 0, 0}, {}, {big, big, big, big}},
        {"dph adds B.w", NV2A_VSH_OP_DPH, {1, 2, 3, 100}, {4, 5, 6, 7}, {}, {39, 39, 39, 39}},
        {"dp4", NV2A_VSH_OP_DP4, {1, 2, 3, 4}, {4, 5, 6, 7}, {}, {60, 60, 60, 60}},
        {"dp4 saturates a negative sum", NV2A_VSH_OP_DP4, {-big, -big, 0, 0}, {1, 1, 0, 0}, {},
         {-big, -big, -big, -big}},
        {"dst", NV2A_VSH_OP_DST, {9, 2, 3, 9}, {9, 5, 9, 7}, {}, {1, 10, 3, 7}},
        {"min, NaN in A gives B", NV2A_VSH_OP_MIN, {1, 5, nan, -0.0f}, {2, 3, 4, 0}, {}, {1, 3, 4, 0}},
        {"max, NaN in A gives B", NV2A_VSH_OP_MAX, {1, 5, nan, 0}, {2, 3, 4, -1}, {}, {2, 5, 4, 0}},
        {"slt, -0 below +0", NV2A_VSH_OP_SLT, {-0.0f, 1, 2, nan}, {0, 2, 2, 1}, {}, {1, 1, 0, 0}},
        {"sge, complement of slt", NV2A_VSH_OP_SGE, {-0.0f, 1, 2, nan}, {0, 2, 2, 1}, {}, {0, 0, 1, 1}},
        {"arl rounds up from just below", NV2A_VSH_OP_ARL, {2.9995f, 7, 7, 7}, {}, {}, {3, 3, 0, 0}},
        {"arl floors negatives", NV2A_VSH_OP_ARL, {-1.5f, 7, 7, 7}, {}, {}, {-2, -2, 0, 0}},
        {"rcp of zeros", NV2A_VSH_OP_RCP, {-0.0f}, {}, {}, {-inf, -inf, -inf, -inf}},
        {"rcp of a power of two is exact", NV2A_VSH_OP_RCP, {4}, {}, {}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"rcp lies a step below the rounded quotient", NV2A_VSH_OP_RCP, {3}, {}, {},
         {u2f(0x3EAAAAAA), u2f(0x3EAAAAAA), u2f(0x3EAAAAAA), u2f(0x3EAAAAAA)}},
        {"rcc of +inf is the small negative", NV2A_VSH_OP_RCC, {inf}, {}, {},
         {u2f(0x9F7FFFFD), u2f(0x9F7FFFFD), u2f(0x9F7FFFFD), u2f(0x9F7FFFFD)}},
        {"rcc of 1e-20 is 2^64", NV2A_VSH_OP_RCC, {1.0e-20f}, {}, {},
         {u2f(0x5F800000), u2f(0x5F800000), u2f(0x5F800000), u2f(0x5F800000)}},
        {"rcc of -1e-20 is -2^64", NV2A_VSH_OP_RCC, {-1.0e-20f}, {}, {},
         {u2f(0xDF800000), u2f(0xDF800000), u2f(0xDF800000), u2f(0xDF800000)}},
        {"rcc of 1e20 stops at the small positive", NV2A_VSH_OP_RCC, {1.0e20f}, {}, {},
         {u2f(0x1F7FFFFD), u2f(0x1F7FFFFD), u2f(0x1F7FFFFD), u2f(0x1F7FFFFD)}},
        {"rsq of a negative", NV2A_VSH_OP_RSQ, {-4}, {}, {}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"rsq of zero", NV2A_VSH_OP_RSQ, {-0.0f}, {}, {}, {inf, inf, inf, inf}},
        {"exp", NV2A_VSH_OP_EXP, {2.5f}, {}, {}, {4, 0.5f, exp2f(2.5f), 1}},
        {"log of 8", NV2A_VSH_OP_LOG, {8}, {}, {}, {3, 1, 3, 1}},
        {"log of -6", NV2A_VSH_OP_LOG, {-6}, {}, {}, {2, 1.5f, log2f(6), 1}},
        {"log of zero", NV2A_VSH_OP_LOG, {0}, {}, {}, {-inf, 1, -inf, 1}},
        {"log of infinity", NV2A_VSH_OP_LOG, {-inf}, {}, {}, {inf, 1, inf, 1}},
        {"lit", NV2A_VSH_OP_LIT, {0.5f, 4, 0, 0.5f}, {}, {}, {1, 0.5f, 2, 1}},
        {"lit clamps the power", NV2A_VSH_OP_LIT, {1, 2, 0, 200}, {}, {}, {1, 1, powf(2, 127.9961f), 1}},
        {"lit with no diffuse", NV2A_VSH_OP_LIT, {-1, 4, 0, 2}, {}, {}, {1, 0, 0, 1}},
    };
    for (const OpCase &c : cases) {
        // The operations read A from in[0], B from in[4] and C from in[8], four floats of 16 bytes
        // each.
        float in[12], out[4];
        memcpy(in, c.a, 16);
        memcpy(in + 4, c.b, 16);
        memcpy(in + 8, c.c, 16);
        kDispatchTable[c.op](out, in);
        expect_same(out, c.want, c.what);
    }
    // The no-operation entry is null, so a caller has to test for it before calling through the
    // table.
    EXPECT_EQ(kDispatchTable[NV2A_VSH_OP_NONE], nullptr);
}

// 2^64 is about 1.845e19, so 1.87e19 is just above it and must pass unchanged, while the table's
// 1e20 drops back to 2^64. The expected value divides by in[0] again, because 1 / r is already
// rounded and its reciprocal need not be exactly r.
TEST(VshCpu, RccPassesReciprocalsBetweenTwoTo64AndItsClamp) {
    float r = 1.87e19f;    // above 2^64, below the clamp point
    float in[12] = {1.0f / r}, out[4];
    nv2a_vsh_cpu_rcc(out, in);
    EXPECT_EQ(out[0], 1.0f / in[0]);
    EXPECT_GT(out[0], u2f(0x5F800000));
}
