// Depth across a primitive as the CPU reads it back: each pixel holds the depth of the primitive's
// plane at the pixel's centre, from the vertices as given (the small bias that decides which pixels a
// primitive covers does not move its depth); a 16-bit buffer keeps the whole steps.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

namespace {

const int k_probe[4][2] = {{123, 130}, {200, 151}, {250, 251}, {101, 254}};

// The values a "name: v v v v" line holds, empty when the line is missing.
std::vector<double> values(const std::vector<std::string> &lines, const std::string &name)
{
    std::vector<double> out;
    for (const std::string &l : lines)
        if (l.rfind(name + ":", 0) == 0) {
            std::istringstream in(l.substr(name.size() + 1));
            for (double v; in >> v;)
                out.push_back(v);
        }
    return out;
}

}   // namespace

TEST(ZPlaneGuest, EachPixelHoldsThePlanesDepthAtItsCentre)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_ZPLANE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    struct Case {
        const char *name;
        double a, b, c;
        bool whole_steps;
        double tolerance;   // the 24-bit depth passes through a float
    } k_cases[] = {
        {"z16", 2000, 30.25, 200.75, true, 0},
        {"z24", 512000, 7744, 51392, false, 2},
    };
    for (const Case &c : k_cases) {
        std::vector<double> got = values(run.lines, c.name);
        ASSERT_EQ(got.size(), 4u) << c.name << "\n" << run.err;
        for (int i = 0; i < 4; i++) {
            double want = c.a + c.b * (k_probe[i][0] + 0.5) + c.c * (k_probe[i][1] + 0.5);
            if (c.whole_steps)
                want = std::floor(want);
            EXPECT_NEAR(got[i], want, c.tolerance) << c.name << " at " << k_probe[i][0] << "," << k_probe[i][1];
        }
    }
    EXPECT_EQ(vk_layer_errors(), "");
}
