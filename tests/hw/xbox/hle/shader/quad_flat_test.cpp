// The flat quads' stage compiles with every set of varyings it passes on (a program's, the fixed-function
// stage's, w-buffered, with the depth clip range's) and takes the flat ones from the colouring vertex.
#include "hw/xbox/hle/shader/quad_flat.h"

#include <string>

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/lines.h"
#include "tests/hw/xbox/hle/shader/shader_test_util.h"

TEST(QuadFlatGlsl, CompilesAndColoursFromTheLastVertex) {
    struct Case {
        const char *what;
        uint8_t w_depth;
        uint32_t varyings;
    } cases[] = {
        {"a program's varyings", 0, HLE_LINES_PROGRAM_VARYINGS},
        {"w-buffered, with the clip range", 1 | HLE_ZR_FRAG | HLE_ZR_PRIM | HLE_ZR_W, HLE_LINES_PROGRAM_VARYINGS},
        {"the fixed-function stage's, two stages", 0, 0x4Fu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HleVshKey k = {};
        k.flat = 1;
        k.w_depth = c.w_depth;
        std::string buf(16384, '\0');
        std::string text = buf.substr(0, hle_quad_flat_glsl(&k, c.varyings, buf.data(), buf.size()));
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(shader_compiles(HLE_GLSL_GEOMETRY, text)) << text;
        EXPECT_NE(text.find("vDiffuse = iDiffuse[3];"), std::string::npos) << text;
        EXPECT_NE(text.find("vTex0 = iTex0[2];"), std::string::npos) << text;
    }
}
