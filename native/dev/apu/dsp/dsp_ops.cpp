// DSP56300 non-parallel instructions (opcodes with bits 23-20 clear): the row table in match order
// and one emulator per row. Forms the table lacks run the undefined handler, like unmatched opcodes.
#include "native/dev/apu/dsp/dsp_core.h"

// Executes the DSP instructions that carry no parallel move, through small handlers reached from
// the table at the end. A handler picks its operands out of cur_inst by shift and mask, works on
// registers or memory, and leaves its outcome in the core: results, flags in SR, extra cycles in
// instr_cycle and the length in cur_inst_len. Handlers that read an extension word and do not jump
// set the length to 2; jump sets it to 0, because pc then holds the target. Return addresses come
// from pc and the length, so they must be pushed before jump overwrites both.
static inline uint32_t &SR(NcDspCore *c) { return c->registers[DSP_REG_SR]; }
// Adds only what exceeds two cycles, so a total of 6 adds 4. Handlers that do not call this add
// nothing themselves.
static inline void cycles(NcDspCore *c, int total) { c->instr_cycle += (uint16_t)(total - 2); }
// Moves the field's top bit up to bit 31 and shifts back arithmetically, so bits above the field
// drop out. For 9 bits, 0x1FE gives -2.
static inline int sext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

// ---- shared pieces -----------------------------------------------------------------------------

static void ccr_add(NcDspCore *c, int d, int64_t s, bool sub, bool store)
{
    bool cy, ov;
    int64_t a = dsp_acc_get(c, d);
    int64_t r = sub ? dsp_sub56(a, s, &cy, &ov) : dsp_add56(a, s, &cy, &ov);
    // Compares pass store as false: the flags come from the full 56-bit difference while the
    // accumulator keeps its value.
    if (store) dsp_acc_set(c, d, r);
    dsp_ccr56(c, r, cy, ov);
}

// D1 = v; V cleared, N and Z of the new D1.
static void logic_d1(NcDspCore *c, int d, uint32_t v)
{
    v &= 0xFFFFFF;
    // Only the middle 24-bit part of the accumulator changes; its extension and low parts keep
    // their bits. The mask above is needed because callers pass values shifted or combined past
    // bit 23.
    c->registers[DSP_REG_A1 + d] = v;
    uint32_t sr = SR(c) & ~(uint32_t)(DSP_SR_V | DSP_SR_N | DSP_SR_Z);
    if (v & 0x800000) sr |= DSP_SR_N;
    if (!v) sr |= DSP_SR_Z;
    SR(c) = sr;
}

// C is bit 0 of SR, which is why a plain 1 sets it.
static void set_carry(NcDspCore *c, bool on) { SR(c) = (SR(c) & ~(uint32_t)DSP_SR_C) | (on ? 1u : 0u); }

// Subroutine push; a JSR/BSR that enters a long interrupt finds the return state already pushed.
static void call_push(NcDspCore *c, uint32_t ret, bool jsr_or_bsr)
{
    // The state falls from 2 to 1, so only the first JSR or BSR skips the push and later calls
    // nest normally. Conditional and bit-test calls pass false and push in either state.
    if (jsr_or_bsr && c->interrupt_state == 2) {
        c->interrupt_state = 1;
        return;
    }
    dsp_stack_push(c, ret, SR(c), false);
}

// Takes an absolute target and wraps it to 24 bits, which lets relative branches add a negative
// displacement as a large unsigned number. The zero length keeps the target from being advanced by
// the size of the jump itself.
static void jump(NcDspCore *c, uint32_t target)
{
    c->pc = target & 0xFFFFFF;
    c->cur_inst_len = 0;
}

// Bit operation on a memory word: 0 change, 1 clear, 2 set, 3 test. C = the bit before.
static void bit_mem(NcDspCore *c, int kind, int space, uint32_t addr)
{
    uint32_t bit = 1u << (c->cur_inst & 0x1F);
    uint32_t v = dsp_read_xy(c, space, addr);
    // Carry takes the old bit, so it has to be set before v is changed.
    set_carry(c, v & bit);
    // A test must not write the word back, since a write to a peripheral address can have effects
    // of its own.
    if (kind == 3) return;
    v = kind == 0 ? v ^ bit : kind == 1 ? v & ~bit : v | bit;
    dsp_write_xy(c, space, addr, v & 0xFFFFFF);
}

// The register counterpart of bit_mem, with the same kind numbers. The register number sits in
// bits 8-13, where the memory forms keep their address field.
static void bit_reg(NcDspCore *c, int kind)
{
    int reg = (c->cur_inst >> 8) & 0x3F;
    uint32_t bit = 1u << (c->cur_inst & 0x1F);
    uint32_t v = dsp_reg_read24(c, reg);
    set_carry(c, v & bit);
    if (kind == 3) return;
    v = kind == 0 ? v ^ bit : kind == 1 ? v & ~bit : v | bit;
    dsp_write_reg(c, reg, v);
}

// Drops the result of emu_calc_ea, which other handlers use to tell an immediate from an address.
// That call can also change the address register and the instruction length, so it must run
// exactly once per instruction.
static uint32_t ea_addr(NcDspCore *c) { uint32_t a; emu_calc_ea(c, (c->cur_inst >> 8) & 0x3F, &a); return a; }
static uint32_t aa_addr(NcDspCore *c) { return (c->cur_inst >> 8) & 0x3F; }
// The six-bit field reaches the top 64 words of the space, 0xFFFFC0 to 0xFFFFFF.
static uint32_t pp_addr(NcDspCore *c) { return 0xFFFFC0 + ((c->cur_inst >> 8) & 0x3F); }
// Bit 6 picks the memory space for most handlers here: 0 is X, 1 is Y.
static int space6(NcDspCore *c) { return (c->cur_inst >> 6) & 1; }
static bool bit_of(NcDspCore *c, uint32_t v) { return (v >> (c->cur_inst & 0x1F)) & 1; }

// ---- immediates --------------------------------------------------------------------------------

static int64_t imm6(NcDspCore *c) { return (int64_t)((c->cur_inst >> 8) & 0x3F) << 24; }
// Bit 3 names the destination accumulator: 0 for A, 1 for B.
static int dbit3(NcDspCore *c) { return (c->cur_inst >> 3) & 1; }

