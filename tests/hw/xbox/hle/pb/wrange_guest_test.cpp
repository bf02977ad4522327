// Triangles whose vertices carry a tiny or a huge w (tests/guest/gpu/wrange.c): positions times w put
// them where w = 1 does, and they cover the same pixels, through the fixed-function stages, a program
// dividing by RCP and the pass-through program. The w = 1 coverage is checked against the pixels whose
// centres the triangle holds by the top-left rule.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

namespace {

struct P {
    int64_t x, y;   // in 1/16 pixel
};

int64_t edge(P a, P b, P p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// Pixels of the 640 x 480 target whose centres the triangle (clockwise on screen, y down, relative to the
// target's centre) holds; a centre on an edge counts by ties: 0 never, 1 for a top edge (level, the
// inside below it) or a left one (the inside right of it), 2 always.
unsigned covered(const double (*t)[2], int ties)
{
    P v[3];
    for (int i = 0; i < 3; i++)
        v[i] = {(int64_t)((t[i][0] + 320.0) * 16.0), (int64_t)((t[i][1] + 240.0) * 16.0)};
    unsigned n = 0;
    for (int64_t y = 0; y < 480; y++)
        for (int64_t x = 0; x < 640; x++) {
            P c{16 * x + 8, 16 * y + 8};
            bool in = true;
            for (int i = 0; i < 3 && in; i++) {
                P a = v[i], b = v[(i + 1) % 3];
                int64_t e = edge(a, b, c);
                bool top_left = (a.y == b.y && b.x > a.x) || b.y < a.y;
                in = e > 0 || (e == 0 && (ties == 2 || (ties == 1 && top_left)));
            }
            n += in;
        }
    return n;
}

} // namespace

TEST(WRangeGuest, TinyAndHugeWCoverTheScreenTriangle)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_WRANGE_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    static const double k_tris[3][3][2] = {
        {{-20.0, -20.0}, {80.0, -80.0}, {-80.0, 80.0}},
        {{320.0, 320.0}, {-80.0, 80.0}, {80.0, -80.0}},
        {{-150.4375, 30.25}, {100.0625, -170.5}, {60.8125, 190.6875}},
    };
    for (const char *way : {"fixed", "rcp", "pass"})
        for (int t = 0; t < 3; t++)
            for (int all = 0; all < 2; all++) {
                char prefix[32];
                snprintf(prefix, sizeof prefix, "%s %d%s:", way, t, all ? " all" : "");
                std::string line = guest_console_line(run, prefix);
                unsigned n = 0, d[4] = {9, 9, 9, 9};
                ASSERT_EQ(sscanf(line.c_str() + strlen(prefix), " %u, %u %u %u %u", &n, &d[0], &d[1], &d[2], &d[3]), 5)
                    << line << run.err;
                // Every w gives the pixels w = 1 gives.
                EXPECT_EQ(d[0] + d[1] + d[2] + d[3], 0u) << line;
                // The second triangle's corner off the target is cut away by the device's clipper, whose
                // new corners may move the pixel centres lying on the edges through it to either side.
                if (t == 1) {
                    EXPECT_GE(n, covered(k_tris[t], 0)) << line;
                    EXPECT_LE(n, covered(k_tris[t], 2)) << line;
                } else {
                    EXPECT_EQ(n, covered(k_tris[t], 1)) << line;
                }
            }
    EXPECT_EQ(guest_console_line(run, "guest:"), "guest: main returned 0");
    EXPECT_EQ(vk_layer_errors(), "");
}
