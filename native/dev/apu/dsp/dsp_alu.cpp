// DSP56300 parallel instructions: the move forms selected by bits 23-20 and the data-ALU operation
// of bits 7-0. Every form computes its addresses, samples its sources, runs the ALU operation and
// then writes its destinations, so moves see the registers as they were before the operation.
#include "native/dev/apu/dsp/dsp_core.h"

#include "native/core/log.h"

#include <array>
#include <cstdlib>
#include <utility>

// Carries out the parallel instruction words: the data-ALU operation in the low byte together with
// the register and memory moves in the bits above it. dsp_alu_build must run first, since it fills
// g_dsp_alu, which both the generic move forms and dsp_parallel_handler consult.
// dsp_parallel_handler then picks a handler for a word: a bare ALU function, an XY move with its
// operation inlined, or a generic move form that calls run_alu between sampling and writing. For a
// multiply under REP, dsp_rep_kernel may instead supply a loop that keeps its registers in locals.
// The handlers share the register file in NcDspCore, and SR carries the condition codes and the
// scaling mode between them.
static const char k_tag[] = "Morvo-apu";

NcDspEmu g_dsp_alu[256];   // built once by dsp_alu_build from k_alu_rows

// ---- data-ALU operations -----------------------------------------------------------------------

static inline uint32_t &sr_of(NcDspCore *c) { return c->registers[DSP_REG_SR]; }

// The most negative value has no positive counterpart: -2^55 negates to 2^55, which the sign
// extension from bit 55 turns back into -2^55.
static inline int64_t abs56(int64_t v) { return v < 0 ? dsp_sext56((uint64_t)-v) : v; }

