/*
 * Runs short vertex programs on the CPU emulator and compares the registers they leave behind with
 * values worked out by hand. A typical test assembles text, parses it into steps, fills input and
 * constant registers, executes, and reads the results through the register pointers in the
 * execution state. A register is four floats, so register i of a file starts at float 4 * i.
 * Programs run on the same state see what earlier ones left in it.
 */
#include "nv2a_vsh_cpu/nv2a_vsh_emu.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

#include "tests/support/vsh_asm.h"

// A decoded program from assembler text; freed with the fixture.
struct VshProg {
    Nv2aVshProgram p = {nullptr, 0};
    explicit VshProg(const std::string &text, bool final = true) {
        std::vector<uint32_t> w;
        std::string err;
        EXPECT_TRUE(vsh_asm(text, &w, &err, final)) << err;
        EXPECT_EQ(nv2a_vsh_parse_program(&p, w.data(), (uint32_t)(w.size() / 4)), 0);
    }
    ~VshProg() { nv2a_vsh_program_destroy(&p); }
};

// An execution state and the memory behind it. Initialising s points its register files into regs,
// so the object must stay where it was built. It also zeroes the registers, which the tests rely
// on.
struct FullState {
    alignas(16) uint8_t regs[NV2A_VSH_FULL_STATE_BYTES];
    Nv2aVshExecutionState s;
    FullState() { nv2a_vsh_emu_initialize_full_execution_state(&s, regs); }
    float *v(int i) { return s.input_regs + 4 * i; }
    float *o(int i) { return s.output_regs + 4 * i; }
    float *r(int i) { return s.temp_regs + 4 * i; }
    float *c(int i) { return s.context_regs + 4 * i; }
    void set(float *reg, float x, float y, float z, float w) { reg[0] = x, reg[1] = y, reg[2] = z, reg[3] = w; }
};

static void expect_vec(const float *got, float x, float y, float z, float w, const char *what) {
    const float want[4] = {x, y, z, w};
    for (int k = 0; k < 4; k++)
        EXPECT_FLOAT_EQ(got[k], want[k]) << what << " [" << k << "]";
}

TEST(VshEmu, TheFullStateBlockLayout) {
    FullState f;
    uint8_t *b = f.regs;
    // Each file starts where the one before it ends, at 16 bytes a register: 16 inputs end at 256,
    // 13 outputs at 464, 12 temporaries at 656 and 192 constants at 3728, where the address
    // register sits.
    EXPECT_EQ((uint8_t *)f.s.input_regs - b, 0);
    EXPECT_EQ((uint8_t *)f.s.output_regs - b, 256);
    EXPECT_EQ((uint8_t *)f.s.temp_regs - b, 464);
    EXPECT_EQ((uint8_t *)f.s.context_regs - b, 656);
    EXPECT_EQ((uint8_t *)f.s.address_reg - b, 3728);
    EXPECT_EQ(f.s.reserved, nullptr);
}

