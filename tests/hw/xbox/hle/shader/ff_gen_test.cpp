/*
 * Turns fixed-function state keys into vertex and fragment GLSL and checks the text in two ways:
 * that it compiles, and that exact expressions are, or are not, in it. A test takes a base key
 * from lit_key() or two_stage_ps(), changes some fields and passes it through vs() or ps() to the
 * generator. The ShaderVariant in a loop is not handed to these helpers, yet the text differs with
 * it, so it has to be constructed before they run.
 */
#include "hw/xbox/hle/shader/ff_gen.h"
#include "hw/xbox/hle/shader/coverage.h"

#include <string>

#include "hw/xbox/hle/util/ring_records.h"
#include "tests/hw/xbox/hle/shader/shader_test_util.h"

static std::string vs(const HleFfVsKey &k, bool px = false) {
    // The generator's return value is the length it wrote, and it runs before substr copies, so
    // the result is the finished text without the buffer's zero padding. A length of 0 gives an
    // empty string, which callers treat as failure.
    std::string buf(65536, '\0');
    return buf.substr(0, hle_ff_vs_glsl(&k, buf.data(), buf.size(), px));
}

static std::string ps(const HleFfPsKey &k, uint32_t smooth = 0, uint32_t ckey = 0) {
    std::string buf(65536, '\0');
    return buf.substr(0, hle_ff_ps_glsl(&k, buf.data(), buf.size(), smooth, ckey));
}

