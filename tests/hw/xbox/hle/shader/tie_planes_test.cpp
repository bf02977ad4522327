// The texture-plane stage and the pixel shaders that read its planes compile, with a program's and the
// fixed-function stage's varyings, for triangles and for quads, with and without register combiners;
// the stage hands on the planes of the stages asked for and no others; the pixel shaders evaluate the
// planes in double precision where the device has it.
#include "hw/xbox/hle/shader/tie_planes.h"

#include <string>

#include "hw/xbox/hle/shader/ff_gen.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/lines.h"
#include "hw/xbox/hle/shader/psh.h"
#include "tests/hw/xbox/hle/shader/shader_test_util.h"

TEST(TiePlanesGlsl, TheStageAndThePixelShadersReadingItCompile) {
    for (uint32_t varyings : {HLE_LINES_PROGRAM_VARYINGS, 0x4Fu}) {
        HleVshKey k = {};
        std::string buf(32768, '\0');
        bool quads = varyings == 0x4Fu;
        unsigned stages = quads ? 0x2u : 0xFu;
        std::string gs = buf.substr(0, hle_tie_planes_glsl(&k, varyings, stages, quads, 0, false, buf.data(), buf.size()));
        ASSERT_FALSE(gs.empty());
        EXPECT_TRUE(shader_compiles(HLE_GLSL_GEOMETRY, gs)) << gs;
        for (unsigned s = 0; s < 4; s++)
            EXPECT_EQ(gs.find("vTp" + std::to_string(s) + "A") != std::string::npos, (stages >> s & 1) != 0) << gs;
    }
    HlePshKey pk = {};
    std::string buf(65536, '\0');
    for (uint32_t exact : {0u, HLE_TIE_EXACT})
        for (unsigned stages : {0xFu, 0x2u}) {
            uint32_t smooth = HLE_TIE_PLANES | stages << HLE_TIE_STAGE_SHIFT | exact;
            std::string ps = buf.substr(0, hle_psh_glsl(&pk, buf.data(), buf.size(), nullptr, smooth));
            ASSERT_FALSE(ps.empty());
            EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, ps)) << ps;
            EXPECT_EQ(ps.find("vTp0A") != std::string::npos, (stages & 1) != 0) << ps;
            EXPECT_EQ(ps.find("dvec4") != std::string::npos, exact != 0) << ps;
        }
    HleFfPsKey fk = {};
    fk.stage_count = 2;
    fk.stage[0].has_texture = 1;
    fk.stage[1].has_texture = 1;
    for (uint32_t exact : {0u, HLE_TIE_EXACT}) {
        uint32_t smooth = HLE_TIE_PLANES | 0x3u << HLE_TIE_STAGE_SHIFT | exact;
        std::string ps = buf.substr(0, hle_ff_ps_glsl(&fk, buf.data(), buf.size(), smooth));
        ASSERT_FALSE(ps.empty());
        EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, ps)) << ps;
        EXPECT_EQ(ps.find("dvec4") != std::string::npos, exact != 0) << ps;
    }
}

// The depth plane of a float buffer, alone and beside texture planes: the stage hands it on with the
// texture planes asked for, and the pixel shaders of both paths read it only where they write a float
// buffer's z.
TEST(TiePlanesGlsl, TheDepthPlaneGoesWithOrWithoutTexturePlanes) {
    HleVshKey k = {};
    k.w_depth = 2;   // vW carries z x w
    std::string buf(65536, '\0');
    for (unsigned stages : {0u, 0x3u}) {
        std::string gs = buf.substr(0, hle_tie_planes_glsl(&k, 0x4Fu, stages, true, 0, true, buf.data(), buf.size()));
        ASSERT_FALSE(gs.empty());
        EXPECT_TRUE(shader_compiles(HLE_GLSL_GEOMETRY, gs)) << gs;
        EXPECT_NE(gs.find("vZp = zp"), std::string::npos) << gs;
        EXPECT_EQ(gs.find("iPx") != std::string::npos, stages != 0) << gs;
    }
    for (uint8_t zout : {uint8_t(HLE_ZOUT_Z | HLE_ZOUT_FLOAT | HLE_ZOUT_F24), uint8_t(HLE_ZOUT_Z | HLE_ZOUT_FLOAT),
                         uint8_t(HLE_ZOUT_Z | HLE_ZOUT_F24)}) {
        HlePshKey pk = {};
        pk.w_depth = zout;
        std::string ps = buf.substr(0, hle_psh_glsl(&pk, buf.data(), buf.size(), nullptr, HLE_Z_PLANE));
        ASSERT_FALSE(ps.empty());
        EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, ps)) << ps;
        EXPECT_EQ(ps.find("vZp") != std::string::npos, (zout & HLE_ZOUT_FLOAT) != 0) << ps;
        HleFfPsKey fk = {};
        fk.w_depth = zout;
        ps = buf.substr(0, hle_ff_ps_glsl(&fk, buf.data(), buf.size(), HLE_Z_PLANE));
        ASSERT_FALSE(ps.empty());
        EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, ps)) << ps;
        EXPECT_EQ(ps.find("vZp") != std::string::npos, (zout & HLE_ZOUT_FLOAT) != 0) << ps;
    }
}
