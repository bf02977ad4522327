// The cylinder-wrapping stage compiles with a program's and the fixed-function stage's varyings, alone
// and inside the texture-plane stage; the mask takes only repeating modes with their wrap bits.
#include "hw/xbox/hle/shader/cylwrap.h"

#include <string>

#include "hw/xbox/hle/shader/lines.h"
#include "hw/xbox/hle/shader/tie_planes.h"
#include "tests/hw/xbox/hle/shader/shader_test_util.h"

TEST(CylwrapGlsl, TheStagesCompile) {
    for (uint32_t varyings : {HLE_LINES_PROGRAM_VARYINGS, 0x4Fu})
        for (uint32_t cyl : {0x01u, 0x02u, 0x0Fu, 0xC3u}) {
            HleVshKey k = {};
            std::string buf(32768, '\0');
            std::string gs = buf.substr(0, hle_cylwrap_glsl(&k, varyings, cyl, buf.data(), buf.size()));
            ASSERT_FALSE(gs.empty());
            EXPECT_TRUE(shader_compiles(HLE_GLSL_GEOMETRY, gs)) << gs;
            gs = buf.substr(0, hle_tie_planes_glsl(&k, varyings, 0xFu, true, cyl, false, buf.data(), buf.size()));
            ASSERT_FALSE(gs.empty());
            EXPECT_TRUE(shader_compiles(HLE_GLSL_GEOMETRY, gs)) << gs;
        }
}

TEST(CylwrapGlsl, OnlyARepeatingModeWrapsRound) {
    struct {
        uint32_t stage, u, v, wrap, bits;
    } cases[] = {
        {0, 1, 1, 3, 0x03}, {0, 1, 1, 1, 0x01}, {0, 1, 1, 2, 0x02}, {2, 1, 3, 3, 0x10},
        {3, 2, 1, 3, 0x80}, {1, 3, 4, 3, 0x00}, {1, 1, 1, 0, 0x00},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hle_cylwrap_bits(c.stage, c.u, c.v, c.wrap), c.bits) << c.stage << " " << c.u << " " << c.v;
}
