/*
 * Checks how the four words of an instruction decode into a step with a MAC half and an ILU half,
 * and which error codes the parser returns. Most input is assembled from text; where the assembler
 * would not produce a case, the test alters bits in the assembled words or builds the words by
 * hand. The last test covers the assembler itself, since the others depend on it.
 */
#include "nv2a_vsh_cpu/nv2a_vsh_parse.h"

#include <gtest/gtest.h>

#include "tests/support/vsh_asm.h"

static std::vector<uint32_t> assemble(const std::string &text, bool final = true) {
    std::vector<uint32_t> w;
    std::string err;
    EXPECT_TRUE(vsh_asm(text, &w, &err, final)) << err;
    return w;
}

// Decodes only the first step of the text. The assembler is left at its default, which marks the
// last step final, so a one-line program gives a final step.
static Nv2aVshStep decode(const std::string &line) {
    std::vector<uint32_t> w = assemble(line);
    Nv2aVshStep s;
    EXPECT_EQ(nv2a_vsh_parse_step(&s, w.data()), 0);
    return s;
}

// swz spells the expected component selection in letters, and each letter becomes its position in
// "xyzw": "wzyx" stands for 3, 2, 1, 0.
static void expect_in(const Nv2aVshInput &in, uint32_t type, uint32_t index, const char *swz, bool neg = false,
                      bool rel = false) {
    EXPECT_EQ(in.type, type);
    EXPECT_EQ(in.index, index);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(in.swizzle[k], (uint8_t)(strchr("xyzw", swz[k]) - "xyzw")) << k;
    EXPECT_EQ(in.negate, neg);
    EXPECT_EQ(in.relative, rel);
}

static void expect_out(const Nv2aVshOutput &o, uint32_t type, uint32_t index, uint32_t mask) {
    EXPECT_EQ(o.type, type);
    EXPECT_EQ(o.index, index);
    EXPECT_EQ(o.mask, mask);
}

TEST(VshParse, OperandsLandInTheirOpcodesOrderWithSharedIndices) {
    // A lone swizzle letter fills all four components, so .y decodes as yyyy. The relative operand
    // keeps its base, 17, as the index and sets a separate flag for A0.
    Nv2aVshStep s = decode("MAD R2.xz & oPos.yw, -v3.wzyx, c[A0+17].y, R13.zxyw");
    EXPECT_EQ(s.mac.opcode, NV2A_VSH_OP_MAD);
    EXPECT_EQ(s.ilu.opcode, NV2A_VSH_OP_NONE);
    EXPECT_EQ(s.final, 1);
    expect_out(s.mac.out[0], NV2A_VSH_REG_TEMP, 2, NV2A_VSH_MASK_X | NV2A_VSH_MASK_Z);
    expect_out(s.mac.out[1], NV2A_VSH_REG_OUTPUT, 0, NV2A_VSH_MASK_Y | NV2A_VSH_MASK_W);
    expect_in(s.mac.in[0], NV2A_VSH_REG_INPUT, 3, "wzyx", true);
    expect_in(s.mac.in[1], NV2A_VSH_REG_CONTEXT, 17, "yyyy", false, true);
    expect_in(s.mac.in[2], NV2A_VSH_REG_TEMP, 13, "zxyw");    // C's index is split over two words

    s = decode("ADD c[191].x, R11, -c[5]");                  // ADD's second operand is the encoded C
    expect_out(s.mac.out[0], NV2A_VSH_REG_CONTEXT, 191, NV2A_VSH_MASK_X);
    expect_in(s.mac.in[0], NV2A_VSH_REG_TEMP, 11, "xyzw");
    expect_in(s.mac.in[1], NV2A_VSH_REG_CONTEXT, 5, "xyzw", true);
    EXPECT_EQ(s.mac.in[2].type, NV2A_VSH_REG_NONE);

    s = decode("ARL A0, v7.y");
    EXPECT_EQ(s.mac.opcode, NV2A_VSH_OP_ARL);
    EXPECT_EQ(s.mac.out[0].type, NV2A_VSH_REG_ADDRESS);
    expect_in(s.mac.in[0], NV2A_VSH_REG_INPUT, 7, "yyyy");
}

TEST(VshParse, IluTakesCWithXReplicatedExceptMovAndLitAndPairedWritesR1) {
    // The temporary index field says R2 (the MAC's); the paired RSQ still writes R1.
    Nv2aVshStep s = decode("MAD R2.xz, v0, c[4], R3.wzyx : RSQ R1.w, R3.wzyx");
    expect_out(s.mac.out[0], NV2A_VSH_REG_TEMP, 2, NV2A_VSH_MASK_X | NV2A_VSH_MASK_Z);
    EXPECT_EQ(s.ilu.opcode, NV2A_VSH_OP_RSQ);
    expect_out(s.ilu.out[0], NV2A_VSH_REG_TEMP, 1, NV2A_VSH_MASK_W);
    // Of R3.wzyx the RSQ takes the first component, w, in all four places; the LIT and MOV below
    // keep their whole swizzle.
    expect_in(s.ilu.in[0], NV2A_VSH_REG_TEMP, 3, "wwww");

    s = decode("LIT R5 & oD0, R3.wzyx");      // unpaired: its own index; output from the ILU
    EXPECT_EQ(s.mac.opcode, NV2A_VSH_OP_NONE);
    expect_out(s.ilu.out[0], NV2A_VSH_REG_TEMP, 5, 0xF);
    expect_out(s.ilu.out[1], NV2A_VSH_REG_OUTPUT, 3, 0xF);
    expect_in(s.ilu.in[0], NV2A_VSH_REG_TEMP, 3, "wzyx");
    s = decode(": MOV oT2.xy, -c[9].zw");
    EXPECT_EQ(s.ilu.opcode, NV2A_VSH_OP_MOV);
    expect_out(s.ilu.out[0], NV2A_VSH_REG_OUTPUT, 11, NV2A_VSH_MASK_X | NV2A_VSH_MASK_Y);
    expect_in(s.ilu.in[0], NV2A_VSH_REG_CONTEXT, 9, "zwww", true);
}

