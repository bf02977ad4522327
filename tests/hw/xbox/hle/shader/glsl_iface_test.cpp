#include "hw/xbox/hle/shader/glsl_iface.h"

#include <cstring>
#include <string>

#include "tests/hw/xbox/hle/shader/shader_test_util.h"

TEST(GlslIface, FixedSlotsRewriteFitsExactlyOrLeavesTheText) {
    const std::string src = "#version 450\n#extension GL_EXT_nonuniform_qualifier : require\n"
                            "layout(set = 0, binding = 0) uniform texture2D uTex2D[];\n"
                            "layout(set = 0, binding = 1) uniform sampler uSmp[];\n"
                            "x = uTex2D[nonuniformEXT(i)];\n";
    const std::string want = "#version 450\n"
                             "layout(set = 0, binding = 0) uniform texture2D uTex2D[4];\n"
                             "layout(set = 0, binding = 1) uniform sampler uSmp[5];\n"
                             "x = uTex2D[(i)];\n";
    // The source is longer than the result: give it its own larger buffer, then shrink the size.
    std::string big = src + std::string(8, '\0');
    EXPECT_EQ(hle_glsl_fixed_slots(big.data(), want.size() + 1), want.size());
    EXPECT_STREQ(big.c_str(), want.c_str());

    std::string tight = src + std::string(8, '\0');
    EXPECT_EQ(hle_glsl_fixed_slots(tight.data(), want.size()), 0u);
    EXPECT_STREQ(tight.c_str(), src.c_str());
}

TEST(GlslIface, TheWriterStopsAtTheEnd) {
    char buf[8];
    HleGlslOut o;
    hle_glsl_out_init(&o, buf, sizeof buf);
    hle_glsl_put(&o, "%s", "1234567");
    EXPECT_EQ(hle_glsl_out_done(&o), 7u);
    hle_glsl_put(&o, "x");
    EXPECT_EQ(hle_glsl_out_done(&o), 0u);
    EXPECT_EQ(buf[7], 0);
}

TEST(GlslIface, PushBlockMembersSitAtTheirOffsetsInEveryVariant) {
    // A shader that reads every member compiles with the block as push constants, as a storage buffer and
    // as a scalar-layout uniform buffer; the struct's static_asserts pin the byte offsets the renderer
    // writes, which the scalar layout keeps as std430 does.
    for (uint8_t ssbo : {0u, 1u, HLE_PUSH_UNIFORM}) {
        ShaderVariant v(false, ssbo);
        char buf[4096];
        HleGlslOut o;
        hle_glsl_out_init(&o, buf, sizeof buf);
        hle_glsl_put(&o, "#version 450\n");
        hle_glsl_push_block(&o);
        hle_glsl_put(&o, "void main() { gl_Position = pc.mvp * pc.scr + vec4(pc.vp, pc.alpha_ref, pc.zscale) + "
                         "pc.fog + vec4(pc.tex + pc.bump + uvec4(pc.bump3, pc.tfactor, pc.flags) + "
                         "uvec4(pc.bumpl[2], pc.fog_color, pc.psc[19], 0u)); }\n");
        std::string text(buf, hle_glsl_out_done(&o));
        EXPECT_EQ(text.find("set = 3, binding = 0, std430) readonly buffer Push") != std::string::npos, ssbo == 1);
        EXPECT_EQ(text.find("set = 3, binding = 0, scalar) uniform Push") != std::string::npos, ssbo == HLE_PUSH_UNIFORM);
        EXPECT_EQ(text.find("push_constant") != std::string::npos, !ssbo);
        EXPECT_TRUE(shader_compiles(HLE_GLSL_VERTEX, text)) << text;
    }
}