// A matrix transform, a relative constant and a run of every opcode family, checked against values
// worked out by hand.
TEST(VshEmu, ProgramTouchingEveryOpcodeFamily) {
    FullState f;
    f.set(f.v(0), 1, 2, 3, 1);
    f.set(f.v(1), 2.2f, 0, 0, 0);
    f.set(f.c(0), 2, 0, 0, 10);           // a scale-and-translate matrix, one row a constant
    f.set(f.c(1), 0, 3, 0, 20);
    f.set(f.c(2), 0, 0, 4, 30);
    f.set(f.c(3), 0, 0, 0, 1);
    f.set(f.c(12), 0.5f, 8, 16, -1);
    f.set(f.c(14), 100, 200, 300, 400);   // read as c[A0+12] with A0 = 2
    VshProg prog(R"(
        DP4 oPos.x, v0, c[0]
        DP4 oPos.y, v0, c[1]
        DP4 oPos.z, v0, c[2]
        DP4 oPos.w, v0, c[3]
        ARL A0, v1.x                       # A0 = 2
        MOV R1, c[A0+12]
        MUL R2, v0, c[12]                  # (0.5, 16, 48, -1)
        ADD R3, R2, -c[12]                 # (0, 8, 32, 0)
        MAD R4, v0, c[12].x, R3            # (0.5, 9, 33.5, 0.5)
        DP3 R5, v0, c[12]                  # 0.5 + 16 + 48
        DPH R6, v0, c[12]                  # 64.5 - 1
        DST R7, R2, c[12]                  # (1, 16 * 8, 48, -1)
        MIN R8.xy & oD0.zw, R2, c[12]      # R8.xy = (0.5, 8); oD0.zw = (16, -1)
        MAX R9, R2, -c[12]
        SLT R10, R2, c[12]
        SGE R11, R2, c[12]
        RCP oT0, c[12].y
        RCC oT1, c[12].y
        RSQ oT2, c[12].z
        EXP oT3, R4.x
        LOG oB0, c[12].z
        LIT oB1, R4.zzzw                   # x>0: y = 33.5, z = 33.5^0.5
        MOV oD1, R1 : RCP R1.w, c[12].x    # the MAC reads R1 before the ILU writes it
    )");
    nv2a_vsh_emu_execute(&f.s, &prog.p);
    expect_vec(f.o(0), 12, 26, 42, 1, "oPos");
    expect_vec(f.s.address_reg, 2, 2, 0, 0, "A0");
    // The paired RCP replaces only w, with 1 / 0.5 = 2; oD1 below must still hold the 400 that was
    // there before.
    expect_vec(f.r(1), 100, 200, 300, 2, "R1");
    expect_vec(f.o(4), 100, 200, 300, 400, "oD1");
    expect_vec(f.r(2), 0.5f, 16, 48, -1, "mul");
    expect_vec(f.r(3), 0, 8, 32, 0, "add");
    expect_vec(f.r(4), 0.5f, 9, 33.5f, 0.5f, "mad");
    expect_vec(f.r(5), 64.5f, 64.5f, 64.5f, 64.5f, "dp3");
    expect_vec(f.r(6), 63.5f, 63.5f, 63.5f, 63.5f, "dph");
    expect_vec(f.r(7), 1, 128, 48, -1, "dst");
    expect_vec(f.r(8), 0.5f, 8, 0, 0, "min temp");
    expect_vec(f.o(3), 0, 0, 16, -1, "min output");
    expect_vec(f.r(9), 0.5f, 16, 48, 1, "max");
    // R2 equals c[12] in x and w and is greater in y and z, so less-than fails everywhere and
    // greater-or-equal holds everywhere, ties included.
    expect_vec(f.r(10), 0, 0, 0, 0, "slt");
    expect_vec(f.r(11), 1, 1, 1, 1, "sge");
    expect_vec(f.o(9), 0.125f, 0.125f, 0.125f, 0.125f, "rcp");
    expect_vec(f.o(10), 0.125f, 0.125f, 0.125f, 0.125f, "rcc");
    expect_vec(f.o(11), 0.25f, 0.25f, 0.25f, 0.25f, "rsq");
    // For 0.5: 2 to the floor, the fraction, 2 to the full power, then 1. LOG of 16 gives exponent
    // 4, mantissa 1, logarithm 4.
    expect_vec(f.o(12), 1, 0.5f, sqrtf(2), 1, "exp");
    expect_vec(f.o(7), 4, 1, 4, 1, "log");
    expect_vec(f.o(8), 1, 33.5f, sqrtf(33.5f), 1, "lit");
}

TEST(VshEmu, RelativeConstantReadsClampToTheConstantFile) {
    FullState f;
    f.set(f.c(0), 1, 1, 1, 1);
    f.set(f.c(191), 9, 9, 9, 9);
    // Constants 1 to 190 stay zero, so a read that misses both ends shows up as 0. NaN has to land
    // on c[0]; taken as an offset of 0 it would read c[3] instead.
    struct { float a0; uint32_t base; float want; } cases[] = {
        {5, 190, 9},        // c[195] reads c[191]
        {300, 0, 9},
        {-7, 3, 1},         // c[-4] reads c[0]
        {-1.0e30f, 3, 1},
        {1.0e30f, 3, 9},
        {NAN, 3, 1},
    };
    for (auto &cs : cases) {
        f.set(f.v(0), cs.a0, 0, 0, 0);
        VshProg prog("ARL A0, v0.x\nMOV R0, c[A0+" + std::to_string(cs.base) + "]");
        nv2a_vsh_emu_execute(&f.s, &prog.p);
        EXPECT_EQ(f.r(0)[0], cs.want) << cs.a0 << " + " << cs.base;
    }
}