static inline void op_add(NcDspCore *c, int d, int64_t s)
{
    bool cy, ov;
    int64_t r = dsp_add56(dsp_acc_get(c, d), s, &cy, &ov);
    dsp_acc_set(c, d, r);
    dsp_ccr56(c, r, cy, ov);
}
static inline void op_sub(NcDspCore *c, int d, int64_t s)
{
    bool cy, ov;
    int64_t r = dsp_sub56(dsp_acc_get(c, d), s, &cy, &ov);
    dsp_acc_set(c, d, r);
    dsp_ccr56(c, r, cy, ov);
}
// Takes the left operand as a value, not an accumulator index, so the magnitude compares can pass
// abs56 results. The difference only feeds the condition codes and no accumulator changes.
static inline void op_cmp(NcDspCore *c, int64_t dv, int64_t s)
{
    bool cy, ov;
    int64_t r = dsp_sub56(dv, s, &cy, &ov);
    dsp_ccr56(c, r, cy, ov);
}
static inline void op_adc(NcDspCore *c, int d, int64_t s)
{
    bool c1, v1, c2 = false, v2 = false;
    // C is sampled before dsp_ccr56 replaces it with the carry of this addition.
    bool cin = sr_of(c) & DSP_SR_C;
    int64_t r = dsp_add56(dsp_acc_get(c, d), s, &c1, &v1);
    if (cin) {
        int64_t r2 = dsp_add56(r, 1, &c2, &v2);
        v2 = r >= 0 && r2 < 0;
        r = r2;
    }
    dsp_acc_set(c, d, r);
    // The carry may leave bit 55 in either step. With D = -1, s = 0 and C set, the first sum is -1
    // without a carry, and adding 1 gives 0 with one.
    dsp_ccr56(c, r, c1 || c2, v1 || v2);
}
static inline void op_sbc(NcDspCore *c, int d, int64_t s)
{
    bool c1, v1, c2 = false, v2 = false;
    bool cin = sr_of(c) & DSP_SR_C;
    int64_t r = dsp_sub56(dsp_acc_get(c, d), s, &c1, &v1);
    if (cin) {
        int64_t r2 = dsp_sub56(r, 1, &c2, &v2);
        // Taking the borrow overflows only when the first difference is exactly -2^55, which wraps
        // to the largest positive value.
        v2 = r < 0 && r2 >= 0;
        r = r2;
    }
    dsp_acc_set(c, d, r);
    dsp_ccr56(c, r, c1 || c2, v1 || v2);
}
// ADDR / SUBR: D/2 then +/- the other accumulator.
static inline void op_addr(NcDspCore *c, int d, bool sub)
{
    int64_t dv = dsp_acc_get(c, d);
    bool bit0 = dv & 1, cy, ov;
    // The shift is arithmetic, so the sign of D survives the halving. d ^ 1 names the other
    // accumulator.
    int64_t half = dv >> 1, s = dsp_acc_get(c, d ^ 1);
    int64_t r = sub ? dsp_sub56(half, s, &cy, &ov) : dsp_add56(half, s, &cy, &ov);
    dsp_acc_set(c, d, r);
    // C reports either the bit shifted out by the halving or the carry or borrow of the sum: D = 3
    // halves to 1 and sets C through bit0.
    dsp_ccr56(c, r, cy || bit0, ov);
}
// ADDL / SUBL: 2D then +/- the other accumulator.
static inline void op_addl(NcDspCore *c, int d, bool sub)
{
    int64_t dv = dsp_acc_get(c, d);
    // Doubling loses bit 55 and changes the sign when bits 55 and 54 differ, so both are captured
    // before the shift and merged into C and V below.
    bool b55 = (dv >> 55) & 1, b54 = (dv >> 54) & 1, cy, ov;
    int64_t twice = dsp_sext56((uint64_t)dv << 1), s = dsp_acc_get(c, d ^ 1);
    int64_t r = sub ? dsp_sub56(twice, s, &cy, &ov) : dsp_add56(twice, s, &cy, &ov);
    dsp_acc_set(c, d, r);
    dsp_ccr56(c, r, b55 || cy, (b55 != b54) || ov);
}
static inline void op_asr(NcDspCore *c, int d)
{
    int64_t dv = dsp_acc_get(c, d);
    int64_t r = dv >> 1;
    dsp_acc_set(c, d, r);
    // The bit shifted out goes straight into C, which works because C is bit 0 of SR. V is cleared
    // because halving cannot overflow.
    sr_of(c) = (sr_of(c) & ~(uint32_t)(DSP_SR_C | DSP_SR_V)) | (uint32_t)(dv & 1);
    dsp_flags56(c, r);
}
static inline void op_asl(NcDspCore *c, int d)
{
    int64_t dv = dsp_acc_get(c, d);
    bool b55 = (dv >> 55) & 1, b54 = (dv >> 54) & 1;
    int64_t r = dsp_sext56((uint64_t)dv << 1);
    dsp_acc_set(c, d, r);
    dsp_ccr56(c, r, b55, b55 != b54);
}
static inline void op_absneg(NcDspCore *c, int d, bool neg)
{
    int64_t dv = dsp_acc_get(c, d);
    // -2^55 cannot be negated in 56 bits, so it is left as it is and reported through V and the
    // sticky L. Other inputs clear V and leave L alone.
    const int64_t min = -(1ll << 55);
    int64_t r = dv == min ? dv : neg ? -dv : abs56(dv);
    dsp_acc_set(c, d, r);
    uint32_t sr = sr_of(c) & ~(uint32_t)DSP_SR_V;
    if (dv == min) sr |= DSP_SR_V | DSP_SR_L;
    sr_of(c) = sr;
    dsp_flags56(c, r);
}
static inline void op_clr(NcDspCore *c, int d)
{
    dsp_acc_set(c, d, 0);
    // The flags of zero are written directly, without dsp_flags56: E, N and V clear, U and Z set.
    // C and L keep their values.
    uint32_t sr = sr_of(c) & ~(uint32_t)(DSP_SR_V | DSP_SR_E | DSP_SR_N);
    sr_of(c) = sr | DSP_SR_U | DSP_SR_Z;
}
static inline void op_tst(NcDspCore *c, int d)
{
    sr_of(c) &= ~(uint32_t)DSP_SR_V;
    dsp_flags56(c, dsp_acc_get(c, d));
}
static inline void op_rnd(NcDspCore *c, int d)
{
    // The rounding position comes from the scaling mode in SR. With no scaling, 0x800000 in the
    // low word is a tie and goes to the even A1: A1 = 1 becomes 2, while A1 = 2 stays 2.
    int64_t r = dsp_round56(c, dsp_acc_get(c, d));
    dsp_acc_set(c, d, r);
    dsp_flags56(c, r);
}
static inline void op_max(NcDspCore *c)
{
    int64_t a = dsp_acc_get(c, 0), b = dsp_acc_get(c, 1);
    uint32_t sr = sr_of(c) & ~(uint32_t)DSP_SR_C;
    if (b <= a) {
        dsp_acc_set(c, 1, a);
        sr |= DSP_SR_C;
    }
    sr_of(c) = sr;
}
// Operations on D1 alone: V cleared, N and Z from the new D1; C as given (-1 keeps it).
static inline void set_d1(NcDspCore *c, int d, uint32_t v, int carry)
{
    // Callers pass v << 1 or ~v, which set bits above 23. The mask drops them before they reach
    // the register and the zero test. The extension and low words of the accumulator are not
    // touched.
    v &= 0xFFFFFF;
    c->registers[DSP_REG_A1 + d] = v;
    uint32_t sr = sr_of(c) & ~(uint32_t)(DSP_SR_V | DSP_SR_N | DSP_SR_Z);
    if (carry >= 0) sr = (sr & ~(uint32_t)DSP_SR_C) | (uint32_t)carry;
    if (v & 0x800000) sr |= DSP_SR_N;
    if (v == 0) sr |= DSP_SR_Z;
    sr_of(c) = sr;
}
static inline void op_shift1(NcDspCore *c, int d, int kind)
{
    // The old C is read here because set_d1 overwrites it. The rotates shift it in at bit 23 or
    // bit 0: ROR of 0x800001 with C set gives 0xC00000 and leaves C set.
    uint32_t v = c->registers[DSP_REG_A1 + d], cin = sr_of(c) & DSP_SR_C;
    switch (kind) {
    case 0: set_d1(c, d, v >> 1, v & 1); sr_of(c) &= ~(uint32_t)DSP_SR_N; break;  // LSR
    case 1: set_d1(c, d, v << 1, (v >> 23) & 1); break;                            // LSL
    case 2: set_d1(c, d, (v >> 1) | (cin << 23), v & 1); break;                    // ROR
    default: set_d1(c, d, (v << 1) | cin, (v >> 23) & 1); break;                   // ROL
    }
}
static inline int64_t product(uint32_t s1, uint32_t s2, bool neg)
{
    // Shifting up by 8 and back down sign-extends the 24-bit operands.
    int64_t a = (int32_t)(s1 << 8) >> 8, b = (int32_t)(s2 << 8) >> 8;
    // The doubling aligns the product of two fractions with the accumulator: 0x400000 times itself
    // (0.5 * 0.5) gives 2^45, which is 0x200000 (0.25) in A1. The largest case, 0x800000 squared,
    // gives 2^47 and still fits in 56 bits.
    int64_t p = 2 * a * b;
    return neg ? -p : p;
}

