// Render-target coherence seen by a guest program: the CPU reads a target right after the GPU cleared it
// and sees the GPU's pixels; the CPU's pixels in a target survive the GPU's next partial clear; the
// frame the CPU writes after a flip is shown again as written, in the game's window; the CPU reads a
// quad right after it was drawn and a draw blends with the CPU's pixels; every target, colour or depth,
// reads as drawn once the GPU went idle, without a swap, and right after the kick that drew it. The
// validation layer stays quiet.
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"
#include "tests/support/xvfb.h"

namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream &operator<<(std::ostream &o, Rgb c)
{
    return o << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// The pixel of a top-down 32-bit BMP (rows of B, G, R, A).
Rgb bmp_pixel(const std::string &path, int x, int y)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int32_t bw = 0, bh = 0;
    if (b.size() >= 54) {
        memcpy(&bw, &b[18], 4);
        memcpy(&bh, &b[22], 4);
    }
    size_t at = 54 + ((size_t)y * bw + x) * 4;
    if (bh >= 0 || at + 4 > b.size())
        return {-1, -1, -1};
    return {b[at + 2], b[at + 1], b[at]};
}

}   // namespace

TEST(RtCohGuest, TheCpuSeesTheGpusPixelsAndTheGpuTheCpus)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_RTCOH_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "read: GET reaches PUT 1, left ffff0000 right ff0000ff",
                             "write: GET reaches PUT 1, left ffffffff right ff00ff00",
                             "front: GET reaches PUT 1, top ff804020 bottom left ffffffff",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_NE(run.err.find("scanout: the CPU wrote the frame on screen"), std::string::npos) << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The same with draws: the CPU reads a quad right after the GPU drew it, and a half-transparent quad
// drawn over the CPU's pixels blends with them while the CPU's pixels beside it stay.
TEST(RtCohGuest, TheCpuSeesADrawAndADrawBlendsWithTheCpusPixels)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_RTDRAW_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "draw: taken 1, inside ff00ff00 outside ff000000",
                             "blend: taken 1, mixed yes, kept ff0000ff",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Targets the CPU reads once the GPU went idle, before any swap: frame buffers shown before and drawn
// again, a small target still bound, and depth/stencil buffers in the chip's layouts: a 24-bit depth
// word is depth << 8 | stencil (a cleared far plane reads 0xFFFFFF), a 16-bit one the depth itself; the
// float forms keep the float's bits above the low 7 (24-bit) or, rebased by 0x3C000000, above the low 11
// (16-bit); a swizzled buffer keeps its texels in the interleaved order; a depth buffer that targets of
// two widths share is one buffer: the wide target's clear reaches the narrow one's depth test; a window of
// the frame drawn through its own offset is the frame's memory: its quad and the clear around it read
// back after a draw into the whole frame; so is an 8-bit target over the frame: its bytes, four to a
// word, read back after a clear of the frame elsewhere.
TEST(RtCohGuest, TheCpuReadsEveryTargetAsDrawnWithoutASwap)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_RTREAD_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "frames: 6 of 6 read as drawn",
                             "small: ff112233 ff112233",
                             "z24s8: far ffffff00 clear 12345678 quad 40000078 beside 12345678",
                             "z16: far ffff clear abcd quad 4000 beside abcd",
                             "z24s8 float: far ffffff00 clear 7f000033 quad 80000033 beside 7f000033",
                             "z16 float: far ffff clear 1234 quad 4000 beside 1234",
                             "z24s8 swizzled: left 40000078 right 12345678 bottom right 12345678",
                             "z16 shared: colour ff00ff00 depth 4000",
                             "window: quad ff00c000 beside ff111111 below ff111111 main ffc00000",
                             "sizes: 8-bit 5a5a5a5a 5a5a5a5a beside ff111111 below ff111111 frame ffc00000",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Targets a program that reads its targets back reads right after the kick that drew into them, without
