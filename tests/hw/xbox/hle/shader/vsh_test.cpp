/*
 * Checks the translator that turns vertex program words into GLSL text. assemble makes the words,
 * four to a slot, translate runs hle_vsh_glsl on them with a key, and the tests search the
 * resulting text for fragments or hand it to shader_compiles. A refused program shows as an empty
 * string, because the translator then returns a length of 0. The last test needs no assembler: it
 * gives hle_vsh_glsl_wrap a ready GLSL body.
 */
#include "hw/xbox/hle/shader/vsh.h"

#include <string>
#include <vector>

#include "tests/hw/xbox/hle/shader/shader_test_util.h"
#include "tests/support/vsh_asm.h"

// With final false the last slot stays unmarked, which the refusal test needs. EXPECT_TRUE does
// not stop a test, so the words are returned even when the text fails to assemble.
static std::vector<uint32_t> assemble(const std::string &text, bool final = true) {
    std::vector<uint32_t> w;
    std::string err;
    EXPECT_TRUE(vsh_asm(text, &w, &err, final)) << err;
    return w;
}

static std::string translate(const std::vector<uint32_t> &w, const HleVshKey &k, size_t size = 65536) {
    std::string buf(size, '\0');
    size_t n = hle_vsh_glsl(w.data(), (uint32_t)(w.size() / 4), &k, buf.data(), size);
    return buf.substr(0, n);
}

// ARL must come before the read of c[A0+12]. In the first paired slot MOV reads R1 while RCP
// writes R1.w, so both halves have to take their sources before either one writes.
static const char k_every_family[] = R"(
    DP4 oPos.x, v0, c[0]
    DP4 oPos.y, v0, c[1]
    DP4 oPos.z, v0, c[2]
    DP4 oPos.w, v0, c[3]
    ARL A0, v1.x
    MOV R1, c[A0+12]
    MUL R2, v0, c[12]
    ADD R3, R2, -c[12]
    MAD R4, v0, c[12].x, R3
    DP3 R5, v0, c[12]
    DPH R6, v0, c[12]
    DST R7, R2, c[12]
    MIN R8.xy & oD0.zw, R2, c[12]
    MAX R9, R2, -c[12]
    SLT R10, R2, c[12]
    SGE R11, R2, c[12]
    RCP oT0, c[12].y
    RCC oT1, c[12].y
    RSQ oT2, c[12].z
    EXP oT3, R4.x
    LOG oB0, c[12].z
    LIT oB1, R4.zzzw
    MOV oD1, R1 : RCP R1.w, c[12].x
    MOV oFog.w, v2 : RSQ R1.x, R9.y
    MOV oPts, v3
    MOV R12.xy, R12.yx
)";

