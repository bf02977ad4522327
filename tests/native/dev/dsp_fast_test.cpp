// The interpreter's fast paths against its plain ones, on random state: every parallel word's chosen
// handler against the move form's generic handler, and REP iterations run in batches (and the
// XY-multiply kernels) against the same program stepped one instruction at a time.
#include "dsp_test_util.h"

#include <gtest/gtest.h>
#include <random>

namespace {

// Registers at random within their widths (SR without the loop flag and trace bit, which would bring
// in loop ends and interrupts), and the XY address registers pointed at data; with memory, random X
// and Y words too.
void randomise(DspFixture &f, std::mt19937 &rng, bool memory)
{
    for (int i = 0; i < 64; i++) f.reg(i) = (uint32_t)rng() & k_dsp_reg_mask[i];
    f.reg(DSP_REG_SR) = (uint32_t)rng() & 0x0CFF;
    f.reg(DSP_REG_SP) = 0;
    f.reg(DSP_REG_LC) = 0;
    for (int n = 0; n < 8; n++) {
        static const uint32_t k_modifiers[] = {0xFFFF, 0xFFFF, 0x00FF, 0x0007, 0x0000, 0x0012};
        f.reg(DSP_REG_M0 + n) = k_modifiers[rng() % 6];
        f.reg(DSP_REG_R0 + n) = (uint32_t)rng() & 0x7FF;
        f.reg(DSP_REG_N0 + n) = ((uint32_t)(rng() % 9) - 4) & 0xFFFF;
    }
    if (!memory) return;
    for (uint32_t &w : f.c->xram) w = (uint32_t)rng() & 0xFFFFFF;
    for (uint32_t &w : f.c->yram) w = (uint32_t)rng() & 0xFFFFFF;
    for (uint32_t &w : f.c->mixbuffer) w = (uint32_t)rng() & 0xFFFFFF;
}

void copy_state(DspFixture &to, const DspFixture &from)
{
    memcpy(to.c->registers, from.c->registers, sizeof to.c->registers);
    memcpy(to.c->xram, from.c->xram, sizeof to.c->xram);
    memcpy(to.c->yram, from.c->yram, sizeof to.c->yram);
    memcpy(to.c->mixbuffer, from.c->mixbuffer, sizeof to.c->mixbuffer);
    memcpy(to.c->stack, from.c->stack, sizeof to.c->stack);
    memcpy(to.c->pram, from.c->pram, sizeof to.c->pram);
    dsp_flush_decode(to.d);
}

// Every field an instruction can leave behind.
void expect_same(const DspFixture &a, const DspFixture &b, const char *what)
{
    SCOPED_TRACE(what);
    for (int i = 0; i < 64; i++) EXPECT_EQ(a.c->registers[i], b.c->registers[i]) << "register " << i;
    EXPECT_EQ(memcmp(a.c->xram, b.c->xram, sizeof a.c->xram), 0);
    EXPECT_EQ(memcmp(a.c->yram, b.c->yram, sizeof a.c->yram), 0);
    EXPECT_EQ(memcmp(a.c->mixbuffer, b.c->mixbuffer, sizeof a.c->mixbuffer), 0);
    EXPECT_EQ(memcmp(a.c->stack, b.c->stack, sizeof a.c->stack), 0);
    EXPECT_EQ(a.c->pc, b.c->pc);
    EXPECT_EQ(a.c->loop_rep, b.c->loop_rep);
    EXPECT_EQ(a.c->pc_on_rep, b.c->pc_on_rep);
    EXPECT_EQ(a.c->num_inst, b.c->num_inst);
    EXPECT_EQ(a.c->cur_inst, b.c->cur_inst);
    EXPECT_EQ(a.c->cur_inst_len, b.c->cur_inst_len);
    EXPECT_EQ(a.c->instr_cycle, b.c->instr_cycle);
}

}  // namespace

// Each of the 256 ALU bytes under every move form with random move fields: the handler the decoder
// picks (an ALU-only word straight to its operation, XY moves with the operation inlined) leaves what
// the form's generic handler leaves.
TEST(DspFast, ParallelHandlersMatchTheGenericForms)
{
    std::mt19937 rng(27);
    DspFixture fast, plain;
    for (uint32_t form = 1; form < 16; form++) {
        for (uint32_t alu = 0; alu < 256; alu++) {
            uint32_t op = form << 20 | ((uint32_t)rng() & 0x0FFF00) | alu;
            if (form == 2 && alu % 3 == 0) op = 0x200000 | alu;   // no move at all
            randomise(fast, rng, alu % 64 == 0);
            fast.c->pc = 0;
            fast.load({op, (uint32_t)rng() & 0x3FF});   // an absolute address or immediate stays in data memory
            copy_state(plain, fast);
            plain.c->pc = 0;
            fast.step();
            NcDspCore *c = plain.c;
            c->cur_inst = op;
            c->cur_inst_len = 1;
            c->instr_cycle = 2;
            k_dsp_parmove[form](c);
            c->pc += c->cur_inst_len;
            c->num_inst += c->instr_cycle;
            char what[32];
            snprintf(what, sizeof what, "word %06x", op);
            expect_same(fast, plain, what);
            if (HasFailure()) return;
            plain.c->num_inst = fast.c->num_inst = 0;
        }
    }
}

// rep #n; <word>; nop; jmp 0 on random state, run with budgets that end inside the repetition and
// compared after the same number of instructions stepped singly. The words: XY multiplies loading
// x0/x1 and y0/y1 (the batch kernels), and parallel words of every form (the plain batch).
TEST(DspFast, RepBatchesMatchSingleSteps)
{
    std::mt19937 rng(2027);
    for (int round = 0; round < 400; round++) {
        uint32_t word;
        if (round % 2 == 0)
            word = 0x800000 | 1u << 22 | (rng() % 4) << 20 | (rng() & 1) << 18 | (rng() & 1) << 16 | 1u << 15 |
                   (rng() & 0x7F) << 8 | 0x80 | (rng() & 0x7F);
        else
            word = (1 + rng() % 15) << 20 | (rng() & 0xFFFFF);
        DspFixture batch, single;
        randomise(batch, rng, true);
        uint32_t count = 1 + rng() % 40;
        batch.load({0x0600A0 | (count & 0xFF) << 8 | (count >> 8), word, 0x000000, 0x0C0000});
        copy_state(single, batch);
        for (int run = 0; run < 4; run++) dsp_run(batch.d, 1 + (int)(rng() % 40));
        uint32_t total = batch.c->executed;
        single.step((int)total);
        char what[64];
        snprintf(what, sizeof what, "word %06x, rep %u, %u instructions", word, count, total);
        expect_same(batch, single, what);
        if (HasFailure()) return;
    }
}
