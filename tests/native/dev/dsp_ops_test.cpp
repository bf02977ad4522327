// DSP56300 non-parallel instructions: hand-assembled cases grouped by family, each a short program
// with its starting state and the registers and memory it must leave.
#include "dsp_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One piece of state: 'r' register, 'A'/'B' a whole accumulator, 'x'/'y'/'p' a memory word,
// 's' the status register under a mask (value in the low 32 bits, mask in the high 32 bits).
struct Cell { char kind; uint32_t at; uint64_t value; };
// A row loads prog at P:0 and then writes its in cells over a new core, so a cell can change what
// the program is about to use. The out cells are a partial check: state that a row doesn't list
// isn't compared.
struct OpCase {
    const char *family, *what;
    std::vector<uint32_t> prog;
    std::vector<Cell> in, out;
    uint32_t stop_pc;   // run until the PC reaches it (at most 200 steps)
};

// As an expected value, want holds the bits that must be set and mask the bits to look at: sr_is(N
// | C | V, N) asks for N set, C and V clear, and ignores the rest. A bit in want but not in mask
// can't match, since the test masks the register before it compares.
uint64_t sr_is(uint32_t mask, uint32_t want) { return (uint64_t)mask << 32 | want; }

const uint32_t C = DSP_SR_C, V = DSP_SR_V, Z = DSP_SR_Z, N = DSP_SR_N, L = DSP_SR_L;