// Indexed by bits 5-4 of the ALU byte.
static constexpr int k_src24[4] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
// Indexed by bits 6-4 of the ALU byte. rep_mul uses the same table, so the single and the repeated
// multiply agree on their operands.
static constexpr int k_mul_pair[8][2] = {
    {DSP_REG_X0, DSP_REG_X0}, {DSP_REG_Y0, DSP_REG_Y0}, {DSP_REG_X1, DSP_REG_X0},
    {DSP_REG_Y1, DSP_REG_Y0}, {DSP_REG_X0, DSP_REG_Y1}, {DSP_REG_Y0, DSP_REG_X0},
    {DSP_REG_X1, DSP_REG_Y0}, {DSP_REG_Y1, DSP_REG_X1},
};

// X = x1:x0 or Y = y1:y0 as a 56-bit operand.
static inline int64_t pair48(const NcDspCore *c, int hi, int lo)
{
    // The widened high word has zeros in bits 23-0, so the OR places the low word there without
    // disturbing the sign: 0x800000 and 0x000001 give 0xFF800000000001.
    return dsp_widen24(c->registers[hi]) | (c->registers[lo] & 0xFFFFFF);
}

// One function per byte, specialised at compile time.
template <unsigned OP> static inline __attribute__((always_inline)) void alu_op(NcDspCore *c)
{
    // Bit 3 names the destination accumulator in the operations that have one, 0 for A and 1 for
    // B. Since OP is a template argument, the tests below are settled at compile time and each
    // instance holds a single operation.
    constexpr int d = (OP >> 3) & 1;
    constexpr unsigned low = OP & 7;
    if constexpr (OP >= 0x80) {
        constexpr int s1 = k_mul_pair[(OP >> 4) & 7][0], s2 = k_mul_pair[(OP >> 4) & 7][1];
        // Bit 2 negates the product and bits 1-0 choose mpy, mpyr, mac or macr. C is left as it
        // was by the four of them.
        int64_t p = product(c->registers[s1], c->registers[s2], (OP >> 2) & 1);
        constexpr unsigned kind = OP & 3;
        if constexpr (kind < 2) {
            int64_t r = kind == 1 ? dsp_round56(c, p) : dsp_sext56((uint64_t)p);
            dsp_acc_set(c, d, r);
            sr_of(c) &= ~(uint32_t)DSP_SR_V;
            dsp_flags56(c, r);
        } else {
            bool cy, ov;
            int64_t r = dsp_add56(dsp_acc_get(c, d), p, &cy, &ov);
            // Rounding follows the accumulation, so V and L report the addition while E, U, N and
            // Z describe the rounded value.
            if (kind == 3) r = dsp_round56(c, r);
            dsp_acc_set(c, d, r);
            uint32_t sr = sr_of(c) & ~(uint32_t)DSP_SR_V;
            if (ov) sr |= DSP_SR_V | DSP_SR_L;
            sr_of(c) = sr;
            dsp_flags56(c, r);
        }
    } else if constexpr (OP >= 0x40) {
        constexpr int src = k_src24[(OP >> 4) & 3];
        uint32_t s = c->registers[src];
        // Arithmetic widens the source to bits 47-24 of a 56-bit operand, while or, eor and and
        // work on the middle word alone. The transfer (low == 1) also sets the extension word,
        // zeroes the low word and leaves the flags alone.
        if constexpr (low == 0) op_add(c, d, dsp_widen24(s));
        else if constexpr (low == 1) dsp_acc_write24(c, d, s);
        else if constexpr (low == 2) set_d1(c, d, c->registers[DSP_REG_A1 + d] | s, -1);
        else if constexpr (low == 3) set_d1(c, d, c->registers[DSP_REG_A1 + d] ^ s, -1);
        else if constexpr (low == 4) op_sub(c, d, dsp_widen24(s));
        else if constexpr (low == 5) op_cmp(c, dsp_acc_get(c, d), dsp_widen24(s));
        else if constexpr (low == 6) set_d1(c, d, c->registers[DSP_REG_A1 + d] & s, -1);
        else op_cmp(c, abs56(dsp_acc_get(c, d)), abs56(dsp_widen24(s)));
    } else if constexpr (OP >= 0x20) {
        // For add, adc, sub and sbc this bit picks the X or Y pair. For the other four values of
        // low it picks between two operations on the accumulator: asr/asl, lsr/lsl, abs/neg and
        // ror/rol.
        constexpr bool y = (OP >> 4) & 1;
        constexpr int hi = y ? DSP_REG_Y1 : DSP_REG_X1, lo = y ? DSP_REG_Y0 : DSP_REG_X0;
        if constexpr (low == 0) op_add(c, d, pair48(c, hi, lo));
        else if constexpr (low == 1) op_adc(c, d, pair48(c, hi, lo));
        else if constexpr (low == 2) { if (y) op_asl(c, d); else op_asr(c, d); }
        else if constexpr (low == 3) op_shift1(c, d, y ? 1 : 0);
        else if constexpr (low == 4) op_sub(c, d, pair48(c, hi, lo));
        else if constexpr (low == 5) op_sbc(c, d, pair48(c, hi, lo));
        else if constexpr (low == 6) op_absneg(c, d, y);
        else op_shift1(c, d, y ? 3 : 2);
    } else if constexpr ((OP & 0x10) == 0) {
        // Byte 0x00 matches no branch, so its function is empty: a move with no ALU operation.
        if constexpr (low == 1) {
            // The copy goes word by word, relying on the registers of A and B alternating from
            // DSP_REG_A0 on. No flags change.
            for (int i = 0; i < 3; i++)
                c->registers[DSP_REG_A0 + 2 * i + d] = c->registers[DSP_REG_A0 + 2 * i + (d ^ 1)];
        }
        else if constexpr (low == 2) op_addr(c, d, false);
        else if constexpr (low == 3) op_tst(c, d);
        else if constexpr (low == 5) op_cmp(c, dsp_acc_get(c, d), dsp_acc_get(c, d ^ 1));
        else if constexpr (low == 6) op_addr(c, d, true);
        else if constexpr (low == 7) op_cmp(c, abs56(dsp_acc_get(c, d)), abs56(dsp_acc_get(c, d ^ 1)));
    } else {
        if constexpr (low == 0) op_add(c, d, dsp_acc_get(c, d ^ 1));
        else if constexpr (low == 1) op_rnd(c, d);
        else if constexpr (low == 2) op_addl(c, d, false);
        else if constexpr (low == 3) op_clr(c, d);
        else if constexpr (low == 4) op_sub(c, d, dsp_acc_get(c, d ^ 1));
        else if constexpr (low == 5) op_max(c);
        else if constexpr (low == 6) op_addl(c, d, true);
        else set_d1(c, d, ~c->registers[DSP_REG_A1 + d], -1);
    }
}

