#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/shader/psh.h"

#include <gtest/gtest.h>

#include <cstring>

static uint32_t f32(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

struct Write {
    uint32_t method, value;
};
struct Slot {
    uint32_t slot, value;
};

// The block as the draw layer builds it: zeroed, scales 1, then the register file's slots.
static HleDrawState build()
{
    HleDrawState st = {};
    st.s[HLE_STATE_SCALE_X] = 1;
    st.s[HLE_STATE_SCALE_Y] = 1;
    hle_kelvin_state(&st);
    return st;
}

static void expect_block(const HleDrawState &st, const Slot *golden, size_t n)
{
    HleDrawState want = {};
    want.s[HLE_STATE_SCALE_X] = 1;
    want.s[HLE_STATE_SCALE_Y] = 1;
    for (size_t i = 0; i < n; i++)
        want.s[golden[i].slot] = golden[i].value;
    for (uint32_t i = 0; i < HLE_STATE_SLOTS; i++)
        EXPECT_EQ(st.s[i], want.s[i]) << "slot " << i;
}

TEST(KelvinState, AScriptedFrameSetupGivesTheGoldenBlock)
{
    static const Write script[] = {
        {0x300, 1}, {0x304, 0x8006}, {0x354, 0x203}, {0x2A4, 0x2A4}, {0x1E6C, 0x42}, {0x3B8, 5},
        {0x30C, 1}, {0x290, 0x10000},                           // depth test with the bit-16 variant
        {0x308, 1}, {0x39C, 0x405}, {0x3A0, 0x900},             // cull back faces, front counter-clockwise
        {0x29C, 0x2601}, {0x9C0, f32(1.5f)}, {0x9C4, f32(-0.5f)},   // linear fog
        {0x2A8, 0x11223344},
        {0x1E60, 3}, {0x260, 0x10}, {0x27C, 0x17}, {0xA60, 0xA6}, {0xADC, 0xAD}, {0x17F8, 0x17F8},
        {0x1E24, 0x1E24}, {0x1E5C, 0x1E5C}, {0x1E74, 0x1E74},   // combiners, 0x1E70 never written
        {0x1B48, 0x00030201}, {0x1B4C, 0x14000026}, {0x1B54, 0x23041F00}, {0x1B64, 0xABCD},
        {0x1B68, 0x77},                                          // texture stage 1
        {0x1B40, 0x12345000},                                    // its image address: not in the block
        {0x1B94, 0x00020000},                                    // stage 2: filter without CONTROL0
        {0x1D78, 0x13}, {0x394, f32(10.0f)}, {0x398, f32(100.0f)}, {0x1800, 7},
    };
    static const Slot golden[] = {
        {0, 0x10}, {7, 0x17}, {10, 0xA6}, {41, 0xAD}, {42, 0x17F8}, {44, 0x1E24}, {52, 0x1E5C}, {53, 3},
        {55, 0x1E74}, {313, 1},
        {60, 1}, {59, 0x8006}, {57, 0x203}, {92, 0x2A4}, {156, 0x42}, {103, 5}, {314, 1},
        {143, 2}, {146, 0x900}, {147, 0x901},
        {93, 3}, {94, f32(-1.0f)}, {95, f32(1.0f)}, {138, 0x11443322},
        {198 + 0, 1}, {198 + 1, 2}, {198 + 2, 3}, {198 + 3, 3}, {198 + 4, 3}, {198 + 5, 1},
        {198 + 6, f32(-1.0f)}, {198 + 7, 5}, {198 + 8, 4}, {198 + 9, 2}, {198 + 10, 0x20000000},
        {198 + 11, 1}, {198 + 22, 0x77}, {198 + 29, 0xABCD},
        {316, 1}, {317, 1},                                       // 0x290 without texture perspective
        {89, f32(10.0f)}, {90, f32(100.0f)}, {91, 0xC0000013},   // the clip range, w-buffered, 0x1D78
    };
    hle_kelvin_init();
    for (const Write &w : script)
        hle_kelvin_method(w.method, w.value);
    expect_block(build(), golden, sizeof golden / sizeof golden[0]);
}

TEST(KelvinState, NothingWrittenGivesAnEmptyBlock)
{
    hle_kelvin_init();
    hle_kelvin_method(0x2000, 1);   // past the method space: ignored
    hle_kelvin_method(0xFFFFFFFC, 1);
    expect_block(build(), nullptr, 0);
    EXPECT_EQ(hle_kelvin_state_gen(), 0u);
}

TEST(KelvinState, CullingFogAndFilterVariants)
{
    struct Case {
        const char *what;
        Write writes[3];
        Slot want[4];   // slot 0 ends the list
    };
    static const Case cases[] = {
        {"cull front faces", {{0x308, 1}, {0x39C, 0x404}, {0x3A0, 0x900}}, {{146, 0x900}, {147, 0x900}}},
        {"a front face of 0 falls back to 0x900", {{0x308, 1}, {0x3A0, 0}}, {{146, 0x900}, {147, 0x901}}},
        {"culling off", {{0x39C, 0x405}, {0x3A0, 0x901}}, {{146, 0x901}, {147, 0}}},
        {"cull both faces", {{0x308, 1}, {0x39C, 0x408}, {0x3A0, 0x901}}, {{146, 0x901}, {147, 0x408}}},
        {"absolute linear fog", {{0x29C, 0x804}, {0x9C0, f32(1.5f)}, {0x9C4, f32(-0.5f)}},
         {{93, 0x103}, {94, f32(-1.0f)}, {95, f32(1.0f)}}},
        {"linear fog without a range", {{0x29C, 0x2601}, {0x9C0, f32(3.0f)}, {0x9C4, 0}},
         {{93, 3}, {94, f32(2e30f - 1e30f)}, {95, f32(2e30f)}}},
        // The exponential kinds: bias (p0 - 1.5) and density -p1, times sqrt(32 ln 2) or 16 ln 2.
        {"absolute squared exponential fog", {{0x29C, 0x803}, {0x9C0, f32(1.75f)}, {0x9C4, f32(0.5f)}},
         {{93, 0x102}, {94, f32(0.25f * 4.7096424f)}, {96, f32(-0.5f * 4.7096424f)}}},
        {"exponential fog", {{0x29C, 0x800}, {0x9C4, f32(0.5f)}},
         {{93, 1}, {94, f32(-1.5f * 11.090355f)}, {96, f32(-0.5f * 11.090355f)}}},
        {"fog density without a mode", {{0x9C4, f32(1.0f)}}, {{96, f32(-11.090355f)}}},
        {"depth test without bit 16", {{0x30C, 1}, {0x290, 0x1}}, {{143, 1}}},
        {"depth test off", {{0x30C, 0}, {0x290, 0x10000}}, {{143, 0}}},
        {"point filter, no anisotropy, bias +0.5", {{0x1B0C, 0}, {0x1B14, 0x00060080}},
         {{166 + 4, 2}, {166 + 5, 2}, {166 + 6, f32(0.5f)}, {166 + 8, 1}}},
        // The colour key: stage 2's operation (control 0 bits 0-1) and key colour (method 0xAE8).
        {"a stage's colour key", {{0x1B8C, 0x40000003}, {0x0AE8, 0xFFFF00FF}, {0x0AE4, 0x11223344}},
         {{230 + 9, 3}, {230 + 31, 0xFFFF00FF}, {198 + 31, 0}}},
        {"a key colour without its stage", {{0x0AE0, 0x12345678}}, {{166 + 31, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hle_kelvin_init();
        for (const Write &w : c.writes)
            if (w.method)
                hle_kelvin_method(w.method, w.value);
        HleDrawState st = build();
        for (const Slot &s : c.want) {
            if (s.slot) {
                EXPECT_EQ(st.s[s.slot], s.value) << "slot " << s.slot;
            }
        }
    }
}

TEST(KelvinState, TheGenerationGrowsOnlyWhenRendererStateChanges)
{
    hle_kelvin_init();
    hle_kelvin_method(0x304, 7);
    EXPECT_EQ(hle_kelvin_state_gen(), 1u);
    hle_kelvin_method(0x304, 7);
    EXPECT_EQ(hle_kelvin_state_gen(), 1u);
    hle_kelvin_method(0x304, 8);
    EXPECT_EQ(hle_kelvin_state_gen(), 2u);
    hle_kelvin_method(0x300, 0);   // a first write counts even when it keeps the value 0
    EXPECT_EQ(hle_kelvin_state_gen(), 3u);
    // Data, programs, clears, a stage's image words and the stipple rows (the constants block carries
    // them) never bump it.
    for (uint32_t m : {0x1800u, 0x1800u, 0x100u, 0xB80u, 0x1D94u, 0x1B00u, 0x1B04u, 0x1B20u, 0x1E94u, 0x1480u, 0x14FCu})
        hle_kelvin_method(m, 0x1234);
    EXPECT_EQ(hle_kelvin_state_gen(), 3u);
    // The stipple enable does, and reaches its slot.
    hle_kelvin_method(0x147C, 1);
    EXPECT_EQ(hle_kelvin_state_gen(), 4u);
    EXPECT_EQ(build().s[HLE_STATE_STIPPLE], 1u);
    hle_kelvin_method(0x147C, 0);
    EXPECT_EQ(hle_kelvin_state_gen(), 5u);
    EXPECT_EQ(build().s[HLE_STATE_STIPPLE], 0u);

    static uint8_t saved[HLE_KV_SAVE_BYTES];
    hle_kelvin_state_get(saved);
    hle_kelvin_init();
    hle_kelvin_state_set(saved);
    EXPECT_EQ(hle_kelvin_state_gen(), 1u);   // a restore makes the next draw resend the state
    EXPECT_EQ(build().s[59], 8u);
    hle_kelvin_method(0x304, 8);              // the restored value: no change
    EXPECT_EQ(hle_kelvin_state_gen(), 1u);
}

// The records the ring holds now, as (op, payload) copies; consumes them.
struct Sent {
    uint16_t op;
    uint32_t offset, length;   // op_state_part: its header
};
static uint32_t drain(Sent *out, uint32_t max)
{
    HleRing *ring = hle_fe_ring();
    uint32_t n = 0;
    while (HleRingRecord *rec = hle_ring_peek(ring)) {
        if (n < max) {
            out[n] = {rec->op, 0, rec->length};
            if (rec->op == op_state_part) {
                HleStatePart h;
                memcpy(&h, hle_ring_payload(rec), sizeof h);
                out[n].offset = h.offset;
                out[n].length = h.length;
                EXPECT_EQ(rec->length, sizeof h + h.length);
            }
        }
        n++;
        hle_ring_consume(ring);
    }
    return n;
}

TEST(KelvinState, OnlyTheChangedChunksAreSentAfterTheFirstWholeBlock)
{
    hle_fe_init();
    static HleDrawState st, last;
    bool sent = false;
    Sent got[8];
    st.s[5] = 1;
    EXPECT_EQ(hle_fe_state(&st, &last, &sent), 0u);
    hle_fe_commit();
    ASSERT_EQ(drain(got, 8), 1u);
    EXPECT_EQ(got[0].op, op_state);
    EXPECT_EQ(got[0].length, 1272u);
    EXPECT_TRUE(sent);

    struct Case {
        uint32_t n, slots[2];   // the slots changed
        uint32_t parts;
        Sent want[2];
    };
    static const Case cases[] = {
        {1, {60}, 1, {{op_state_part, 192, 64}}},
        {2, {0, 16}, 1, {{op_state_part, 0, 128}}},
        {1, {317}, 1, {{op_state_part, 1216, 56}}},
        {2, {0, 32}, 2, {{op_state_part, 0, 64}, {op_state_part, 128, 64}}},
        {2, {300, 317}, 1, {{op_state_part, 1152, 120}}},
        {0, {}, 0, {}},
    };
    for (const Case &c : cases) {
        for (uint32_t i = 0; i < c.n; i++)
            st.s[c.slots[i]] += 1;
        EXPECT_EQ(hle_fe_state(&st, &last, &sent), c.parts);
        hle_fe_commit();
        ASSERT_EQ(drain(got, 8), c.parts);
        for (uint32_t i = 0; i < c.parts; i++) {
            EXPECT_EQ(got[i].op, c.want[i].op);
            EXPECT_EQ(got[i].offset, c.want[i].offset);
            EXPECT_EQ(got[i].length, c.want[i].length);
        }
        EXPECT_EQ(memcmp(&st, &last, sizeof st), 0);
    }
}

// The texture stages' dot-product mappings are method 0x1E74 (three bits per stage) and the stages'
// inputs method 0x1E78 (stage 2's at bit 16, stage 3's at bits 20-21), as the pixel-shader key reads
// them: with the two crossed, every dot product took the unsigned mapping and read texture 0.
TEST(KelvinState, TheDotMappingAndTheStageInputsReachThePixelShaderKey)
{
    hle_kelvin_init();
    hle_kelvin_method(0x1E60, 1);
    hle_kelvin_method(0x1E70, 1 | 17 << 5 | 9 << 10);   // project, dot product, dot ST
    hle_kelvin_method(0x1E74, 0x00000231);
    hle_kelvin_method(0x1E78, 0x00210000);
    HleDrawState st = build();
    HlePshKey k;
    hle_psh_key(&st, &k);
    EXPECT_EQ(k.tex_modes, 1u | 17 << 5 | 9 << 10);
    EXPECT_EQ(k.dot_map, 0x231u);
    EXPECT_EQ(k.stage_input, 0x210000u);
}