TEST(VshParse, OddOpcodesAndDestinations) {
    // MAC opcodes 14 and 15 are no operation: the slot is ILU-only.
    std::vector<uint32_t> w = assemble("RCP R4, v1.z");
    for (uint32_t raw : {14u, 15u}) {
        // Replaces the four MAC opcode bits, 21 to 24 of the step's second word, and leaves the
        // operands alone.
        w[1] = (w[1] & ~(0xFu << 21)) | raw << 21;
        Nv2aVshStep s;
        ASSERT_EQ(nv2a_vsh_parse_step(&s, w.data()), 0);
        EXPECT_EQ(s.mac.opcode, NV2A_VSH_OP_NONE);
        EXPECT_EQ(s.ilu.opcode, NV2A_VSH_OP_RCP);
        EXPECT_EQ(s.ilu.out[0].index, 1u);    // the raw MAC opcode is non-zero: a paired ILU
    }
    // An ARL that also writes a temporary is refused.
    w = assemble("ARL A0, v0.x");
    // Sets the four bits of the temporary write mask, which the assembled ARL leaves clear.
    w[3] |= 0xFu << 24;
    Nv2aVshStep s;
    EXPECT_EQ(nv2a_vsh_parse_step(&s, w.data()), NV2A_VSH_ERR_ARL_DEST);
    // Both opcodes zero: an empty step, whatever else the words hold.
    uint32_t empty[4] = {0, 0, 0, 0xFFFFF001u};
    // The lowest bit of the last word is still read as the final flag, while the other bits set
    // there give no outputs.
    ASSERT_EQ(nv2a_vsh_parse_step(&s, empty), 0);
    EXPECT_EQ(s.final, 1);
    EXPECT_EQ(s.mac.out[0].type, NV2A_VSH_REG_NONE);
    EXPECT_EQ(s.ilu.out[0].type, NV2A_VSH_REG_NONE);
}

TEST(VshParse, ProgramCodes) {
    std::vector<uint32_t> w = assemble("MOV R0, v0\nDP4 oPos.x, R0, c[0]\nNOP");
    Nv2aVshProgram p = {nullptr, 7};
    EXPECT_EQ(nv2a_vsh_parse_program(nullptr, w.data(), 3), NV2A_VSH_ERR_NO_OUT);
    EXPECT_EQ(nv2a_vsh_parse_program(&p, nullptr, 3), NV2A_VSH_ERR_NO_TOKENS);
    EXPECT_EQ(nv2a_vsh_parse_program(&p, w.data(), 0), NV2A_VSH_ERR_STEPS);
    // The limit is 136 steps. Zero words decode as empty steps with no final flag, and all 136 of
    // them are kept.
    std::vector<uint32_t> big(4 * 137, 0);
    EXPECT_EQ(nv2a_vsh_parse_program(&p, big.data(), 137), NV2A_VSH_ERR_STEPS);
    EXPECT_EQ(nv2a_vsh_parse_program(&p, big.data(), 136), 0);
    EXPECT_EQ(p.count, 136u);
    nv2a_vsh_program_destroy(&p);
    EXPECT_EQ(p.steps, nullptr);

    ASSERT_EQ(nv2a_vsh_parse_program(&p, w.data(), 3), 0);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.steps[1].mac.opcode, NV2A_VSH_OP_DP4);
    EXPECT_EQ(p.steps[2].final, 1);
    nv2a_vsh_program_destroy(&p);

    // A failing step's code comes back and nothing is kept.
    w[5] = (w[5] & ~(0xFu << 21)) | 13u << 21;    // step 1 becomes an ARL that also writes oPos.x
    EXPECT_EQ(nv2a_vsh_parse_program(&p, w.data(), 3), NV2A_VSH_ERR_ARL_DEST);
    EXPECT_EQ(p.steps, nullptr);
    EXPECT_EQ(p.count, 0u);
    nv2a_vsh_program_destroy(nullptr);
}

TEST(VshAsm, RefusesWhatTheEncodingCannotHold) {
    // The operands of a step share one input index and one constant index, and there is a single
    // temporary and a single output to write, hence the register conflicts listed first. The last
    // three are spelling errors: an unknown opcode, a mask out of xyzw order and an unknown
    // register.
    const char *bad[] = {
        "MUL R0, v0, v1",                 // two input registers
        "ADD R0, c[1], c[2]",             // two constants
        "MAD R0, v0, c[1], R2 : RCP R1, R3",   // C used twice
        "MOV R0 & R1, v0",                // two temporaries
        "MOV oPos & oD0, v0",             // two outputs
        "MUL R0, v0, c[1] : RCP R2, R3",  // paired ILU must write R1
        "FOO R0, v0",
        "MOV R0.yx, v0",
        "MOV R0, q0",
    };
    for (const char *t : bad) {
        std::vector<uint32_t> w;
        std::string err;
        EXPECT_FALSE(vsh_asm(t, &w, &err)) << t;
    }
}