static bool has(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// Position, normal, diffuse, specular, two coordinates of 2 and 3 floats.
static HleFfVsKey lit_key() {
    HleFfVsKey k = {};
    // The coordinate count sits from bit 8, and from bit 16 each coordinate has two bits for its
    // size: 1u << 18 sets code 1 (three floats) for coordinate 1, while coordinate 0 keeps code 0
    // (two floats). The sum is 0x402D2.
    k.fvf = 0x02 | 0x10 | 0x40 | 0x80 | 2u << 8 | 1u << 18;
    k.tc_index[0] = 0, k.tc_index[1] = 1;
    k.stages = 2;
    k.lighting = 1;
    k.light_count = 3;
    // Kind 0 is a point light here, not an unused slot; the base key holds only the other three
    // kinds.
    k.light_kind[0] = 3, k.light_kind[1] = 2, k.light_kind[2] = 1;
    k.specular = 1;
    k.local_viewer = 1;
    k.normalize = 1;
    k.color_material = 1;
    k.material_src[0] = 1, k.material_src[2] = 2;
    return k;
}

TEST(FfGlsl, VertexKeysCompile) {
    struct { const char *what; void (*set)(HleFfVsKey *); } cases[] = {
        {"lit", [](HleFfVsKey *) {}},
        {"eight lights, packed normal, flat", [](HleFfVsKey *k) {
             k->light_count = 8, k->packed_normal = 1, k->flat = 1;
             // i & 3 runs 0, 1, 2, 3 twice, so this case also brings in kind 0.
             for (int i = 0; i < 8; i++) k->light_kind[i] = (uint8_t)(i & 3);
         }},
        {"skinning, three weights, last implicit", [](HleFfVsKey *k) {
             // The position type is a field in bits 1 to 3, so it is cleared before a new one is
             // set. Type 8 stores two weights per vertex; the third of skin_weights is the
             // implicit one.
             k->fvf = (k->fvf & ~0x0Eu) | 8, k->skin_weights = 3, k->last_weight_implicit = 1;
         }},
        {"texgen and matrices", [](HleFfVsKey *k) {
             k->stages = 4, k->texgen[0] = 1, k->texgen[1] = 2, k->texgen[2] = 3, k->texgen[3] = 4;
             k->tex_matrix[0] = 2 | 0x10, k->tex_matrix[1] = 3, k->tex_matrix[2] = 4 | 0x10, k->tex_matrix[3] = 1;
         }},
        {"attenuated points with size, range fog, w depth, clamp", [](HleFfVsKey *k) {
             k->fvf |= 0x20, k->point_mode = 2, k->fog_source = 2, k->w_depth = 1, k->depth_clamp = 1;
         }},
        {"simple path", [](HleFfVsKey *k) { *k = HleFfVsKey{}, k->fvf = 0x02 | 0x40, k->stages = 1; }},
        {"pre-transformed with points and w fog", [](HleFfVsKey *k) {
             // Replacing the whole fvf drops the normal, so lighting goes off with it. The base
             // key's two stages stay, and stage 1 then asks for coordinate 1 where only coordinate
             // 0 exists.
             k->fvf = 0x04 | 0x40 | 1u << 8, k->lighting = 0, k->point_mode = 1, k->fog_source = 1;
         }},
    };
    for (bool ssbo : {false, true}) {
        ShaderVariant v(false, ssbo, true, true);
        for (auto &c : cases) {
            // A fresh key for each case keeps one case's changes out of the next.
            HleFfVsKey k = lit_key();
            c.set(&k);
            std::string text = vs(k);
            ASSERT_FALSE(text.empty()) << c.what;
            EXPECT_TRUE(shader_compiles(HLE_GLSL_VERTEX, text)) << c.what << "\n" << text;
        }
    }
}

TEST(FfGlsl, VertexEdges) {
    HleFfVsKey k = {};
    k.fvf = 0x04 | 1u << 8;    // pre-transformed, one coordinate of two floats
    k.stages = 2;
    k.tc_index[1] = 3;         // beyond the coordinate count
    k.tex_matrix[0] = 2;
    std::string text = vs(k);
    // Pre-transformed vertices need no constants, and the texture matrix set above is ignored for
    // them: neither the constant block nor a matrix fetch may appear.
    EXPECT_FALSE(has(text, "FfConst"));
    EXPECT_FALSE(has(text, "m4("));
    EXPECT_TRUE(has(text, "t = vec4(iTex0.xy, 0.0, 1.0);"));
    EXPECT_TRUE(has(text, "t = vec4(0.0, 0.0, 0.0, 1.0);"));

    k = lit_key();
    k.fvf = (k.fvf & ~0x0Eu) | 6;
    k.skin_weights = 2;
    k.last_weight_implicit = 1;
    text = vs(k);
    // One weight is stored for two matrices: it is taken off wl as it is used, and the last matrix
    // gets the rest. A stored 0.75 leaves 0.25.
    EXPECT_TRUE(has(text, "float wi = iWeight[0]; wl -= wi;"));
    EXPECT_TRUE(has(text, "eP4 += wl * (m4(92) * p);"));

    k = lit_key();
    k.light_count = 1;
    k.light_kind[0] = 0;    // a point light
    text = vs(k);
    // A point light needs the distance for its attenuation but no spot cone term (rho).
    EXPECT_TRUE(has(text, "float dist = length(d)"));
    EXPECT_FALSE(has(text, "rho"));
}

static HleFfPsKey two_stage_ps() {
    HleFfPsKey k = {};
    k.stage_count = 2;
    k.stage[0] = {{4, 0, 2, 0, 2, 0, 2, 0, 1}, 1, 0, 1, 0};         // modulate texel and diffuse
    // Argument 0x12 is the texel complemented and 0x21 the current alpha in all channels; the last
    // word, 5, sends the result to tmp. PixelEdges looks for the mix() these words give.
    k.stage[1] = {{13, 0, 0x12, 0x21, 3, 0, 1, 3, 5}, 1, 0, 0, 0};  // blend by current alpha into tmp
    return k;
}

TEST(FfGlsl, PixelKeysCompileForEveryOperationInBothSlotVariants) {
    for (bool fixed : {false, true}) {
        ShaderVariant v(fixed, false);
        for (uint32_t op = 0; op < 28; op++) {
            HleFfPsKey k = two_stage_ps();
            k.stage[1].words[0] = op;
            k.stage[1].words[4] = op;
            // Odd operations run with the stage's texture missing and even ones with it present,
            // so each operation is tried in one of the two states.
            k.stage[1].missing = op & 1;
            std::string text = ps(k);
            ASSERT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, text)) << "op " << op << "\n" << text;
            EXPECT_EQ(has(text, "nonuniformEXT"), !fixed);
        }
        struct { const char *what; void (*set)(HleFfPsKey *); } cases[] = {
            {"fog and alpha test", [](HleFfPsKey *k) { k->fog_mode = 3, k->alpha_test = 1, k->alpha_func = 4; }},
            {"linear fog, specular, flat", [](HleFfPsKey *k) { k->fog_mode = 7, k->specular_add = 1, k->flat = 1; }},
            {"point sprite, bgra, w depth", [](HleFfPsKey *k) { k->point_sprite = 1, k->bgra = 1, k->w_depth = 1; }},
            {"frame buffer stage, blend, depth", [](HleFfPsKey *k) { k->fb = 0x42, k->fb_blend = 2; }},
            {"signed blend from a copy of the target", [](HleFfPsKey *k) { k->fb_blend = 2 | 3 << 2; }},
            {"5-bit target's blend from a copy of the target", [](HleFfPsKey *k) {
                 // The shift puts the X-bits mode above bit 0, which stays clear: the bgra swap
                 // itself is off.
                 k->fb_blend = HLE_FB_BLEND_X | HLE_FB_BLEND_16 | 3 << 2, k->bgra = HLE_XBITS_ZERO << 1;
             }},
            {"R5G6B5 target's blend from a copy of the target", [](HleFfPsKey *k) {
                 k->fb_blend = HLE_FB_BLEND_X | HLE_FB_BLEND_16 | HLE_FB_BLEND_G6 | 3 << 2;
             }},
            {"signed texel channels", [](HleFfPsKey *k) { k->stage[0].signed_channels = 0xB; }},
            {"a texel border ring", [](HleFfPsKey *k) { k->stage[1].has_texture = 3; }},
            {"four stages, one without texture", [](HleFfPsKey *k) {
                 k->stage_count = 4, k->stage[2] = k->stage[0], k->stage[3] = k->stage[1];
                 // Has to follow the copy from stage 0, which would set the texture flag again.
                 k->stage[2].has_texture = 0;
             }},
        };
        for (auto &c : cases) {
            HleFfPsKey k = two_stage_ps();
            c.set(&k);
            EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, ps(k))) << c.what;
        }
        // Colour-keyed stages: each operation, nearest or filtered, on a stage and on a point sprite.
        for (uint32_t bits : {1u, 2u | HLE_CKEY_MAG_LINEAR, 3u | HLE_CKEY_MIN_LINEAR, 3u | 12u}) {
            HleFfPsKey k = two_stage_ps();
            // Each stage has four bits of the colour-key word, stage 0 lowest: bits 1 gives 0x11,
            // keying both stages.
            std::string text = ps(k, 0, bits | bits << 4);
            EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, text)) << bits << "\n" << text;
            EXPECT_TRUE(has(text, "vec4 t1 = tex2k(1u, uv1);"));
            k.point_sprite = 1;
            EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, ps(k, 0, bits))) << bits;
        }
        // Smooth lines: the alpha weighed by the pixel's coverage, the line stage fed the pixel scale.
        std::string smooth = ps(two_stage_ps(), HLE_SMOOTH_LINES);
        EXPECT_TRUE(shader_compiles(HLE_GLSL_FRAGMENT, smooth)) << smooth;
        EXPECT_TRUE(has(smooth, "oColor.a *= cov;"));
        EXPECT_TRUE(shader_compiles(HLE_GLSL_VERTEX, vs(lit_key(), true)));
    }
}

TEST(FfGlsl, PixelEdges) {
    HleFfPsKey k = two_stage_ps();
    k.stage[0].missing = 1;    // modulate by a missing texture: the current colour
    std::string text = ps(k);
    EXPECT_TRUE(has(text, "r.rgb = (cur).rgb;"));
    k.stage[0].words[0] = 5;
    // The missing texel drops out of the product, but the doubling of operation 5 remains.
    EXPECT_TRUE(has(ps(k), "r.rgb = ((2.0 * cur)).rgb;"));

    // Starting over clears the missing flag, so that stage 0 samples its texture again, now at the
    // point coordinate.
    k = two_stage_ps();
    k.point_sprite = 1;
    text = ps(k);
    EXPECT_TRUE(has(text, "vec4 t0 = tex2(0u, gl_PointCoord);"));
    EXPECT_TRUE(has(text, "tmp = r;"));
    EXPECT_TRUE(has(text, "if (t0.a == 0.0) discard;"));
    EXPECT_TRUE(has(text, "mix(vec4(cur.a), (vec4(1.0) - t1), cur.a)"));
}
