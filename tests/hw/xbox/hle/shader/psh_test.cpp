/*
 * Generates pixel shader text from combiner keys, then either compiles it with glslang or searches
 * it for exact fragments. Most cases start from two_stage_key(), change a few fields and pass the
 * key through gen(). The sweeps cover texture modes, draw-context fields and colour keys under
 * different settings of the global shader variant, which has to be in place before gen() runs
 * because the generator reads it. KeyEdges pins the exact wording for boundary values, so
 * rewording the generated GLSL can fail it even when the shader's meaning is unchanged.
 */
#include "hw/xbox/hle/shader/psh.h"

#include <string>

#include "hw/xbox/hle/util/ring_records.h"
#include "tests/hw/xbox/hle/shader/shader_test_util.h"

// Returns just the characters written; a generator result of 0 gives an empty string, which
// callers can assert on. The argument fixed at 0 is the one tie_planes_test.cpp fills with its
// plane flags.
static std::string gen(const HlePshKey &k, uint32_t *approx = nullptr, uint32_t ckey = 0) {
    std::string buf(65536, '\0');
    size_t n = hle_psh_glsl(&k, buf.data(), buf.size(), approx, 0, ckey);
    return buf.substr(0, n);
}

static bool has(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// A key with two general stages and the final combiner.
static HlePshKey two_stage_key() {
    HlePshKey k = {};
    // The low byte is the number of general stages. Bit 8 selects the 128/255 bias once some stage
    // has a mux, as KeyEdges checks.
    k.control = 2 | 0x100 | 0x1000;
    k.rgb_in[0] = 0x04081C2Du;      // A v0, B t0, C C1 inverted-ish mappings, D r1 with mapping 1
    k.rgb_out[0] = 0x00004C0u | 0x2000 | 0x80000 | (2u << 15);   // A.B dot into r0 with its blue, sum into r0
    k.alpha_in[0] = 0x14180000u;
    k.alpha_out[0] = 0x0000C0u;
    k.rgb_in[1] = 0x0C0D0B01u;
    k.rgb_out[1] = 0x00004CDu | 0x4000 | (3u << 15);              // mux of the two products
    k.alpha_in[1] = 0x1C1D1B11u;
    k.alpha_out[1] = 0x00000C0u | 0x4000;
    k.final0 = 0x0E0F0C04u;         // A v1r0, B efp, C r0, D v0
    k.final1 = 0x030C1C00u | 0xE0;  // E fog, F r0, G r0.a; complements and clamp
    // Five bits per stage, stage 0 lowest: modes 1, 3, 2 and 4 for stages 0 to 3.
    k.tex_modes = 1 | 3 << 5 | 2 << 10 | 4 << 15;
    return k;
}

TEST(PshGlsl, EveryTextureModeAtEveryStageCompilesInBothSlotVariants) {
    for (bool fixed : {false, true}) {
        // The destructor restores the globals even when an ASSERT leaves the test in mid-loop, so
        // later tests see the defaults again.
        ShaderVariant v(fixed, false);
        // Stage 3's input field also names stage 3 itself (3), which has no texel to read.
        for (unsigned s = 0; s < 4; s++)
            for (uint32_t m = 0; m < 32; m++)
                for (uint32_t input : {0x210000u, 0x310000u}) {
                    // The self-reference is tried only while stage 3's own mode varies, giving 4 *
                    // 32 + 32 = 160 shaders per slot variant.
                    if (input == 0x310000u && s != 3)
                        continue;
                    HlePshKey k = two_stage_key();
                    // Replaces one stage's five bits and keeps the others: for stage 2 and mode 9,
                    // bits 10 to 14 are cleared and 9 << 10 is put in.
                    k.tex_modes = (k.tex_modes & ~(31u << (5 * s))) | m << (5 * s);
                    k.dot_map = 0x345;
                    k.stage_input = input;
                    k.alpha_kill = 0xF;
                    // Odd modes also set bit 4 and the stage's own bit, for example 0x14 at stage
                    // 2, so flagged and unflagged stages both get compiled.
                    k.tex_flags = (uint8_t)((m & 1) ? 0x10 | (1u << s) : 0);
                    std::string text = gen(k);
                    ASSERT_FALSE(text.empty()) << s << " " << m;
                    ASSERT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, text))
                        << "stage " << s << " mode " << m << " input " << std::hex << input << "\n" << text;
                    // How the texture arrays are declared and indexed follows the variant alone,
                    // whatever the mode.
                    EXPECT_EQ(has(text, "nonuniformEXT"), !fixed);
                    EXPECT_EQ(has(text, "uTex2D[4];"), fixed);
                }
    }
}