template <size_t... I> static constexpr auto make_alu_fns(std::index_sequence<I...>)
{
    // Functions exist for the undefined bytes too. dsp_alu_build is what keeps those out of
    // g_dsp_alu.
    return std::array<NcDspEmu, 256>{alu_op<I>...};
}
static const std::array<NcDspEmu, 256> k_alu_fns = make_alu_fns(std::make_index_sequence<256>{});

// Which bytes name an operation: rows of (mask, value, family). Bytes no row claims are undefined;
// a byte claimed twice is a table fault.
struct NcDspAluRow { uint8_t mask, value; const char *family; };
// Mask 0xF7 ignores the accumulator bit, so one row covers both destinations: 0x0A & 0xF7 is 0x02,
// addr into B. max takes the full mask because it writes B alone, which leaves 0x15 undefined. A
// value must have no bits outside its mask, or the row matches nothing.
static const NcDspAluRow k_alu_rows[] = {
    {0xFF, 0x00, "move"},
    {0xF7, 0x01, "tfr acc"}, {0xF7, 0x02, "addr"}, {0xF7, 0x03, "tst"}, {0xF7, 0x05, "cmp acc"},
    {0xF7, 0x06, "subr"}, {0xF7, 0x07, "cmpm acc"},
    {0xF7, 0x10, "add acc"}, {0xF7, 0x11, "rnd"}, {0xF7, 0x12, "addl"}, {0xF7, 0x13, "clr"},
    {0xF7, 0x14, "sub acc"}, {0xFF, 0x1D, "max"}, {0xF7, 0x16, "subl"}, {0xF7, 0x17, "not"},
    {0xE0, 0x20, "add/adc/shift/sub/sbc/abs/neg/rotate X or Y"},
    {0xC0, 0x40, "add/tfr/or/eor/sub/cmp/and/cmpm 24-bit source"},
    {0x80, 0x80, "mpy/mpyr/mac/macr"},
};

