// Depth values a guest program reads back once the GPU went idle (tests/guest/gpu/depthval.c), each
// against the value the chip's rules give: vertex positions kept to 1/16 pixel; float depth kept to its
// buffer's steps, however small; 16- and 24-bit buffers keep the whole step below the depth at the pixel's centre; a 16-bit
// float buffer writes a depth below its smallest exponent as 0; fixed-function depth is z times the
// chip's reciprocal of w; a depth function that is none of the eight is ignored. Exact, but for a
// w-buffered line's w (float arithmetic).
#include <cstdio>
#include <cstring>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

TEST(DepthValGuest, DepthsTheChipWrites)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_DEPTHVAL_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    const char *want[] = {
        // Corners at 10.05 and 266.05 are kept as 10 and 266: (20.5 - 10) x 4096 and (100.5 - 10) x 4096.
        "snap: a800 5a800",
        // A float buffer keeps the float's bits above its low 7; a depth on one of its steps stays there
        // (59.0 and 16646144.0 read a step low).
        "float24 0: 7f0000 ffffff",
        "float24 1: 84d800 ffffff",
        "float24 2: 970000 ffffff",
        "float24 3: 96fc00 ffffff",
        "float24 4: c15af1 ffffff",
        // Far below 1 the buffer keeps its words as well: 5e-20 is 0x1F6C1E4A.
        "float24 tiny: 3ed83c 3fc023 ffffffff",
        // Near the smallest exponent the depth still steps across the pixels: 2^-122 times 1 + 0.5 (x +
        // 0.5) / 64 at columns 0, 31 and 63 (exponent 5, mantissas 0x100, 0x3f00 and 0x7f00).
        "float24 tiny slope: 50100 53f00 57f00",
        // A clear made while the depth was integer holds for float draws: the far plane's bits.
        "clear then float16 59: cd80 ffff ffffffff",
        "clear then float16 325: f450 ffff ffffffff",
        "clear then float24 16646144: 96fc00 ffffff ffffffff",
        // The same through an integer buffer made taller by an earlier target over its memory.
        "clear then float16 400: f900 ffff ffffffff",
        // A constant polygon offset moves an integer buffer's depth by whole steps.
        "bias c00000 16: c00010",
        "bias 300000 -32: 2fffe0",
        "bad func: ff000000 ff00ff00",
        // base + 30.25 (x + 0.5) + 200.75 (y + 0.5), the step below: 2000 gives 31933.75, 38478.75,
        // 60066.25, 56161.25; a 24-bit buffer keeps its steps near either end (bases 1000 and 16700000).
        // The slope offset 1.25 x 200.75 = 250.9375 comes on top as 250 whole steps.
        "steps16: 31933 38478 60066 56161",
        "steps24: 30933 37478 59066 55161, 16729933 16736478 16758066 16754161, 31183 37728 59316 55411",
        // A thousandth of a step under 1000 keeps 999; 1000 itself stays.
        "hair16: 999 1000",
        // Fixed-function depth: z times the reciprocal of w a step below the rounded 1/5 and 1/3.
        "ff depth: 1999999 16499999",
        // 0.01 lies below 1/64; 0.02 is 0x3CA3D70A: (0x3CA3D70A - 0x3C000000) >> 11.
        "float16: 0 147a",
        // A w-buffered float word: w 1 plus the offset 16777213 is 0x4B7FFFFE, two ulps below a step,
        // and keeps the word below it (the allowance for an interpolated w a hair low is the w's alone).
        "wfloat bias: 96ffff",
    };
    for (const char *w : want) {
        std::string prefix(w, strchr(w, ':') + 1);
        EXPECT_EQ(guest_console_line(run, prefix), w) << run.err;
    }
    // A w-buffered line from w 1000 at x 100 to 1000000 at x 300 stores at each pixel the w of the place
    // on the line its centre lies on, 1 over 1/w interpolated: columns 200, 280, 298 give 2008.02,
    // 10162.34, 117750.96 (the places a 32nd of a pixel to their left would give 2007.39, 10146.25,
    // 115625.73: the chip's lines lie that much right of the device's, but what they carry does not move).
    std::string line = guest_console_line(run, "wline:");
    long got[3] = {-1, -1, -1};
    if (line.size() > 6)
        sscanf(line.c_str() + 6, "%ld %ld %ld", &got[0], &got[1], &got[2]);
    const long want_w[3] = {2008, 10162, 117750};
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(got[i], want_w[i], 2) << line << "\n" << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The depth clip range 10..100 with the depth test off (tests/guest/gpu/zrange.c): what lies outside it
// is dropped, fragment by fragment unless the control clamps depth into it, and a primitive wholly on
// one side of it under near/far culling, and what lies in front of the buffer's depths even when the
// range holds them all; w-buffered depth is held against it by w. Each flag: the quad
// at z 5, 50, 150, the sloped one at z 5 and 15, the one below the range throughout.
TEST(DepthValGuest, TheClipRangeDropsWhatLiesOutsideIt)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_ZRANGE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    const char *want[] = {
        "zrange 0: 0 1 0 0 1 0",     // dropped fragment by fragment
        "zrange 1: 0 1 0 0 1 0",     // near/far culling changes nothing more
        "zrange 10: 1 1 1 1 1 1",    // clamped: all drawn
        "zrange 11: 0 1 0 1 1 0",    // clamped, primitives wholly outside culled
        "zrange 100: 0 1 0 0 1 0",
        "zrange far: 1 0",           // the far plane alone: on it, in front of it
        "zrange whole: 0 1",         // every depth the buffer keeps: in front of it, inside
        "zrange w: 0 1 0",           // w 5, 50, 150
    };
    for (const char *w : want) {
        std::string prefix(w, strchr(w, ':') + 1);
        EXPECT_EQ(guest_console_line(run, prefix), w) << run.err;
    }
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The slope offset of w-buffered triangles (tests/guest/gpu/wslope.c): one value a triangle, the slope
// factor times the larger step of the stored w (1 over 1/w interpolated across the triangle) from one
// pixel to its neighbours right and below. That pixel lies in the even column of the pair and the third
// row of the 4-row band that hold the first pixel of the triangle's top vertex: top vertices (100, 50)
// and (200.3125, 300.1875) (kept to 1/16 pixel) give the pixels whose centres are (100.5, 50.5) and
// (200.5, 298.5), steps 7.531 and 72.49 (the 4 x 4 tile's third column, 98.5 and 198.5, would give
// 7.444 and 66.14: 3248 1367 4537). Past the buffer's range a 16-bit buffer and the fixed-function
// stages saturate; a vertex program's depth wraps around a 24-bit buffer. Each word within 4 steps of
// the rule's (float arithmetic of the large offsets); a pixel's own slope would put the second word of
// "fixed 24 x4" at 4750. A window over columns 150-639 cuts the first triangle's top vertex off: its top
// point becomes (150, 50), the pixel (150.5, 50.5), step 11.47. A window over rows 320-479 leaves the
// first triangle out and does not cut the second, but its first row keeps the pixel at the third row of
// the band holding row 320: (200.5, 322.5), step 49.32 (the uncut vertex's row would give 3274 1393
// 4563). The step itself is worked out as closely as the chip's, to a thousandth of a word of a
// 65536-fold offset. The fixed-function stages take their corners as (x w, y w) times the chip's
// reciprocal of w, a hair short of (x, y): corners on whole or 1/16 pixels are kept 1/16 pixel up and
// left, (100, 50) at (99.9375, 49.9375), and their words run a few steps above the program's, whose
// corners come exact.
TEST(DepthValGuest, AWBufferedTriangleTakesOneSlopeOffset)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_WSLOPE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    const struct {
        const char *name;
        long v[6];
    } want[] = {
        {"fixed 24 none", {2004, 4593, 2082, 2983, 1102, 4272}},
        {"fixed 24 x4", {2034, 4623, 2112, 3274, 1393, 4563}},
        {"program 24 x4", {2033, 4621, 2112, 3274, 1392, 4558}},
        {"program 24 x262144", {1982919, 1985507, 1982998, 2285398, 2283516, 2286682}},
        {"fixed 24 x262144", {1983852, 1986442, 1983930, 16777215, 16777215, 16777215}},
        {"fixed 16 x4", {2034, 4623, 2112, 3274, 1393, 4563}},
        {"program 16 x65536", {65535, 65535, 65535, 65535, 65535, 65535}},
        {"fixed 24 x4 cut", {2633, 4639, 3256, 3274, 1393, 4563}},
        {"program 24 x4 cut", {2632, 4636, 3255, 3274, 1392, 4558}},
        {"fixed 24 x4 rows", {16777215, 16777215, 16777215, 2588, 1299, 4470}},
    };
    for (const auto &w : want) {
        std::string line = guest_console_line(run, std::string(w.name) + ":");
        long got[6] = {-1, -1, -1, -1, -1, -1};
        if (line.size() > strlen(w.name) + 1)
            sscanf(line.c_str() + strlen(w.name) + 1, "%ld %ld %ld %ld %ld %ld", &got[0], &got[1], &got[2], &got[3],
                   &got[4], &got[5]);
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(got[i], w.v[i], 4) << line << "\n" << run.err;
    }
    // The wall's step is w(151.5) - w(150.5) = 0.0986655, an offset of 6466.14569 words: w 77.85334 at
    // column 298 gives 6543.99904, kept to 6543 (a step worked out in single precision, or an allowance
    // of 1/512 of a step added to w plus its offset, reaches 6544). Exact.
    EXPECT_EQ(guest_console_line(run, "wall 16 x65536:"), "wall 16 x65536: 6525 6543 6543 6544 6567") << run.err;
    // The roof's step is the same, down y from row 0.5: at column 300, rows 97, 104 and 148 lie 0.0029,
    // 0.0034 and 0.0010 below a step (the step in single precision comes out 0.004 high).
    EXPECT_EQ(guest_console_line(run, "roof 16 x65536:"), "roof 16 x65536: 6525 6535 6536 6543 6554") << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// A depth buffer sampled as a linear depth texture with a comparison (tests/guest/gpu/shadowcmp.c): a