TEST(PshGlsl, DrawContextBytesCompile) {
    struct { const char *what; void (*set)(HlePshKey *); } cases[] = {
        {"alpha test", [](HlePshKey *k) { k->alpha_test = 1, k->alpha_func = 6; }},
        {"flat, point sprite, bgra", [](HlePshKey *k) { k->flat = 1, k->point_sprite = 1, k->bgra = 1; }},
        {"fog exp abs", [](HlePshKey *k) { k->fog_mode = 2, k->fog_abs = 1; }},
        {"fog exp2", [](HlePshKey *k) { k->fog_mode = 3; }},
        {"fog linear", [](HlePshKey *k) { k->fog_mode = 4; }},
        {"fog coordinate", [](HlePshKey *k) { k->fog_mode = 1; }},
        {"shadow, debug view", [](HlePshKey *k) { k->shadow = 0x1F | 0x20, k->shadow_fmt = 0xE4, k->debug_view = 17; }},
        {"shadow always", [](HlePshKey *k) { k->shadow = 0x7F; }},
        {"shadow, every depth range", [](HlePshKey *k) {
             // All four stages are shadow stages here, and 0xE4 holds two bits for each, giving
             // ranges 0, 1, 2 and 3 to stages 0 to 3.
             k->tex_modes = 2 | 2 << 5 | 1 << 10 | 2 << 15, k->shadow = 0x0F | 0x40, k->shadow_fmt = 0xE4;
         }},
        {"frame-buffer stages and signed blend", [](HlePshKey *k) { k->fb = 0x13, k->fb_blend = 2, k->bgra = 1; }},
        {"stored depth 16", [](HlePshKey *k) { k->fb = 0x40; }},
        {"stored depth 24", [](HlePshKey *k) { k->fb = 0x20, k->fb_blend = 1; }},
        {"signed blend from a copy of the target", [](HlePshKey *k) { k->fb = 0x20, k->fb_blend = 1 | 3 << 2; }},
        {"5-bit target's blend by fetch, X bits one", [](HlePshKey *k) {
             // Bit 0 of bgra is the red and blue swap, so the X-bit rule is stored from bit 1 up;
             // this case asks for no swap.
             k->fb_blend = HLE_FB_BLEND_X | HLE_FB_BLEND_16, k->bgra = HLE_XBITS_ONE << 1;
         }},
        {"w depth", [](HlePshKey *k) { k->w_depth = 1; }},
        {"no final, specular add", [](HlePshKey *k) { k->final0 = k->final1 = 0, k->spec_add = 1; }},
        {"bump modes", [](HlePshKey *k) { k->tex_modes = 1 | 6 << 5 | 7 << 10 | 7 << 15, k->tex_flags = 0x4; }},
        {"dot products", [](HlePshKey *k) { k->tex_modes = 1 | 9 << 5 | 11 << 10 | 12 << 15, k->dot_map = 0x444; }},
        {"texel border rings, 2D and 3D", [](HlePshKey *k) {
             // The factor 3 sets the border flag for stages 0 and 1, which are in the 2D and 3D
             // modes.
             k->tex_modes = 1 | 2 << 5 | HLE_PSH_TEXEL_BORDER * 3, k->tex_flags = 0x2;
         }},
    };
    for (bool fixed : {false, true})
        for (bool ssbo : {false, true}) {
            ShaderVariant v(fixed, ssbo);
            for (auto &c : cases) {
                // A fresh key for each case keeps one setter's fields out of the next case.
                HlePshKey k = two_stage_key();
                c.set(&k);
                std::string text = gen(k);
                ASSERT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, text)) << c.what << "\n" << text;
            }
            for (uint8_t view = 0; view < 26; view++) {
                HlePshKey k = two_stage_key();
                k.debug_view = view;
                // The cast makes the message print a number; a uint8_t would be streamed as a
                // character.
                ASSERT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, gen(k))) << "debug view " << (int)view;
            }
        }
}

// A colour-keyed stage (each operation, sampled nearest, filtered on magnification, on minification or
// both) compiles under the 2D, 3D and cube modes at every stage; a key without any keyed stage leaves the
// text as it was.
TEST(PshGlsl, ColourKeyedStagesCompileInBothSlotVariants) {
    for (bool fixed : {false, true}) {
        ShaderVariant v(fixed, false);
        for (unsigned s = 0; s < 4; s++)
            for (uint32_t m : {1u, 2u, 3u})
                for (uint32_t bits : {1u, 2u | HLE_CKEY_MAG_LINEAR, 3u | HLE_CKEY_MIN_LINEAR,
                                      3u | HLE_CKEY_MAG_LINEAR | HLE_CKEY_MIN_LINEAR}) {
                    HlePshKey k = two_stage_key();
                    k.tex_modes = (k.tex_modes & ~(31u << (5 * s))) | m << (5 * s);
                    // The key word takes four bits per stage for operation and filters, and two
                    // bits per stage for the dimension, 0 to 2 for modes 1 to 3. Stage 2 in mode 3
                    // thus passes bits << 8 and 2 << 4.
                    std::string text = gen(k, nullptr, HLE_CKEY_WORD(bits << (4 * s), (m - 1) << (2 * s)));
                    ASSERT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, text))
                        << "stage " << s << " mode " << m << " key " << bits << "\n" << text;
                    // Bits 2 and 3 are the two linear filter flags; a stage sampled nearest must
                    // not bring in the tex2l helper.
                    EXPECT_EQ(has(text, "tex2l("), (bits & 12) != 0);
                }
    }
    EXPECT_EQ(gen(two_stage_key()), gen(two_stage_key(), nullptr, 0));
    // Even an unused colour-key helper would fail this, as the name may not occur at all.
    EXPECT_FALSE(has(gen(two_stage_key()), "ckey"));
}

