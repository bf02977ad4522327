// Texture coordinates on an edge through pixel centres (tests/guest/gpu/texedge.c): the edge's corners
// both have t = 0, so every pixel of that row takes t = 0 and the texture's top row (white), in
// perspective as well; a t a float interpolation leaves a hair below 0 would wrap to the bottom row
// (black). Exact.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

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