// texel is white where "r FUNCTION texel depth" holds, black elsewhere, the depth measured in the
// buffer's own steps (24 or 16 bits) or, in a float buffer, the float its word stands for; functions in
// the chip's order never, greater, equal, greater-or-equal, less, not-equal, less-or-equal, always. Each
// pair: the left half (depth A), the right (B > A). r between A and B; r exactly A; r a fraction of a
// step above A, which is cut to A's step (a whole step, or a float word's bits) as a stored depth is; a
// 2D lookup, which compares against 0. The 16-bit and the 24-bit float buffer are sampled while still bound as the depth target (the depth
// test off); s24 is a swizzled 24-bit buffer of 256 x 256 read as a swizzled texture; c16 is 16-bit
// words the CPU wrote in rows of their own pitch over a 24-bit depth target's memory, which the texture
// reads as they lie in memory.
TEST(DepthValGuest, ADepthTextureComparesEachTexelWithTheReference)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_SHADOWCMP_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    const char *mid = "00 10 00 10 01 11 01 11", *eq = "00 00 10 10 01 01 11 11";
    for (const char *buffer : {"z24", "z16", "f24", "f16", "s24", "c16"}) {
        const struct {
            const char *name, *pairs;
        } want[] = {
            {"mid", mid},
            {"eq", eq},
            {"above", eq},
            {"2d", "00 00 00 00 11 11 11 11"},
        };
        for (const auto &w : want) {
            std::string line = std::string(buffer) + " " + w.name + ":";
            EXPECT_EQ(guest_console_line(run, line), line + " " + w.pairs) << run.err;
        }
    }
    // The first draws are logged: stage 0 over a 24-bit buffer, the function, the stage modes.
    EXPECT_NE(run.err.find("shadow draw: stages=1 fmt=1 func=1 modes=00002"), std::string::npos) << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Depth words the CPU wrote into a depth buffer's memory after the GPU went idle (tests/guest/gpu/zcpu.c)
