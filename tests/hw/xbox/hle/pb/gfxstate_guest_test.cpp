// Vertex and raster state a guest program reads back once the GPU went idle (tests/guest/gpu/gfxstate.c):
// attributes given by the methods that name them, the vertex that colours a flat face, the attribute a
// draw from arrays leaves behind, the fog coordinate a program writes in several lanes, the whole steps a
// w-buffer keeps, and window clips. Colours are compared per channel within 2, the rest exactly.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {


// The hexadecimal words of a line, in order (the words that read as hex after a space).
std::vector<uint32_t> hex_words(const std::string &line)
{
    std::vector<uint32_t> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        char *end;
        unsigned long v = strtoul(w.c_str(), &end, 16);
        if (*end == 0 && w.size() == 6)
            out.push_back((uint32_t)v);
    }
    return out;
}

bool near_rgb(uint32_t a, uint32_t b)
{
    for (int sh : {16, 8, 0})
        if (std::abs((int)(a >> sh & 255) - (int)(b >> sh & 255)) > 2)
            return false;
    return true;
}

}   // namespace

TEST(GfxStateGuest, AttributesFlatFacesCarriedValuesFogLanesWBufferStepsAndWindowClips)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_GFXSTATE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    struct Case {
        const char *prefix;
        std::vector<uint32_t> want;
    } cases[] = {
        // A colour word holds x, y, z, w from its low byte up; four floats are the colour itself.
        {"setters:", {0xC08020, 0x4080BF}},
        // Triangles take the vertex the convention names; a quad always its last, a polygon its first.
        {"flat last:", {0x0000FF, 0xFFFF00, 0xFFFF00, 0xFF0000, 0xFF0000}},
        {"flat first:", {0xFF0000, 0xFFFF00, 0xFFFF00, 0xFF0000, 0xFF0000}},
        // The attribute registers keep the last vertex an array draw read.
        {"carry:", {0x204060}},
        // The fog output is the first lane of the result: 0.5 of white fog over black.
        {"fog lanes:", {0x808080}},
        // Window 0 alone clips, whatever window 1 holds: inclusive, it keeps the quad inside it;
        // exclusive, it cuts itself out.
        {"window inclusive:", {0xFFFFFF, 0x000000, 0x000000}},
        {"window exclusive:", {0x000000, 0xFFFFFF, 0xFFFFFF}},
        {"window inclusive whole:", {0xFFFFFF, 0xFFFFFF, 0xFFFFFF}},
    };
    for (const Case &c : cases) {
        std::string l = guest_console_line(run, c.prefix);
        std::vector<uint32_t> got = hex_words(l);
        ASSERT_EQ(got.size(), c.want.size()) << c.prefix << " in " << run.err;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_TRUE(near_rgb(got[i], c.want[i])) << l << ": value " << i << " wants " << std::hex << c.want[i];
    }
    // w 60.75 keeps 60 (0x3c), not the nearest step.
    EXPECT_EQ(guest_console_line(run, "w-buffer:"), "w-buffer: depth 3c") << run.err;
    EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
