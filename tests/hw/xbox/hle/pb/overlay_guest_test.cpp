// A guest program shows YUV frames through the video overlay's registers over its rendered picture
// without swapping again: the game window shows each at its place and size, in its colour, and nothing
// of it once the overlay is given no frame or stopped.
#include "tests/hw/xbox/hle/pb/tex_ref.h"
#include "tests/support/guest_shot.h"

#include <gtest/gtest.h>

TEST(OverlayGuest, YuvFramesShowAtTheirPlaceOverTheRenderedPictureAndGoWhenStopped)
{
    GuestShots g(OMBRIX_GUEST_OVERLAY_ISO);
    const uint32_t bg = 0x102030, quad = 0x80A0C0;
    const uint32_t yuy2 = texref::yuv(150, 60, 200) & 0xFFFFFF, uyvy = texref::yuv(120, 200, 90) & 0xFFFFFF;
    // The frames' rectangles: (100, 60)-(228, 124), twice the frame's size, and (400, 300)-(432, 316).
    auto around_a = [&](bool on) {
        uint32_t in = on ? yuy2 : quad;
        return std::vector<ShotProbe>{{"first frame, top left", 102, 62, in, 3},
                                      {"first frame, bottom right", 225, 121, in, 3},
                                      {"left of it", 97, 90, quad},
                                      {"right of it", 231, 90, quad},
                                      {"above it", 150, 57, quad},
                                      {"below it", 150, 127, quad}};
    };
    auto around_b = [&](bool on) {
        uint32_t in = on ? uyvy : bg;
        return std::vector<ShotProbe>{{"second frame, top left", 401, 301, in, 3},
                                      {"second frame, bottom right", 430, 314, in, 3},
                                      {"left of it", 397, 308, bg},
                                      {"below it", 416, 319, bg}};
    };
    auto join = [](std::vector<ShotProbe> a, const std::vector<ShotProbe> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Shot {
        const char *name;
        std::vector<ShotProbe> probes;
    } shots[] = {
        {"base", join(around_a(false), around_b(false))},
        {"yuy2", join(around_a(true), around_b(false))},
        {"uyvy", join(around_a(false), around_b(true))},
        {"empty", join(around_a(false), around_b(false))},
        {"again", join(around_a(true), around_b(false))},
        {"off", join(around_a(false), around_b(false))},
    };
    for (const Shot &s : shots) {
        SCOPED_TRACE(s.name);
        ShotPicture p = g.shot(s.name, s.probes);
        ASSERT_TRUE(p.ok()) << g.err();
        EXPECT_EQ(shot_check(p, s.probes), "");
    }
    EXPECT_TRUE(g.child->wait_for("shot: off taken"));
    std::string log = g.err();
    // The stop before any overlay sent nothing: the first overlay line is the first frame's.
    const std::string want = "Morvo-hle-pb: overlay on: 64x32 -> 100,60-228,124\n";
    size_t first = log.find("Morvo-hle-pb: overlay ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.compare(first, want.size(), want), 0) << log;
    EXPECT_NE(log.find("Morvo-hle-pb: overlay on: 32x16 -> 400,300-432,316"), std::string::npos) << log;
    EXPECT_NE(log.find("Morvo-hle-pb: overlay off"), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}
