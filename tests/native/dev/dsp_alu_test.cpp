// DSP56300 parallel instructions: ALU and multiply edge vectors, accumulator reads into moves, and
// the move forms' order and addressing.
#include "dsp_test_util.h"

#include <gtest/gtest.h>

namespace {

// One ALU operation run alone. An accumulator is packed into 56 bits: A2 from bit 48, A1 from bit
// 24, A0 at the bottom. Only the SR bits in sr_mask are compared, so sr_want must have no bit
// outside it; a mask of 0, as in the tfr row, leaves SR unchecked.
struct AluCase {
    const char *what;
    uint8_t byte;
    uint32_t sr_in;
    uint64_t a, b;
    uint32_t x0, x1, y0, y1;
    uint64_t a_out, b_out;
    uint32_t sr_want, sr_mask;
};

const uint32_t C = DSP_SR_C, V = DSP_SR_V, Z = DSP_SR_Z, N = DSP_SR_N, U = DSP_SR_U, E = DSP_SR_E,
               L = DSP_SR_L;
const uint32_t EUNZ = E | U | N | Z;

// Values are signed fractions: 0x800000 is -1 and 0x400000 is one half, so the mac row adds
// 0x200000 to A1 and 7F:FFFFFF:FFFFFF becomes 80:1FFFFF:FFFFFF. Rounding goes to the nearest, ties
// to even: A1 = 2 with A0 = 0x800000 gives 2, but 3 gives 4. SR 0x400 moves the rounding point one
// bit up, so A1 = 1 is itself a tie and goes to 0; SR 0x800 moves it one bit down, so 1:400000 is
// the tie. The illegal rows expect accumulators and flags untouched.
const AluCase k_alu_cases[] = {
    {"mpy +x0,x0,a of -1*-1", 0x80, C, 0, 0, 0x800000, 0, 0, 0, acc56(0, 0x800000, 0), 0,
     C | E, 0x7F},
    {"mac wraps and sets V and L", 0x82, 0, acc56(0x7F, 0xFFFFFF, 0xFFFFFF), 0, 0x400000, 0, 0, 0,
     acc56(0x80, 0x1FFFFF, 0xFFFFFF), 0, V | L | N, V | L | N},
    {"mpy -x1,y0,b", 0xE4 | 0x08, 0, 0, 0, 0, 0x400000, 0x400000, 0, 0,
     acc56(0xFF, 0xE00000, 0), N | U, EUNZ},
    {"macr +y1,x1,a rounds", 0xF3, 0, acc56(0, 0, 0x800000), 0, 0, 0, 0, 0, acc56(0, 0, 0), 0,
     Z | U, EUNZ},
    {"rnd to even down", 0x11, 0, acc56(0, 2, 0x800000), 0, 0, 0, 0, 0, acc56(0, 2, 0), 0, U, EUNZ},
    {"rnd to even up", 0x11, 0, acc56(0, 3, 0x800000), 0, 0, 0, 0, 0, acc56(0, 4, 0), 0, U, EUNZ},
    {"rnd above half", 0x11, 0, acc56(0, 2, 0x800001), 0, 0, 0, 0, 0, acc56(0, 3, 0), 0, U, EUNZ},
    {"rnd into E", 0x11, 0, acc56(0, 0x7FFFFF, 0x900000), 0, 0, 0, 0, 0, acc56(0, 0x800000, 0), 0,
     E, EUNZ},
    {"rnd scale down to zero", 0x11, 0x400, acc56(0, 1, 0), 0, 0, 0, 0, 0, 0, 0, Z | U, EUNZ},
    {"rnd scale down to even", 0x11, 0x400, acc56(0, 3, 0), 0, 0, 0, 0, 0, acc56(0, 4, 0), 0, U, EUNZ},
    {"rnd scale down above half", 0x11, 0x400, acc56(0, 1, 1), 0, 0, 0, 0, 0, acc56(0, 2, 0), 0, U,
     EUNZ},
    {"rnd scale up half", 0x11, 0x800, acc56(0, 1, 0x400000), 0, 0, 0, 0, 0, acc56(0, 1, 0), 0, U,
     EUNZ},
    {"rnd scale up carry", 0x11, 0x800, acc56(0, 1, 0xC00000), 0, 0, 0, 0, 0, acc56(0, 2, 0), 0, U,
     EUNZ},
    {"rnd scale up above half", 0x11, 0x800, acc56(0, 1, 0x400001), 0, 0, 0, 0, 0,
     acc56(0, 1, 0x800000), 0, U, EUNZ},
    {"clr keeps C and L", 0x13, C | L | V | N | E, acc56(1, 2, 3), 0, 0, 0, 0, 0, 0, 0,
     C | L | Z | U, 0x7F},
    {"tst keeps C, clears V", 0x03, C | V, 0, 0, 0, 0, 0, 0, 0, 0, C | Z | U, 0x7F},
    {"abs of the minimum", 0x26, 0, acc56(0x80, 0, 0), 0, 0, 0, 0, 0, acc56(0x80, 0, 0), 0, V | L,
     V | L},
    {"neg of the minimum", 0x36, 0, acc56(0x80, 0, 0), 0, 0, 0, 0, 0, acc56(0x80, 0, 0), 0, V | L,
     V | L},
    {"asr of -1", 0x22, 0, acc56(0xFF, 0xFFFFFF, 0xFFFFFF), 0, 0, 0, 0, 0,
     acc56(0xFF, 0xFFFFFF, 0xFFFFFF), 0, C | N, C | V | N},
    {"asr keeps bit 55", 0x22, 0, acc56(0x80, 0, 1), 0, 0, 0, 0, 0, acc56(0xC0, 0, 0), 0, C, C | V},
    {"ror", 0x27, C, acc56(0, 2, 0), 0, 0, 0, 0, 0, acc56(0, 0x800001, 0), 0, N, C | N | Z | V},
    {"rol", 0x37, 0, acc56(0, 0x800000, 0), 0, 0, 0, 0, 0, 0, 0, C | Z, C | N | Z | V},
    {"max of equals replaces", 0x1D, 0, acc56(0, 5, 0), acc56(0, 5, 0), 0, 0, 0, 0, acc56(0, 5, 0),
     acc56(0, 5, 0), C, C},
    {"max keeps the larger b", 0x1D, C, acc56(0, 1, 0), acc56(0, 2, 0), 0, 0, 0, 0, acc56(0, 1, 0),
     acc56(0, 2, 0), 0, C},
    {"max takes the larger a", 0x1D, 0, acc56(0, 3, 0), acc56(0xFF, 0xFFFFFF, 0), 0, 0, 0, 0,
     acc56(0, 3, 0), acc56(0, 3, 0), C, C},
    {"cmpm of minus one half", 0x47, C, acc56(0xFF, 0x800000, 0), 0, 0x800000, 0, 0, 0,
     acc56(0xFF, 0x800000, 0), 0, Z, C | Z},
    {"not keeps a2, a0, C, U, E", 0x17, C | U | E, acc56(0x12, 0x0F0F0F, 0x345678), 0, 0, 0, 0, 0,
     acc56(0x12, 0xF0F0F0, 0x345678), 0, C | U | E | N, 0x7F},
    {"and x0,a on a1 only", 0x46, 0, acc56(0x12, 0xFFFF00, 0x345678), 0, 0x0F0F0F, 0, 0, 0,
     acc56(0x12, 0x0F0F00, 0x345678), 0, 0, N | Z | V},
    {"add in scaling mode 11", 0x10, 0xC00, acc56(0x80, 0, 0), acc56(0x80, 0, 0), 0, 0, 0, 0, 0,
     acc56(0x80, 0, 0), C | V | L, 0x7F},
    {"add x,a carries across a0", 0x20, 0, acc56(0, 0, 0xFFFFFF), 0, 1, 0, 0, 0, acc56(0, 1, 0), 0,
     0, C | V | Z},
    {"sub y,b borrows", 0x3C, 0, 0, 0, 0, 0, 1, 0, 0, acc56(0xFF, 0xFFFFFF, 0xFFFFFF), C | N,
     C | N | Z},
    {"adc with carry", 0x21, C, 0, 0, 1, 0, 0, 0, acc56(0, 0, 2), 0, 0, C},
    {"sbc with carry to -1", 0x25, C, 0, 0, 0, 0, 0, 0, acc56(0xFF, 0xFFFFFF, 0xFFFFFF), 0, C | N,
     C | N},
    {"addl b,a", 0x12, 0, acc56(0, 1, 0), acc56(0, 1, 0), 0, 0, 0, 0, acc56(0, 3, 0), acc56(0, 1, 0),
     0, C | V},
    {"subr a", 0x06, 0, acc56(0, 4, 0), acc56(0, 1, 0), 0, 0, 0, 0, acc56(0, 1, 0), acc56(0, 1, 0), 0,
     C | V},
    {"tfr y1,b", 0x79, 0, 0, acc56(1, 2, 3), 0, 0, 0, 0x900000, 0, acc56(0xFF, 0x900000, 0), 0, 0},
    {"illegal 0x04", 0x04, C, acc56(0, 1, 0), acc56(0, 2, 0), 0, 0, 0, 0, acc56(0, 1, 0),
     acc56(0, 2, 0), C, 0xFF},
    {"illegal 0x08", 0x08, 0, acc56(0, 1, 0), 0, 0, 0, 0, 0, acc56(0, 1, 0), 0, 0, 0xFF},
    {"illegal 0x0c", 0x0C, 0, acc56(0, 1, 0), 0, 0, 0, 0, 0, acc56(0, 1, 0), 0, 0, 0xFF},
    {"illegal 0x15", 0x15, 0, acc56(0, 1, 0), 0, 0, 0, 0, 0, acc56(0, 1, 0), 0, 0, 0xFF},
};

}  // namespace