TEST(VshGlsl, EveryOpcodeFamilyCompilesUnderEveryKeyVariant) {
    std::vector<uint32_t> w = assemble(k_every_family);
    // Attribute bit n decides where vn comes from: a vertex input when set, vcur[n] when clear.
    // The program reads v0 to v3, so 0x000F takes all four from inputs and 0x0001 just v0.
    struct { const char *what; HleVshKey k; bool ssbo, zclamp, zw; } cases[] = {
        {"plain", {0x000F, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, false},
        {"flat, integer and packed attributes, push as buffer", {0xFFFF, 0x0004, 0x0002, 1, 1, 0, 0, 1, 0, 0}, true,
         false, false},
        {"w depth, depth clamp, z equals w", {0x0001, 0, 0, 0, 0, 1, 0, 0, 1, 0}, false, true, true},
        {"z zero", {0, 0, 0, 0, 0, 0, 1, 0, 1, 0}, false, true, false},
    };
    for (auto &c : cases) {
        ShaderVariant v(false, c.ssbo, c.zclamp, c.zw);
        std::string text = translate(w, c.k);
        ASSERT_FALSE(text.empty()) << c.what;
        EXPECT_TRUE(shader_compiles(HLE_GLSL_VERTEX, text)) << c.what << "\n" << text;
    }
}

TEST(VshGlsl, SlotText) {
    HleVshKey k = {};
    // Fragments are searched one by one, so their order is not checked. With A0 at 5, c[A0+190]
    // would be index 195 and is held at 191. The 1/1024 added by ARL lifts 2.9995 over 3 before
    // the floor.
    struct { const char *prog; std::vector<const char *> want; } cases[] = {
        {"MAD R2.xz, v0, c[4], R3 : RSQ R1.w, R3",
         {"vec4 m = (mulz(v0.xyzw, c[4].xyzw) + R3.xyzw);", "vec4 i = rsq4((R3.xxxx).x);", "R2.xz = m.xz;",
          "R1.w = i.w;"}},
        // The fog output takes the first lane of the result whatever the mask.
        {"MOV oFog.w, v0.zw", {"vec4 m = v0.zwww;", "oFog.x = m.x;", "vFog = oFog.x;"}},
        {"MOV R0, c[A0+190]", {"vec4 m = c[clamp(A0 + 190, 0, 191)].xyzw;"}},
        {"MOV R12.xy, -R12", {"oPos.xy = m.xy;", "vec4 m = -oPos.xyzw;"}},
        {"ARL A0, v1.w", {"A0 = int(floor(m.x + 1.0 / 1024.0));"}},
        // Without an oFog write the fog is what the chip's register kept, pushed in the matrix's first word.
        {"MOV c[7], v1\nMOV oT3.x, v1", {"vec4 v1 = vcur[1];", "oT3.x = m.x;", "vFog = pc.mvp[0][0];"}},
    };
    for (auto &c : cases) {
        std::string text = translate(assemble(c.prog), k);
        ASSERT_FALSE(text.empty()) << c.prog;
        for (const char *want : c.want)
            EXPECT_NE(text.find(want), std::string::npos) << c.prog << ": " << want << "\n" << text;
        EXPECT_TRUE(shader_compiles(HLE_GLSL_VERTEX, text)) << text;
    }
    // A context write emits nothing.
    std::string text = translate(assemble("MOV c[7], v1"), k);
    // A write could be spelled whole or with a mask, hence two searches. The program must not read
    // c[7], or the second would match.
    EXPECT_EQ(text.find("c[7] ="), std::string::npos);
    EXPECT_EQ(text.find("c[7]."), std::string::npos);
}

TEST(VshGlsl, RefusedPrograms) {
    HleVshKey k = {};
    std::vector<uint32_t> w = assemble("MOV R0, v0", false);
    EXPECT_EQ(translate(w, k), "");                      // no final slot
    std::vector<uint32_t> long_prog;
    for (int i = 0; i < 137; i++) {
        std::vector<uint32_t> one = assemble("ADD R0, R0, v0", i == 136);
        long_prog.insert(long_prog.end(), one.begin(), one.end());
    }
    EXPECT_EQ(translate(long_prog, k), "");              // final only in slot 137
    // Bit 0 of a slot's fourth word is the final mark. All 137 slots are still passed in, so the
    // limit is on where the final slot stands, not on the word count.
    long_prog[4 * 135 + 3] |= 1;
    EXPECT_FALSE(translate(long_prog, k).empty());       // final in slot 136
    w = assemble("ARL A0, v0.x");
    w[3] |= 0xFu << 24;
    EXPECT_EQ(translate(w, k), "");                      // does not decode
    EXPECT_EQ(hle_vsh_glsl(w.data(), 0, &k, nullptr, 0), 0u);
    std::string full = translate(assemble("MOV R0, v0"), k);
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(translate(assemble("MOV R0, v0"), k, full.size()), "");    // no room for the zero
    EXPECT_EQ(translate(assemble("MOV R0, v0"), k, full.size() + 1), full);
}

TEST(VshGlsl, WrapBuildsTheSameFrame) {
    HleVshKey k = {};
    k.attributes = 1;
    std::string buf(65536, '\0');
    // The body only assigns outputs; the input declaration for attribute bit 0 and the copy into
    // vFog have to come from the wrapper.
    size_t n = hle_vsh_glsl_wrap(&k, "  oPos = v0;\n  oFog = vec4(0.5);\n", true, buf.data(), buf.size());
    std::string text = buf.substr(0, n);
    ASSERT_GT(n, 0u);
    EXPECT_NE(text.find("layout(location = 0) in vec4 v0_in;"), std::string::npos);
    EXPECT_NE(text.find("vFog = oFog.x;"), std::string::npos);
    EXPECT_TRUE(shader_compiles(HLE_GLSL_VERTEX, text)) << text;
}