// The short immediate is unsigned and lands at bit 24, the lowest bit of the accumulator's middle
// part. So add #5 raises A1 by 5 and leaves A0 alone, and #0x3F adds 63, not -1.
static void emu_add_imm(NcDspCore *c) { ccr_add(c, dbit3(c), imm6(c), false, true); }
static void emu_add_long(NcDspCore *c) { ccr_add(c, dbit3(c), dsp_widen24(dsp_read_ext(c)), false, true); c->cur_inst_len = 2; }
static void emu_sub_imm(NcDspCore *c) { ccr_add(c, dbit3(c), imm6(c), true, true); }
static void emu_sub_long(NcDspCore *c) { ccr_add(c, dbit3(c), dsp_widen24(dsp_read_ext(c)), true, true); c->cur_inst_len = 2; }
// A compare is the subtraction with store off, so it sets the same flags as emu_sub_imm.
static void emu_cmp_imm(NcDspCore *c) { ccr_add(c, dbit3(c), imm6(c), true, false); }
static void emu_cmp_long(NcDspCore *c)
{
    ccr_add(c, dbit3(c), (int64_t)(dsp_read_ext(c) & 0xFFFFFF) << 24, true, false);
    c->cur_inst_len = 2;
}
static void emu_and_imm(NcDspCore *c)
{
    int d = dbit3(c);
    // The six-bit mask is zero-extended, so bits 6-23 are always cleared: 0x123456 and #0x0F
    // leaves 0x000006.
    logic_d1(c, d, c->registers[DSP_REG_A1 + d] & ((c->cur_inst >> 8) & 0x3F));
}
static void emu_and_long(NcDspCore *c)
{
    int d = dbit3(c);
    logic_d1(c, d, c->registers[DSP_REG_A1 + d] & dsp_read_ext(c));
    c->cur_inst_len = 2;
}
static void emu_or_long(NcDspCore *c)
{
    int d = dbit3(c);
    logic_d1(c, d, c->registers[DSP_REG_A1 + d] | dsp_read_ext(c));
    c->cur_inst_len = 2;
}
static void emu_andi(NcDspCore *c)
{
    uint32_t v = (c->cur_inst >> 8) & 0xFF;
    // The low two opcode bits choose the target: 0 the upper byte of SR, 1 its lower byte, 2 OMR,
    // 3 nothing. The byte of SR that is not addressed is masked with 0xFF to keep it, so #0xFC
    // with target 0 clears just bits 8 and 9 of the low 16.
    switch (c->cur_inst & 3) {
    case 0: SR(c) &= (v << 8) | 0xFF; break;
    case 1: SR(c) &= v | 0xFF00; break;
    case 2: c->registers[DSP_REG_OMR] &= v; break;
    default: break;
    }
}
static void emu_ori(NcDspCore *c)
{
    uint32_t v = (c->cur_inst >> 8) & 0xFF;
    // Same target codes as in emu_andi. OR needs no filler for the other byte, because zeros leave
    // it unchanged.
    switch (c->cur_inst & 3) {
    case 0: SR(c) |= v << 8; break;
    case 1: SR(c) |= v; break;
    case 2: c->registers[DSP_REG_OMR] |= v; break;
    default: break;
    }
}

// ---- shifts and arithmetic ---------------------------------------------------------------------

static void emu_asl_imm(NcDspCore *c)
{
    uint32_t op = c->cur_inst, ii = (op >> 1) & 0x3F;
    int64_t s = dsp_acc_get(c, (op >> 7) & 1);
    uint64_t u = (uint64_t)s & DSP_M56;
    // A count can reach 63, but from 56 on no source bit is left, so the result is 0. Shifting the
    // unsigned copy avoids left-shifting a negative number.
    int64_t r = ii >= 56 ? 0 : dsp_sext56(u << ii);
    // Carry is the last bit pushed out at the top, bit 56 - ii of the source: a shift by 4 takes
    // bit 52. A count of 0 clears carry, and so does a count above 56, where the last bit out is a
    // filler zero.
    bool carry = ii && ii <= 56 && ((u >> (56 - ii)) & 1);
    bool v = ((uint64_t)r >> 55 & 1) != (u >> 55 & 1);
    dsp_acc_set(c, op & 1, r);
    dsp_ccr56(c, r, carry, v);
}
static void emu_asr_imm(NcDspCore *c)
{
    uint32_t op = c->cur_inst, ii = (op >> 1) & 0x3F;
    int64_t s = dsp_acc_get(c, (op >> 7) & 1);
    // Counts above 55 are held at 55, which already leaves nothing but copies of the sign bit.
    int64_t r = s >> (ii > 55 ? 55 : ii);
    // Carry is the last bit shifted out at the bottom. Shifting 11 (binary 1011) right by 2 gives
    // 2, and bit 1 of the source puts 1 in C.
    bool carry = ii && ((s >> (ii - 1 > 55 ? 55 : ii - 1)) & 1);
    dsp_acc_set(c, op & 1, r);
    // C and V are settled here and dsp_flags56 follows with the flags that depend on the result,
    // so SR has to be stored first.
    SR(c) = (SR(c) & ~(uint32_t)(DSP_SR_C | DSP_SR_V)) | (carry ? 1u : 0u);
    dsp_flags56(c, r);
}
static void emu_lsl_imm(NcDspCore *c)
{
    uint32_t op = c->cur_inst, ii = (op >> 1) & 0x1F;
    int d = op & 1;
    // Shifting one place at a time leaves the last bit out in C: 0xC00001 by 2 goes through
    // 0x800002 to 0x000004 with C = 1. A count of 0 skips the loop and leaves the flags as they
    // were.
    for (uint32_t i = 0; i < ii; i++) {
        uint32_t v = c->registers[DSP_REG_A1 + d];
        logic_d1(c, d, v << 1);
        set_carry(c, (v >> 23) & 1);
    }
}
static void emu_cmpu(NcDspCore *c)
{
    uint32_t op = c->cur_inst, g = (op >> 1) & 7;
    int d = op & 1;
    uint32_t s;
    // Code 0 compares with the other accumulator, 4 to 7 with X0, Y0, X1, Y1; the remaining codes
    // compare with 0.
    switch (g) {
    case 0: s = dsp_acc_read24(c, d ^ 1); break;
    case 4: s = c->registers[DSP_REG_X0]; break;
    case 5: s = c->registers[DSP_REG_Y0]; break;
    case 6: s = c->registers[DSP_REG_X1]; break;
    case 7: s = c->registers[DSP_REG_Y1]; break;
    default: s = 0; break;
    }
    bool borrow, ov;
    int64_t r = dsp_sub56(dsp_acc_get(c, d), dsp_widen24(s), &borrow, &ov);
    // Only C, Z and N follow the difference. V is cleared whatever ov says, and the accumulator is
    // not written.
    uint32_t sr = SR(c) & ~(uint32_t)(DSP_SR_C | DSP_SR_V | DSP_SR_Z | DSP_SR_N);
    if (borrow) sr |= DSP_SR_C;
    if (r == 0) sr |= DSP_SR_Z;
    if (r < 0) sr |= DSP_SR_N;
    SR(c) = sr;
}
// The 1 is a unit of the whole 56-bit value, the lowest bit of A0 or B0, unlike the short
// immediates, which count in units of the middle part.
static void emu_dec(NcDspCore *c) { ccr_add(c, c->cur_inst & 1, 1, true, true); }
static void emu_inc(NcDspCore *c) { ccr_add(c, c->cur_inst & 1, 1, false, true); }

