// Texture coordinates on an edge through pixel centres (tests/guest/gpu/texedge.c): the edge's corners
// both have t = 0, so every pixel of that row takes t = 0 and the texture's top row (white), in
// perspective as well; a t a float interpolation leaves a hair below 0 would wrap to the bottom row
// (black). Exact.
#include <cmath>
#include <cstdio>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

#include <cstdlib>
#include <sstream>

TEST(TexEdgeGuest, ACoordinateOnAnEdgeKeepsItsCornersValue)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_TEXEDGE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    for (int i = 0; i < 8; i++) {
        std::string prefix = "edge " + std::to_string(i) + ":";
        EXPECT_EQ(guest_console_line(run, prefix), prefix + " ffffff ffffff ffffff ffffff ffffff") << run.err;
    }
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The texel of a 256-texel side that a coordinate of the quad's upper-right triangle takes: 1 at the
// bottom-right corner plus the float gradient (1/640 across, 1/480 down) times the distance in pixels,
// one fused multiply-add (rounded once), the address kept to 2^-17 of a texel.
static unsigned plane_texel(float gradient, float distance)
{
    float c = std::fma(gradient, distance, 1.0f);
    return (unsigned)std::floor(std::nearbyint((double)c * 256.0 * 131072.0) / 131072.0);
}

// textie's "tie256:" probes: columns 312 and 602 of rows 210, 225, 255 and 300, each texel as x << 8 | y.
static std::string tie256_expected()
{
    static const int k_at[6][2] = {{312, 210}, {602, 210}, {312, 225}, {602, 225}, {602, 255}, {602, 300}};
    std::string line = "tie256:";
    for (const auto &at : k_at) {
        unsigned x = plane_texel(1.0f / 640.0f, (float)(at[0] - 640)), y = plane_texel(1.0f / 480.0f, (float)(at[1] - 480));
        char word[8];
        snprintf(word, sizeof word, " %04x", x << 8 | y);
        line += word;
    }
    return line;
}

// Coordinates on texel boundaries at pixel centres inside a fixed-function quad (tests/guest/gpu/textie.c):
// each triangle's planes, anchored at its last vertex, land them on the side the float gradient gives.
// Upper-right triangle (t = 1 at its anchor, gradient 1/480 rounded up): row 105's t comes out three
// float steps below texel row 28 and takes row 27, row 315's exactly on row 84; columns 35 and 140 one
// step below, within the sampler's step, on columns 7 and 28. Lower-left (anchored at t = 0): every
// boundary goes to the higher texel. Over a 256-texel side rows 210 and 225 lie one float step below a
// texel row, which the fused multiply-add keeps and a multiply then an add would round away.
TEST(TexEdgeGuest, FixedFunctionQuadsResolveTexelTiesByTheirTrianglesPlanes)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_TEXTIE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(guest_console_line(run, "tie:"), "tie: 781b 7854 0702 1c0d 041c 0470 1c50") << run.err;
    EXPECT_EQ(guest_console_line(run, "tie256:"), tie256_expected()) << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Cylinder wrapping (tests/guest/gpu/texcyl.c): a repeating coordinate with its wrap bit goes the short way
// round between a triangle's corners, through the vertex program and the fixed-function stage alike;
// without the bit, or with a clamped or mirrored mode, it is interpolated as it stands.
TEST(TexEdgeGuest, CylinderWrappingTakesTheShortWayRoundARepeatingCoordinate)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_TEXCYL_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(guest_console_line(run, "cyl program:"), "cyl program: 20 60 60 20 60") << run.err;
    EXPECT_EQ(guest_console_line(run, "cyl fixed:"), "cyl fixed: 20 60 60 20 60") << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The texture colour key (tests/guest/gpu/texckey.c), through the vertex program and the fixed-function
// stages alike: a texel whose A8R8G8B8 word is the key loses its alpha (1), becomes 0, 0, 0, 0 (2) or
// leaves the pixel as it was (3); the same colour with another alpha is no match. Filtered, the key acts
// on each texel before they are weighed: halfway between the key (ff00ff, alpha 0 or all 0) and green,
// or a kill where the key weighs in, on the level the filter reads. An R5G6B5 texel matches by its
// widened word (red 3 is 0x18, not the 0x19 of 3 / 31 rounded); an X8R8G8B8 texel by its colour alone,
// whatever alpha the key has.
// Within one step a channel (the filtered halves).
TEST(TexEdgeGuest, TheColourKeyActsOnTheTexelsThatMatchItBeforeFiltering)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_TEXCKEY_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    auto near = [](const std::string &line, const std::string &want) {
        std::istringstream a(line.substr(line.find(':') + 1)), b(want);
        uint32_t x, y;
        int n = 0;
        while (b >> std::hex >> y) {
            if (!(a >> std::hex >> x))
                return false;
            for (int sh = 0; sh < 32; sh += 8)
                if (std::abs((int)(x >> sh & 255) - (int)(y >> sh & 255)) > 1)
                    return false;
            n++;
        }
        return n > 0;
    };
    static const struct {
        const char *what, *want;
    } k_lines[] = {
        {"point 0:", "ffff00ff ff00ff00 80ff00ff"}, {"point 1:", "00ff00ff ff00ff00 80ff00ff"},
        {"point 2:", "00000000 ff00ff00 80ff00ff"}, {"point 3:", "ff202020 ff00ff00 80ff00ff"},
        {"linear 1:", "80808080 c0808080"},         {"linear 2:", "80008000 c0808080"},
        {"linear 3:", "ff202020 c0808080"},         {"565 1:", "ff202020 ff00ff00"},
        {"565 2:", "00000000 ff00ff00"},            {"565 3:", "ff202020 ff00ff00"},
        {"565 near:", "ff"},                        {"mip:", "ffff00ff 00ff00ff"},
        {"x8:", "ff202020 ff00ff00 ff202020"},
    };
    for (const char *row : {"program", "fixed"})
        for (const auto &l : k_lines) {
            std::string prefix = std::string("ckey ") + row + " " + l.what;
            std::string line = guest_console_line(run, prefix);
            EXPECT_TRUE(near(line, l.want)) << line << "\nwant " << l.want << "\n" << run.err;
        }
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Reflection about a normal into a cube (tests/guest/gpu/texrefl.c): the q-coordinate stage reflects the
// eye its coordinates give; the constant-eye stage reflects the eye vector register, its q coordinates
// unused. Each case's colour names the face the reflection reaches.
TEST(TexEdgeGuest, TheConstantEyeStageReflectsTheEyeVectorRegister)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_TEXREFL_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(guest_console_line(run, "refl q:"), "refl q: ff00ff00") << run.err;                 // -x
    EXPECT_EQ(guest_console_line(run, "refl const x:"), "refl const x: ff00ff00") << run.err;     // -x
    EXPECT_EQ(guest_console_line(run, "refl const y:"), "refl const y: ffffff00") << run.err;     // -y
    EXPECT_EQ(guest_console_line(run, "refl const -7z:"), "refl const -7z: ffff00ff") << run.err; // -z
    EXPECT_EQ(run.err.find("sampled as PROJECT2D"), std::string::npos) << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