// Runs each row as a single step on a new fixture, so no register or flag carries over from the
// row before.
TEST(DspAlu, EdgeVectors)
{
    for (const AluCase &k : k_alu_cases) {
        DspFixture f;
        // 0x200000 is a parallel word without a move, so what changes comes from the ALU byte in
        // its low eight bits.
        f.load({0x200000u | k.byte});
        f.reg(DSP_REG_SR) = k.sr_in;
        // Cuts the packed value into A2, A1 and A0; A2 needs no mask because the rows set nothing
        // above bit 55.
        f.set_acc(0, (uint32_t)(k.a >> 48), (uint32_t)(k.a >> 24) & 0xFFFFFF, (uint32_t)k.a & 0xFFFFFF);
        f.set_acc(1, (uint32_t)(k.b >> 48), (uint32_t)(k.b >> 24) & 0xFFFFFF, (uint32_t)k.b & 0xFFFFFF);
        f.reg(DSP_REG_X0) = k.x0;
        f.reg(DSP_REG_X1) = k.x1;
        f.reg(DSP_REG_Y0) = k.y0;
        f.reg(DSP_REG_Y1) = k.y1;
        f.step();
        EXPECT_EQ(f.acc(0), k.a_out) << k.what;
        EXPECT_EQ(f.acc(1), k.b_out) << k.what;
        EXPECT_EQ(f.reg(DSP_REG_SR) & k.sr_mask, k.sr_want) << k.what;
    }
}

