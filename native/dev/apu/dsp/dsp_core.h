// Helpers shared by the DSP56300 core's units (dsp_cpu, dsp_ops, dsp_alu): the opcode row record,
// fast memory paths, accumulator reads and writes with limiting, the 56-bit condition codes and
// convergent rounding. Internal to native/dev/apu/dsp/.
//
// Threads: as dsp_cpu.h (the thread that runs the core, no locks).
#pragma once

#include "native/dev/apu/dsp/dsp_cpu.h"

#define DSP_M56 0x00FFFFFFFFFFFFFFull
// The small helpers below are inlined everywhere: the ALU unit's specialised handlers would otherwise
// use up the compiler's inlining budget for the rest of the unit.
#define DSP_INLINE static inline __attribute__((always_inline))

struct NcDspOpcode {
    const char *templ;                // 24 characters, bit 23 first; '0'/'1' fixed, letters fields
    const char *name;
    NcDspEmu emu;                     // null: the undefined handler
    bool (*match)(uint32_t op);       // extra predicate, or null
};

// Non-parallel rows in match order, and the parallel tables.
extern const NcDspOpcode k_dsp_nonparallel[];
extern const int k_dsp_nonparallel_count;
extern NcDspEmu g_dsp_alu[256];
extern const NcDspEmu k_dsp_parmove[16];
void dsp_alu_build(void);
// The handler of a parallel instruction word (bits 23-20 not all clear): a form specialised to its
// ALU byte where there is one, else the move form's generic handler.
NcDspEmu dsp_parallel_handler(uint32_t op);
// Runs count iterations (count >= 1) of a repeated XY-move multiply (op as dsp_rep_kernel accepted it)
// with no bookkeeping but the instruction's own effects.
typedef void (*NcDspRepKernel)(NcDspCore *c, uint32_t op, uint32_t count);
// The batch kernel of a parallel word under REP, or null when it has none.
NcDspRepKernel dsp_rep_kernel(uint32_t op);
void emu_undefined(NcDspCore *c);
bool dsp_match_mmmrrr(uint32_t op);
// The stack pop with its error rule; SSH read as a source pops.
uint32_t dsp_read_reg_source(NcDspCore *c, int reg);

DSP_INLINE uint32_t &dsp_r(NcDspCore *c, int n) { return c->registers[n]; }

DSP_INLINE uint32_t dsp_read_x(NcDspCore *c, uint32_t a)
{
    if (a < 0xC00) return c->xram[a];
    return dsp56k_read_memory(c, 0, a);
}
DSP_INLINE uint32_t dsp_read_y(NcDspCore *c, uint32_t a)
{
    if (a < DSP_YRAM_SIZE) return c->yram[a];
    return dsp56k_read_memory(c, 1, a);
}
DSP_INLINE uint32_t dsp_read_xy(NcDspCore *c, int space, uint32_t a)
{
    return space ? dsp_read_y(c, a) : dsp_read_x(c, a);
}
DSP_INLINE void dsp_write_x(NcDspCore *c, uint32_t a, uint32_t v)
{
    if (a < 0xC00) c->xram[a] = v;
    else dsp56k_write_memory(c, 0, a, v);
}
DSP_INLINE void dsp_write_y(NcDspCore *c, uint32_t a, uint32_t v)
{
    if (a < DSP_YRAM_SIZE) c->yram[a] = v;
    else dsp56k_write_memory(c, 1, a, v);
}
DSP_INLINE void dsp_write_xy(NcDspCore *c, int space, uint32_t a, uint32_t v)
{
    if (space) dsp_write_y(c, a, v);
    else dsp_write_x(c, a, v);
}

