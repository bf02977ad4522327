// The w-buffered slope stage compiles in single and double precision, with a program's and the
// fixed-function stage's varyings, with the drawing columns from the Push block or the target's.
#include "hw/xbox/hle/shader/wslope.h"

#include <string>

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/lines.h"
#include "tests/hw/xbox/hle/shader/shader_test_util.h"

TEST(WSlopeGlsl, EveryVariantCompiles) {
    for (uint32_t varyings : {HLE_LINES_PROGRAM_VARYINGS, 0x47u})
        for (int f64 = 0; f64 < 2; f64++)
            for (int clip = 0; clip < 2; clip++) {
                SCOPED_TRACE(testing::Message() << "varyings " << varyings << " f64 " << f64 << " clip " << clip);
                HleVshKey k = {};
                k.w_depth = HLE_ZOUT_W | HLE_W_SLOPE;
                std::string buf(32768, '\0');
                std::string gs =
                    buf.substr(0, hle_wslope_glsl(&k, varyings, f64 != 0, clip != 0, f64 != 0, buf.data(), buf.size()));
                ASSERT_FALSE(gs.empty());
                EXPECT_EQ(gs.find("dvec2") != std::string::npos, f64 != 0);
                EXPECT_TRUE(shader_compiles(HLE_GLSL_GEOMETRY, gs)) << gs;
            }
}