// An undefined ALU byte holds the PC, yet the move in the same word takes effect on each pass, so
// R0 goes 0x10, 0x11, 0x12.
TEST(DspAlu, UndefinedBytesStayOnTheWordAndRepeatItsMove)
{
    DspFixture f;
    f.load({0x605815});   // move r0,x:(r0)+ with ALU byte 0x15
    f.reg(DSP_REG_R0) = 0x10;
    f.step();
    EXPECT_EQ(f.c->pc, 0u);
    // The usual 2 cycles plus 100, so a stuck program uses up its budget in few steps.
    EXPECT_EQ(f.c->instr_cycle, 102);
    f.step();
    EXPECT_EQ(f.reg(DSP_REG_R0), 0x12u);
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0x11), 0x12u);
}

// Reading a whole accumulator into a move first scales it by the SR mode, then limits it to a
// signed 24-bit word; L records that limiting took place.
TEST(DspMoves, AccumulatorReadScalesAndLimits)
{
    // Mode 0x400 halves the value, so A1 = 0xFFFFFF reads as 0x7FFFFF unlimited, while 1:000000
    // halves to 0x800000, one too many, and is limited. Mode 0x800 doubles it, bringing in the top
    // bit of A0: 200000:800000 reads as 0x400001. Mode 0xC00 does not scale.
    struct { uint32_t sr; uint64_t a; uint32_t want; bool limited; } cases[] = {
        {0, acc56(0, 0x7FFFFF, 0xFFFFFF), 0x7FFFFF, false},
        {0, acc56(0, 0x800000, 0), 0x7FFFFF, true},
        {0, acc56(0xFF, 0x800000, 0), 0x800000, false},
        {0, acc56(0xFE, 0xFFFFFF, 0), 0x800000, true},
        {0x400, acc56(0, 0xFFFFFF, 0), 0x7FFFFF, false},
        {0x400, acc56(1, 0, 0), 0x7FFFFF, true},
        {0x800, acc56(0, 0x400000, 0), 0x7FFFFF, true},
        {0x800, acc56(0, 0x200000, 0x800000), 0x400001, false},
        {0xC00, acc56(0, 0x123456, 0), 0x123456, false},
    };
    for (auto &k : cases) {
        DspFixture f;
        f.load({0x560000});   // move a,x:$0
        f.reg(DSP_REG_SR) = k.sr;
        f.set_acc(0, (uint32_t)(k.a >> 48), (uint32_t)(k.a >> 24) & 0xFFFFFF, (uint32_t)k.a & 0xFFFFFF);
        f.step();
        EXPECT_EQ(dsp_read_memory(f.d, 'X', 0), k.want) << std::hex << k.a;
        EXPECT_EQ((f.reg(DSP_REG_SR) & L) != 0, k.limited) << std::hex << k.a;
        // Nothing but L may change, the scaling bits included.
        EXPECT_EQ(f.reg(DSP_REG_SR) & ~L, k.sr) << std::hex << k.a;
    }
}