// asl #1 takes a2 from 0x40 to 0x80, which changes the sign and sets V and L; from 0xC0 the result
// is also 0x80, but the sign holds and the bit pushed out lands in C. In lsl #4, 0x100001 becomes
// 0x1000010, cut to 0x000010 with the lost bit in C, while a2 and a0 keep their values. The div
// row clears the carry first, then divides 0x200000 by 0x400000: one half, which is 0x400000 as a
// 24-bit fraction.
const std::vector<OpCase> k_cases = {
    // shifts
    {"shift", "asr #4 keeps the sign", {0x0C1C08}, {{'A', 0, acc56(0xF0, 0, 0)}},
     {{'A', 0, acc56(0xFF, 0, 0)}, {'s', 0, sr_is(N | C | V, N)}}, 1},
    {"shift", "asl #1 into bit 55 sets V and L", {0x0C1D02}, {{'A', 0, acc56(0x40, 0, 0)}},
     {{'A', 0, acc56(0x80, 0, 0)}, {'s', 0, sr_is(C | V | L, V | L)}}, 1},
    {"shift", "asl #1 out of bit 55 carries, L stays", {0x0C1D02}, {{'A', 0, acc56(0xC0, 0, 0)}},
     {{'A', 0, acc56(0x80, 0, 0)}, {'s', 0, sr_is(C | V | L, C)}}, 1},
    {"shift", "lsl #4 on a1", {0x0C1E88}, {{'A', 0, acc56(0x12, 0x100001, 7)}},
     {{'A', 0, acc56(0x12, 0x000010, 7)}, {'s', 0, sr_is(C | N | Z, C)}}, 1},
    {"shift", "norm shifts left after tst", {0x200003, 0x01D815},
     {{'A', 0, acc56(0, 0x200000, 0)}, {'r', DSP_REG_R0, 5}},
     {{'A', 0, acc56(0, 0x400000, 0)}, {'r', DSP_REG_R0, 4}}, 2},
    // immediates and arithmetic
    {"arith", "cmp #$800000 compares unextended", {0x0140C5, 0x800000},
     {{'A', 0, acc56(0xFF, 0x800000, 0)}}, {{'s', 0, sr_is(Z, 0)}}, 2},
    {"arith", "sub #$800000 sign-extends", {0x0140C4, 0x800000},
     {{'A', 0, acc56(0xFF, 0x800000, 0)}}, {{'A', 0, 0}, {'s', 0, sr_is(Z, Z)}}, 2},
    {"arith", "add #xx at bits 24-29", {0x017F80}, {}, {{'A', 0, acc56(0, 0x3F, 0)}}, 1},
    {"arith", "dec b to -1", {0x00000B}, {}, {{'B', 0, acc56(0xFF, 0xFFFFFF, 0xFFFFFF)}}, 1},
    {"arith", "cmpu x0,a equal", {0x0C1FF8}, {{'A', 0, acc56(0, 1, 0)}, {'r', DSP_REG_X0, 1}},
     {{'s', 0, sr_is(Z | C, Z)}}, 1},
    {"arith", "mpyi #0.5 * x0", {0x0141C0, 0x400000}, {{'r', DSP_REG_X0, 0x400000}},
     {{'A', 0, acc56(0, 0x200000, 0)}}, 2},
    {"arith", "24 div steps give the quotient in a0", {0x00FEB9, 0x0618A0, 0x018040},
     {{'A', 0, acc56(0, 0x200000, 0)}, {'r', DSP_REG_X0, 0x400000}},
     {{'r', DSP_REG_A0, 0x400000}}, 3},
    {"arith", "ori #3,mr and andi #$fe,ccr", {0x0003F8, 0x00FEB9}, {{'s', 0, sr_is(0xFFFF, C)}},
     {{'s', 0, sr_is(0xFFFF, 0x300)}}, 2},
    // transfers
    {"tcc", "tcc r only", {0x022903},
     {{'r', DSP_REG_R0 + 1, 0x55}, {'A', 0, 1}, {'B', 0, 2}},
     {{'r', DSP_REG_R0 + 3, 0x55}, {'A', 0, 1}, {'B', 0, 2}}, 1},
    {"tcc", "tcc x0,a r1,r2", {0x030142},
     {{'r', DSP_REG_X0, 0x800001}, {'r', DSP_REG_R0 + 1, 0x77}},
     {{'A', 0, acc56(0xFF, 0x800001, 0)}, {'r', DSP_REG_R0 + 2, 0x77}}, 1},
    {"tcc", "tgt b,a with a false condition", {0x027000}, {{'B', 0, 5}, {'s', 0, Z}},
     {{'A', 0, 0}}, 1},
    // bits
    {"bits", "bchg y:$3 bit 5", {0x0B7045, 0x000003}, {{'y', 3, 0x20}},
     {{'y', 3, 0}, {'s', 0, sr_is(C, C)}}, 2},
    {"bits", "btst #2,x1", {0x0BC562}, {{'r', DSP_REG_X1, 4}}, {{'s', 0, sr_is(C, C)}}, 1},
    {"bits", "jclr #4,y:(r1) jumps", {0x0A61C4, 0x30}, {{'r', DSP_REG_R0 + 1, 9}, {'y', 9, 0x0F}},
     {}, 0x30},
    {"bits", "jsset #0,x0 pushes PC+2", {0x0BC420, 0x30}, {{'r', DSP_REG_X0, 1}},
     {{'r', DSP_REG_SP, 1}, {'r', DSP_REG_SSH, 2}}, 0x30},
    {"bits", "brclr #3,x:$ffffc5 branches relative", {0x0CC503, 0x20}, {}, {}, 0x20},
    // branches and calls
    {"flow", "jsr then rts", {0x0D0003, 0, 0, 0x00000C}, {}, {{'r', DSP_REG_SP, 0}}, 1},
    {"flow", "bra xxxx", {0x0D10C0, 0x10}, {}, {}, 0x10},
    {"flow", "bsr xxx pushes PC+1", {0x050804}, {}, {{'r', DSP_REG_SSH, 1}}, 4},
    // loops
    {"loop", "rep x:$3", {0x060320, 0x000008, 0}, {{'x', 3, 5}}, {{'A', 0, 5}}, 2},
    {"loop", "enddo leaves the loop", {0x060580, 0x000003, 0x000008, 0x00008C, 0},
     {}, {{'A', 0, 1}, {'r', DSP_REG_SP, 0}, {'s', 0, sr_is(DSP_SR_LF, 0)}}, 4},
    // moves
    {"move", "move x:(r1+n1),y1 keeps r1", {0x47E900},
     {{'r', DSP_REG_R0 + 1, 0x10}, {'r', DSP_REG_N0 + 1, 2}, {'x', 0x12, 0xABC}},
     {{'r', DSP_REG_Y1, 0xABC}, {'r', DSP_REG_R0 + 1, 0x10}}, 1},
    {"move", "move y1,x:-(r1)", {0x477900},
     {{'r', DSP_REG_R0 + 1, 0x10}, {'r', DSP_REG_Y1, 0x123}},
     {{'x', 0xF, 0x123}, {'r', DSP_REG_R0 + 1, 0xF}}, 1},
    {"move", "lua (r1)+n1,r2", {0x044912}, {{'r', DSP_REG_R0 + 1, 0x10}, {'r', DSP_REG_N0 + 1, 3}},
     {{'r', DSP_REG_R0 + 2, 0x13}, {'r', DSP_REG_R0 + 1, 0x10}}, 1},
    {"move", "movem x0,p:$40", {0x077084, 0x40}, {{'r', DSP_REG_X0, 0x0C0000}},
     {{'p', 0x40, 0x0C0000}}, 2},
    {"move", "movec #$12,m0", {0x0512A0}, {}, {{'r', DSP_REG_M0, 0x12}}, 1},
    {"move", "movec sp,b", {0x044FBB}, {{'r', DSP_REG_SP, 3}}, {{'B', 0, acc56(0, 3, 0)}}, 1},
};

