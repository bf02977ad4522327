// Surfaces read as textures by a guest program: a render target sampled as a texture after drawing into
// it, and a depth buffer sampled as colour (the console's depth word, depth << 8 | stencil, as
// A8R8G8B8). Checked in the automation's pictures at sample points; the validation layer stays quiet.
#include "tests/support/guest_shot.h"

TEST(ReinterpGuest, ARenderTargetAndADepthBufferSampledAsTexturesOnAQuad)
{
    GuestShots g(OMBRIX_GUEST_REINTERP_ISO);
    // The quad (100, 100)-(356, 356) maps the 64 x 64 texture 4:1; its left half is texels 0..31.
    struct Shot {
        const char *name;
        std::vector<ShotProbe> probes;
    } shots[] = {
        {"rtt",
         {{"the red half drawn into the target", 150, 200, 0xFF0000},
          {"the blue half", 300, 200, 0x0000FF},
          {"outside the quad", 400, 200, 0}}},
        {"zcolour",
         {{"depth 0x123456, stencil 0x77: R 0x34, G 0x56, B 0x77", 150, 200, 0x345677},
          {"the far plane 0xFFFFFF, stencil 0x77", 300, 200, 0xFFFF77},
          {"outside the quad", 400, 200, 0}}},
    };
    for (const Shot &s : shots) {
        SCOPED_TRACE(s.name);
        ShotPicture p = g.shot(s.name, s.probes);
        ASSERT_TRUE(p.ok()) << g.err();
        EXPECT_EQ(shot_check(p, s.probes), "") << g.err();
    }
    EXPECT_EQ(vk_layer_errors(), "");
}