TEST(VshEmu, WritesOutsideTheRegisterFilesAreDropped) {
    // The constants sit inside a larger block so that a stray write would show in the guard after them.
    alignas(16) float block[4 * NV2A_VSH_CONSTS + 64];
    // The guard is filled as well. The out-of-range constant writes store -7, so one that landed
    // there would differ: c[200] would start at float 800, and the guard begins at 768.
    for (float &x : block)
        x = 7;
    alignas(16) uint8_t regs[NV2A_VSH_XSS_STATE_BYTES + 64];
    memset(regs + NV2A_VSH_XSS_STATE_BYTES, 0x5A, 64);
    Nv2aVshExecutionState s;
    nv2a_vsh_emu_initialize_xss_execution_state(&s, regs, block);
    uint8_t written[NV2A_VSH_CONSTS] = {};
    VshProg prog(R"(
        MOV c[200], -c[1]        # past the constant file
        MOV c[255], -c[1]
        MOV o13, c[1]            # past the output file
        MOV o200, c[1]
        MOV R13, c[1]            # past the temporaries
        MOV R15, c[1]
        MOV R11, c[1].x          # the last temporary, beside A0
        MOV oPos, c[1].y         # a state program's outputs are its own scratch
        MOV c[191].xw, -R12      # R12 reads oPos
    )");
    s.address_reg[0] = 3;
    nv2a_vsh_emu_execute_track_context_writes(&s, &prog.p, written);
    for (size_t i = 4 * NV2A_VSH_CONSTS; i < sizeof block / sizeof block[0]; i++)
        ASSERT_EQ(block[i], 7) << i;
    for (size_t i = NV2A_VSH_XSS_STATE_BYTES; i < sizeof regs; i++)
        ASSERT_EQ(regs[i], 0x5A) << i;
    expect_vec(s.temp_regs + 44, 7, 7, 7, 7, "R11");
    expect_vec(s.address_reg, 3, 0, 0, 0, "A0");
    // R12 reads the 7 written to oPos; negated, it goes to x and w, while y and z keep the fill
    // value.
    expect_vec(block + 4 * 191, -7, 7, 7, -7, "c191");
    // A dropped write must leave no flag, and c[191] is flagged although only two of its
    // components were written.
    for (uint32_t i = 0; i < NV2A_VSH_CONSTS; i++)
        EXPECT_EQ(written[i], i == 191) << i;
}

TEST(VshEmu, ExecutionStopsAtTheFinalStepOrTheLastDecodedOne) {
    FullState f;
    f.set(f.v(0), 1, 2, 3, 4);
    {
        VshProg prog("ADD R0, R0, v0\nADD R0, R0, v0\nADD R0, R0, v0", false);
        nv2a_vsh_emu_execute(&f.s, &prog.p);    // no final flag: three steps and no more
        expect_vec(f.r(0), 3, 6, 9, 12, "no final");
    }
    {
        std::vector<uint32_t> w;
        std::string err;
        ASSERT_TRUE(vsh_asm("ADD R1, R1, v0\nADD R1, R1, v0\nADD R1, R1, v0", &w, &err, false));
        // Word 7 is the last word of step 1 (4 * 1 + 3), and its lowest bit is the final flag. Two
        // additions run, the third does not.
        w[7] |= 1;    // the second step is final
        VshProg none("NOP");
        // The NOP's steps go first because p is filled again below; the destructor then frees the
        // new ones.
        nv2a_vsh_program_destroy(&none.p);
        ASSERT_EQ(nv2a_vsh_parse_program(&none.p, w.data(), 3), 0);
        nv2a_vsh_emu_execute(&f.s, &none.p);
        expect_vec(f.r(1), 2, 4, 6, 8, "final");
    }
    // Single steps through apply.
    VshProg one("MUL R2, v0, v0");
    nv2a_vsh_emu_apply(&f.s, &one.p.steps[0]);
    expect_vec(f.r(2), 1, 4, 9, 16, "apply");
    // A null program is accepted: the call only has to return.
    nv2a_vsh_emu_execute(&f.s, nullptr);
}
