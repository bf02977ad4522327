// Image blits into a render target's memory with no draw after them, in a guest program: the frame
// swapped next shows the blitted square, a texture over the target samples it, the CPU reads it back
// after a partial clear in the same push (also when the blit's source is a target the GPU has yet to
// write to memory), and a frame shown again after a blit alone shows both squares. Checked in the
// automation's pictures at sample points and in the guest's printed pixels; the validation layer
// stays quiet.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/guest_shot.h"
#include "tests/support/vk_layer.h"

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

// Image blits between render targets, read back by the CPU once the GPU went idle: a square of one
// drawn target blitted into another drawn target (and drawn over there), into memory no target covers,
// into the frame, back again; the whole frame blitted into plain memory, into an earlier target and
// into the depth buffer's memory, then sampled as a texture. Each reads what the GPU drew and blitted,
// the depth buffer's own (older) picture not included. An image the CPU wrote, blitted into a frame
// buffer shown two swaps before, keeps the GPU's later writes over that frame. The blend operation weighs
// the source by the beta object's weight (bits 23-30; a negative one gives none of it), also over a target
// the GPU has just drawn (it reads what was drawn); a clip-rectangle
// object in the blit's context keeps the pixels outside it.
TEST(PbdBlitGuest, BlitsBetweenRenderTargetsReadBackAsDrawnAndBlitted)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_BLITIMG_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "drawn: idle 1, square ff00ff00, white ffffffff, own quad ffffff00, beside ff0000ff",
                             "new: idle 1, red ffff0000, green ff00ff00, left ff808080, below ff808080",
                             "frame: idle 1, quad ff00ffff, square ff00ff00, beside ff000000",
                             "back: idle 1, square ff00ff00, white ffffffff, own quad ff00ff00, beside ffff0000",
                             "texture: idle 1, quad ffff00ff, beside ff000000, outside ff00ff00",
                             "old: idle 1, quad ffff00ff, beside ff000000, outside ff00ff00",
                             "zeta: idle 1, quad ffff00ff, beside ff000000, outside ff00ff00",
                             "blend: idle 1, beta ffc4c4c4, negative ff808080, clipped in ffffffff, out ff808080",
                             "blend drawn: idle 1, first ffc4c4c4, quad ff00ff00, second over the quad ffcdffcd, beside ffe6e6e6",
                             "cpu image: idle 1, image ffffff00, rectangle ffffffff, quad ff00ffff, beside ff000000",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