// are what the next draw tests against, in each form the buffer keeps: the left half's near words keep a
// quad between the two depths out and stay, the right half's far words let it in and take its depth; a
// 24-bit buffer keeps the CPU's stencil under the quad; a swizzled buffer takes its words in interleaved
// order. Each line: colour and word left, colour and word right.
TEST(DepthValGuest, TheNextDrawTestsAgainstDepthTheCpuWrote)
{
    vk_layer_on();
    const char *want[] = {
        "zcpu z16: ff000000 1000, ffffffff 8000",
        "zcpu z24s8: ff000000 1000005a, ffffffff 800000a5",
        // The quad at 59.0 is 0x84D800 in a 24-bit float buffer, 0xCD80 in a 16-bit one.
        "zcpu f24s8: ff000000 7f00005a, ffffffff 84d800a5",
        "zcpu f16: ff000000 7000, ffffffff cd80",
        "zcpu z16 swizzled: ff000000 1000, ffffffff 8000",
    };
    // At render scale 3 each word the CPU wrote fills a 3 x 3 block of the image.
    for (const char *scale : {"scale=1", "scale=3"}) {
        SCOPED_TRACE(scale);
        GuestConsole run = guest_console(OMBRIX_GUEST_ZCPU_ISO, false, {scale}, {"MORVO_HLE_MODE=replace"});
        for (const char *w : want) {
            std::string prefix(w, strchr(w, ':') + 1);
            EXPECT_EQ(guest_console_line(run, prefix), w) << run.err;
        }
        EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

// A texture stage that replaces the depth (tests/guest/gpu/zdotzw.c): the last stage's dot product over
// this one's, in the buffer's units, is the depth tested and written in place of the quad's own, in
// each form the buffer keeps.
TEST(DepthValGuest, TwoStagesDotProductsReplaceTheDepth)
{
    vk_layer_on();
    const char *want[] = {
        "zdotzw z16: 3a98",           // 30000 / 2
        "zdotzw z24s8: 5b8d8000",     // 12000000 / 2, stencil 0
        "zdotzw f24s8: 88f40000",     // 500 / 0.5 = 1000.0 as a 24-bit float buffer's word
    };
    GuestConsole run = guest_console(OMBRIX_GUEST_ZDOTZW_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    for (const char *w : want) {
        std::string prefix(w, strchr(w, ':') + 1);
        EXPECT_EQ(guest_console_line(run, prefix), w) << run.err;
    }
    EXPECT_EQ(run.err.find("sampled as PROJECT2D"), std::string::npos) << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Triangles into a 24-bit float buffer whose depths are tiny (tests/guest/gpu/zplane.c): the chip's
// set-up flushes a depth difference below the smallest normal float to 0, so each triangle keeps its
// last vertex's depth; normal differences ramp. Words: depth << 8, stencil 0.
TEST(DepthValGuest, TinyFloatDepthDifferencesFlushToTheLastVertexsDepth)
{
    vk_layer_on();
    const char *want[] = {
        "zplane tiny: 2300000 2300000 2000000",     // 1.1875 x 2^-125 upper right, 2^-125 lower left
        "zplane normal: 1b2e8000 1b198000 1b018000", // 2^-100 x (1 + 0.1875 x (x + 0.5 - 100) / 16)
    };
    GuestConsole run = guest_console(OMBRIX_GUEST_ZPLANE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    for (const char *w : want) {
        std::string prefix(w, strchr(w, ':') + 1);
        EXPECT_EQ(guest_console_line(run, prefix), w) << run.err;
    }
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
