// The line stage's text compiles for every kind of draw it takes (lines; triangles drawn as all their
// edges or their first, culled either way, flat shaded, w-buffered) and culls and orders edges as asked.
#include "hw/xbox/hle/shader/lines.h"

#include <string>

#include "tests/hw/xbox/hle/shader/shader_test_util.h"

static std::string gen(uint32_t flags, bool flat, bool w_depth, uint32_t width8 = 8,
                       uint32_t varyings = HLE_LINES_PROGRAM_VARYINGS, bool smooth = false) {
    HleVshKey k = {};
    k.flat = flat;
    k.w_depth = w_depth;
    k.lines = (uint8_t)flags;
    std::string buf(16384, '\0');
    return buf.substr(0, hle_lines_glsl(&k, width8, varyings, smooth, buf.data(), buf.size()));
}

TEST(LinesGlsl, EveryKindCompiles) {
    const uint32_t tris = HLE_LINES_ON | HLE_LINES_TRIANGLES;
    struct Case {
        const char *what;
        uint32_t flags;
        bool flat, w_depth;
        uint32_t varyings = HLE_LINES_PROGRAM_VARYINGS;
        bool smooth = false;
    } cases[] = {
        {"lines", HLE_LINES_ON, false, false},
        {"lines, flat, w-buffered", HLE_LINES_ON, true, true},
        {"triangles, all edges", tris, false, false},
        {"a fan culling back faces", tris | HLE_LINES_FAN | 2u << HLE_LINES_CULL_SHIFT | HLE_LINES_FRONT_CW, true, false},
        {"outline triangles culling front faces", tris | HLE_LINES_FIRST_EDGE | 1u << HLE_LINES_CULL_SHIFT, false, true},
        {"flat outline triangles", tris | HLE_LINES_FIRST_EDGE | 2u << HLE_LINES_CULL_SHIFT, true, false},
        // The fixed-function stage's varyings: colours, one stage's coordinates, fog.
        {"smooth lines of the fixed-function stage", HLE_LINES_ON, false, true, 0x47u, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = gen(c.flags, c.flat, c.w_depth, 8, c.varyings, c.smooth);
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(shader_compiles(HLE_GLSL_GEOMETRY, text)) << text;
    }
}

TEST(LinesGlsl, CullingAndEdgeOrder) {
    const uint32_t tris = HLE_LINES_ON | HLE_LINES_TRIANGLES;
    std::string back_cw = gen(tris | 2u << HLE_LINES_CULL_SHIFT | HLE_LINES_FRONT_CW, false, false);
    EXPECT_NE(back_cw.find("bool front = area < 0.0;"), std::string::npos);
    EXPECT_NE(back_cw.find("if (!front) return;"), std::string::npos);
    EXPECT_EQ(gen(tris, false, false).find("front"), std::string::npos);
    // A triangle's second edge comes first; a fan's triangles arrive rotated.
    EXPECT_NE(gen(tris, false, false).find("edge(1, 2);\n  edge(2, 0);\n  edge(0, 1);"), std::string::npos);
    EXPECT_NE(gen(tris | HLE_LINES_FAN, false, false).find("edge(0, 1);\n  edge(1, 2);\n  edge(2, 0);"), std::string::npos);
    std::string first = gen(tris | HLE_LINES_FIRST_EDGE, false, false);
    EXPECT_NE(first.find("  edge(0, 1);\n}"), std::string::npos);
    EXPECT_EQ(first.find("edge(1, 2);"), std::string::npos);
    EXPECT_NE(gen(HLE_LINES_ON, false, false, 0x1FF).find("half_w = 31.937500"), std::string::npos);
}