// Order of the two-bit source field in div and mpyi, so the entries cannot be rearranged.
static const int k_jj[4] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};

// Performs one step of a non-restoring division, yielding one quotient bit; a program repeats it
// for a whole quotient. C links the steps: each shifts the previous quotient bit in at the bottom
// and leaves its own in C, so nothing between steps may change C.
static void emu_div(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    int d = (op >> 3) & 1;
    uint32_t s = c->registers[k_jj[(op >> 4) & 3]];
    int64_t dv = dsp_acc_get(c, d);
    bool b55 = (dv >> 55) & 1;
    int64_t shifted = dsp_sext56(((uint64_t)dv << 1) | (SR(c) & DSP_SR_C));
    bool cy, ov;
    // The sign before the shift decides: differing signs add the divisor, equal signs subtract it.
    // With A1 = 0x200000, X0 = 0x400000 and the rest clear, the shift gives 0x400000, the
    // subtraction leaves 0, and C becomes 1.
    int64_t r = b55 != ((s >> 23) & 1) ? dsp_add56(shifted, dsp_widen24(s), &cy, &ov)
                                       : dsp_sub56(shifted, dsp_widen24(s), &cy, &ov);
    dsp_acc_set(c, d, r);
    bool v = ((shifted >> 55) & 1) != b55;
    uint32_t sr = SR(c) & ~(uint32_t)(DSP_SR_C | DSP_SR_V);
    if (r >= 0) sr |= DSP_SR_C;
    // L is only ever set here, never cleared, so an overflow in any step of a division stays
    // visible after the last one.
    if (v) sr |= DSP_SR_V | DSP_SR_L;
    SR(c) = sr;
}
static void emu_mpyi(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    int d = (op >> 3) & 1;
    int64_t a = sext(c->registers[k_jj[(op >> 4) & 3]] & 0xFFFFFF, 24);
    int64_t b = sext(dsp_read_ext(c) & 0xFFFFFF, 24);
    // Operands are signed fractions, so the product is doubled to line its point up with the
    // accumulator. 0x400000 times 0x400000, one half squared, gives 2^45, which is 0x200000 in A1,
    // one quarter. The largest magnitude, 2^47, fits easily in 56 bits.
    int64_t p = 2 * a * b;
    if (op & 4) p = -p;
    dsp_acc_set(c, d, p);
    SR(c) &= ~(uint32_t)DSP_SR_V;
    dsp_flags56(c, p);
    c->cur_inst_len = 2;
}
// Moves the accumulator one bit towards normalized form and counts the move in Rn. The choice
// rests on the E, U and Z flags already in SR, so they must describe this accumulator when the
// instruction starts.
static void emu_norm(NcDspCore *c)
{
    uint32_t op = c->cur_inst, n = (op >> 8) & 7;
    int d = (op >> 3) & 1;
    uint32_t sr = SR(c);
    int64_t v = dsp_acc_get(c, d);
    uint32_t &rn = c->registers[DSP_REG_R0 + n];
    sr &= ~(uint32_t)(DSP_SR_C | DSP_SR_V);
    // Too small and not zero: shift left and count Rn down. With E set the value has spilled into
    // the extension part, so it shifts right and Rn counts up. Otherwise the value and Rn stay
    // put. Rn wraps at 16 bits, 0 going down to 0xFFFF.
    if (!(sr & DSP_SR_E) && (sr & DSP_SR_U) && !(sr & DSP_SR_Z)) {
        bool b55 = (v >> 55) & 1;
        v = dsp_sext56((uint64_t)v << 1);
        if (b55) sr |= DSP_SR_C;
        if (((v >> 55) & 1) != b55) sr |= DSP_SR_V | DSP_SR_L;
        rn = (rn - 1) & 0xFFFF;
    } else if (sr & DSP_SR_E) {
        if (v & 1) sr |= DSP_SR_C;
        v >>= 1;
        rn = (rn + 1) & 0xFFFF;
    }
    dsp_acc_set(c, d, v);
    // SR must be stored before dsp_flags56 runs; the other way round, this local copy would
    // overwrite the flags it has just worked out.
    SR(c) = sr;
    dsp_flags56(c, v);
}

// ---- branches and jumps ------------------------------------------------------------------------

static uint32_t disp9(NcDspCore *c)
{
    // The displacement is split over bits 6-9 (upper four) and 0-4 (lower five) and reaches from
    // -256 to 255 words.
    uint32_t op = c->cur_inst;
    return (uint32_t)sext(((op >> 6) & 0xF) << 5 | (op & 0x1F), 9);
}
static void emu_bcc_long(NcDspCore *c)
{
    uint32_t ext = dsp_read_ext(c);
    // The displacement counts from the branch's own first word, not from the next instruction: at
    // pc 0x100 an extension word of 0xFFFFFE leads to 0xFE.
    if (emu_calc_cc(c, c->cur_inst & 0xF)) jump(c, c->pc + ext);
    else c->cur_inst_len = 2;
}
static void emu_bcc_short(NcDspCore *c)
{
    // When the condition fails nothing is touched, so the length set before the handler ran still
    // applies.
    if (emu_calc_cc(c, (c->cur_inst >> 12) & 0xF)) jump(c, c->pc + disp9(c));
}
static void emu_bra_long(NcDspCore *c) { jump(c, c->pc + dsp_read_ext(c)); }
static void emu_bra_short(NcDspCore *c) { jump(c, c->pc + disp9(c)); }
static void emu_bsr_long(NcDspCore *c)
{
    cycles(c, 6);
    // The return address skips the opcode and its extension word. It has to be pushed before jump
    // replaces pc.
    call_push(c, c->pc + 2, true);
    jump(c, c->pc + dsp_read_ext(c));
}
static void emu_bsr_short(NcDspCore *c)
{
    cycles(c, 4);
    call_push(c, c->pc + 1, true);
    jump(c, c->pc + disp9(c));
}

// BRCLR/BRSET (want = the bit value that branches).
static void branch_bit(NcDspCore *c, uint32_t v, bool want)
{
    cycles(c, 6);
    uint32_t ext = dsp_read_ext(c);
    // The caller has already read the operand, so a peripheral read happens whether or not the
    // branch is taken. The target is relative to this instruction, unlike the absolute one in
    // jump_bit.
    if (bit_of(c, v) == want) jump(c, c->pc + ext);
    else c->cur_inst_len = 2;
}
static void emu_brclr_pp(NcDspCore *c) { branch_bit(c, dsp_read_xy(c, space6(c), pp_addr(c)), false); }
static void emu_brclr_reg(NcDspCore *c) { branch_bit(c, dsp_reg_read24(c, (c->cur_inst >> 8) & 0x3F), false); }
static void emu_brset_pp(NcDspCore *c) { branch_bit(c, dsp_read_xy(c, space6(c), pp_addr(c)), true); }
static void emu_brset_reg(NcDspCore *c) { branch_bit(c, dsp_reg_read24(c, (c->cur_inst >> 8) & 0x3F), true); }