// The mask half of an 's' cell is dropped here: as a starting state it replaces the whole status
// register, so bits the row doesn't give become 0.
void apply(DspFixture &f, const Cell &k)
{
    switch (k.kind) {
    case 'r': f.reg(k.at) = (uint32_t)k.value; break;
    case 'A': case 'B':
        f.set_acc(k.kind - 'A', (uint32_t)(k.value >> 48), (uint32_t)(k.value >> 24) & 0xFFFFFF,
                  (uint32_t)k.value & 0xFFFFFF);
        break;
    case 's': f.reg(DSP_REG_SR) = (uint32_t)k.value; break;
    // Taking 32 from an ASCII lower-case letter gives its capital, so 'x' becomes the space name
    // 'X'.
    default: dsp_write_memory(f.d, (char)(k.kind - 32), k.at, (uint32_t)k.value); break;
    }
}

}  // namespace

TEST(DspOps, Families)
{
    for (const OpCase &k : k_cases) {
        // A new core for every row keeps the registers, memory and stack of one row out of the
        // next.
        DspFixture f;
        for (size_t i = 0; i < k.prog.size(); i++) dsp_write_memory(f.d, 'P', (uint32_t)i, k.prog[i]);
        for (const Cell &c : k.in) apply(f, c);
        // The PC is tested before a step, so a row ends on arrival at stop_pc and the instruction
        // there doesn't run: jsr then rts goes from 0 to 3 and back to 1. The limit keeps a
        // looping row from hanging the suite; it then fails on the PC below.
        for (int i = 0; i < 200 && f.c->pc != k.stop_pc; i++) f.step();
        SCOPED_TRACE(std::string(k.family) + ": " + k.what);
        EXPECT_EQ(f.c->pc, k.stop_pc);
        for (const Cell &c : k.out) {
            switch (c.kind) {
            case 'r': EXPECT_EQ(f.reg(c.at), (uint32_t)c.value) << k_dsp_reg_name[c.at]; break;
            case 'A': case 'B': EXPECT_EQ(f.acc(c.kind - 'A'), c.value) << c.kind; break;
            case 's': EXPECT_EQ(f.reg(DSP_REG_SR) & (uint32_t)(c.value >> 32), (uint32_t)c.value); break;
            default:
                EXPECT_EQ(dsp_read_memory(f.d, (char)(c.kind - 32), c.at), (uint32_t)c.value) << c.kind;
            }
        }
    }
}

TEST(DspOps, RowsWithoutEmulatorStayOnTheInstruction)
{
    DspFixture f;
    f.load({0x000006, 0x000008});   // trap, then inc a
    // If the core got past the trap, one of these steps would run inc a and leave 1 in the
    // accumulator and a PC beyond 0.
    f.step(3);
    EXPECT_EQ(f.c->pc, 0u);
    EXPECT_EQ(f.acc(0), 0u);
    dsp_reset(f.d);   // a reset (the block's reset register) is the way out
    // The new word replaces the trap at P:0, so the step shows that the core runs again after the
    // reset, from PC 0.
    f.load({0x000008}, 0);
    f.step();
    EXPECT_EQ(f.acc(0), 1u);
}
