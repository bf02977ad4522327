// A guest program rewrites vertex data in place between draws; the picture shows each draw with the
// vertices the CPU had written when it sent it, also when the CPU rewrites them right after the push.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/guest_shot.h"

#include <cmath>

namespace {

// The third quad runs from blue (top edge, y 240) to green (bottom edge, y 400): the colour at the
// centre of row y.
uint32_t blue_to_green(int y)
{
    float t = (y + 0.5f - 240) / 160;
    return (uint32_t)std::lround(255 * t) << 8 | (uint32_t)std::lround(255 * (1 - t));
}

}   // namespace

TEST(BarrierGuest, VertexDataRewrittenBetweenDrawsIsSeenByTheNextDrawOnly)
{
    GuestShots g(OMBRIX_GUEST_VTXWRITE_ISO);
    std::vector<ShotProbe> probes = {
        {"first draw: the red quad where the array first said", 120, 120, 0xFF0000},
        {"second draw: the array rewritten to a green quad on the right", 320, 120, 0x00FF00},
        {"third draw: moved down, its top vertices recoloured", 320, 242, blue_to_green(242), 3},
        {"third draw, middle", 320, 320, blue_to_green(320), 3},
        {"third draw, bottom", 320, 397, blue_to_green(397), 3},
        {"below the first quad: never drawn there", 120, 320, 0},
        {"between the first two quads", 220, 120, 0},
    };
    ShotPicture p = g.shot("vtx", probes);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, probes), "");
    EXPECT_EQ(vk_layer_errors(), "");
}

// Each quad's vertices are rewritten in the same array right after the previous quad was pushed, with no
// wait for the GPU: the decoder may take a draw only after the CPU's next write, so that write waits for
// it. Without that, quads take the vertices written for later ones (a race the program loses often).
TEST(BarrierGuest, VertexDataRewrittenRightAfterThePushIsTheNextDrawsOnly)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_VTXRUSH_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "rewritten at once: 96 of 96 quads as written",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// texrush under the given settings: every quad, in both parts, shows its own colour.
static void expect_texrush_quads_as_written(const std::vector<std::string> &env)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_TEXRUSH_ISO, false, {}, env);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "rewritten at once: 96 of 96 quads as written",
                             "first use rewritten at once: 96 of 96 quads as written",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The same for a texture: each quad's texture is refilled in place right after the previous quad was
// pushed. The decoder reads the texels when it takes the draw, so the CPU's next write waits for it;
// without that, quads show the colour written for later ones. Also for a texture no draw read before,
// refilled right after its first draw was pushed (by a title that reads its targets back).
TEST(BarrierGuest, ATextureRewrittenRightAfterThePushIsTheNextDrawsOnly)
{
    expect_texrush_quads_as_written({"MORVO_HLE_MODE=replace"});
}

// The same with a slow GPU: the decoder takes each draw 60 ms late (as when it waits for a pipeline build),
// longer than the guest's wait for an idle decoder lasts. A decoder working through the pushed words needs
// nothing of the guest, so the CPU's write waits until it took the draw, however long that takes.
TEST(BarrierGuest, ATextureRewrittenRightAfterThePushWaitsForASlowDecoder)
{
    expect_texrush_quads_as_written({"MORVO_HLE_MODE=replace", "MORVO_HLE_PB_DRAW_LAG=60"});
}