// JCLR/JSET/JSCLR/JSSET: target in the extension word; sub pushes PC + 2.
static void jump_bit(NcDspCore *c, uint32_t v, bool want, bool sub)
{
    cycles(c, 6);
    uint32_t ext = dsp_read_ext(c);
    if (bit_of(c, v) == want) {
        // Passing false makes this push unconditional, so such a call does not use up the return
        // state of a long interrupt.
        if (sub) call_push(c, c->pc + 2, false);
        jump(c, ext);
    } else {
        c->cur_inst_len = 2;
    }
}
// When emu_calc_ea returns true, a holds the operand itself and must not be used as an address.
static uint32_t read_ea_word(NcDspCore *c)
{
    uint32_t a;
    bool imm = emu_calc_ea(c, (c->cur_inst >> 8) & 0x3F, &a);
    return imm ? a : dsp_read_xy(c, space6(c), a);
}
static uint32_t reg_operand(NcDspCore *c) { return dsp_reg_read24(c, (c->cur_inst >> 8) & 0x3F); }

// The handlers down to emu_jsset_reg differ only in where the operand comes from and in the two
// flags: the bit value that jumps, then whether a return address is pushed.
static void emu_jclr_ea(NcDspCore *c) { jump_bit(c, read_ea_word(c), false, false); }
static void emu_jclr_aa(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), aa_addr(c)), false, false); }
static void emu_jclr_pp(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), pp_addr(c)), false, false); }
static void emu_jclr_reg(NcDspCore *c) { jump_bit(c, reg_operand(c), false, false); }
static void emu_jset_ea(NcDspCore *c) { jump_bit(c, read_ea_word(c), true, false); }
static void emu_jset_aa(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), aa_addr(c)), true, false); }
static void emu_jset_pp(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), pp_addr(c)), true, false); }
static void emu_jset_reg(NcDspCore *c) { jump_bit(c, reg_operand(c), true, false); }
static void emu_jsclr_ea(NcDspCore *c) { jump_bit(c, read_ea_word(c), false, true); }
static void emu_jsclr_aa(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), aa_addr(c)), false, true); }
static void emu_jsclr_pp(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), pp_addr(c)), false, true); }
static void emu_jsclr_reg(NcDspCore *c) { jump_bit(c, reg_operand(c), false, true); }
static void emu_jsset_ea(NcDspCore *c) { jump_bit(c, read_ea_word(c), true, true); }
static void emu_jsset_aa(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), aa_addr(c)), true, true); }
static void emu_jsset_pp(NcDspCore *c) { jump_bit(c, dsp_read_xy(c, space6(c), pp_addr(c)), true, true); }
static void emu_jsset_reg(NcDspCore *c) { jump_bit(c, reg_operand(c), true, true); }

static void emu_jcc_imm(NcDspCore *c)
{
    // The cycles are charged whether or not the jump is taken. The target is a 12-bit absolute
    // address, so this form reaches only 0 to 0xFFF.
    cycles(c, 4);
    if (emu_calc_cc(c, (c->cur_inst >> 12) & 0xF)) jump(c, c->cur_inst & 0xFFF);
}
static void emu_jcc_ea(NcDspCore *c)
{
    cycles(c, 4);
    // The address is worked out before the condition is tested, so changes to the address register
    // and the length happen even if the jump is not taken.
    uint32_t a = ea_addr(c);
    if (emu_calc_cc(c, c->cur_inst & 0xF)) jump(c, a);
}
static void emu_jmp_ea(NcDspCore *c) { cycles(c, 4); jump(c, ea_addr(c)); }
static void emu_jmp_imm(NcDspCore *c) { cycles(c, 4); jump(c, c->cur_inst & 0xFFF); }
static void emu_jscc_imm(NcDspCore *c)
{
    cycles(c, 4);
    if (emu_calc_cc(c, (c->cur_inst >> 12) & 0xF)) {
        call_push(c, c->pc + 1, false);
        jump(c, c->cur_inst & 0xFFF);
    }
}
static void emu_jscc_ea(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t a = ea_addr(c);
    if (emu_calc_cc(c, c->cur_inst & 0xF)) {
        // The length depends on the addressing mode, so the return address is correct only after
        // ea_addr has run and before jump sets the length to 0.
        call_push(c, c->pc + c->cur_inst_len, false);
        jump(c, a);
    }
}
static void emu_jsr_ea(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t a = ea_addr(c);
    // The push passes true: when this JSR enters a long interrupt, call_push leaves the stack
    // alone.
    call_push(c, c->pc + c->cur_inst_len, true);
    jump(c, a);
}
static void emu_jsr_imm(NcDspCore *c)
{
    cycles(c, 4);
    call_push(c, c->pc + 1, true);
    jump(c, c->cur_inst & 0xFFF);
}
// Returns to the popped address and discards the saved SR, so the subroutine's flags reach the
// caller; emu_rti restores them instead.
static void emu_rts(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t ssh, ssl;
    dsp_stack_pop(c, &ssh, &ssl);
    jump(c, ssh);
}
static void emu_rti(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t ssh, ssl;
    dsp_stack_pop(c, &ssh, &ssl);
    // Only the low 16 bits go back into SR, replacing the flags the interrupt routine left behind.
    SR(c) = ssl & 0xFFFF;
    jump(c, ssh);
}

// ---- bit operations ----------------------------------------------------------------------------

#define BITOPS(name, kind)                                                                          \
    static void emu_##name##_ea(NcDspCore *c) { cycles(c, 4); bit_mem(c, kind, space6(c), ea_addr(c)); } \
    static void emu_##name##_aa(NcDspCore *c) { cycles(c, 4); bit_mem(c, kind, space6(c), aa_addr(c)); } \
    static void emu_##name##_pp(NcDspCore *c) { cycles(c, 4); bit_mem(c, kind, space6(c), pp_addr(c)); } \
    static void emu_##name##_reg(NcDspCore *c) { cycles(c, 4); bit_reg(c, kind); }
// Each line makes four handlers, ending in _ea, _aa, _pp and _reg, under the names the table uses.
// The number is the kind that bit_mem and bit_reg decode, so both sides have to change together.
BITOPS(bchg, 0)
BITOPS(bclr, 1)
BITOPS(bset, 2)
BITOPS(btst, 3)
#undef BITOPS

