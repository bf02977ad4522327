// Per-pixel operations read back by a guest program's CPU once the GPU went idle
// (tests/guest/gpu/fragops.c): each case prints the A8R8G8B8 words at its probe points, checked here
// against what the chip's documented equations give, channel by channel within a small tolerance.
#include <algorithm>
#include <cmath>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/probe_words.h"
#include "tests/support/vk_layer.h"

namespace {

// One boot for every test of the file: the program draws all its cases in one run.
const GuestConsole &run_fragops()
{
    static const GuestConsole run = [] {
        vk_layer_on();
        return guest_console(OMBRIX_GUEST_FRAGOPS_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    }();
    return run;
}

// A blue quad fogged towards red by the factor f (clamped to 0..1).
uint32_t fogged(double f)
{
    f = std::fmin(std::fmax(f, 0.0), 1.0);
    return 0xFF000000u | (uint32_t)std::lround((1 - f) * 255) << 16 | (uint32_t)std::lround(f * 255);
}

}   // namespace

// The chip's fog factor from its parameters p0, p1 and the coordinate c, with t = p0 + p1 c: the
// exponential kind 2^(16 (t - 1.5)), its absolute variant 2^(-16 |t - 1.5|), the squared kind
// 2^(-32 (t - 1.5)^2), the absolute linear kind p0 - 1 + p1 |c|. Fog generated from the eye distance
// under a vertex program is complete (factor 0), whatever the kind and the program's oFog. The chip's fog
// output is one register no vertex resets: a program that never writes oFog reads the last vertex's.
TEST(FragOpsGuest, FogFactorOfEachKind)
{
    const GuestConsole &run = run_fragops();
    auto e = [](double p0, double p1, double c) { return fogged(std::exp2(16 * (p0 + p1 * c - 1.5))); };
    auto ea = [](double p0, double p1, double c) { return fogged(std::exp2(-16 * std::fabs(p0 + p1 * c - 1.5))); };
    auto e2 = [](double p0, double p1, double c) {
        double u = p0 + p1 * c - 1.5;
        return fogged(std::exp2(-32 * u * u));
    };
    auto la = [](double p0, double p1, double c) { return fogged(p0 - 1 + p1 * std::fabs(c)); };
    std::vector<ProbeExpect> want = {
        {"fog exp", {e(1.51, -0.25, 0.5), e(1.51, -0.25, 0.0)}, 2},
        {"fog exp abs", {ea(1.51, 1.0, -0.01), ea(1.51, 1.0, 0.01)}, 2},
        {"fog exp2", {e2(1.6, 0.0, 0.0), e2(1.6, 0.0, 3.0)}, 2},
        {"fog linear abs", {la(2.0, -0.25, -2.0), la(2.0, -0.25, 2.0)}, 2},
        {"fog radial exp", {fogged(0), fogged(0)}, 2},
        {"fog radial linear abs", {fogged(0), fogged(0)}, 2},
        // A program that never writes oFog takes the coordinate the draw before left: a program's 0.25,
        // a fixed-function quad's planar 2 x 0.1875 of its last vertex, the last vertex's 0.125 of arrays.
        {"fog carried", {e(1.51, -0.25, 0.25), e(1.51, -0.25, 0.25), e(1.51, -0.25, 0.375), e(1.51, -0.25, 0.125)}, 2},
    };
    EXPECT_EQ(probe_compare(probe_cases(run.lines), want), "") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The signed equations read the source's bytes as two's complement and add them to (or take them from)
// the target's unsigned bytes, clamped to 0..255; the blend factors take no part.
TEST(FragOpsGuest, SignedBlendAddsTheSourcesSignedBytesToTheTargetWhateverTheFactors)
{
    const GuestConsole &run = run_fragops();
    const uint32_t target = 0x80FF4010u, source = 0x108030F8u;
    auto blend = [&](int sign) {
        uint32_t out = 0;
        for (int sh = 0; sh < 32; sh += 8) {
            int d = (int)(target >> sh & 0xFF), s = (int)(int8_t)(source >> sh & 0xFF);
            out |= (uint32_t)std::clamp(d + sign * s, 0, 255) << sh;
        }
        return out;
    };
    uint32_t add = blend(1), revsub = blend(-1);
    ASSERT_EQ(add, 0x907F7008u);
    ASSERT_EQ(revsub, 0x70FF1018u);
    std::vector<ProbeExpect> want = {
        {"signed blend add", {add, add, add}, 1},
        {"signed blend revsub", {revsub, revsub, revsub}, 1},
        {"signed blend combiners add", {add, add, add}, 1},
        {"signed blend combiners revsub", {revsub, revsub, revsub}, 1},
    };
    EXPECT_EQ(probe_compare(probe_cases(run.lines), want), "") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The chip rounds each vertex's colours to bytes before it interpolates them: a ramp from 100.45 to
// 164.45 (in 255ths) over 128 pixels is 100 + (x + 0.5) / 2 at pixel x, not 100.45 + (x + 0.5) / 2.
TEST(FragOpsGuest, VertexColoursAreRoundedToBytesBeforeTheyAreInterpolated)
{
    const GuestConsole &run = run_fragops();
    std::vector<ProbeExpect> want = {{"colour steps", {0xFF640000u, 0xFF660000u, 0xFF680000u}, 0}};
    EXPECT_EQ(probe_compare(probe_cases(run.lines), want), "") << run.err;
}

// A flat quad drawn as its edges takes its last vertex's colour on every edge, also when culling makes
// the renderer draw it as triangles that each give one edge.
TEST(FragOpsGuest, AFlatQuadsEdgesTakeItsLastVertexsColour)
{
    const GuestConsole &run = run_fragops();
    const uint32_t white = 0xFFFFFFFFu;
    std::vector<ProbeExpect> want = {{"flat outline", {white, white, white, white}, 2}};
    EXPECT_EQ(probe_compare(probe_cases(run.lines), want), "") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
