#include "hw/xbox/hle/shader/pipe_key.h"

#include "hw/xbox/hle/shader/glsl_iface.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

struct Key {
    uint8_t b[HLE_KEY_MAX_BYTES] = {};
    uint64_t hash(uint32_t bytes = HLE_KEY_MAX_BYTES) const { return hle_pipe_key_hash(b, bytes); }
    uint32_t u32(uint32_t off) const { uint32_t v; memcpy(&v, b + off, 4); return v; }
};

static HleDrawState base_state() {
    HleDrawState s = {};
    s.s[57] = 0x203;     // depth less-or-equal
    s.s[58] = 0x206;
    s.s[59] = 1;
    s.s[60] = 1;
    s.s[62] = 0x302, s.s[63] = 0x303;
    s.s[64] = 1;
    s.s[66] = 0x1D01;
    s.s[67] = 0x01010101;
    s.s[74] = 0x8006;
    s.s[143] = 1;
    s.s[146] = 0x900, s.s[147] = 0x405;
    return s;
}

static const HleKeyDraw k_draw = {5, 44, 130, 1, 1, 1, 0, 0, 1};    // one triangle, B8G8R8A8, D24S8

static Key make(const HleDrawState &s, const HleKeyDraw &d = k_draw) {
    Key k;
    hle_pipe_key_state(&s, &d, k.b);
    return k;
}

TEST(PipeKey, HashIsTheFoldedWordHashOfTheFirstKeyBytes) {
    Key k;
    for (uint32_t i = 0; i < HLE_KEY_MAX_BYTES; i++)
        k.b[i] = (uint8_t)(i * 7 + 3);
    // Values worked out independently; they must not change between runs or builds.
    EXPECT_EQ(k.hash(), 0x680ba55200958036ull);
    EXPECT_EQ(k.hash(448), 0x7586a181da615fe5ull);
    EXPECT_EQ(hle_pipe_key_hash(k.b, 5), 0x443ac335fae03c52ull);    // a byte tail
    EXPECT_EQ(hle_pipe_key_size(false, true, true), 680u);
    EXPECT_EQ(hle_pipe_key_size(true, false, true), 680u);
    EXPECT_EQ(hle_pipe_key_size(true, true, false), 592u);
    EXPECT_EQ(hle_pipe_key_size(true, true, true), 448u);
}

TEST(PipeKey, EqualStatesShareAKeyAndEachFieldChangesIt) {
    HleDrawState s = base_state();
    Key a = make(s), b = make(s);
    EXPECT_EQ(memcmp(a.b, b.b, sizeof a.b), 0);
    EXPECT_EQ(a.hash(), b.hash());

    struct { const char *what; uint32_t slot, value; } slots[] = {
        {"depth func", 57, 0x201}, {"alpha func", 58, 0x202}, {"blend", 59, 0}, {"alpha test", 60, 0},
        {"src factor", 62, 1}, {"dst factor", 63, 0}, {"depth write", 64, 0}, {"shade", 66, 0x1D00},
        {"write mask", 67, 0x01010100}, {"stencil zfail", 68, 0x1E01}, {"stencil zpass", 69, 0x150A},
        {"stencil func", 70, 0x201}, {"blend eq", 74, 0x800A}, {"fog", 92, 1}, {"specular", 103, 1},
        {"depth test", 143, 0}, {"stencil test", 144, 1}, {"stencil fail", 145, 0x8507},
        {"front face", 146, 0x901}, {"cull", 147, 0x900}, {"combiners", 313, 1},
    };
    for (auto &c : slots) {
        HleDrawState t = s;
        t.s[c.slot] = c.value;
        EXPECT_NE(make(t).hash(), a.hash()) << c.what;
    }
    HleDrawState t = s;
    t.s[92] = 1;
    Key fog1 = make(t);
    t.s[93] = 2;
    EXPECT_NE(make(t).hash(), fog1.hash()) << "fog mode";

    struct { const char *what; HleKeyDraw d; } draws[] = {
        {"primitive class", {1, 44, 130, 1, 1, 1, 0, 0}}, {"colour format", {5, 37, 130, 1, 1, 1, 0, 0}},
        {"depth format", {5, 44, 124, 1, 1, 1, 0, 0}},
    };
    for (auto &c : draws)
        EXPECT_NE(make(s, c.d).hash(), a.hash()) << c.what;
    t = s;
    t.s[144] = 1;
    Key st = make(t);
    EXPECT_NE(make(t, {5, 44, 130, 1, 0, 1, 0, 0}).hash(), st.hash()) << "stencil aspect";
}

TEST(PipeKey, OnlyTheDevicesKeyBytesCount) {
    HleDrawState s = base_state();
    Key a = make(s);
    s.s[147] = 0;    // cull mode sits at byte 600: static state only without extended dynamic state
    Key b = make(s);
    EXPECT_NE(a.hash(HLE_KEY_MAX_BYTES), b.hash(HLE_KEY_MAX_BYTES));
    EXPECT_EQ(a.hash(HLE_KEY_BYTES_EDS_VIDS), b.hash(HLE_KEY_BYTES_EDS_VIDS));
    EXPECT_EQ(a.hash(HLE_KEY_BYTES_EDS), b.hash(HLE_KEY_BYTES_EDS));
}

