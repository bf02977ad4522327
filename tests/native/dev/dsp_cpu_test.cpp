// DSP56300 core: memory map, loops, stack, addressing, the undefined-instruction loop and the budget.
#include "dsp_test_util.h"

#include <gtest/gtest.h>

TEST(DspCore, MemoryWindowsAndOutOfRangeAccesses)
{
    DspFixture f;
    dsp_write_memory(f.d, 'X', 0xC00, 0x123456);
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0x1400), 0x123456u);
    dsp_write_memory(f.d, 'X', 0x17FF, 0x654321);
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0xFFF), 0x654321u);
    EXPECT_EQ(f.c->mixbuffer[0x3FF], 0x654321u);
    struct { char space; uint32_t addr, value; } cases[] = {
        {'X', 0x1000, 0xFFFFFF}, {'X', 0x13FF, 0xFFFFFF}, {'X', 0x1800, 0xFFFFFF},
        {'X', 0xFFFF7F, 0xFFFFFF}, {'Y', 0x800, 0}, {'P', 0x1000, 0}, {'Q', 0, 0},
        {'X', 0xFFFFC4, 0xABABA}, {'X', 0xFFFFB3, 0},
    };
    for (auto &k : cases) {
        dsp_write_memory(f.d, k.space, k.addr, 0x111111);
        EXPECT_EQ(dsp_read_memory(f.d, k.space, k.addr), k.value) << k.space << std::hex << k.addr;
    }
}

TEST(DspCore, RepAndDoWithCountZeroRun65536Times)
{
    DspFixture f;
    // rep #0; inc a; nop
    f.load({0x0600A0, 0x000008, 0x000000});
    f.reg(DSP_REG_LC) = 0x1234;
    int steps = 0;
    while (f.c->pc < 2 && steps < 70000) { f.step(); steps++; }
    EXPECT_EQ(f.acc(0), 65536u);
    EXPECT_EQ(f.reg(DSP_REG_LC), 0x1234u);

    // do #0,end; inc a; (end) nop
    DspFixture g;
    g.load({0x060080, 0x000002, 0x000008, 0x000000});
    g.reg(DSP_REG_SR) = 0x0300 | DSP_SR_C;
    while (g.c->pc < 3) g.step();
    EXPECT_EQ(g.acc(0), 65536u);
    EXPECT_EQ(g.reg(DSP_REG_SR) & 0xFF80, 0u);  // bits 7-14 cleared; LF from before the loop
    EXPECT_EQ(g.reg(DSP_REG_SP), 0u);

    // rep x:$5 with a memory count of 0x12345 repeats 0x2345 times
    DspFixture h;
    h.load({0x060520, 0x000008, 0x000000});
    dsp_write_memory(h.d, 'X', 5, 0x12345);
    while (h.c->pc < 2) h.step();
    EXPECT_EQ(h.acc(0), 0x2345u);
}

TEST(DspCore, NestedDoRestoresTheOuterLoop)
{
    DspFixture f;
    // do #3,outer_end; do #2,inner_end; inc a; (inner_end) inc b; (outer_end) nop
    f.load({0x060380, 0x000005, 0x060280, 0x000004, 0x000008, 0x000009, 0x000000});
    while (f.c->pc != 6) f.step();
    EXPECT_EQ(f.acc(0), 6u);
    EXPECT_EQ(f.acc(1), 3u);
    EXPECT_EQ(f.reg(DSP_REG_SR) & DSP_SR_LF, 0u);
    EXPECT_EQ(f.reg(DSP_REG_SP), 0u);
}

TEST(DspCore, StackErrors)
{
    DspFixture f;
    for (int i = 0; i < 15; i++) dsp_stack_push(f.c, 0x100 + i, i, false);
    EXPECT_EQ(f.reg(DSP_REG_SP), 15u);
    EXPECT_EQ(f.c->interrupt_counter, 0);
    dsp_stack_push(f.c, 0x999, 1, false);
    EXPECT_EQ(f.reg(DSP_REG_SP), 0x10u);
    EXPECT_EQ(f.reg(DSP_REG_SSH), 0u);
    EXPECT_TRUE(f.c->interrupt_is_pending[DSP_INT_STACK_ERROR]);

    DspFixture g;
    uint32_t ssh, ssl;
    dsp_stack_pop(g.c, &ssh, &ssl);
    EXPECT_EQ(g.reg(DSP_REG_SP), 0x3Fu);
    EXPECT_TRUE(g.c->interrupt_is_pending[DSP_INT_STACK_ERROR]);

    DspFixture h;
    dsp_write_reg(h.c, DSP_REG_SP, 0x13);
    EXPECT_EQ(h.reg(DSP_REG_SP), 0x10u);
    EXPECT_TRUE(h.c->interrupt_is_pending[DSP_INT_STACK_ERROR]);
}