// An address register's value rn after a step of delta under its modifier m: linear (0xFFFF), reverse
// carry (0; nn is the offset register), modulo m + 1 (up to 0x7FFF); other modifiers leave it alone.
// Inline: the XY moves of filter loops run it twice an instruction.
uint32_t dsp_rn_reverse(uint32_t rn, uint32_t nn);
static inline uint32_t dsp_rn_step(uint32_t rn, uint32_t m, uint32_t nn, int16_t delta)
{
    if (m == 0xFFFF) return (rn + (uint32_t)(int32_t)delta) & 0xFFFF;
    if (m == 0) return dsp_rn_reverse(rn, nn);
    if (m > 0x7FFF) return rn;
    int32_t modulo = (int32_t)m + 1;
    int32_t size = 1 << (32 - __builtin_clz(m));   // smallest power of two >= modulo
    uint32_t lobound = rn & ~(uint32_t)(size - 1) & 0xFFFF;
    uint32_t hibound = lobound + (uint32_t)modulo - 1;
    int32_t d = delta;
    uint32_t r0 = rn;
    if (d > modulo) {
        while (d > size) { r0 += (uint32_t)size; d -= size; }
    }
    int32_t r = (int16_t)((r0 + (uint32_t)d) & 0xFFFF);
    if (d != modulo) {
        if (r > (int32_t)hibound) r -= modulo;
        else if (r < (int32_t)lobound) r += modulo;
    }
    return (uint32_t)r & 0xFFFF;
}
static inline void emu_update_rn(NcDspCore *c, uint32_t n, int16_t delta)
{
    uint32_t &rn = c->registers[DSP_REG_R0 + n];
    rn = dsp_rn_step(rn, c->registers[DSP_REG_M0 + n] & 0xFFFF, c->registers[DSP_REG_N0 + n] & 0xFFFF, delta);
}

// The extension word at PC + 1 (0 and one log line beyond P memory).
uint32_t dsp_read_ext(NcDspCore *c);

// Accumulator d (0 A, 1 B) as a sign-extended 56-bit value, and back.
DSP_INLINE int64_t dsp_acc_get(const NcDspCore *c, int d)
{
    uint64_t v = ((uint64_t)(c->registers[DSP_REG_A2 + d] & 0xFF) << 48) |
                 ((uint64_t)(c->registers[DSP_REG_A1 + d] & 0xFFFFFF) << 24) |
                 (c->registers[DSP_REG_A0 + d] & 0xFFFFFF);
    return (int64_t)(v << 8) >> 8;
}
DSP_INLINE void dsp_acc_set(NcDspCore *c, int d, int64_t v)
{
    c->registers[DSP_REG_A2 + d] = (uint32_t)(v >> 48) & 0xFF;
    c->registers[DSP_REG_A1 + d] = (uint32_t)(v >> 24) & 0xFFFFFF;
    c->registers[DSP_REG_A0 + d] = (uint32_t)v & 0xFFFFFF;
}
// A 24-bit register widened to 56 bits at bits 47-24.
DSP_INLINE int64_t dsp_widen24(uint32_t s)
{
    return (int64_t)((uint64_t)(s & 0xFFFFFF) << 40) >> 16;
}
DSP_INLINE int64_t dsp_sext56(uint64_t v) { return (int64_t)(v << 8) >> 8; }

// The 24-bit accumulator read: scaling, then the limiter (which sets L).
DSP_INLINE uint32_t dsp_acc_read24(NcDspCore *c, int d)
{
    uint32_t e = c->registers[DSP_REG_A2 + d] & 0xFF;
    uint32_t a1 = c->registers[DSP_REG_A1 + d];
    uint32_t v;
    switch ((c->registers[DSP_REG_SR] >> 10) & 3) {
    case 1: v = (((e << 24) + a1) >> 1) & 0xFFFFFF; break;
    case 2: v = ((a1 << 1) | ((c->registers[DSP_REG_A0 + d] >> 23) & 1)) & 0xFFFFFF; break;
    default: v = a1; break;
    }
    if ((e == 0 && !(v & 0x800000)) || (e == 0xFF && (v & 0x800000))) return v;
    c->registers[DSP_REG_SR] |= DSP_SR_L;
    return (e & 0x80) ? 0x800000 : 0x7FFFFF;
}
// The 24-bit accumulator write: A1 = v, A2 = its sign, A0 = 0.
DSP_INLINE void dsp_acc_write24(NcDspCore *c, int d, uint32_t v)
{
    v &= 0xFFFFFF;
    c->registers[DSP_REG_A1 + d] = v;
    c->registers[DSP_REG_A2 + d] = (v & 0x800000) ? 0xFF : 0;
    c->registers[DSP_REG_A0 + d] = 0;
}
// A register as a move source: A/B through the 24-bit read, others as stored.
DSP_INLINE uint32_t dsp_reg_read24(NcDspCore *c, int reg)
{
    if (reg == DSP_REG_A || reg == DSP_REG_B) return dsp_acc_read24(c, reg - DSP_REG_A);
    return c->registers[reg];
}
// A register as a move destination: A/B through the 24-bit write, others cut to their width.
DSP_INLINE void dsp_reg_write24(NcDspCore *c, int reg, uint32_t v)
{
    if (reg == DSP_REG_A || reg == DSP_REG_B) dsp_acc_write24(c, reg - DSP_REG_A, v);
    else c->registers[reg] = v & k_dsp_reg_mask[reg];
}

