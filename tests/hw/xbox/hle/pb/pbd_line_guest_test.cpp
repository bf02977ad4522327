// The 2D line object in a guest program, drawing into 32-bit and 16-bit render targets the GPU cleared
// in the same push, read back by the CPU once the GPU went idle: each line covers one pixel per step
// along its longer axis from its first point up to but not including its last (a diagonal and the same
// slope reversed, a vertical, a horizontal, a line one pixel long; one of no length draws nothing), in
// its colour converted to the surface's format, over the GPU's clear and under a quad drawn after it;
// a texture over the target then samples the lines. The validation layer stays quiet.
#include <string>
#include <vector>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

// n points from (x, y) a step of (dx, dy) apart, as "x,y x,y ...".
static std::string points(int x, int y, int dx, int dy, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? " " : "") + std::to_string(x + i * dx) + "," + std::to_string(y + i * dy);
    return s;
}

TEST(PbdLineGuest, LinesDrawTheirPixelsIntoTheTargetsAfterTheGpuAndBeforeItsNextUse)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_LINES2D_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    std::vector<std::string> want = {"32: idle 1, quad ff00ff00"};
    for (const char *depth : {"32", "16"}) {
        std::string d = depth;
        if (d == "16")
            want.push_back("16: idle 1");
        want.push_back(d + " diagonal: 0,0 1,0 2,1 3,1 4,2 5,2 6,3 7,3 8,4");
        want.push_back(d + " reversed: 1,10 2,11 3,11 4,12 5,12 6,13 7,13 8,14 9,14");
        want.push_back(d + " vertical: " + points(20, 0, 0, 1, 15));
        want.push_back(d + " horizontal: " + points(30, 5, 1, 0, 10));
        want.push_back(d + " one pixel: 50,5");
        want.push_back(d + " no length:");
        want.push_back(d + " x1r5g5b5: 30,20 31,20 32,20 33,20");
        want.push_back(d + " elsewhere: 0 (first 00000000)");
        if (d == "32")
            want.push_back("32 texture: vertical ffffffff, beside ff0000ff, x1r5g5b5 ffff0000, quad ff00ff00");
    }
    want.push_back("guest: main returned 0");
    EXPECT_EQ(run.lines, want) << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