// Each fixture holds one short program whose steps build on each other, so its words, seeds and
// checks must stay in the same order.
TEST(DspMoves, FormsOrderAndAddressing)
{
    DspFixture f;
    // add x0,a  a,x:(r0)+ : memory gets A from before the addition
    f.load({0x565840});
    f.set_acc(0, 0, 0x100000, 0);
    f.reg(DSP_REG_X0) = 0x010000;
    f.step();
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0), 0x100000u);
    EXPECT_EQ(f.acc(0), acc56(0, 0x110000, 0));
    EXPECT_EQ(f.reg(DSP_REG_R0), 1u);

    // immediates: #$80 into x0, a, a1, r3
    DspFixture g;
    // An 8-bit immediate goes to the top of X0 or the whole of A, 0x80 becoming 0x800000, but to
    // the bottom of A1 or R3, where it stays 0x80.
    g.load({0x248000, 0x2E8000, 0x2C8000, 0x338000});
    // The junk in A2 and A0 shows that loading A sign-extends into A2 and clears A0; it is set
    // again below to show that loading A1 leaves both alone.
    g.set_acc(0, 0x12, 0, 0x345678);
    g.step();
    EXPECT_EQ(g.reg(DSP_REG_X0), 0x800000u);
    g.step();
    EXPECT_EQ(g.acc(0), acc56(0xFF, 0x800000, 0));
    g.set_acc(0, 0x12, 0, 0x345678);
    g.step();
    EXPECT_EQ(g.acc(0), acc56(0x12, 0x80, 0x345678));
    g.step();
    EXPECT_EQ(g.reg(DSP_REG_R0 + 3), 0x80u);

    // L: moves: a10 keeps A2; a takes the X word's sign; a 48-bit read limits both words
    DspFixture h;
    h.load({0x40F000, 0x10, 0x48F000, 0x10, 0x487000, 0x20, 0x487000, 0x30, 0x40F000, 0x900});
    dsp_write_memory(h.d, 'X', 0x10, 0x800000);
    dsp_write_memory(h.d, 'Y', 0x10, 0x123456);
    h.set_acc(0, 0x05, 0, 0);
    h.step();
    EXPECT_EQ(h.acc(0), acc56(0x05, 0x800000, 0x123456));
    h.step();
    EXPECT_EQ(h.acc(0), acc56(0xFF, 0x800000, 0x123456));
    // 01:000000:000000 is above the largest signed 48-bit value, so the store gives 7FFFFF:FFFFFF.
    h.set_acc(0, 0x01, 0, 0);
    h.step();
    EXPECT_EQ(dsp_read_memory(h.d, 'X', 0x20), 0x7FFFFFu);
    EXPECT_EQ(dsp_read_memory(h.d, 'Y', 0x20), 0xFFFFFFu);
    EXPECT_TRUE(h.reg(DSP_REG_SR) & L);
    // L stays set until cleared, so it is reset for the next store to show that it limits nothing.
    h.reg(DSP_REG_SR) = 0;
    // A2 here only repeats the sign, so the number fits in 48 bits and is stored as it is.
    h.set_acc(0, 0xFF, 0xFFFFFF, 0x123456);
    h.step();
    EXPECT_EQ(dsp_read_memory(h.d, 'X', 0x30), 0xFFFFFFu);
    EXPECT_EQ(dsp_read_memory(h.d, 'Y', 0x30), 0x123456u);
    EXPECT_FALSE(h.reg(DSP_REG_SR) & L);
    dsp_write_memory(h.d, 'X', 0x900, 0x777777);
    h.step();   // X RAM word, Y beyond its 2048 words reads 0
    EXPECT_EQ(h.reg(DSP_REG_A1), 0x777777u);
    EXPECT_EQ(h.reg(DSP_REG_A0), 0u);

    // XY: x:(r2)+,x0 y:(r5)+,y0 then x:(r5)+,x0 y:(r2)+,y0
    DspFixture k;
    // The second word swaps the address registers, so it reads where the first one's increments
    // left them: X at 0x51 through R5, Y at 0x41 through R2.
    k.load({0xF0BA00, 0xF0DD00});
    k.reg(DSP_REG_R0 + 2) = 0x40;
    k.reg(DSP_REG_R0 + 5) = 0x50;
    dsp_write_memory(k.d, 'X', 0x40, 0x111111);
    dsp_write_memory(k.d, 'Y', 0x50, 0x222222);
    dsp_write_memory(k.d, 'X', 0x51, 0x333333);
    dsp_write_memory(k.d, 'Y', 0x41, 0x444444);
    k.step();
    EXPECT_EQ(k.reg(DSP_REG_X0), 0x111111u);
    EXPECT_EQ(k.reg(DSP_REG_Y0), 0x222222u);
    k.step();
    EXPECT_EQ(k.reg(DSP_REG_X0), 0x333333u);
    EXPECT_EQ(k.reg(DSP_REG_Y0), 0x444444u);
    EXPECT_EQ(k.reg(DSP_REG_R0 + 2), 0x42u);
    EXPECT_EQ(k.reg(DSP_REG_R0 + 5), 0x52u);

    // register to register: b into x1 is limited; x1 into a sign-extends; r0,x:(r0)+ stores r0+1
    DspFixture m;
    m.load({0x21E500, 0x20AE00, 0x605800, 0x200000});
    m.set_acc(1, 1, 0, 0);
    m.step();
    EXPECT_EQ(m.reg(DSP_REG_X1), 0x7FFFFFu);
    m.reg(DSP_REG_X1) = 0x900000;
    m.step();
    EXPECT_EQ(m.acc(0), acc56(0xFF, 0x900000, 0));
    m.reg(DSP_REG_R0) = 0x10;
    m.step();
    // The address is the old R0 but the value stored is the new one, unlike the accumulator case
    // above, where memory gets the value from before the operation.
    EXPECT_EQ(dsp_read_memory(m.d, 'X', 0x10), 0x11u);
    EXPECT_EQ(m.reg(DSP_REG_R0), 0x11u);
    // num_inst counts cycles, so one step of this word adds 2.
    uint32_t before = m.c->num_inst;
    m.step();   // 0x200000: only the PC and 2 cycles
    EXPECT_EQ(m.c->pc, 4u);
    EXPECT_EQ(m.c->num_inst - before, 2u);
}