// Fills g_dsp_alu and must run before an instruction is dispatched, as the entries are null until
// then. Two rows claiming the same byte stop the program here, so the order of the rows never
// decides which operation runs.
void dsp_alu_build(void)
{
    const char *owner[256] = {};
    for (const NcDspAluRow &row : k_alu_rows) {
        for (unsigned b = 0; b < 256; b++) {
            if ((b & row.mask) != row.value) continue;
            if (owner[b]) {
                nc_log(k_tag, "dsp: ALU byte 0x%02x claimed by \"%s\" and \"%s\"", b, owner[b],
                       row.family);
                abort();
            }
            owner[b] = row.family;
        }
    }
    for (unsigned b = 0; b < 256; b++) g_dsp_alu[b] = owner[b] ? k_alu_fns[b] : emu_undefined;
}

// ---- parallel moves ----------------------------------------------------------------------------

static inline void run_alu(NcDspCore *c) { g_dsp_alu[c->cur_inst & 0xFF](c); }

static void emu_pm_0(NcDspCore *c) { emu_undefined(c); }

// These tables turn a 2-bit field into a move register. Entries 2 and 3 are whole accumulators, so
// reading them passes through scaling and the limiter and writing them sets all three words.
static const int k_xr_mem[4] = {DSP_REG_X0, DSP_REG_X1, DSP_REG_A, DSP_REG_B};
static const int k_ry_mem[4] = {DSP_REG_Y0, DSP_REG_Y1, DSP_REG_A, DSP_REG_B};

// One memory move together with a copy from an accumulator to a data register of the other pair.
// Bit 14 chooses Y memory with a copy into X0/X1, or X memory with a copy into Y0/Y1, and the
// register fields shift with it. For 0x17 in the top byte and bit 14 clear, memory pairs with X1
// while B is copied to Y1.
static void emu_pm_1(NcDspCore *c)
{
    uint32_t op = c->cur_inst, addr;
    bool imm = emu_calc_ea(c, (op >> 8) & 0x3F, &addr);
    bool w = op & 0x8000, ry = op & 0x4000;
    int space = ry ? 1 : 0;
    int mreg = ry ? k_ry_mem[(op >> 16) & 3] : k_xr_mem[(op >> 18) & 3];
    int xacc = ry ? (op >> 19) & 1 : (op >> 17) & 1;
    int xdst = ry ? DSP_REG_X0 + (int)((op >> 18) & 1) : DSP_REG_Y0 + (int)((op >> 16) & 1);
    // When emu_calc_ea reports an immediate, addr holds the operand itself and memory is not read.
    uint32_t mval = w ? (imm ? addr : dsp_read_xy(c, space, addr)) : dsp_reg_read24(c, mreg);
    // Read before run_alu so the copy carries the old accumulator. The read may also set L through
    // the limiter.
    uint32_t xval = dsp_acc_read24(c, xacc);
    run_alu(c);
    if (w) dsp_reg_write24(c, mreg, mval);
    else dsp_write_xy(c, space, addr, mval);
    c->registers[xdst] = xval;
}

// Data registers and whole accumulators take the byte as a fraction in bits 23-16, other registers
// as a plain integer in the low bits. 0x80 becomes 0x800000 in X0, and in A it also sets the
// extension word to 0xFF.
static inline void write_immediate(NcDspCore *c, int reg, uint32_t byte)
{
    switch (reg) {
    case DSP_REG_X0: case DSP_REG_X1: case DSP_REG_Y0: case DSP_REG_Y1:
    case DSP_REG_A: case DSP_REG_B:
        dsp_reg_write24(c, reg, byte << 16);
        break;
    default:
        c->registers[reg] = byte & k_dsp_reg_mask[reg];
    }
}

// The tests run from the most specific encoding to the least: no move, address update, register to
// register, and last the immediate load. The first two also have bits 19-18 clear, so the register
// test would swallow them if it came first.
static void emu_pm_2(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    if ((op & 0xFFFF00) == 0x200000) {
        run_alu(c);
        return;
    }
    if ((op & 0xFFE000) == 0x204000) {
        uint32_t addr;
        // Called for its update of the address register. The computed address is not used.
        emu_calc_ea(c, (op >> 8) & 0x1F, &addr);
        run_alu(c);
        return;
    }
    if (((op >> 18) & 3) == 0) {
        int src = (op >> 13) & 0x1F, dst = (op >> 8) & 0x1F;
        uint32_t v = dsp_reg_read24(c, src);
        run_alu(c);
        // Written after the operation, so when both target the same accumulator the moved value is
        // the one that stays.
        dsp_reg_write24(c, dst, v);
        return;
    }
    run_alu(c);
    // Bits 19-18 are not both clear here and bit 20 is, so the register number lies between 4 and
    // 15. emu_pm_3 covers 16 to 31.
    write_immediate(c, (op >> 16) & 0x1F, (op >> 8) & 0xFF);
}

