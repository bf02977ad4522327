// The fog register a vertex program that never writes oFog reads, worked out on the CPU after each draw:
// from the steps a program's oFog depends on, and from the fixed-function transform's fog source.
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_fogcarry.h"
#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "tests/support/vsh_asm.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

float carried()
{
    uint32_t u = pbd_fogcarry_bits();
    float f;
    memcpy(&f, &u, 4);
    return f;
}

void put_f(std::vector<uint32_t> &r, uint32_t method, float f)
{
    memcpy(&r[method / 4], &f, 4);
}

void set4(float *dst, float x, float y, float z, float w)
{
    const float v[4] = {x, y, z, w};
    memcpy(dst, v, sizeof v);
}

void set_const(uint32_t slot, float x, float y, float z, float w)
{
    const float v[4] = {x, y, z, w};
    memcpy(pbd_vtx()->consts[slot], v, sizeof v);
    pbd_vtx()->const_gen++;
}

void load(const char *text)
{
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm(text, &w, &err, true)) << err;
    pbd_vtx_method(0x1E9C, 0);
    for (size_t i = 0; i < w.size(); i++)
        pbd_vtx_method(0x0B00 + 4 * (uint32_t)(i % 32), w[i]);
}

struct FogCarryTest : ::testing::Test {
    std::vector<uint32_t> r = std::vector<uint32_t>(HLE_PBD_METHODS);
    void SetUp() override
    {
        pbd_vtx_reset();
        pbd_fogcarry_reset();
        r[0x1E94 / 4] = 2;   // vertex programs
        r[0x02A4 / 4] = 1;   // fog on
    }
};

}   // namespace

// The value is what the whole program leaves in oFog: through temporaries, a relative constant and an
// oFog write whose mask names y, which the register takes from the result's first lane. A program that
// never writes oFog keeps the value, and it is the one draws that read it want while fog is on.
TEST_F(FogCarryTest, AProgramsLastOFogWriteThroughItsDependencies)
{
    load(R"(
        MOV R1, v5
        MUL R2, R1.x, c[10]
        ARL A0, v1.x
        ADD R3, R2, c[A0+20]
        DP4 oPos.x, v0, c[0]
        MOV oFog.x, c[30]
        MOV oD0, R2
        MOV oFog.y, R3.yxzw
    )");
    set_const(10, 1, 2, 3, 4);
    set_const(20, 100, 100, 100, 100);
    set_const(22, 0.5f, 0.25f, 0, 0);
    set_const(30, 7, 7, 7, 7);
    HlePbdVtx *v = pbd_vtx();
    set4(v->cur[5], 3, 0, 0, 1);
    set4(v->cur[1], 2.5f, 0, 0, 1);
    EXPECT_FALSE(pbd_fogcarry_wanted(r.data(), v));
    pbd_fogcarry_drawn(r.data(), v, 0);
    EXPECT_FLOAT_EQ(carried(), 3 * 2 + 0.25f);

    // The last vertex of a draw from arrays: the attribute's value waiting in the carry.
    set4(v->carry[5], 1, 0, 0, 1);
    v->carry_mask = 1u << 5;
    pbd_fogcarry_drawn(r.data(), v, 1u << 5);
    EXPECT_FLOAT_EQ(carried(), 1 * 2 + 0.25f);

    load("MOV oPos, v0\nMOV oD0, v3");
    EXPECT_TRUE(pbd_fogcarry_wanted(r.data(), v));
    pbd_fogcarry_drawn(r.data(), v, 0);
    EXPECT_FLOAT_EQ(carried(), 2.25f);
    r[0x02A4 / 4] = 0;
    EXPECT_FALSE(pbd_fogcarry_wanted(r.data(), v));
}

// A fixed-function draw leaves its last vertex's fog coordinate by the fog source: the specular alpha
// (clamped), the eye distance, the plane through the eye-space position or its magnitude, the attribute.
TEST_F(FogCarryTest, AFixedFunctionDrawLeavesItsFogSourcesValue)
{
    r[0x1E94 / 4] = 0;
    for (uint32_t i = 0; i < 4; i++)
        put_f(r, 0x0480 + 16 * i + 4 * i, i == 2 ? 2.0f : 1.0f);   // model-view doubling z
    put_f(r, 0x0480 + 16 * 0 + 4 * 3, 3.0f);                       // and moving x by 3
    put_f(r, 0x09D8, -1.0f);                                       // the plane -z + 0.5
    put_f(r, 0x09DC, 0.5f);
    HlePbdVtx *v = pbd_vtx();
    set4(v->cur[0], 1, 0, 2, 1);
    set4(v->cur[4], 0, 0, 0, 1.5f);
    set4(v->cur[5], 0.75f, 0, 0, 1);
    struct {
        uint32_t gen;
        float want;
    } cases[] = {{0, 1.0f}, {1, 5.656854f}, {2, -3.5f}, {3, 3.5f}, {6, 0.75f}};
    for (auto &c : cases) {
        r[0x02A0 / 4] = c.gen;
        pbd_fogcarry_drawn(r.data(), v, 0);
        EXPECT_FLOAT_EQ(carried(), c.want) << c.gen;
    }
    EXPECT_FALSE(pbd_fogcarry_wanted(r.data(), v));
}
