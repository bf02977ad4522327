// Textures over render-target memory in a guest program: a cube map whose faces were six targets, a
// linear texture inside a larger target, formats that read a target's bytes in another order, and a
// target never drawn before over another one's drawn memory. Checked in the automation's pictures at
// sample points; the validation layer stays quiet.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/guest_shot.h"
#include "tests/support/vk_layer.h"

TEST(TexRtGuest, TexturesOverTargetsShowWhatTheGpuDrewThere)
{
    GuestShots g(OMBRIX_GUEST_TEXRT_ISO);
    struct Shot {
        const char *name;
        std::vector<ShotProbe> probes;
    } shots[] = {
        {"cube",
         {{"face +x", 28, 120, 0xFF0000},
          {"face -x", 108, 120, 0x00FF00},
          {"face +y", 188, 120, 0x0000FF},
          {"face -y", 268, 120, 0xFFFF00},
          {"face +z", 348, 120, 0x00FFFF},
          {"face -z", 428, 120, 0xFF00FF}}},
        // Texel (x, y) of the window is target pixel (40 + x, 16 + y), drawn 4:1 from (100, 100).
        {"inside",
         {{"target (50, 21): red", 142, 122, 0xFF0000},
          {"target (70, 21): green", 222, 122, 0x00FF00},
          {"target (50, 36): blue", 142, 182, 0x0000FF},
          {"target (80, 44): yellow", 262, 214, 0xFFFF00},
          {"outside the quad", 320, 164, 0}}},
        // Memory bytes B 0x90, G 0x60, R 0x30, A 0xC0; components (r, g, b, a) read bytes (2, 1, 0, 3)
        // for A8R8G8B8, (0, 1, 2, 3) for A8B8G8R8, (1, 2, 3, 0) for B8G8R8A8, (3, 2, 1, 0) for R8G8B8A8.
        {"orders",
         {{"swizzled A8R8G8B8", 28, 120, 0x306090},
          {"swizzled A8R8G8B8 alpha", 28, 180, 0xC0C0C0},
          {"swizzled A8B8G8R8", 88, 120, 0x906030},
          {"swizzled A8B8G8R8 alpha", 88, 180, 0xC0C0C0},
          {"swizzled B8G8R8A8", 148, 120, 0x6030C0},
          {"swizzled B8G8R8A8 alpha", 148, 180, 0x909090},
          {"swizzled R8G8B8A8", 208, 120, 0xC03060},
          {"swizzled R8G8B8A8 alpha", 208, 180, 0x909090},
          {"linear A8R8G8B8", 268, 120, 0x306090},
          {"linear A8B8G8R8", 328, 120, 0x906030},
          {"linear B8G8R8A8", 388, 120, 0x6030C0},
          {"linear B8G8R8A8 alpha", 388, 180, 0x909090},
          {"linear R8G8B8A8", 448, 120, 0xC03060}}},
        // B's texel (x, y) drawn 2:1 from (100, 100); B's row y is A's row 32 + y.
        {"firstland",
         {{"B's own green corner", 121, 121, 0x00FF00},
          {"A's red right of it", 301, 121, 0xFF0000},
          {"A's red below it", 121, 201, 0xFF0000},
          {"outside the quad", 400, 164, 0}}},
        // The CPU's swizzled texels in a pitched target's memory, drawn 8:1 from (100, 100).
        {"relaid",
         {{"left half green", 130, 164, 0x00FF00},
          {"right half blue", 200, 164, 0x0000FF},
          {"top right blue", 200, 110, 0x0000FF}}},
        // A swizzled target's texels over a pitched target's memory, read in rows by a linear texture.
        {"swizrows",
         {{"first row, first half: the left half's green", 150, 104, 0x00FF00},
          {"first row, second half: the right half's blue", 300, 104, 0x0000FF},
          {"second row, first half", 150, 112, 0x00FF00},
          {"third row: the pitched target's red", 150, 120, 0xFF0000}}},
    };
    for (const Shot &s : shots) {
        SCOPED_TRACE(s.name);
        ShotPicture p = g.shot(s.name, s.probes);
        ASSERT_TRUE(p.ok()) << g.err();
        EXPECT_EQ(shot_check(p, s.probes), "") << g.err();
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

// Combiners that sample the very target they draw into, pixel for pixel, by a 2D and by a projective 3D
// lookup: the CPU reads half of what was drawn there before (not half of white).
TEST(TexRtGuest, ACombinerSamplingItsOwnTargetReadsWhatWasDrawnThere)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_SELFREAD_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "project2d: idle 1, over red ff800000, over blue ff000020, red ffff0000, blue ff000040",
                             "project3d: idle 1, over red ff800000, over blue ff000020, red ffff0000, blue ff000040",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// A linear 64 x 48 texture over the first rows of a 256 x 256 target's memory (tests/guest/gpu/texrect.c),
// read back by the CPU at texels (10, 10), (70, 10), (100, 10), (10, 60), (10, 80), (100, 80): the
// address modes work on the rectangle (red, green above; blue, yellow below, split at 32 and 24), never
// reaching the target's magenta around it. Clamped: the last column and row; wrapped: every 64 and 48
// texels; mirrored: every 128 and 96; with a border: the border colour (cyan) beyond it. Clamped with
// half the target's pitch, the last texel row (47) is the second half of target row 23: magenta. Stage 3
// wraps as stage 0 does (its stage number reaches the shader in the word's sign bit). A texture cut out
// of the target 128 rows in, first 16 x 16 and then 48 x 32 at the same address, shows the target's blue
// at texel (40, 20) of the larger, not the smaller one's edge. The same at render scale 2, where the
// target's texels are halves.
TEST(TexRtGuest, ALinearTextureCutFromALargerTargetIsAddressedWithinItsRectangle)
{
    static const struct Case {
        const char *prefix, *colours;
    } k_cases[] = {
        {"rect clamp:", "ffff0000 ff00ff00 ff00ff00 ff0000ff ff0000ff ffffff00"},
        {"rect wrap:", "ffff0000 ffff0000 ff00ff00 ffff0000 ff0000ff ffffff00"},
        {"rect mirror:", "ffff0000 ff00ff00 ffff0000 ff0000ff ffff0000 ffff0000"},
        {"rect border:", "ffff0000 ff00ffff ff00ffff ff00ffff ff00ffff ff00ffff"},
        {"rect half pitch:", "ffff0000 ff00ff00 ff00ff00 ffff00ff ffff00ff ffff00ff"},
        {"rect stage 3 wrap:", "ffff0000 ffff0000 ff00ff00 ffff0000 ff0000ff ffffff00"},
        {"rect grown:", "ff00ff00 ff00ff00 ff0000ff"},
    };
    vk_layer_on();
    for (const char *scale : {"scale=1", "scale=2"}) {
        SCOPED_TRACE(scale);
        GuestConsole run = guest_console(OMBRIX_GUEST_TEXRECT_ISO, false, {scale}, {"MORVO_HLE_MODE=replace"});
        for (const Case &c : k_cases)
            EXPECT_EQ(guest_console_line(run, c.prefix), std::string(c.prefix) + " " + c.colours) << run.err;
        EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    }
    EXPECT_EQ(vk_layer_errors(), "");
}