static void emu_pm_3(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    run_alu(c);
    write_immediate(c, (op >> 16) & 0x1F, (op >> 8) & 0xFF);
}

// A single X or Y memory move. Bit 14 chooses a computed address or a 6-bit absolute one, bit 15
// loads the register rather than storing it, and bit 19 chooses the memory.
static void emu_pm_5(NcDspCore *c)
{
    uint32_t op = c->cur_inst, addr;
    bool imm = false;
    if (op & 0x4000) imm = emu_calc_ea(c, (op >> 8) & 0x3F, &addr);
    else addr = (op >> 8) & 0x3F;
    // The register number is split around the memory bit: 0x56 in the top byte gives 1 << 3 | 6 =
    // 14, in X memory.
    int reg = (int)(((op >> 20) & 3) << 3 | ((op >> 16) & 7));
    int space = (op >> 19) & 1;
    if (op & 0x8000) {
        uint32_t v = imm ? addr : dsp_read_xy(c, space, addr);
        run_alu(c);
        dsp_reg_write24(c, reg, v);
    } else {
        uint32_t v = dsp_reg_read24(c, reg);
        run_alu(c);
        dsp_write_xy(c, space, addr, v);
    }
}

static void emu_pm_4(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    // With bit 18 set the word is an ordinary memory move to or from registers 4 to 7. Otherwise
    // it is a long move, with the high word in X memory and the low word in Y memory at the same
    // address.
    if (op & 0x40000) {
        emu_pm_5(c);
        return;
    }
    uint32_t addr;
    if (op & 0x4000) emu_calc_ea(c, (op >> 8) & 0x3F, &addr);
    else addr = (op >> 8) & 0x3F;
    // Codes 0 to 3 move raw register pairs, 4 and 5 a whole accumulator with its low word, 6 and 7
    // both accumulators as one 24-bit word each.
    int code = (int)(((op >> 19) & 1) << 2 | ((op >> 16) & 3));
    if (op & 0x8000) {
        uint32_t xw = dsp_read_x(c, addr), yw = dsp_read_y(c, addr);
        run_alu(c);
        uint32_t *r = c->registers;
        switch (code) {
        case 0: r[DSP_REG_A1] = xw & 0xFFFFFF; r[DSP_REG_A0] = yw & 0xFFFFFF; break;
        case 1: r[DSP_REG_B1] = xw & 0xFFFFFF; r[DSP_REG_B0] = yw & 0xFFFFFF; break;
        case 2: r[DSP_REG_X1] = xw & 0xFFFFFF; r[DSP_REG_X0] = yw & 0xFFFFFF; break;
        case 3: r[DSP_REG_Y1] = xw & 0xFFFFFF; r[DSP_REG_Y0] = yw & 0xFFFFFF; break;
        case 4: case 5: {
            int d = code - 4;
            // This write zeroes the low word, so the Y word has to be stored after it.
            dsp_acc_write24(c, d, xw);
            r[DSP_REG_A0 + d] = yw & 0xFFFFFF;
            break;
        }
        case 6: dsp_acc_write24(c, 0, xw); dsp_acc_write24(c, 1, yw); break;
        default: dsp_acc_write24(c, 1, xw); dsp_acc_write24(c, 0, yw); break;
        }
        return;
    }
    uint32_t xw, yw, *r = c->registers;
    switch (code) {
    case 0: xw = r[DSP_REG_A1]; yw = r[DSP_REG_A0]; break;
    case 1: xw = r[DSP_REG_B1]; yw = r[DSP_REG_B0]; break;
    case 2: xw = r[DSP_REG_X1]; yw = r[DSP_REG_X0]; break;
    case 3: xw = r[DSP_REG_Y1]; yw = r[DSP_REG_Y0]; break;
    case 4: case 5: {
        int d = code - 4;
        uint32_t l_before = r[DSP_REG_SR] & DSP_SR_L;
        // L is sticky, so an earlier limit would look like one from this read. It is cleared for
        // the read and the saved bit is merged back afterwards.
        r[DSP_REG_SR] &= ~(uint32_t)DSP_SR_L;
        xw = dsp_acc_read24(c, d);
        bool hit = r[DSP_REG_SR] & DSP_SR_L;   // the limiter acted: the low word saturates too
        r[DSP_REG_SR] |= l_before;
        // The pair saturates as one 48-bit value: a positive overflow stores 0x7FFFFF:0xFFFFFF, a
        // negative one 0x800000:0x000000.
        yw = hit ? ((xw & 0x800000) ? 0 : 0xFFFFFF) : r[DSP_REG_A0 + d];
        break;
    }
    case 6: xw = dsp_acc_read24(c, 0); yw = dsp_acc_read24(c, 1); break;
    default: xw = dsp_acc_read24(c, 1); yw = dsp_acc_read24(c, 0); break;
    }
    run_alu(c);
    dsp_write_x(c, addr, xw);
    dsp_write_y(c, addr, yw);
}

