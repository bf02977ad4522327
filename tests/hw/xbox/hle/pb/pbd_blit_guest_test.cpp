// Image blits into a render target's memory with no draw after them, in a guest program: the frame
// swapped next shows the blitted square, a texture over the target samples it, the CPU reads it back
// after a partial clear in the same push (also when the blit's source is a target the GPU has yet to
// write to memory), and a frame shown again after a blit alone shows both squares. Checked in the
// automation's pictures at sample points and in the guest's printed pixels; the validation layer
// stays quiet.
#include "tests/support/guest_shot.h"

TEST(PbdBlitGuest, ATargetShowsWhatWasBlittedIntoItsMemoryAtItsNextUse)
{
    GuestShots g(OMBRIX_GUEST_BLITRT_ISO);
    struct Shot {
        const char *name;
        std::vector<ShotProbe> probes;
    } shots[] = {
        {"show",
         {{"the square", 110, 110, 0xFF0000},
          {"near its far corner", 129, 129, 0xFF0000},
          {"right of it", 140, 110, 0x0000FF},
          {"below it", 110, 140, 0x0000FF}}},
        // Target texel (x, y) drawn 2:1 from (100, 100).
        {"texture",
         {{"target (20, 20): the square", 141, 141, 0xFF0000},
          {"target (60, 20): green", 221, 141, 0x00FF00},
          {"target (100, 100): green", 301, 301, 0x00FF00},
          {"outside the quad", 400, 140, 0}}},
        {"again",
         {{"the first square", 110, 110, 0xFF0000},
          {"the second square", 210, 110, 0xFF0000},
          {"between them", 170, 110, 0x0000FF}}},
    };
    for (const Shot &s : shots) {
        SCOPED_TRACE(s.name);
        ShotPicture p = g.shot(s.name, s.probes);
        ASSERT_TRUE(p.ok()) << g.err();
        EXPECT_EQ(shot_check(p, s.probes), "") << g.err();
    }
    EXPECT_NE(g.err().find("readback: idle 1, square ffff0000, cleared ff0000ff, first clear ffffff00"),
              std::string::npos)
        << g.err();
    EXPECT_NE(g.err().find("queued: idle 1, square ffff0000, cleared ff0000ff, first clear ffffff00"),
              std::string::npos)
        << g.err();
    EXPECT_EQ(vk_layer_errors(), "");
}