TEST(PipeKey, FactorsOfADrawThatDoesNotBlendShareItsPipeline) {
    HleDrawState s = base_state();
    s.s[59] = 0;
    Key a = make(s);
    s.s[62] = 0x302, s.s[63] = 0x303, s.s[74] = 0x800B;
    EXPECT_EQ(make(s).hash(), a.hash());
    s.s[59] = 1;
    EXPECT_NE(make(s).hash(), a.hash());
}

TEST(PipeKey, SignedBlendAndTargetSwizzles) {
    // The signed equations go to the shader whatever the factors: through frame-buffer fetch, else
    // through the copy of the target a stage's texture word holds, else the nearest unsigned equation.
    HleDrawState s = base_state();
    s.s[59] = 1;
    s.s[62] = 0x302, s.s[63] = 0;
    for (uint32_t eq : {0xF005u, 0xF006u})
        for (bool combiner : {false, true}) {
            s.s[74] = eq;
            s.s[313] = combiner;
            uint8_t mode = eq == 0xF005 ? 2 : 1;
            Key k;
            EXPECT_TRUE(hle_pipe_key_state(&s, &k_draw, k.b));
            EXPECT_EQ(k.u32(HLE_KEY_BLEND_ENABLE), 0u);
            EXPECT_EQ(k.u32(HLE_KEY_BLEND_EQ), 0u);
            EXPECT_EQ(k.u32(HLE_KEY_SRC_FACTOR), 0u);
            EXPECT_EQ(k.b[combiner ? HLE_KEY_PSH_FB_BLEND : HLE_KEY_FF_FB_BLEND], mode);
            EXPECT_EQ(k.b[combiner ? HLE_KEY_FF_FB_BLEND : HLE_KEY_PSH_FB_BLEND], 0);

            HleKeyDraw copy = k_draw;
            copy.fbfetch = 0, copy.blend_copy = 3;
            Key c;
            EXPECT_TRUE(hle_pipe_key_state(&s, &copy, c.b));
            EXPECT_EQ(c.u32(HLE_KEY_BLEND_ENABLE), 0u);
            EXPECT_EQ(c.b[combiner ? HLE_KEY_PSH_FB_BLEND : HLE_KEY_FF_FB_BLEND], mode | 3 << 2);

            HleKeyDraw neither = copy;
            neither.blend_copy = 0;
            Key u;
            EXPECT_FALSE(hle_pipe_key_state(&s, &neither, u.b));
            EXPECT_EQ(u.u32(HLE_KEY_BLEND_ENABLE), 1u);
            EXPECT_EQ(u.u32(HLE_KEY_BLEND_EQ), eq == 0xF005 ? 0x800Bu : 0x8006u);
        }

    s = base_state();
    s.s[67] = 0x00010001;    // red and blue
    s.s[313] = 1;
    Key k = make(s);
    EXPECT_EQ(k.u32(HLE_KEY_WRITE_MASK), 1u | 4u);
    EXPECT_EQ(k.b[HLE_KEY_PSH_BGRA], 0);
    s.s[67] = 0x00010000;    // red only, on an R8 target: the mask and the swizzle swap red and blue
    k = make(s, {5, 9, 0, 1, 0, 1, 0, 0});
    EXPECT_EQ(k.u32(HLE_KEY_WRITE_MASK), 4u);
    EXPECT_EQ(k.b[HLE_KEY_PSH_BGRA], 1);
    k = make(s, {5, 0, 0, 0, 0, 1, 0, 0});
    EXPECT_EQ(k.b[HLE_KEY_PSH_BGRA], 0);    // no colour target
    EXPECT_EQ(k.b[HLE_KEY_DEPTH_TEST], 0);  // no depth target
}