// XY address of register n with a 2-bit mode: 0 (Rn), 1 (Rn)+Nn, 2 (Rn)-, 3 (Rn)+.
static inline __attribute__((always_inline)) uint32_t xy_ea(NcDspCore *c, uint32_t n, uint32_t mode)
{
    // The address before the update is what gets returned; the step affects the next use of the
    // register.
    uint32_t a = c->registers[DSP_REG_R0 + n];
    if (mode) {
        int16_t delta = mode == 1 ? (int16_t)c->registers[DSP_REG_N0 + n] : mode == 2 ? -1 : 1;
        // Linear addressing is handled in place as the common shortcut, with the same result as
        // dsp_rn_step. Modulo and reverse-carry modifiers go through emu_update_rn.
        if ((c->registers[DSP_REG_M0 + n] & 0xFFFF) == 0xFFFF)
            c->registers[DSP_REG_R0 + n] = (a + (uint32_t)(int32_t)delta) & 0xFFFF;
        else
            emu_update_rn(c, n, delta);
    }
    return a;
}

// XY moves with the ALU operation of byte ALU inlined, or (ALU < 0) looked up.
template <int ALU> static void pm8(NcDspCore *c)
{
    uint32_t op = c->cur_inst;
    uint32_t xn = (op >> 8) & 7;
    // The top bit of the Y address register is the inverse of the X one, so the two come from
    // opposite halves of R0-R7 and their updates cannot collide. With R1 for X, Y uses one of R4
    // to R7.
    uint32_t yn = ((1 - ((op >> 10) & 1)) << 2) | ((op >> 13) & 3);
    uint32_t xa = xy_ea(c, xn, (op >> 11) & 3);
    uint32_t ya = xy_ea(c, yn, (op >> 20) & 3);
    int xreg = k_xr_mem[(op >> 18) & 3], yreg = k_ry_mem[(op >> 16) & 3];
    bool xload = op & 0x8000, yload = op & 0x400000;
    // Both sources are sampled before the operation and before either destination is written, so a
    // store sends out the old register even when the other move loads it.
    uint32_t xv = xload ? dsp_read_x(c, xa) : dsp_reg_read24(c, xreg);
    uint32_t yv = yload ? dsp_read_y(c, ya) : dsp_reg_read24(c, yreg);
    if constexpr (ALU < 0) run_alu(c);
    else alu_op<(unsigned)ALU>(c);
    if (xload) dsp_reg_write24(c, xreg, xv);
    else dsp_write_x(c, xa, xv);
    if (yload) dsp_reg_write24(c, yreg, yv);
    else dsp_write_y(c, ya, yv);
}

// The form that looks its operation up at run time. dsp_parallel_handler falls back to it for
// undefined ALU bytes, which then reach emu_undefined through the table.
static void emu_pm_8(NcDspCore *c) { pm8<-1>(c); }

template <size_t... I> static constexpr auto make_pm8_fns(std::index_sequence<I...>)
{
    return std::array<NcDspEmu, 256>{pm8<(int)I>...};
}
static const std::array<NcDspEmu, 256> k_pm8_fns = make_pm8_fns(std::make_index_sequence<256>{});

