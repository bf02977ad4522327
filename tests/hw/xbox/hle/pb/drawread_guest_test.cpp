// Draw states read back by a guest program's CPU once the GPU went idle (tests/guest/gpu/drawread.c): each
// case prints the A8R8G8B8 words at its probe points, checked here against what the chip's documented
// equations give, channel by channel within a small tolerance. The validation layer stays quiet.
#include <cmath>
#include <cstdio>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/gouraud.h"
#include "tests/support/probe_words.h"
#include "tests/support/vk_layer.h"

namespace {

using Expect = ProbeExpect;

std::map<std::string, std::vector<uint32_t>> cases(const std::vector<std::string> &lines)
{
    return probe_cases(lines);
}

std::string compare(const std::map<std::string, std::vector<uint32_t>> &got, const std::vector<Expect> &want)
{
    return probe_compare(got, want);
}

// One boot for every test of the file: the program draws all its cases in one run.
const GuestConsole &run_drawread()
{
    static const GuestConsole run = [] {
        vk_layer_on();
        return guest_console(OMBRIX_GUEST_DRAWREAD_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    }();
    return run;
}

}   // namespace

// Vertices given one attribute at a time: colours of four bytes (red in the low one), of three floats
// (alpha 1) and of four; a normal of signed shorts normalised to -1..1; texture coordinates of two shorts
// taken as texel units on a linear texture and of two floats; per-vertex colours interpolated.
TEST(DrawReadGuest, NamedAttributeSetters)
{
    const GuestConsole &run = run_drawread();
    const float tri[3][2] = {{10, 110}, {210, 110}, {10, 310}};
    const uint32_t rgb[3] = {0xFF0000, 0x00FF00, 0x0000FF};
    std::vector<Expect> want = {
        {"d4ub", {0x802040FFu}, 1},
        {"d3f", {0xFF4080FFu}, 1},
        {"d4f", {0x40FF0080u}, 1},
        {"gouraud", {0xFF000000u | gouraud(tri, rgb, 20, 120), 0xFF000000u | gouraud(tri, rgb, 150, 120),
                     0xFF000000u | gouraud(tri, rgb, 60, 200)}, 3},
        {"n3s", {0xFFFF0080u}, 1},
        {"t2s", {0xFF8080FFu}, 2},   // halfway between texels 2 (blue) and 3 (white)
        {"t2f", {0xFF808040u}, 0},
    };
    EXPECT_EQ(compare(cases(run.lines), want), "") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Flat shading takes the colour of the vertex the chip names: with the shade op's "last", the third vertex
// of each list, strip or fan triangle; with "first", a fan triangle's first rim vertex; a polygon its
// first vertex either way.
TEST(DrawReadGuest, FlatShadingTakesTheChipsVertex)
{
    const GuestConsole &run = run_drawread();
    const uint32_t red = 0xFFFF0000u, green = 0xFF00FF00u, blue = 0xFF0000FFu, yellow = 0xFFFFFF00u;
    std::vector<Expect> want = {
        {"flat strip last", {blue, yellow}, 0},
        {"flat triangle last", {blue}, 0},
        {"flat fan last", {blue, yellow}, 0},
        {"flat polygon", {red, red, red}, 0},
        {"flat fan first", {green, blue}, 0},
    };
    EXPECT_EQ(compare(cases(run.lines), want), "") << run.err;
}

// The final combiner reads v1 + r0 as it is, up to 2, unless its clamp flag is set: C0 (0.5) x (1 + 1).
TEST(DrawReadGuest, FinalCombinerSumIsClampedOnlyWhenAsked)
{
    const GuestConsole &run = run_drawread();
    EXPECT_EQ(compare(cases(run.lines), {{"final sum", {0xFFFFFFFFu, 0xFF808080u}, 1}}), "") << run.err;
}

// A texel channel the filter word marks signed reads as a two's-complement byte over 127: alpha 7F is 1,
// red 40 is 64 / 127, green C0 is negative (0 once the final combiner takes it); blue stays unsigned.
TEST(DrawReadGuest, SignedTexelChannels)
{
    const GuestConsole &run = run_drawread();
    EXPECT_EQ(compare(cases(run.lines), {{"signed texel", {0xFF800020u, 0x7F40C020u}, 1}}), "") << run.err;
}

// Outside a border-addressed texture the stage's border colour (A8R8G8B8 80FF4020) is read as it is.
TEST(DrawReadGuest, BorderColour)
{
    const GuestConsole &run = run_drawread();
    EXPECT_EQ(compare(cases(run.lines), {{"border", {0x80FF4020u, 0xFF00FF00u}, 1}}), "") << run.err;
}

// A texture that stores border texels (the no-border bit clear) reads them past its edges in place of
// the border colour: the ring of 4 round the texels, then its outermost texels again; minified, level 1's
// texels and its ring of 2.
TEST(DrawReadGuest, TexelBorder)
{
    const GuestConsole &run = run_drawread();
    EXPECT_EQ(compare(cases(run.lines),
                      {{"texel border", {0xFF00FF00u, 0xFFFF0000u, 0xFFFF0000u, 0xFF00FFFFu, 0xFFFF00FFu}, 1}}),
              "")
        << run.err;
}

// One memory sampled as a volume and as a 2D texture of its first slice: after the CPU rewrote it (green
// to blue), each draw reads the new texels, whichever of the two looked at the memory first.
TEST(DrawReadGuest, TexturesOverOneMemorySeeTheCpusWrites)
{
    const GuestConsole &run = run_drawread();
    const uint32_t green = 0xFF00FF00u, blue = 0xFF0000FFu;
    std::vector<Expect> want = {{"aliased", {green, green}, 1}, {"aliased rewritten", {blue, blue}, 1}};
    EXPECT_EQ(compare(cases(run.lines), want), "") << run.err;
}

// Without texture perspective (control 0 bit 20 clear) a triangle's colours are interpolated in screen
// space; with it each vertex weighs by 1/w: red (w 1), green (w 4), blue (w 1).
TEST(DrawReadGuest, TexturePerspectiveBit)
{
    const GuestConsole &run = run_drawread();
    auto at = [](int x, int y, bool persp) {
        float px = x + 0.5f - 10, py = y + 0.5f - 10;   // both triangles' first corners at (10 or 210, 10)
        float l1 = px / 120, l2 = py / 120, l0 = 1 - l1 - l2, w[3] = {1, 4, 1}, l[3] = {l0, l1, l2};
        float sum = 0, c[3] = {};
        for (int k = 0; k < 3; k++) {
            float wk = persp ? l[k] / w[k] : l[k];
            sum += wk;
            c[k] = wk;
        }
        uint32_t out = 0xFF000000u;
        for (int k = 0; k < 3; k++)
            out |= (uint32_t)std::lround(c[k] / sum * 255) << (16 - 8 * k);
        return out;
    };
    EXPECT_EQ(compare(cases(run.lines), {{"perspective", {at(50, 40, false), at(50, 40, true)}, 3}}), "")
        << run.err;
}

// A vertex program's specular colour (the final combiner shows its alpha, 0x40) reaches the pixels with
// alpha 1.0 unless the light control keeps it (bit 17).
TEST(DrawReadGuest, SpecularAlphaFollowsTheLightControl)
{
    const GuestConsole &run = run_drawread();
    EXPECT_EQ(compare(cases(run.lines), {{"specular alpha", {0xFFFFFFFFu, 0xFF404040u}, 1}}), "") << run.err;
}