// ---- loops -------------------------------------------------------------------------------------

static uint32_t count12(NcDspCore *c) { return ((c->cur_inst & 0xF) << 8) | ((c->cur_inst >> 8) & 0xFF); }

// Starts a hardware loop by stacking two pairs, the outer LA and LC first, then the body's address
// and SR. Loops nest through these pairs, and emu_enddo pops them in reverse, so the order of the
// pushes is fixed.
static void do_loop(NcDspCore *c, uint32_t count, bool relative)
{
    cycles(c, 6);
    uint32_t ext = dsp_read_ext(c);
    dsp_stack_push(c, c->registers[DSP_REG_LA], c->registers[DSP_REG_LC], false);
    // The end address is absolute for DO and relative to this instruction for DOR. It must be read
    // after the push above, which saves the outer loop's value.
    c->registers[DSP_REG_LA] = (relative ? c->pc + ext : ext) & 0xFFFF;
    c->cur_inst_len = 2;
    // pc + 2 is the first word of the body, where each pass starts again. SR is saved before LF is
    // set, so the stack keeps the outer loop's LF.
    dsp_stack_push(c, c->pc + 2, SR(c), false);
    SR(c) |= DSP_SR_LF;
    c->registers[DSP_REG_LC] = count & 0xFFFF;
}
static void emu_do_ea(NcDspCore *c)
{
    uint32_t a;
    bool imm = emu_calc_ea(c, (c->cur_inst >> 8) & 0x3F, &a);
    do_loop(c, imm ? a : dsp_read_xy(c, space6(c), a), false);
}
static void emu_do_aa(NcDspCore *c) { do_loop(c, dsp_read_xy(c, space6(c), aa_addr(c)), false); }
// The 12-bit count is split: bits 0-3 of the opcode are its top four bits and bits 8-15 its low
// eight. Opcode 0x062083 gives 0x320, 800 passes.
static void emu_do_imm(NcDspCore *c) { do_loop(c, count12(c), false); }
static void emu_do_reg(NcDspCore *c) { do_loop(c, dsp_read_reg_source(c, (c->cur_inst >> 8) & 0x3F), false); }
static void emu_dor_imm(NcDspCore *c) { do_loop(c, count12(c), true); }
static void emu_dor_reg(NcDspCore *c) { do_loop(c, dsp_read_reg_source(c, (c->cur_inst >> 8) & 0x3F), true); }

// Leaves a loop early by undoing the two pushes of do_loop, the address and SR pair first. It does
// not jump: the popped body address is dropped and execution goes on with the next instruction.
static void emu_enddo(NcDspCore *c)
{
    uint32_t ssh, ssl;
    dsp_stack_pop(c, &ssh, &ssl);
    SR(c) = (ssl & 0x8000) | (SR(c) & 0x7F);
    dsp_stack_pop(c, &ssh, &ssl);
    // The second pair holds the outer loop's LA and LC, which become current again.
    c->registers[DSP_REG_LA] = ssh;
    c->registers[DSP_REG_LC] = ssl;
}

// Arms the repeat of the next instruction without using the stack. LC doubles as the counter, so
// its old value has to go to LCSAVE before the count overwrites it.
static void rep(NcDspCore *c, uint32_t count)
{
    cycles(c, 4);
    c->registers[DSP_REG_LCSAVE] = c->registers[DSP_REG_LC];
    c->loop_rep = 1;
    c->pc_on_rep = 1;
    c->registers[DSP_REG_LC] = count;
}
static void emu_rep_ea(NcDspCore *c)
{
    uint32_t a;
    bool imm = emu_calc_ea(c, (c->cur_inst >> 8) & 0x3F, &a);
    rep(c, imm ? a : dsp_read_xy(c, space6(c), a));
}
static void emu_rep_aa(NcDspCore *c) { rep(c, dsp_read_xy(c, space6(c), aa_addr(c))); }
static void emu_rep_imm(NcDspCore *c) { rep(c, count12(c)); }
static void emu_rep_reg(NcDspCore *c) { rep(c, dsp_read_reg_source(c, (c->cur_inst >> 8) & 0x3F) & 0xFFFF); }

// ---- moves -------------------------------------------------------------------------------------

static void emu_lua(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t op = c->cur_inst, n = (op >> 8) & 7;
    uint32_t save = c->registers[DSP_REG_R0 + n], a;
    emu_calc_ea(c, (op >> 8) & 0x1F, &a);
    uint32_t v = c->registers[DSP_REG_R0 + n];
    // Rn is restored before the destination is written; in the other order a destination equal to
    // Rn would lose its new value.
    c->registers[DSP_REG_R0 + n] = save;
    dsp_write_reg(c, DSP_REG_R0 + (int)(op & 0xF), v);
}
static void emu_lua_rel(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t op = c->cur_inst;
    // The signed 7-bit offset, -64 to 63, has its upper three bits in bits 11-13 and its lower
    // four in bits 4-7.
    int off = sext(((op >> 11) & 7) << 4 | ((op >> 4) & 0xF), 7);
    uint32_t v = (c->registers[DSP_REG_R0 + ((op >> 8) & 7)] + (uint32_t)off) & 0xFFFFFF;
    dsp_write_reg(c, DSP_REG_R0 + (int)(op & 0xF), v);
}
static void emu_move_x_long(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    // The sum wraps at 24 bits, so an extension word of 0xFFFFFF addresses the word just below Rn.
    // Rn itself is not changed.
    uint32_t a = (c->registers[DSP_REG_R0 + ((op >> 8) & 7)] + dsp_read_ext(c)) & 0xFFFFFF;
    int reg = op & 0x3F;
    // Bit 6 gives the direction: set loads the register from X memory, clear stores it.
    if (op & 0x40) dsp_write_reg(c, reg, dsp56k_read_memory(c, 0, a));
    else dsp56k_write_memory(c, 0, a, dsp_read_reg_source(c, reg));
    c->cur_inst_len = 2;
}
static void move_rel(NcDspCore *c, int space)
{
    uint32_t op = c->cur_inst;
    // Six bits from 11-16 and a lowest bit from bit 6 make a signed offset of -64 to 63. Bits
    // 11-16 holding 0x3F with bit 6 clear give -2.
    int off = sext(((op >> 11) & 0x3F) << 1 | ((op >> 6) & 1), 7);
    uint32_t a = (c->registers[DSP_REG_R0 + ((op >> 8) & 7)] + (uint32_t)off) & 0xFFFFFF;
    int reg = op & 0xF;
    if (op & 0x10) dsp_reg_write24(c, reg, dsp_read_xy(c, space, a));
    else dsp_write_xy(c, space, a, dsp_reg_read24(c, reg));
}
static void emu_move_x_rel(NcDspCore *c) { move_rel(c, 0); }
static void emu_move_y_rel(NcDspCore *c) { move_rel(c, 1); }