// REP of an XY-move multiply whose moves load x0/x1 and y0/y1: the two address registers, the four
// data registers and the accumulator stay in locals, and the condition codes are set once, from the
// last result (V of the last addition, L of any).
template <unsigned OP> static void rep_mul(NcDspCore *c, uint32_t op, uint32_t count)
{
    constexpr int d = (OP >> 3) & 1;
    constexpr int s1 = k_mul_pair[(OP >> 4) & 7][0], s2 = k_mul_pair[(OP >> 4) & 7][1];
    constexpr bool neg = (OP >> 2) & 1;
    constexpr unsigned kind = OP & 3;   // mpy, mpyr, mac, macr
    uint32_t *r = c->registers;
    uint32_t xn = (op >> 8) & 7, yn = ((1 - ((op >> 10) & 1)) << 2) | ((op >> 13) & 3);
    uint32_t xmode = (op >> 11) & 3, ymode = (op >> 20) & 3;
    bool x1_dst = (op >> 18) & 1, y1_dst = (op >> 16) & 1;
    // a step of 0 stands for no update (mode (Rn)); a real step of 0 ((Rn)+Nn with Nn = 0) keeps Rn too
    auto step_of = [&](uint32_t n, uint32_t mode) -> int16_t {
        return mode == 0 ? 0 : mode == 1 ? (int16_t)r[DSP_REG_N0 + n] : mode == 2 ? -1 : 1;
    };
    // Modifier and offset are read once, since the loop writes nothing but R, data registers and
    // one accumulator.
    uint32_t rx = r[DSP_REG_R0 + xn], mx = r[DSP_REG_M0 + xn] & 0xFFFF, nx = r[DSP_REG_N0 + xn] & 0xFFFF;
    uint32_t ry = r[DSP_REG_R0 + yn], my = r[DSP_REG_M0 + yn] & 0xFFFF, ny = r[DSP_REG_N0 + yn] & 0xFFFF;
    int16_t dx = step_of(xn, xmode), dy = step_of(yn, ymode);
    uint32_t x0 = r[DSP_REG_X0], x1 = r[DSP_REG_X1], y0 = r[DSP_REG_Y0], y1 = r[DSP_REG_Y1];
    auto val = [&](int reg) { return reg == DSP_REG_X0 ? x0 : reg == DSP_REG_X1 ? x1 : reg == DSP_REG_Y0 ? y0 : y1; };
    int64_t acc = dsp_acc_get(c, d);
    bool ov = false, any_ov = false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t xa = rx, ya = ry;
        // The mode decides whether to step, not the delta: under reverse carry dsp_rn_step ignores
        // the delta, so a delta of 0 would still move Rn.
        if (xmode) rx = dsp_rn_step(rx, mx, nx, dx);
        if (ymode) ry = dsp_rn_step(ry, my, ny, dy);
        uint32_t xv = dsp_read_x(c, xa), yv = dsp_read_y(c, ya);
        // The product uses the data registers as they were before this iteration's loads, so the
        // values read now are multiplied in the next iteration and the last pair read is left in
        // the registers.
        int64_t p = product(val(s1), val(s2), neg);
        if constexpr (kind < 2) {
            acc = kind == 1 ? dsp_round56(c, p) : dsp_sext56((uint64_t)p);
        } else {
            bool cy;
            acc = dsp_add56(acc, p, &cy, &ov);
            if constexpr (kind == 3) acc = dsp_round56(c, acc);
            // ov is replaced by each addition and ends as V of the last one, while any_ov gathers
            // them for the sticky L.
            any_ov |= ov;
        }
        xv &= 0xFFFFFF;
        yv &= 0xFFFFFF;
        if (x1_dst) x1 = xv;
        else x0 = xv;
        if (y1_dst) y1 = yv;
        else y0 = yv;
    }
    // The address registers differ by construction, so neither write-back overwrites the other.
    r[DSP_REG_R0 + xn] = rx;
    r[DSP_REG_R0 + yn] = ry;
    r[DSP_REG_X0] = x0;
    r[DSP_REG_X1] = x1;
    r[DSP_REG_Y0] = y0;
    r[DSP_REG_Y1] = y1;
    dsp_acc_set(c, d, acc);
    uint32_t sr = sr_of(c) & ~(uint32_t)DSP_SR_V;
    if (ov) sr |= DSP_SR_V;
    if (any_ov) sr |= DSP_SR_L;
    sr_of(c) = sr;
    // E, U, N and Z depend on the latest result alone, so computing them once matches computing
    // them in each iteration.
    dsp_flags56(c, acc);
}

template <size_t... I> static constexpr auto make_rep_mul_fns(std::index_sequence<I...>)
{
    return std::array<NcDspRepKernel, 128>{rep_mul<0x80 + I>...};
}
static const std::array<NcDspRepKernel, 128> k_rep_mul_fns = make_rep_mul_fns(std::make_index_sequence<128>{});

// Indexed by bits 23-20. The upper eight entries are the same because, once bit 23 is set, bits
// 22-20 hold the direction and address mode of the Y move.
const NcDspEmu k_dsp_parmove[16] = {
    emu_pm_0, emu_pm_1, emu_pm_2, emu_pm_3, emu_pm_4, emu_pm_5, emu_pm_5, emu_pm_5,
    emu_pm_8, emu_pm_8, emu_pm_8, emu_pm_8, emu_pm_8, emu_pm_8, emu_pm_8, emu_pm_8,
};

NcDspEmu dsp_parallel_handler(uint32_t op)
{
    unsigned alu = op & 0xFF;
    // Checked first because k_alu_fns and k_pm8_fns also hold functions for undefined bytes, and
    // those would pass silently.
    if (g_dsp_alu[alu] == emu_undefined) return k_dsp_parmove[(op >> 20) & 0xF];
    if ((op & 0xFFFF00) == 0x200000) return g_dsp_alu[alu];   // no move at all
    if (op >= 0x800000) return k_pm8_fns[alu];
    return k_dsp_parmove[(op >> 20) & 0xF];
}

NcDspRepKernel dsp_rep_kernel(uint32_t op)
{
    if (op < 0x800000 || !(op & 0x80)) return nullptr;
    // Both moves must be loads, into x0/x1 and y0/y1. A move to or from an accumulator would touch
    // the value rep_mul keeps in a local.
    if (!(op & 0x8000) || !(op & 0x400000) || ((op >> 18) & 3) > 1 || ((op >> 16) & 3) > 1) return nullptr;
    // No check for undefined bytes is needed, as one row of k_alu_rows claims the whole range from
    // 0x80 up.
    return k_rep_mul_fns[(op & 0xFF) - 0x80];
}