// E, U, N, Z of a 56-bit result under the scaling mode (all cleared in mode 11).
static inline void dsp_flags56(NcDspCore *c, int64_t r)
{
    uint32_t sr = c->registers[DSP_REG_SR] & ~(uint32_t)(DSP_SR_E | DSP_SR_U | DSP_SR_N | DSP_SR_Z);
    uint64_t u = (uint64_t)r & DSP_M56;
    switch ((sr >> 10) & 3) {
    case 0: {
        uint32_t t = (uint32_t)(u >> 47) & 0x1FF;
        if (t != 0 && t != 0x1FF) sr |= DSP_SR_E;
        if (((u >> 47) & 1) == ((u >> 46) & 1)) sr |= DSP_SR_U;
        break;
    }
    case 1: {
        uint32_t t = (uint32_t)(u >> 48) & 0xFF;
        if (t != 0 && t != 0xFF) sr |= DSP_SR_E;
        if (((u >> 48) & 1) == ((u >> 47) & 1)) sr |= DSP_SR_U;
        break;
    }
    case 2: {
        uint32_t t = (uint32_t)(u >> 46) & 0x3FF;
        if (t != 0 && t != 0x3FF) sr |= DSP_SR_E;
        if (((u >> 46) & 1) == ((u >> 45) & 1)) sr |= DSP_SR_U;
        break;
    }
    default:
        c->registers[DSP_REG_SR] = sr;
        return;
    }
    if (u >> 55) sr |= DSP_SR_N;
    if (u == 0) sr |= DSP_SR_Z;
    c->registers[DSP_REG_SR] = sr;
}

// 56-bit addition and subtraction with carry/borrow out of bit 55 and signed overflow.
DSP_INLINE int64_t dsp_add56(int64_t a, int64_t b, bool *carry, bool *ovf)
{
    uint64_t s = ((uint64_t)a & DSP_M56) + ((uint64_t)b & DSP_M56);
    *carry = (s >> 56) & 1;
    int64_t r = dsp_sext56(s);
    *ovf = ((a < 0) == (b < 0)) && ((r < 0) != (a < 0));
    return r;
}
DSP_INLINE int64_t dsp_sub56(int64_t a, int64_t b, bool *borrow, bool *ovf)
{
    uint64_t s = ((uint64_t)a & DSP_M56) - ((uint64_t)b & DSP_M56);
    *borrow = (s >> 56) & 1;
    int64_t r = dsp_sext56(s);
    *ovf = ((a < 0) != (b < 0)) && ((r < 0) != (a < 0));
    return r;
}
// C, V (and L with V), then E U N Z of the result.
static inline void dsp_ccr56(NcDspCore *c, int64_t r, bool carry, bool ovf)
{
    uint32_t sr = c->registers[DSP_REG_SR] & ~(uint32_t)(DSP_SR_C | DSP_SR_V);
    if (carry) sr |= DSP_SR_C;
    if (ovf) sr |= DSP_SR_V | DSP_SR_L;
    c->registers[DSP_REG_SR] = sr;
    dsp_flags56(c, r);
}

// Convergent rounding at the position the scaling mode gives.
static inline int64_t dsp_round56(const NcDspCore *c, int64_t r)
{
    uint64_t u = (uint64_t)r;
    uint32_t mode = (c->registers[DSP_REG_SR] >> 10) & 3;
    if (mode & 1) {
        u += 1ull << 24;
        if ((u & 0x1FFFFFFull) == 0) u &= ~(1ull << 25);
        u &= ~0x1FFFFFFull;
    } else if (mode == 2) {
        u += 0x400000;
        if ((u & 0x7FFFFFull) == 0) u &= ~(1ull << 23);
        u &= ~0x7FFFFFull;
    } else {
        u += 0x800000;
        if ((u & 0xFFFFFFull) == 0) u &= ~(1ull << 24);
        u &= ~0xFFFFFFull;
    }
    return dsp_sext56(u & DSP_M56);
}