TEST(PipeKey, AnX1A7R8G8B8TargetsBlendIsTheShadersWhereItCanReadTheTarget) {
    // The shader blends (factors and equation kept for it, the X bits its own); a constant factor, no way
    // to read the target, or a draw that may overlap itself leaves the blend to the device, which stores
    // the X bits as before.
    HleDrawState s = base_state();
    s.s[313] = 1;
    for (uint32_t x : {HLE_XBITS_TOP_ZERO, HLE_XBITS_TOP_ONE}) {
        s.s[HLE_STATE_TARGET_X] = x;
        s.s[62] = 0x302, s.s[63] = 0x303;
        HleKeyDraw copy = k_draw;
        copy.fbfetch = 0, copy.blend_copy = 2;
        Key k = make(s, copy);
        EXPECT_EQ(k.u32(HLE_KEY_BLEND_ENABLE), 0u);
        EXPECT_EQ(k.u32(HLE_KEY_SRC_FACTOR), 0x302u);
        EXPECT_EQ(k.u32(HLE_KEY_DST_FACTOR), 0x303u);
        EXPECT_EQ(k.u32(HLE_KEY_BLEND_EQ), 0x8006u);
        uint32_t one = x == HLE_XBITS_TOP_ONE ? HLE_FB_BLEND_X_ONE : 0;
        EXPECT_EQ(k.b[HLE_KEY_PSH_FB_BLEND], HLE_FB_BLEND_X | 2u << 2 | one);
        EXPECT_EQ(k.u32(HLE_KEY_WRITE_MASK) >> 4, 0u);
        EXPECT_EQ(make(s).b[HLE_KEY_PSH_FB_BLEND], HLE_FB_BLEND_X | one);   // frame-buffer fetch

        HleKeyDraw neither = copy;
        neither.blend_copy = 0, neither.dual_src = 1;
        Key d = make(s, neither);
        EXPECT_EQ(d.u32(HLE_KEY_BLEND_ENABLE), 1u);
        EXPECT_EQ(d.b[HLE_KEY_PSH_FB_BLEND], 0);
        EXPECT_EQ(d.u32(HLE_KEY_WRITE_MASK) >> 4, x);
        HleKeyDraw many = copy;
        many.once = 0, many.dual_src = 1;
        Key m = make(s, many);
        EXPECT_EQ(m.u32(HLE_KEY_BLEND_ENABLE), 1u);
        EXPECT_EQ(m.u32(HLE_KEY_WRITE_MASK) >> 4, x);
        s.s[63] = 0x8002;
        EXPECT_EQ(make(s, copy).u32(HLE_KEY_BLEND_ENABLE), 1u);
    }
}

TEST(PipeKey, ASixteenBitTargetsBlendIsTheShadersWhereItCanReadTheTarget) {
    // An A1R5G5B5 target (Vulkan format 8): the shader blends a draw of one primitive and stores the X
    // bits as before; an R5G6B5 one (format 4) the same, with its 6-bit green marked; a draw that may
    // overlap itself or a constant factor leaves the blend to the device.
    HleDrawState s = base_state();
    s.s[313] = 1;
    s.s[HLE_STATE_TARGET_X] = HLE_XBITS_ONE;
    s.s[62] = 0x302, s.s[63] = 0x303;
    HleKeyDraw copy = {5, 8, 130, 1, 1, 0, 0, 2, 1};
    HleKeyDraw many = copy;
    many.once = 0;
    EXPECT_EQ(make(s, many).u32(HLE_KEY_BLEND_ENABLE), 1u);
    Key k = make(s, copy);
    EXPECT_EQ(k.u32(HLE_KEY_BLEND_ENABLE), 0u);
    EXPECT_EQ(k.u32(HLE_KEY_DST_FACTOR), 0x303u);
    EXPECT_EQ(k.b[HLE_KEY_PSH_FB_BLEND], HLE_FB_BLEND_X | HLE_FB_BLEND_16 | 2u << 2);
    EXPECT_EQ(k.b[HLE_KEY_PSH_BGRA], HLE_XBITS_ONE << 1);
    HleKeyDraw r565 = copy;
    r565.color_format = 4;
    Key k565 = make(s, r565);
    EXPECT_EQ(k565.u32(HLE_KEY_BLEND_ENABLE), 0u);
    EXPECT_EQ(k565.b[HLE_KEY_PSH_FB_BLEND], HLE_FB_BLEND_X | HLE_FB_BLEND_16 | HLE_FB_BLEND_G6 | 2u << 2);
    s.s[63] = 0x8002;
    EXPECT_EQ(make(s, copy).u32(HLE_KEY_BLEND_ENABLE), 1u);
}

TEST(PipeKey, AShadowStageMarksItsBitAndItsDepthRange) {
    // Range 3 for the float forms, 2 for the 16-bit integer ones, 1 for the 24-bit ones and any other code.
    const struct { uint32_t stage, format; uint8_t stages, ranges; } cases[] = {
        {2, 0x2C, 0x04, 0x20}, {0, 0x2E, 0x01, 0x01}, {1, 0x2A, 0x02, 0x04}, {3, 0x30, 0x08, 0x80},
        {0, 0x2B, 0x01, 0x03}, {1, 0x2D, 0x02, 0x0C}, {2, 0x2F, 0x04, 0x30}, {3, 0x31, 0x08, 0xC0},
        {1, 0x12, 0x02, 0x04},
    };
    for (const auto &c : cases) {
        Key k;
        hle_pipe_key_shadow_stage(k.b, c.stage, c.format);
        EXPECT_EQ(k.b[HLE_KEY_PSH_SHADOW], c.stages) << std::hex << c.format;
        EXPECT_EQ(k.b[HLE_KEY_PSH_SHADOW_FMT], c.ranges) << std::hex << c.format;
    }
    // Stages add up: a 16-bit depth on stage 2 next to a float one on stage 0.
    Key k;
    hle_pipe_key_shadow_stage(k.b, 0, 0x2F);
    hle_pipe_key_shadow_stage(k.b, 2, 0x2C);
    EXPECT_EQ(k.b[HLE_KEY_PSH_SHADOW], 0x05);
    EXPECT_EQ(k.b[HLE_KEY_PSH_SHADOW_FMT], 0x23);
}