TEST(PshGlsl, KeyEdges) {
    // An all-zero key has no general stage and no final combiner, so r0 goes straight to the
    // fallback output with fog mixed in; its alpha starts as t0's.
    HlePshKey k = {};
    std::string text = gen(k);
    EXPECT_TRUE(has(text, "vec4 r0 = vec4(0.0, 0.0, 0.0, t0.a)"));
    EXPECT_TRUE(has(text, "vec4 outc = vec4(mix(fogr.rgb, clamp(r0.rgb, 0.0, 1.0), fogf), clamp(r0.a, 0.0, 1.0));"));
    EXPECT_FALSE(has(text, "combiner stage"));

    k = two_stage_key();
    // A count of 12 is cut to 8, and stages are numbered from 0, so 7 is the last one in the text.
    k.control = (k.control & ~0xFFu) | 12;
    text = gen(k);
    EXPECT_TRUE(has(text, "combiner stage 7 "));
    EXPECT_FALSE(has(text, "combiner stage 8 "));

    k = two_stage_key();
    k.rgb_out[0] = 0x666 | (1u << 15);       // every destination code 6: discarded
    // Zeroing both stage 1 outputs removes their mux bit, 0x4000, while control bit 8 stays set.
    k.rgb_out[1] = 0;
    k.alpha_out[1] = 0;
    k.rgb_in[1] = 0x04040404;                // mapping 0 everywhere: no half bias in the inputs
    text = gen(k);
    EXPECT_FALSE(has(text, ".rgb = ab;"));
    EXPECT_TRUE(has(text, "(ab - 0.5)"));    // control bit 8 without a mux stage keeps 0.5
    // The biased ab belongs to stage 0, yet a mux in stage 1 changes its constant, so the choice
    // depends on the whole key and not on the stage being written.
    k.rgb_out[1] = 0x4000;
    EXPECT_TRUE(has(gen(k), "(ab - (128.0 / 255.0))"));

    k = two_stage_key();
    k.alpha_test = 1;
    // Function 8 passes every alpha, so no discard is written although the test is on; function 3
    // keeps a fragment when a <= r.
    k.alpha_func = 8;
    EXPECT_FALSE(has(gen(k), "discard; }"));
    k.alpha_func = 3;
    EXPECT_TRUE(has(gen(k), "if (!(a <= r)) discard; }"));

    uint32_t approx = 0;
    k = two_stage_key();
    k.tex_modes = 16;
    text = gen(k, &approx);
    EXPECT_TRUE(has(text, "vec4 t0 = samp(0u, nvproj(vTex0).xy);"));
    // Mode 16 is sampled like a plain 2D texture, and bit 16 of approx reports that the mode was
    // approximated.
    EXPECT_EQ(approx, 1u << 16);
    k.tex_modes = 1 | 17u << 5 | 17u << 10 | 18u << 15;
    text = gen(k, &approx);
    // approx still held 1 << 16 from the call before, so the generator has to reset it.
    EXPECT_EQ(approx, 0u);
    EXPECT_TRUE(has(text, "e = uintBitsToFloat(uvec3(pc.bumpl[0], pc.bumpl[1], pc.bumpl[2]))"));

    k = two_stage_key();
    // The low four bits mark the shadow stages and the compare function sits above them. Stage 0
    // is in mode 1 here, which compares against a constant 0.0, while mode 2 below takes its
    // reference from vTex0.
    k.shadow = 0x1 | 0x30;
    EXPECT_TRUE(has(gen(k), "float r = 0.0;"));
    k.tex_modes = 2;
    EXPECT_TRUE(has(gen(k), "float r = nvref(vTex0, m);"));

    std::string full = gen(two_stage_key());
    std::string buf(full.size(), '\0');
    HlePshKey tk = two_stage_key();
    // A buffer of exactly the text's length has no room for the terminating zero, so the result is
    // 0 and not a truncated shader.
    EXPECT_EQ(hle_psh_glsl(&tk, buf.data(), buf.size(), nullptr), 0u);
}