// Control registers fill the upper half of the register numbers, so the five-bit field is offset
// by 0x20.
static int ctrl_reg(NcDspCore *c) { return 0x20 | (c->cur_inst & 0x1F); }
static void movec_mem(NcDspCore *c, bool imm, uint32_t a)
{
    int space = space6(c);
    // Bit 15 set loads the control register, from the immediate or from memory; clear stores it.
    // The immediate flag matters only for loads.
    if (c->cur_inst & 0x8000) dsp_write_reg(c, ctrl_reg(c), imm ? a : dsp_read_xy(c, space, a));
    else dsp_write_xy(c, space, a, dsp_read_reg_source(c, ctrl_reg(c)));
}
static void emu_movec_ea(NcDspCore *c)
{
    uint32_t a;
    bool imm = emu_calc_ea(c, (c->cur_inst >> 8) & 0x3F, &a);
    movec_mem(c, imm, a);
}
static void emu_movec_aa(NcDspCore *c) { movec_mem(c, false, aa_addr(c)); }
static void emu_movec_reg(NcDspCore *c)
{
    int reg = (c->cur_inst >> 8) & 0x3F;
    if (c->cur_inst & 0x8000) {
        dsp_write_reg(c, ctrl_reg(c), dsp_reg_read24(c, reg));
    } else {
        uint32_t v = dsp_read_reg_source(c, ctrl_reg(c));
        // An accumulator is spread over several registers, so it needs dsp_acc_write24. Other
        // registers are written directly and must be cut to their own width by the mask table.
        if (reg == DSP_REG_A || reg == DSP_REG_B) dsp_acc_write24(c, reg - DSP_REG_A, v);
        else c->registers[reg] = v & k_dsp_reg_mask[reg];
    }
}
static void emu_movec_imm(NcDspCore *c) { dsp_write_reg(c, ctrl_reg(c), (c->cur_inst >> 8) & 0xFF); }

// Addresses past the end of program memory read as 0, so an opcode cannot index outside pram.
static uint32_t p_read_quiet(NcDspCore *c, uint32_t a) { return a < DSP_PRAM_SIZE ? c->pram[a] : 0; }

static void movem(NcDspCore *c, bool imm, uint32_t a)
{
    cycles(c, 6);
    int reg = c->cur_inst & 0x3F;
    // As in the other moves, bit 15 set means towards the register. Stores go to space 2, program
    // memory, so a program can load or change its own code this way.
    if (c->cur_inst & 0x8000) dsp_write_reg(c, reg, imm ? a : p_read_quiet(c, a));
    else dsp56k_write_memory(c, 2, a, dsp_read_reg_source(c, reg));
}
static void emu_movem_ea(NcDspCore *c)
{
    uint32_t a;
    bool imm = emu_calc_ea(c, (c->cur_inst >> 8) & 0x3F, &a);
    movem(c, imm, a);
}
static void emu_movem_aa(NcDspCore *c) { movem(c, false, aa_addr(c)); }

static void emu_movep_ea_pp(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t op = c->cur_inst, a;
    bool imm = emu_calc_ea(c, (op >> 8) & 0x3F, &a);
    // Two space bits are in play: bit 16 for the peripheral address and bit 6 for the effective
    // address, so one instruction can move between X and Y.
    int pspace = (op >> 16) & 1, espace = space6(c);
    uint32_t pp = 0xFFFFC0 + (op & 0x3F);
    if (op & 0x8000) dsp_write_xy(c, pspace, pp, imm ? a : dsp_read_xy(c, espace, a));
    else dsp_write_xy(c, espace, a, dsp_read_xy(c, pspace, pp));
}
static void emu_movep_ea_qq(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t op = c->cur_inst, a;
    bool imm = emu_calc_ea(c, (op >> 8) & 0x3F, &a);
    // This form covers the 64 words below the pp range, 0xFFFF80 to 0xFFFFBF, and always in X, so
    // bit 6 describes just the other operand.
    uint32_t qq = 0xFFFF80 + (op & 0x3F);
    if (op & 0x8000) dsp56k_write_memory(c, 0, qq, imm ? a : dsp_read_xy(c, space6(c), a));
    else dsp_write_xy(c, space6(c), a, dsp56k_read_memory(c, 0, qq));
}
static void emu_movep_pp_p(NcDspCore *c)
{
    cycles(c, 6);
    uint32_t op = c->cur_inst, a;
    emu_calc_ea(c, (op >> 8) & 0x3F, &a);
    int pspace = (op >> 16) & 1;
    uint32_t pp = 0xFFFFC0 + (op & 0x3F);
    // Bit 15 means towards the peripheral in the movep handlers, and here the source is program
    // memory.
    if (op & 0x8000) dsp_write_xy(c, pspace, pp, p_read_quiet(c, a));
    else dsp56k_write_memory(c, 2, a, dsp_read_xy(c, pspace, pp));
}
static void emu_movep_pp_reg(NcDspCore *c)
{
    cycles(c, 4);
    uint32_t op = c->cur_inst;
    int pspace = (op >> 16) & 1, reg = (op >> 8) & 0x3F;
    uint32_t pp = 0xFFFFC0 + (op & 0x3F);
    // Towards the peripheral when bit 15 is set, so the register is the source here, opposite to
    // movem and movec.
    if (op & 0x8000) dsp_write_xy(c, pspace, pp, dsp_read_reg_source(c, reg));
    else dsp_write_reg(c, reg, dsp_read_xy(c, pspace, pp));
}

// ---- transfers and the rest --------------------------------------------------------------------

static void tcc_data(NcDspCore *c)
{
    uint32_t f = (c->cur_inst >> 3) & 0xF;
    if (f == 0 || f == 1) {
        // The field value is itself the destination number, and d ^ 1 is the other accumulator.
        int d = f;   // 0: B -> A, 1: A -> B
        dsp_acc_set(c, d, dsp_acc_get(c, d ^ 1));
    } else if (f < 8) {
        dsp_acc_set(c, 1, 0);
    } else {
        static const int src[4] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
        // Codes 8 to 15 hold the source in their upper bits and the destination in the lowest: 13
        // gives index 2, X1, into B.
        dsp_acc_write24(c, f & 1, c->registers[src[(f - 8) >> 1]]);
    }
}
static void tcc_r(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    // The source number sits in bits 8-10 and the destination in bits 0-2; the register is copied
    // whole.
    c->registers[DSP_REG_R0 + (op & 7)] = c->registers[DSP_REG_R0 + ((op >> 8) & 7)];
}
static void emu_tcc_s1d1(NcDspCore *c)
{
    if (emu_calc_cc(c, (c->cur_inst >> 12) & 0xF)) tcc_data(c);
}
static void emu_tcc_s1d1_r(NcDspCore *c)
{
    // One test of the condition governs both transfers, so they happen together or not at all.
    if (emu_calc_cc(c, (c->cur_inst >> 12) & 0xF)) {
        tcc_data(c);
        tcc_r(c);
    }
}
static void emu_tcc_r(NcDspCore *c)
{
    if (emu_calc_cc(c, (c->cur_inst >> 12) & 0xF)) tcc_r(c);
}