// waiting for the GPU, as the console's GPU has long drawn them by then; the decoder starts every pass
// 40 ms late, so a read that does not wait for it finds the CPU's stale colour. A swizzled and a pitched target read at once, a
// target sampled by the next draw, and a target read before, drawn again and read again at once.
TEST(RtCohGuest, TheCpuReadsATargetRightAfterTheKickThatDrewIt)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_KICKREAD_ISO, false, {},
                                     {"MORVO_HLE_MODE=replace", "MORVO_HLE_PB_LAG=40"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "main: ff102030",
                             "swizzled: ff337788 ff337788",
                             "pitched: ff337788 ff337788",
                             "again: ff00c000 ff00c000",
                             "sampled: ff337788",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Targets that share memory reach it in the order they were drawn: a depth buffer cleared and never read
// back, then a pitched colour target cleared green over the same memory, then a swizzled target drawn red
// over its first quarter; a texture then reads the memory: red there and green past it. The depth buffer's
// older words do not land over the green the swizzled target's first draw brought into memory.
TEST(RtCohGuest, TargetsSharingMemoryLandInTheOrderTheyWereDrawn)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_LANDORDER_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "swizzled rows ffff0000 ffff0000, past them ff00aa00 ff00aa00 ff00aa00",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Blending into 16-bit targets: the source cut to the target's bits, weighed by its alpha, and the sum
// kept at its step below unless within 1/16 of the next (over zero: 31 x 0x80 / 255 = 15.56 stays 15,
// where rounding the 8-bit source's product gives 16, in both formats; 31 x 0xBD / 255 = 22.976 goes to
// 23; R5G6B5's 6-bit green: 31 x 0x80 / 255 = 15.56 stays 15, 33 x 0xBD / 255 = 24.46 stays 24). Two
// overlapping quads of one draw: the second blends over the first (about 15.6 + 15.6 x 127 / 255, so
// 23 or 24 where one quad alone gives 15 or 16; in X1A7R8G8B8 191 or 192 over 128), which a shader
// reading the target as it was before the draw would lose.
TEST(RtCohGuest, ShaderBlendsKeepTheChipsStepsAndSeeTheDrawsOwnOverlaps)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_BLEND5_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "x1r5g5b5 colour 80ff7f3f: 15 7 3",
                             "x1r5g5b5 colour bdf88440: 23 11 5",
                             "x1r5g5b5 overlap in one draw: blends over the first",
                             "r5g6b5 colour 80ff7f3f: 15 15 3",
                             "r5g6b5 colour bdf88440: 23 24 5",
                             "r5g6b5 overlap in one draw: blends over the first",
                             "x1a7r8g8b8 overlap in one draw: blends over the first",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The window's picture after the guest wrote the top half of the shown frame: the CPU's colour on top,
// below it what the GPU cleared (left) and the CPU wrote before (right).
TEST(RtCohGuest, TheFrameTheCpuWritesIsShownAsWritten)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vk_layer_on();
    std::string dir = testing::TempDir() + "ombrix-rtcoh-" + std::to_string(getpid());
    std::string data = dir + "/data", cmd = dir + "/commands.txt", shots = dir + "/shots";
    mkdir(dir.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    std::ofstream(cmd).close();
    Child c(OMBRIX_PATH, {OMBRIX_GUEST_RTCOH_ISO, "fullscreen=0"},
            {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd,
             "MORVO_AUTO_DIR=" + shots, "MORVO_HLE_MODE=replace"});
    ASSERT_TRUE(c.wait_for("scanout: the CPU wrote the frame on screen")) << c.err();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    ::Window w = x_find_window(d, "ombrix - rtcoh.iso");
    ASSERT_NE(w, 0u);
    XWindowAttributes wa;
    XGetWindowAttributes(d, w, &wa);
    XCloseDisplay(d);
    std::ofstream(cmd, std::ios::app) << "shot cpu\n";
    std::string bmp = shots + "/shot_cpu.bmp";
    ASSERT_TRUE(c.wait_for("present: picture " + std::to_string(wa.width) + "x" + std::to_string(wa.height) +
                           " in " + bmp))
        << c.err();
    EXPECT_EQ(bmp_pixel(bmp, wa.width / 4, wa.height * 3 / 8), (Rgb{0x80, 0x40, 0x20}));
    EXPECT_EQ(bmp_pixel(bmp, wa.width / 4, wa.height * 5 / 8), (Rgb{255, 255, 255}));
    EXPECT_EQ(bmp_pixel(bmp, wa.width * 3 / 4, wa.height * 5 / 8), (Rgb{0, 255, 0}));
    EXPECT_EQ(vk_layer_errors(), "");
}

// The X bits of targets without alpha: draws store 0 or all ones there by the target's kind, blended or
// not (the blend itself still weighs by the source alpha and takes the target's alpha as one); X1A7R8G8B8
// keeps the alpha's top 7 bits under its X bit, blended too (a quarter of green over alpha 0x80 blends to
// 0x70, stored as 0x38 under the X bit), and its blend reads the target's 7 alpha bits widened, whatever
// its X bit holds (over the clear's 0x5A, alpha 0xB5: 0x98, stored as 0x4C under the X bit); a clear of
// a 32-bit target stores its value's top byte. A texture with alpha over such a target reads its X bits,
// one without alpha reads one.
TEST(RtCohGuest, DrawsStoreTheTargetsXBitsAndTexturesWithAlphaReadThem)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_XBITS_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "x1r5g5b5 zero: clear 00 quad 00 blend 00 over 00 mixed yes",
                             "x1r5g5b5 one: clear 80 quad 80 blend 80 over 80 mixed yes",
                             "x8r8g8b8 zero: clear 5a quad 00 blend 00 over 00 mixed yes",
                             "x8r8g8b8 one: clear 5a quad ff blend ff over ff mixed yes",
                             "x1a7r8g8b8 zero: clear 5a quad 40 blend 38 over 4c mixed yes",
                             "x1a7r8g8b8 one: clear 5a quad c0 blend b8 over cc mixed yes",
                             "texture a8r8g8b8: alpha 00",
                             "texture x8r8g8b8: alpha ff",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