TEST(DspCore, ModuloAndReverseCarryAddressing)
{
    DspFixture f;
    f.reg(DSP_REG_M0) = 3;
    f.reg(DSP_REG_R0) = 0x0103;
    emu_update_rn(f.c, 0, 1);
    EXPECT_EQ(f.reg(DSP_REG_R0), 0x0100u);
    f.reg(DSP_REG_R0) = 0x0101;
    emu_update_rn(f.c, 0, 4);  // delta = M: no wrap correction
    EXPECT_EQ(f.reg(DSP_REG_R0), 0x0105u);
    f.reg(DSP_REG_R0) = 0x0100;
    emu_update_rn(f.c, 0, -1);
    EXPECT_EQ(f.reg(DSP_REG_R0), 0x0103u);

    f.reg(DSP_REG_M0 + 1) = 0;
    f.reg(DSP_REG_N0 + 1) = 8;
    f.reg(DSP_REG_R0 + 1) = 0x0200;
    const uint32_t order[] = {0x208, 0x204, 0x20C, 0x202, 0x20A, 0x206, 0x20E, 0x201};
    for (uint32_t want : order) {
        emu_update_rn(f.c, 1, 8);
        EXPECT_EQ(f.reg(DSP_REG_R0 + 1), want);
    }
}

TEST(DspCore, UndefinedOpcodeLoopsAndOverrunsArePaidBack)
{
    DspFixture f;
    f.load({0x000006});  // trap: no emulator
    dsp_run(f.d, 1000);
    EXPECT_EQ(f.c->executed, 10u);
    EXPECT_EQ(f.c->pc, 0u);
    EXPECT_LT(f.d->save_cycles, 0);

    DspFixture g;   // nop loop: jmp 0
    g.load({0x000000, 0x0C0000});
    g.d->save_cycles = -50;
    dsp_run(g.d, 1000);
    // 950 cycles: nop (2) + jmp (4) per pass
    EXPECT_EQ(g.c->executed, 317u);
}

TEST(DspCore, DecodeRowsAndOverlaps)
{
    DspFixture f;
    // jclr-looking word with MMM=110 RRR=001 decodes as move x0,X:(r1 + xxxx)
    f.load({0x0A7184, 0x000010});
    f.reg(DSP_REG_R0 + 1) = 0x20;
    f.reg(DSP_REG_X0) = 0xABCDEF;
    f.step();
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0x30), 0xABCDEFu);
    EXPECT_EQ(f.c->pc, 2u);
    // a P write empties the decode entry of that address
    f.load({0x000008}, 2);
    f.step();
    f.load({0x000009}, 2);
    f.c->pc = 2;
    f.step();
    EXPECT_EQ(f.acc(0), 1u);
    EXPECT_EQ(f.acc(1), 1u);
}

TEST(DspCore, LongInterruptJsrDoesNotPushTwice)
{
    DspFixture f;
    // 0: ill; 1-4: nop; vector 0x3E: jsr $40; $40: rti
    f.load({0x000005, 0, 0, 0, 0, 0, 0});
    f.load({0x0D0040, 0}, 0x3E);
    f.load({0x000004}, 0x40);
    for (int i = 0; i < 4 && f.c->pc != 0x40; i++) f.step();
    EXPECT_EQ(f.c->pc, 0x40u);
    EXPECT_EQ(f.reg(DSP_REG_SP), 1u);
    f.step();   // rti
    EXPECT_EQ(f.reg(DSP_REG_SP), 0u);
    EXPECT_LE(f.c->pc, 4u);
}

// A jump past P memory runs NOPs up the 24-bit PC, which wraps to the program again; a state holding
// such a PC loads unchanged, as do a REP met inside a REP of count 0 (LC 0x10000, saved) and a count
// taken whole from memory.
TEST(DspCore, AWildJumpWrapsTheTwentyFourBitPcAndKeepsItThroughALoad)
{
    DspFixture f;
    f.load({0x0AF080, 0xFFFFFE, 0x000008});   // jmp $FFFFFE; inc a
    f.step();
    EXPECT_EQ(f.c->pc, 0xFFFFFEu);
    f.step(2);
    EXPECT_EQ(f.c->pc, 0u);
    f.c->pc = 0x123456;
    dsp_sanitize(f.d);
    EXPECT_EQ(f.c->pc, 0x123456u);

    DspFixture g;
    g.load({0x0600A0, 0x0605A0, 0x000008});   // rep #0; rep #5; inc a
    g.step(2);
    EXPECT_EQ(g.reg(DSP_REG_LCSAVE), 0x10000u);
    dsp_sanitize(g.d);
    EXPECT_EQ(g.reg(DSP_REG_LCSAVE), 0x10000u);

    DspFixture h;
    h.load({0x060420});   // rep x:$4
    dsp_write_memory(h.d, 'X', 4, 0x60D4CB);
    h.step();
    EXPECT_EQ(h.reg(DSP_REG_LC), 0x60D4CBu);
    dsp_sanitize(h.d);
    EXPECT_EQ(h.reg(DSP_REG_LC), 0x60D4CBu);
}