// Only queues the interrupt; pc is not changed here.
static void emu_ill(NcDspCore *c) { dsp56k_add_interrupt(c, DSP_INT_ILLEGAL); }
static void emu_nothing(NcDspCore *c) { (void)c; }
static void emu_reset(NcDspCore *c) { cycles(c, 4); }

// ---- the table (match order: the first row that fits wins) -------------------------------------

#define M dsp_match_mmmrrr
// A pattern has 24 characters, bit 23 first: 0 and 1 must match and letters stand for operand
// bits. Handlers extract those bits with their own shifts, so a letter's position and its handler
// must agree: in the first row i covers bits 8-13, read by imm6, and d is bit 3, read by dbit3.
// Rows with M add a check of the addressing-mode field, so moving a row or dropping its M can hand
// opcodes to another handler.
const NcDspOpcode k_dsp_nonparallel[] = {
    {"0000000101iiiiii1000d000", "add #xx, D", emu_add_imm, nullptr},
    {"00000001010000001100d000", "add #xxxx, D", emu_add_long, nullptr},
    {"0000000101iiiiii1000d110", "and #xx, D", emu_and_imm, nullptr},
    {"00000001010000001100d110", "and #xxxx, D", emu_and_long, nullptr},
    {"00000000iiiiiiii101110EE", "andi #xx, D", emu_andi, nullptr},
    {"0000110000011101SiiiiiiD", "asl #ii, S2, D", emu_asl_imm, nullptr},
    {"0000110000011100SiiiiiiD", "asr #ii, S2, D", emu_asr_imm, nullptr},
    {"00001101000100000100CCCC", "bcc xxxx", emu_bcc_long, nullptr},
    {"00000101CCCC01aaaa0aaaaa", "bcc xxx", emu_bcc_short, nullptr},
    {"0000101101MMMRRR0S00bbbb", "bchg #n, [X or Y]:ea", emu_bchg_ea, M},
    {"0000101100aaaaaa0S00bbbb", "bchg #n, [X or Y]:aa", emu_bchg_aa, nullptr},
    {"0000101110pppppp0S00bbbb", "bchg #n, [X or Y]:pp", emu_bchg_pp, nullptr},
    {"0000101111DDDDDD010bbbbb", "bchg, #n, D", emu_bchg_reg, nullptr},
    {"0000101001MMMRRR0S00bbbb", "bclr #n, [X or Y]:ea", emu_bclr_ea, M},
    {"0000101000aaaaaa0S00bbbb", "bclr #n, [X or Y]:aa", emu_bclr_aa, nullptr},
    {"0000101010pppppp0S00bbbb", "bclr #n, [X or Y]:pp", emu_bclr_pp, nullptr},
    {"0000101011DDDDDD010bbbbb", "bclr #n, D", emu_bclr_reg, nullptr},
    {"000011010001000011000000", "bra xxxx", emu_bra_long, nullptr},
    {"00000101000011aaaa0aaaaa", "bra xxx", emu_bra_short, nullptr},
    {"0000110011pppppp0S0bbbbb", "brclr #n, [X or Y]:pp, xxxx", emu_brclr_pp, nullptr},
    {"0000110011DDDDDD100bbbbb", "brclr #n, S, xxxx", emu_brclr_reg, nullptr},
    {"0000110011pppppp0S1bbbbb", "brset #n, [X or Y]:pp, xxxx", emu_brset_pp, nullptr},
    {"0000110011DDDDDD101bbbbb", "brset #n, S, xxxx", emu_brset_reg, nullptr},
    {"0000101001MMMRRR0S1bbbbb", "bset #n, [X or Y]:ea", emu_bset_ea, M},
    {"0000101000aaaaaa0S1bbbbb", "bset #n, [X or Y]:aa", emu_bset_aa, nullptr},
    {"0000101010pppppp0S1bbbbb", "bset #n, [X or Y]:pp", emu_bset_pp, nullptr},
    {"0000101011DDDDDD011bbbbb", "bset, #n, D", emu_bset_reg, nullptr},
    {"000011010001000010000000", "bsr xxxx", emu_bsr_long, nullptr},
    {"00000101000010aaaa0aaaaa", "bsr xxx", emu_bsr_short, nullptr},
    {"0000101101MMMRRR0S10bbbb", "btst #n, [X or Y]:ea", emu_btst_ea, M},
    {"0000101100aaaaaa0S10bbbb", "btst #n, [X or Y]:aa", emu_btst_aa, nullptr},
    {"0000101110pppppp0S10bbbb", "btst #n, [X or Y]:pp", emu_btst_pp, nullptr},
    {"0000101111DDDDDD0110bbbb", "btst #n, D", emu_btst_reg, nullptr},
    {"0000000101iiiiii1000d101", "cmp #xx, S2", emu_cmp_imm, nullptr},
    {"00000001010000001100d101", "cmp #xxxx, S2", emu_cmp_long, nullptr},
    {"00001100000111111111gggd", "cmpu S1, S2", emu_cmpu, nullptr},
    {"00000000000000000000101d", "dec D", emu_dec, nullptr},
    {"000000011000000001JJd000", "div S, D", emu_div, nullptr},
    {"0000011001MMMRRR0S000000", "do [X or Y]:ea, expr", emu_do_ea, M},
    {"0000011000aaaaaa0S000000", "do [X or Y]:aa, expr", emu_do_aa, nullptr},
    {"00000110iiiiiiii1000hhhh", "do #xxx, expr", emu_do_imm, nullptr},
    {"0000011011DDDDDD00000000", "do S, expr", emu_do_reg, nullptr},
    {"00000110iiiiiiii1001hhhh", "dor #xxx, label", emu_dor_imm, nullptr},
    {"0000011011DDDDDD00010000", "dor S, label", emu_dor_reg, nullptr},
    {"000000000000000010001100", "enddo", emu_enddo, nullptr},
    {"000000000000000000000101", "ill", emu_ill, nullptr},
    {"00000000000000000000100d", "inc D", emu_inc, nullptr},
    {"00001110CCCCaaaaaaaaaaaa", "jcc xxx", emu_jcc_imm, nullptr},
    {"0000101011MMMRRR1010CCCC", "jcc ea", emu_jcc_ea, M},
    {"0000101001MMMRRR1S00bbbb", "jclr #n, [X or Y]:ea, xxxx", emu_jclr_ea, M},
    {"0000101000aaaaaa1S00bbbb", "jclr #n, [X or Y]:aa, xxxx", emu_jclr_aa, nullptr},
    {"0000101010pppppp1S00bbbb", "jclr #n, [X or Y]:pp, xxxx", emu_jclr_pp, nullptr},
    {"0000101011DDDDDD0000bbbb", "jclr #n, S, xxxx", emu_jclr_reg, nullptr},
    {"0000101011MMMRRR10000000", "jmp ea", emu_jmp_ea, M},
    {"000011000000aaaaaaaaaaaa", "jmp xxx", emu_jmp_imm, nullptr},
    {"00001111CCCCaaaaaaaaaaaa", "jscc xxx", emu_jscc_imm, nullptr},
    {"0000101111MMMRRR1010CCCC", "jscc ea", emu_jscc_ea, M},
    {"0000101101MMMRRR1S00bbbb", "jsclr #n, [X or Y]:ea, xxxx", emu_jsclr_ea, M},
    {"0000101100MMMRRR1S00bbbb", "jsclr #n, [X or Y]:aa, xxxx", emu_jsclr_aa, M},
    {"0000101110pppppp1S0bbbbb", "jsclr #n, [X or Y]:pp, xxxx", emu_jsclr_pp, nullptr},
    {"0000101111DDDDDD000bbbbb", "jsclr #n, S, xxxx", emu_jsclr_reg, nullptr},
    {"0000101001MMMRRR1S10bbbb", "jset #n, [X or Y]:ea, xxxx", emu_jset_ea, M},
    {"0000101000MMMRRR1S10bbbb", "jset #n, [X or Y]:aa, xxxx", emu_jset_aa, M},
    {"0000101010pppppp1S10bbbb", "jset #n, [X or Y]:pp, xxxx", emu_jset_pp, nullptr},
    {"0000101011DDDDDD0010bbbb", "jset #n, S, xxxx", emu_jset_reg, nullptr},
    {"0000101111MMMRRR10000000", "jsr ea", emu_jsr_ea, M},
    {"000011010000aaaaaaaaaaaa", "jsr xxx", emu_jsr_imm, nullptr},
    {"0000101101MMMRRR1S10bbbb", "jsset #n, [X or Y]:ea, xxxx", emu_jsset_ea, M},
    {"0000101100aaaaaa1S10bbbb", "jsset #n, [X or Y]:aa, xxxx", emu_jsset_aa, nullptr},
    {"0000101110pppppp1S1bbbbb", "jsset #n, [X or Y]:pp, xxxx", emu_jsset_pp, nullptr},
    {"0000101111DDDDDD001bbbbb", "jsset #n, S, xxxx", emu_jsset_reg, nullptr},
    {"000011000001111010iiiiiD", "lsl #ii, D", emu_lsl_imm, nullptr},
    {"00000100010MMRRR000ddddd", "lua ea, D", emu_lua, nullptr},
    {"0000010000aaaRRRaaaadddd", "lua (Rn + aa), D", emu_lua_rel, nullptr},
    {"0000101001110RRR1WDDDDDD", "move X:(Rn + xxxx) <-> R", emu_move_x_long, nullptr},
    {"0000001aaaaaaRRR1a0WDDDD", "move X:(Rn + xxx) <-> R", emu_move_x_rel, nullptr},
    {"0000001aaaaaaRRR1a1WDDDD", "move Y:(Rn + xxx) <-> R", emu_move_y_rel, nullptr},
    {"00000101W1MMMRRR0s1ddddd", "movec [X or Y]:ea <-> R", emu_movec_ea, M},
    {"00000101W0aaaaaa0s1ddddd", "movec [X or Y]:aa <-> R", emu_movec_aa, M},
    {"00000100W1eeeeee101ddddd", "movec R1, R2", emu_movec_reg, nullptr},
    {"00000101iiiiiiii101ddddd", "movec #xx, D1", emu_movec_imm, nullptr},
    {"00000111W1MMMRRR10dddddd", "movem P:ea <-> R", emu_movem_ea, M},
    {"00000111W0aaaaaa00dddddd", "movem P:ea <-> R", emu_movem_aa, M},
    {"0000100sW1MMMRRR1Spppppp", "movep [X or Y]:ea <-> [X or Y]:pp", emu_movep_ea_pp, M},
    {"00000111W1MMMRRR0Sqqqqqq", "movep [X or Y]:ea <-> X:qq", emu_movep_ea_qq, M},
    {"0000100sW1MMMRRR01pppppp", "movep [X or Y]:pp <-> P:ea", emu_movep_pp_p, M},
    {"0000100sW1dddddd00pppppp", "movep [X or Y]:pp <-> R", emu_movep_pp_reg, nullptr},
    {"000000010100000111qqdk00", "mpyi #xxxx, S, D", emu_mpyi, nullptr},
    {"000000000000000000000000", "nop", emu_nothing, nullptr},
    {"0000000111011RRR0001d101", "norm Rn, D", emu_norm, nullptr},
    {"00000001010000001100d010", "or #xxxx, D", emu_or_long, nullptr},
    {"00000000iiiiiiii111110EE", "ori #xx, D", emu_ori, nullptr},
    {"0000011001MMMRRR0S100000", "rep [X or Y]:ea", emu_rep_ea, M},
    {"0000011000aaaaaa0S100000", "rep [X or Y]:aa", emu_rep_aa, nullptr},
    {"00000110iiiiiiii1010hhhh", "rep #xxx", emu_rep_imm, nullptr},
    {"0000011011dddddd00100000", "rep S", emu_rep_reg, nullptr},
    {"000000000000000010000100", "reset", emu_reset, nullptr},
    {"000000000000000000000100", "rti", emu_rti, nullptr},
    {"000000000000000000001100", "rts", emu_rts, nullptr},
    {"000000000000000010000111", "stop", emu_nothing, nullptr},
    {"0000000101iiiiii1000d100", "sub #xx, D", emu_sub_imm, nullptr},
    {"00000001010000001100d100", "sub #xxxx, D", emu_sub_long, nullptr},
    {"00000010CCCC00000JJJd000", "tcc S1, D1", emu_tcc_s1d1, nullptr},
    {"00000011CCCC0ttt0JJJdTTT", "tcc S1,D2 S2,D2", emu_tcc_s1d1_r, nullptr},
    {"00000010CCCC1ttt00000TTT", "tcc S2, D2", emu_tcc_r, nullptr},
    {"000000000000000010000110", "wait", emu_nothing, nullptr},
};
#undef M
// Derived from the array, so adding or removing a row needs no second change.
const int k_dsp_nonparallel_count = (int)(sizeof k_dsp_nonparallel / sizeof k_dsp_nonparallel[0]);
