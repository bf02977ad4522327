// DSP56300 core: memories, peripherals, registers, stack, addressing, conditions, decode, the
// execution loop with its budget, and interrupts.
#include "native/dev/apu/dsp/dsp_core.h"
#include "native/dev/apu/dsp/dsp_dma.h"

#include "native/core/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// Runs a DSP56300 core from P memory under a cycle budget. dsp_run adds cycles to the budget, then
// repeats a step: fetch a word, find its handler, call it, advance the PC, take interrupts.
// Handlers work on the shared NcDspCore and reach memory, registers and the system stack through
// the services here, which report errors by marking interrupts pending. A handler is remembered
// per P address, so code that changes P memory without dsp56k_write_memory has to call
// dsp_flush_decode. dsp_init comes first, because its reset builds the match tables that decoding
// reads.
static const char k_tag[] = "Morvo-apu";

// An instruction word belongs to a row when (op & mask) == value; operand bits are left out of
// mask.
struct NcDspMatch { uint32_t mask, value; };
// One slot of a direct-mapped cache from instruction word to opcode row; a null row marks the slot
// empty.
struct NcDspOpcacheEntry { std::atomic<uint32_t> op; std::atomic<const NcDspOpcode *> row; };

// Decode state shared by both cores (both run on the frame thread).
static NcDspMatch g_matches[256];
static bool g_matches_initialised;
static NcDspOpcacheEntry g_opcache[256];
// Log-once flags: X, Y, P reads and X, Y, P writes; the undefined instruction.
static std::atomic<bool> g_logged_read[3], g_logged_write[3], g_logged_undefined;

// Being a real address, this row lets lookup_opcode cache a failed search too; its null emu makes
// decode_handler pick emu_undefined.
static const NcDspOpcode k_undefined_opcode = {nullptr, "undefined", nullptr, nullptr};

// a and b (14 and 15) have mask 0 because they are views of their a2:a1:a0 and b2:b1:b0 parts and
// go through the accumulator helpers, not through this table.
const uint32_t k_dsp_reg_mask[64] = {
    0, 0, 0, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF,
    0xFFFFFF, 0xFFFFFF, 0xFF, 0xFF, 0xFFFFFF, 0xFFFFFF, 0, 0,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0, 0, 0, 0, 0, 0, 0, 0,
    0xFFFF, 0, 0, 0, 0, 0, 0, 0,
    0, 0xFFFF, 0xFF, 0x3F, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
};

const char *const k_dsp_reg_name[64] = {
    "", "", "", "", "x0", "x1", "y0", "y1", "a0", "b0", "a2", "b2", "a1", "b1", "a", "b",
    "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7",
    "m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "sr", "omr", "sp", "ssh", "ssl", "la", "lc",
};

// P address of each interrupt's two-word vector, by interrupt index: DSP_INT_STACK_ERROR (2) goes
// to 0x02, DSP_INT_TRACE (3) to 0x04.
static const uint16_t k_int_vector[DSP_INTERRUPTS] = {0x00, 0x3E, 0x02, 0x04, 0x06, 0xFF,
                                                       0x20, 0x22, 0x0E, 0x0C, 0x12, 0x10};

static void log_range(bool write, int space)
{
    static const char *const cond[3] = {"address < DSP_XRAM_SIZE", "address < DSP_YRAM_SIZE",
                                        "address < DSP_PRAM_SIZE"};
    std::atomic<bool> &flag = write ? g_logged_write[space] : g_logged_read[space];
    // exchange returns the old flag, so each pairing of space and direction logs its first failure
    // and is silent afterwards.
    if (flag.exchange(true)) return;
    const char *fn = write ? "write_memory_raw" : space == 2 ? "read_memory_p" : "dsp56k_read_memory";
    nc_log(k_tag, "%s: a guest value fails %s; dropped", fn, cond[space]);
}

uint32_t dsp56k_read_memory(NcDspCore *c, int space, uint32_t address)
{
    if (space == 0) {
        if (address >= 0xFFFF80) return c->read_peripheral(c, address);
        // Both windows select the same word by the low 10 bits: 0xC05 and 0x1405 both give
        // mixbuffer[5]. This test has to precede the xram one, since 0xC00-0xFFF is also below
        // DSP_XRAM_SIZE.
        if ((address & 0xFFFC00) == 0xC00 || (address & 0xFFFC00) == 0x1400)
            return c->mixbuffer[address & 0x3FF];
        if (address < DSP_XRAM_SIZE) return c->xram[address];
        log_range(false, 0);
        // An unmapped X address reads as all ones, while Y and P read as 0.
        return 0xFFFFFF;
    }
    if (space == 1) {
        if (address < DSP_YRAM_SIZE) return c->yram[address];
        log_range(false, 1);
        return 0;
    }
    if (address < DSP_PRAM_SIZE) return c->pram[address];
    log_range(false, 2);
    return 0;
}

void dsp56k_write_memory(NcDspCore *c, int space, uint32_t address, uint32_t value)
{
    if (space == 0) {
        if (address >= 0xFFFF80) { c->write_peripheral(c, address, value); return; }
        if ((address & 0xFFFC00) == 0xC00 || (address & 0xFFFC00) == 0x1400) {
            c->mixbuffer[address & 0x3FF] = value;
            return;
        }
        if (address < DSP_XRAM_SIZE) { c->xram[address] = value; return; }
        log_range(true, 0);
        return;
    }
    if (space == 1) {
        if (address < DSP_YRAM_SIZE) { c->yram[address] = value; return; }
        log_range(true, 1);
        return;
    }
    if (address < DSP_PRAM_SIZE) {
        c->pram[address] = value;
        // Forgets the handler chosen for the old word, so self-modifying code is decoded again
        // when the PC next gets here.
        c->decode[address] = nullptr;
        return;
    }
    log_range(true, 2);
}

// Fetches the second word of a two-word instruction. It doesn't touch cur_inst_len; the caller has
// to raise that, as emu_calc_ea does, or the extension word would run as an instruction.
uint32_t dsp_read_ext(NcDspCore *c)
{
    uint32_t a = c->pc + 1;
    if (a < DSP_PRAM_SIZE) return c->pram[a];
    log_range(false, 2);
    return 0;
}

void dsp56k_add_interrupt(NcDspCore *c, int index)
{
    // Level -1 means disabled. Ignoring a request that is already pending keeps interrupt_counter
    // equal to the number of set pending flags, which execute relies on to skip interrupt work.
    if (c->interrupt_ipl[index] == -1 || c->interrupt_is_pending[index]) return;
    c->interrupt_is_pending[index] = 1;
    c->interrupt_counter++;
}

// ---- stack -------------------------------------------------------------------------------------

static void stack_mirror(NcDspCore *c)
{
    // SSH and SSL in the register file are copies of the level SP points at, so code that changes
    // SP or the top entry has to refresh them.
    uint32_t level = c->registers[DSP_REG_SP] & 0xF;
    c->registers[DSP_REG_SSH] = c->stack[0][level];
    c->registers[DSP_REG_SSL] = c->stack[1][level];
}

// Level 0 means an empty stack and holds no data; it is kept at zero.
static void stack_zero_level0(NcDspCore *c)
{
    c->stack[0][0] = 0;
    c->stack[1][0] = 0;
}

// Moves SP up one level and stores the pair there. With ssh_only the SSL word already at that
// level stays, which is what a register write to SSH needs.
void dsp_stack_push(NcDspCore *c, uint32_t ssh, uint32_t ssl, bool ssh_only)
{
    uint32_t sp = c->registers[DSP_REG_SP];
    // Fifteen levels are in use and the error bit (0x10) is clear: the push overflows. SP 0x0F
    // becomes 0x10, the values are dropped and a stack error is raised.
    if ((sp & 0x1F) == 0xF) {
        dsp56k_add_interrupt(c, DSP_INT_STACK_ERROR);
        c->registers[DSP_REG_SP] = (sp & 0x20) | 0x10;
        stack_zero_level0(c);
    } else {
        uint32_t level = (sp & 0xF) + 1;
        c->registers[DSP_REG_SP] = (sp & 0x30) | level;
        // Reached from a low nibble of 15 with the error bit already set, as in SP 0x1F: SP
        // becomes 0x10 and nothing is stored or raised again.
        if (level == 16) {
            stack_zero_level0(c);
        } else {
            c->stack[0][level] = ssh & 0xFFFF;
            if (!ssh_only) c->stack[1][level] = ssl & 0xFFFF;
        }
    }
    stack_mirror(c);
}

// Returns the mirrored SSH and SSL registers, not the stack array, then steps SP down and mirrors
// the new top level.
void dsp_stack_pop(NcDspCore *c, uint32_t *ssh, uint32_t *ssl)
{
    uint32_t sp = c->registers[DSP_REG_SP];
    int level = (int)(sp & 0xF) - 1;
    // Popping an empty stack raises the error once: SP 0 becomes 0x3F through the masked -1, and
    // with bit 0x10 now set, further pops don't raise it.
    if (level == -1 && !(sp & 0x10)) dsp56k_add_interrupt(c, DSP_INT_STACK_ERROR);
    *ssh = c->registers[DSP_REG_SSH];
    *ssl = c->registers[DSP_REG_SSL];
    c->registers[DSP_REG_SP] = (sp & 0x30) | ((uint32_t)level & 0x3F);
    stack_mirror(c);
}

uint32_t dsp_read_reg_source(NcDspCore *c, int reg)
{
    // Reading SSH as a source pops the stack, so a handler must call this once per operand.
    if (reg == DSP_REG_SSH) {
        uint32_t ssh, ssl;
        dsp_stack_pop(c, &ssh, &ssl);
        return ssh;
    }
    if (reg == DSP_REG_A || reg == DSP_REG_B) return dsp_acc_read24(c, reg - DSP_REG_A);
    return c->registers[reg];
}

void dsp_write_reg(NcDspCore *c, int reg, uint32_t value)
{
    switch (reg) {
    case DSP_REG_A:
    case DSP_REG_B:
        dsp_acc_write24(c, reg - DSP_REG_A, value);
        return;
    // Drops bits 7, 12 and 14, which a register write cannot set.
    case DSP_REG_SR: c->registers[reg] = value & 0xAF7F; return;
    case DSP_REG_OMR: c->registers[reg] = value & 0xC7; return;
    case DSP_REG_SP: {
        uint32_t sp = c->registers[DSP_REG_SP];
        // Bits 4 and 5 are the stack's error flags. Once one is set, a write is stored as it is,
        // so a program can clear them. A write that sets one from clear raises a stack error and
        // loses its level: 0x15 written over 0x03 leaves 0x10.
        if (sp & 0x30) {
            c->registers[reg] = value & 0x3F;
        } else if (value & 0x30) {
            dsp56k_add_interrupt(c, DSP_INT_STACK_ERROR);
            c->registers[reg] = value & 0x30;
        } else {
            c->registers[reg] = value & 0x3F;
        }
        stack_mirror(c);
        return;
    }
    case DSP_REG_SSH: dsp_stack_push(c, value, 0, true); return;
    case DSP_REG_SSL: {
        uint32_t level = c->registers[DSP_REG_SP] & 0xF;
        // A write at level 0 stores 0, keeping the empty level zero.
        c->stack[1][level] = level ? (value & 0xFFFF) : 0;
        c->registers[DSP_REG_SSL] = c->stack[1][level];
        return;
    }
    default:
        // The index is wrapped to the 64 registers, and numbers with a zero mask always store 0.
        c->registers[reg & 63] = value & k_dsp_reg_mask[reg & 63];
    }
}

// ---- addressing --------------------------------------------------------------------------------

uint32_t dsp_rn_reverse(uint32_t rn, uint32_t nn)
{
    // Reverse-carry step for bit-reversed buffers: the low k+1 bits, k being the lowest set bit of
    // nn, are mirrored, incremented and mirrored back. With nn = 4, rn runs 0, 4, 2, 6, 1, 5, 3,
    // 7. __builtin_ctz is undefined for 0, so nn = 0 uses 17 bits; the increment then lands in bit
    // 16, is masked off, and a 16-bit rn stays as it was.
    int k = nn ? __builtin_ctz(nn) : 16;
    int bits = k + 1;
    uint32_t mask = (1u << bits) - 1;
    uint32_t low = rn & mask, rev = 0;
    for (int i = 0; i < bits; i++) rev |= ((low >> i) & 1) << (bits - 1 - i);
    rev = (rev + 1) & mask;
    low = 0;
    for (int i = 0; i < bits; i++) low |= ((rev >> i) & 1) << (bits - 1 - i);
    return ((rn & ~mask) | low) & 0xFFFF;
}

bool emu_calc_ea(NcDspCore *c, uint32_t mmmrrr, uint32_t *address)
{
    // Bits 5-3 select the mode and bits 2-0 the register. Modes 0-3 give the old Rn and update it
    // afterwards. The result is true just for mode 6 with a non-zero register field, where the
    // extension word is the operand itself and not an address.
    uint32_t n = mmmrrr & 7;
    // A reference into the register file: after emu_update_rn it reads the updated value, which
    // modes 5 and 7 depend on.
    uint32_t &rn = c->registers[DSP_REG_R0 + n];
    int16_t nn = (int16_t)c->registers[DSP_REG_N0 + n];
    switch ((mmmrrr >> 3) & 7) {
    case 0: *address = rn; emu_update_rn(c, n, (int16_t)-nn); break;
    case 1: *address = rn; emu_update_rn(c, n, nn); break;
    case 2: *address = rn; emu_update_rn(c, n, -1); break;
    case 3: *address = rn; emu_update_rn(c, n, 1); break;
    case 4: *address = rn; break;
    case 5: {
        // Rn + Nn is formed by really updating Rn, so that the register's modifier applies to the
        // sum; Rn is then put back because this mode must not change it.
        uint32_t save = rn;
        emu_update_rn(c, n, nn);
        *address = rn;
        rn = save;
        c->instr_cycle += 2;
        break;
    }
    case 6:
        *address = dsp_read_ext(c);
        // Counts the extension word, so the PC steps over it.
        c->cur_inst_len++;
        c->instr_cycle += 2;
        return n != 0;
    default:
        emu_update_rn(c, n, -1);
        *address = rn;
        c->instr_cycle += 2;
        break;
    }
    return false;
}

bool emu_calc_cc(NcDspCore *c, uint32_t cc)
{
    uint32_t sr = c->registers[DSP_REG_SR];
    bool C = sr & DSP_SR_C, V = sr & DSP_SR_V, Z = sr & DSP_SR_Z, N = sr & DSP_SR_N;
    bool U = sr & DSP_SR_U, E = sr & DSP_SR_E, L = sr & DSP_SR_L;
    // Codes 8-15 are the exact opposites of codes 0-7, so bit 3 inverts a condition: 2 is Z clear,
    // 10 is Z set.
    switch (cc & 15) {
    case 0: return !C;
    case 1: return N == V;
    case 2: return !Z;
    case 3: return !N;
    case 4: return !(Z || (!U && !E));
    case 5: return !E;
    case 6: return !L;
    case 7: return !(Z || (N != V));
    case 8: return C;
    case 9: return N != V;
    case 10: return Z;
    case 11: return N;
    case 12: return Z || (!U && !E);
    case 13: return E;
    case 14: return L;
    default: return Z || (N != V);
    }
}

// ---- decode ------------------------------------------------------------------------------------

bool dsp_match_mmmrrr(uint32_t op)
{
    // Mode 6 uses an extension word and defines just two register values, 0 (absolute address) and
    // 4 (immediate). Any other has bit 8 or 9 set and is refused, so the search moves on to later
    // rows.
    return !(((op >> 11) & 7) == 6 && (op & 0x300));
}

// Templates to mask/value pairs; two rows with the same fixed bits would make one unreachable.
static void build_matches(void)
{
    if (k_dsp_nonparallel_count > 256) abort();
    for (int i = 0; i < k_dsp_nonparallel_count; i++) {
        const char *t = k_dsp_nonparallel[i].templ;
        if (strlen(t) != 24) {
            nc_log(k_tag, "dsp: opcode row %d has a malformed template", i);
            abort();
        }
        uint32_t mask = 0, value = 0;
        for (int b = 0; b < 24; b++) {
            // The first template character is bit 23. Characters other than 0 and 1 are operand
            // bits and stay out of the mask.
            uint32_t bit = 1u << (23 - b);
            if (t[b] == '0' || t[b] == '1') mask |= bit;
            if (t[b] == '1') value |= bit;
        }
        for (int j = 0; j < i; j++) {
            if (g_matches[j].mask == mask && g_matches[j].value == value) {
                nc_log(k_tag, "dsp: opcode rows %d and %d are duplicates", j, i);
                abort();
            }
        }
        g_matches[i] = {mask, value};
    }
    // The parallel decoder's tables are built before the flag is set, so a set flag means both
    // halves of decoding are ready.
    dsp_alu_build();
    g_matches_initialised = true;
}

static const NcDspOpcode *lookup_opcode(uint32_t op)
{
    // Folds the word's bytes into a slot number: 0x0BC080 gives 0x80 ^ 0xC0 ^ 0x0B = 0x4B.
    // Different words share slots, so the stored op is compared before a hit counts.
    uint32_t h = (op ^ op >> 8 ^ op >> 16 ^ op >> 24) & 0xFF;
    NcDspOpcacheEntry &e = g_opcache[h];
    const NcDspOpcode *row = e.row.load(std::memory_order_acquire);
    if (row && e.op.load(std::memory_order_relaxed) == op) return row;
    e.row.store(nullptr, std::memory_order_relaxed);
    e.op.store(op, std::memory_order_relaxed);
    row = &k_undefined_opcode;
    // The first matching row wins, so table order matters where templates overlap. A row's match
    // function can refuse a word whose fixed bits fit.
    for (int i = 0; i < k_dsp_nonparallel_count; i++) {
        const NcDspOpcode *r = &k_dsp_nonparallel[i];
        if ((op & g_matches[i].mask) == g_matches[i].value && (!r->match || r->match(op))) {
            row = r;
            break;
        }
    }
    // Published last with release, so a load that acquires this row also sees the op stored before
    // it.
    e.row.store(row, std::memory_order_release);
    return row;
}

// The handler of an instruction word: a parallel one by its move form and ALU byte, the others by
// their row (the undefined handler when the row has none).
static NcDspEmu decode_handler(uint32_t op)
{
    // Words with a non-zero top hex digit carry a parallel move and a data-ALU operation; the test
    // needs op to be a clean 24-bit word.
    if (op >= 0x100000) return dsp_parallel_handler(op);
    const NcDspOpcode *row = lookup_opcode(op);
    return row->emu ? row->emu : emu_undefined;
}

void emu_undefined(NcDspCore *c)
{
    // Length 0 keeps the PC here, so the core stays on the illegal word until something else moves
    // it. The extra 100 cycles make each attempt cost 102 and use the budget up quickly.
    c->cur_inst_len = 0;
    c->instr_cycle += 100;
    if (!g_logged_undefined.exchange(true))
        nc_log(k_tag, "dsp: 0x%04x: 0x%06x illegal instruction (logged once)", c->pc, c->cur_inst);
}

// ---- execution ---------------------------------------------------------------------------------

static inline __attribute__((always_inline)) void postexecute_update_pc(NcDspCore *c)
{
    // Called after the handler. The first pass belongs to the REP instruction itself and just
    // steps past it; each later pass counts one repetition. A count of 3 goes 3, 2, 1, 0: the PC
    // is held twice and released on the third run, when LC gets back the value saved in LCSAVE.
    if (c->loop_rep) {
        if (c->pc_on_rep) {
            // A count of 0 means 65536 repetitions: 0x10000 minus 1 is 0xFFFF, and the countdown
            // goes on from there.
            if ((c->registers[DSP_REG_LC] & 0xFFFF) == 0) c->registers[DSP_REG_LC] = 0x10000;
            c->pc_on_rep = 0;
        } else {
            c->registers[DSP_REG_LC] = (c->registers[DSP_REG_LC] - 1) & 0xFFFF;
            if (c->registers[DSP_REG_LC] != 0) {
                c->cur_inst_len = 0;
            } else {
                c->loop_rep = 0;
                c->registers[DSP_REG_LC] = c->registers[DSP_REG_LCSAVE];
            }
        }
    }
    c->pc = (c->pc + c->cur_inst_len) & 0xFFFFFF;
    // End of a DO body. SSH on top of the stack holds the loop's start address, so another pass
    // jumps there without popping.
    if ((c->registers[DSP_REG_SR] & DSP_SR_LF) && c->pc == c->registers[DSP_REG_LA] + 1) {
        c->registers[DSP_REG_LC] = (c->registers[DSP_REG_LC] - 1) & 0xFFFF;
        if (c->registers[DSP_REG_LC] != 0) {
            c->pc = c->registers[DSP_REG_SSH];
        } else {
            uint32_t ssh, ssl;
            // The loop took two stack levels, undone in reverse order: first the start address
            // with the saved SR, whose LF bit tells whether an outer loop is still active, then
            // the outer LA and LC.
            dsp_stack_pop(c, &ssh, &ssl);
            c->registers[DSP_REG_SR] = (ssl & 0x8000) | (c->registers[DSP_REG_SR] & 0x7F);
            dsp_stack_pop(c, &ssh, &ssl);
            c->registers[DSP_REG_LA] = ssh;
            c->registers[DSP_REG_LC] = ssl;
        }
    }
}

static bool is_long_interrupt(uint32_t word)
{
    // The two encodings of an unconditional JSR, with a short address and with an effective
    // address. One in a vector turns a fast interrupt into a long one.
    return (word & 0xFFF000) == 0x0D0000 || (word & 0xFFC0FF) == 0x0BC080;
}

static void postexecute_interrupts(NcDspCore *c)
{
    // A repeated instruction can't be interrupted; pending requests wait until the REP ends.
    if (c->loop_rep) return;
    // The pipeline count drops by one per instruction. One more instruction runs after the request
    // is chosen at 5; at 4 the PC is saved and sent to the vector; at 3 and 2 the two vector words
    // have run; 1 and 0 are further delay before another request can be taken.
    if (c->interrupt_state == 1) {
        uint32_t vec = c->interrupt_instr_fetch;
        switch (c->interrupt_pipeline_count) {
        case 5: c->interrupt_pipeline_count = 4; return;
        case 4:
            c->interrupt_save_pc = (uint16_t)c->pc;
            c->pc = vec;
            if (is_long_interrupt(dsp56k_read_memory(c, 2, vec))) {
                c->interrupt_state = 2;
                // A long interrupt pushes the return address and the old SR before the JSR runs.
                // The new SR loses LF and T, so the handler starts outside loops and tracing, and
                // gets the raised mask in bits 8-9.
                dsp_stack_push(c, c->interrupt_save_pc, c->registers[DSP_REG_SR], false);
                c->registers[DSP_REG_SR] =
                    (c->registers[DSP_REG_SR] & 0x50FF) | ((uint32_t)c->interrupt_ipl_to_raise << 8);
            }
            c->interrupt_pipeline_count = 3;
            return;
        case 3:
            if (c->pc == vec + 1 && is_long_interrupt(dsp56k_read_memory(c, 2, vec + 1))) {
                c->interrupt_state = 2;
                dsp_stack_push(c, c->interrupt_save_pc, c->registers[DSP_REG_SR], false);
                c->registers[DSP_REG_SR] =
                    (c->registers[DSP_REG_SR] & 0x50FF) | ((uint32_t)c->interrupt_ipl_to_raise << 8);
            }
            c->interrupt_pipeline_count = 2;
            return;
        case 2:
            // A fast interrupt ends after its two words with no stack use: the PC goes straight
            // back to the saved address. If the vector code jumped elsewhere, the PC is left
            // alone.
            if (c->pc == vec + 2) c->pc = c->interrupt_save_pc;
            c->interrupt_pipeline_count = 1;
            return;
        case 1: c->interrupt_pipeline_count = 0; return;
        default:
            c->interrupt_state = 0;
            c->interrupt_instr_fetch = 0xFFFF;
            c->interrupt_save_pc = 0xFFFF;
            break;
        }
    }
    // With T set, a trace request is raised again after each instruction that reaches this point,
    // unless one is pending.
    if ((c->registers[DSP_REG_SR] & DSP_SR_T) && c->interrupt_ipl[DSP_INT_TRACE] != -1 &&
        !c->interrupt_is_pending[DSP_INT_TRACE]) {
        c->interrupt_is_pending[DSP_INT_TRACE] = 1;
        c->interrupt_counter++;
    }
    if (c->interrupt_counter == 0) return;
    int mask = (c->registers[DSP_REG_SR] >> 8) & 3;
    int best = -1, best_level = -1;
    for (int i = 0; i < DSP_INTERRUPTS; i++) {
        if (!c->interrupt_is_pending[i]) continue;
        int level = c->interrupt_ipl[i];
        // Level 3 ignores the SR mask and ends the search, so the lowest index wins. Lower levels
        // must reach the mask, and the strict comparison gives ties to the lower index.
        if (level == 3) { best = i; break; }
        if (level >= mask && level > best_level) { best = i; best_level = level; }
    }
    if (best < 0) return;
    c->interrupt_is_pending[best] = 0;
    c->interrupt_counter--;
    int level = c->interrupt_ipl[best];
    // The mask becomes one above the level taken, at most 3: level 0 gives 1, levels 2 and 3 give
    // 3. Requests of the same maskable level are then held off.
    c->interrupt_ipl_to_raise = (uint16_t)((level < 2 ? level : 2) + 1);
    c->interrupt_instr_fetch = k_int_vector[best];
    c->interrupt_pipeline_count = 5;
    c->interrupt_state = 1;
}

// One instruction; inlined into the run loop, which runs nothing else.
static inline __attribute__((always_inline)) void execute(NcDspCore *c)
{
    c->disasm_memory_ptr = 0;
    uint32_t pc = c->pc;
    uint32_t op;
    if (pc < DSP_PRAM_SIZE) {
        op = c->pram[pc];
    } else {
        log_range(false, 2);
        op = 0;
    }
    c->cur_inst = op;
    c->cur_inst_len = 1;
    // The base cost; handlers add to it, and it must be reset for every instruction because the
    // sum is charged to the budget.
    c->instr_cycle = 2;
    NcDspEmu run;
    if (pc < DSP_PRAM_SIZE) {
        run = c->decode[pc];
        if (!run) run = c->decode[pc] = decode_handler(op);
    } else {
        run = decode_handler(op);
    }
    run(c);
    // Outside REP and DO a plain addition is enough, so the loop bookkeeping is skipped in the
    // common case.
    if (c->loop_rep | (c->registers[DSP_REG_SR] & DSP_SR_LF)) postexecute_update_pc(c);
    else c->pc = (c->pc + c->cur_inst_len) & 0xFFFFFF;   // the 24-bit PC wraps, as jumps keep it
    if (c->interrupt_counter | c->interrupt_state | (c->registers[DSP_REG_SR] & DSP_SR_T))
        postexecute_interrupts(c);
    c->num_inst += c->instr_cycle;
}

void dsp56k_execute_instruction(NcDspCore *c) { execute(c); }

// ---- peripherals -------------------------------------------------------------------------------

static NcDsp *dsp_of(NcDspCore *c) { return (NcDsp *)((char *)c - offsetof(NcDsp, core)); }

static uint32_t read_peripheral(NcDspCore *c, uint32_t address)
{
    // The callbacks receive just the core; the enclosing NcDsp is found from its offset, so a core
    // has to be embedded in an NcDsp.
    NcDsp *d = dsp_of(c);
    switch (address) {
    case 0xFFFFB3: return 0;
    // Bit 7 reports the DMA end-of-list flag over the latched interrupt bits; writing ones to this
    // address clears them.
    case 0xFFFFC5: return ((uint32_t)d->dma.eol << 7) | d->interrupts;
    case 0xFFFFD4: return dsp_dma_read(&d->dma, 3);
    case 0xFFFFD5: return dsp_dma_read(&d->dma, 2);
    case 0xFFFFD6: return dsp_dma_read(&d->dma, 1);
    case 0xFFFFD7: return dsp_dma_read(&d->dma, 0);
    default: return 0xABABA;
    }
}

static void write_peripheral(NcDspCore *c, uint32_t address, uint32_t value)
{
    NcDsp *d = dsp_of(c);
    switch (address) {
    case 0xFFFFC4:
        if (value & 1) c->is_idle = 1;
        break;
    case 0xFFFFC5:
        // Write-one-to-clear: 0x82 clears interrupt bit 1 and the DMA's eol, and leaves the other
        // bits.
        d->interrupts &= ~value;
        if (value & 0x80) d->dma.eol = false;
        break;
    case 0xFFFFD4: dsp_dma_write(&d->dma, 3, value); break;
    case 0xFFFFD5: dsp_dma_write(&d->dma, 2, value); break;
    case 0xFFFFD6: dsp_dma_write(&d->dma, 1, value); break;
    case 0xFFFFD7: dsp_dma_write(&d->dma, 0, value); break;
    default: break;
    }
}

// ---- interface ---------------------------------------------------------------------------------

static void reset_core(NcDspCore *c)
{
    if (!g_matches_initialised) build_matches();
    memset(c->periph, 0, sizeof c->periph);
    c->pc = 0;
    memset(c->registers, 0, sizeof c->registers);
    memset(c->stack, 0, sizeof c->stack);
    c->registers[DSP_REG_OMR] = 2;
    // 0xFFFF in a modifier register selects plain linear address arithmetic.
    for (int i = 0; i < 8; i++) c->registers[DSP_REG_M0 + i] = 0xFFFF;
    memset(c->interrupt_is_pending, 0, sizeof c->interrupt_is_pending);
    c->interrupt_state = 0;
    c->interrupt_instr_fetch = 0xFFFF;
    c->interrupt_save_pc = 0xFFFF;
    c->interrupt_counter = 0;
    c->interrupt_pipeline_count = 0;
    // The five core interrupts get level 3, which no mask blocks; the rest start at -1, so
    // requests for them are ignored.
    for (int i = 0; i < DSP_INTERRUPTS; i++) c->interrupt_ipl[i] = i < 5 ? 3 : -1;
    c->loop_rep = 0;
    c->num_inst = 0;
    c->exception_debugging = 1;
    c->disasm_prev_inst_pc = 0xFFFFFFFF;
}

NcDsp *dsp_init(void *rw_opaque, NcDspScratchRw scratch_rw, NcDspFifoRw fifo_rw)
{
    // Zeroed memory matters here: null decode entries mean "not decoded", and reset_core leaves
    // the memories and that cache untouched.
    NcDsp *d = (NcDsp *)calloc(1, sizeof(NcDsp));
    if (!d) abort();
    d->core.read_peripheral = read_peripheral;
    d->core.write_peripheral = write_peripheral;
    d->dma.core = &d->core;
    d->dma.rw_opaque = rw_opaque;
    d->dma.scratch_rw = scratch_rw;
    d->dma.fifo_rw = fifo_rw;
    reset_core(&d->core);
    d->save_cycles = 0;
    return d;
}

void dsp_destroy(NcDsp *dsp) { free(dsp); }

void dsp_reset(NcDsp *dsp)
{
    reset_core(&dsp->core);
    dsp->save_cycles = 0;
}

void dsp_flush_decode(NcDsp *dsp) { memset(dsp->core.decode, 0, sizeof dsp->core.decode); }

void dsp_bootstrap(NcDsp *dsp)
{
    static_assert(sizeof dsp->core.pram[0] == 4, "P words are loaded as 32-bit little-endian words");
    uint32_t *p = dsp->core.pram;
    if (dsp->dma.scratch_rw) dsp->dma.scratch_rw(dsp->dma.rw_opaque, (uint8_t *)p, 0, 2048 * 4, false);
    // Guest words are 32 bits wide; the top byte is cleared because decoding compares the whole
    // word with 0x100000.
    for (int i = 0; i < 2048; i++) p[i] &= 0xFFFFFF;
    dsp_flush_decode(dsp);
}

void dsp_start_frame(NcDsp *dsp)
{
    dsp->interrupts |= 2;
    dsp->dma.frame_work = 0;
}

// Runs one instruction without charging save_cycles, counting it in executed or advancing the
// DMA's busy count.
void dsp_step(NcDsp *dsp) { dsp56k_execute_instruction(&dsp->core); }

// The DMA shows running for three instructions of a run, then stopped.
static inline void count_dma(NcDsp *dsp, int *dma_count)
{
    if (dsp->dma.control & 0x10) {
        // On the third counted instruction bit 4 is cleared and bit 5 set, so 0x10 becomes 0x20.
        // The count is local to a dsp_run call and starts again at 0 in the next.
        if (++*dma_count == 3) {
            dsp->dma.control = (dsp->dma.control & ~0x30u) | 0x20;
            *dma_count = 0;
        }
    }
}

// The iterations of a REP before its last one, when the repeated word is a parallel instruction: such a
// word cannot move the PC or touch the loop registers, the stack or the interrupts (which wait for the
// REP's end), so the iterations skip the per-instruction bookkeeping; an XY-move multiply runs in a
// kernel of its own. A DMA run (which may rewrite P memory) falls back to single instructions. The
// last iteration ends the REP the ordinary way. True when the run is over.
static bool rep_batch(NcDsp *dsp, int *dma_count)
{
    NcDspCore *c = &dsp->core;
    uint32_t pc = c->pc, *r = c->registers;
    // Declines while the REP itself still has to be stepped past, and when one iteration is left,
    // since postexecute_update_pc has to end the loop and restore LC.
    if (c->pc_on_rep || pc >= DSP_PRAM_SIZE || r[DSP_REG_LC] < 2 || (dsp->dma.control & 0x10)) return false;
    uint32_t op = c->pram[pc];
    if (op < 0x100000) return false;
    // a REP that is the last word of a DO loop: the loop's end is checked after every iteration
    if ((r[DSP_REG_SR] & DSP_SR_LF) && pc == r[DSP_REG_LA] + 1) return false;
    if (NcDspRepKernel kernel = dsp_rep_kernel(op)) {
        // The budget is rounded up, as single steps would overrun it: with LC 10 and 5 cycles
        // left, 3 iterations run, LC becomes 7 and the budget -1.
        uint32_t n = r[DSP_REG_LC] - 1, afford = ((uint32_t)dsp->save_cycles + 1) / 2;   // 2 cycles each
        if (n > afford) n = afford;
        kernel(c, op, n);
        r[DSP_REG_LC] -= n;
        c->executed += n;
        c->num_inst += 2 * n;
        dsp->save_cycles -= 2 * (int32_t)n;
        // Leaves the per-instruction fields as a held repetition would, with length 0 for a PC
        // that hasn't moved.
        c->disasm_memory_ptr = 0;
        c->cur_inst = op;
        c->cur_inst_len = 0;
        c->instr_cycle = 2;
        return dsp->save_cycles <= 0;
    }
    NcDspEmu run = c->decode[pc];
    if (!run) run = c->decode[pc] = decode_handler(op);
    while (r[DSP_REG_LC] > 1) {
        c->disasm_memory_ptr = 0;
        c->cur_inst = op;
        c->cur_inst_len = 1;
        c->instr_cycle = 2;
        run(c);
        r[DSP_REG_LC] = (r[DSP_REG_LC] - 1) & 0xFFFF;
        c->cur_inst_len = 0;
        c->num_inst += c->instr_cycle;
        dsp->save_cycles -= c->instr_cycle;
        c->executed++;
        count_dma(dsp, dma_count);
        if (c->is_idle || dsp->save_cycles <= 0) return true;
        // The move may have started the DMA by writing its control register; the remaining
        // iterations then go through execute one at a time.
        if (dsp->dma.control & 0x10) return false;
    }
    return false;
}

void dsp_run(NcDsp *dsp, int cycles)
{
    // An overrun carries over: at -3, a call with 10 cycles has 7 to spend. If that leaves
    // nothing, no instruction runs.
    dsp->save_cycles += cycles;
    if (dsp->save_cycles <= 0) return;
    NcDspCore *c = &dsp->core;
    int dma_count = 0;
    for (;;) {
        if (c->loop_rep && rep_batch(dsp, &dma_count)) break;
        execute(c);
        dsp->save_cycles -= c->instr_cycle;
        c->executed++;
        count_dma(dsp, &dma_count);
        // Checked after the step, so a call with a positive budget runs at least one instruction
        // even if is_idle was already set. Cycles left when the program idles stay in save_cycles.
        if (c->is_idle || dsp->save_cycles <= 0) break;
    }
}

uint32_t dsp_read_memory(NcDsp *dsp, char space, uint32_t address)
{
    // Uses the same path as the program, so X addresses from 0xFFFF80 up reach the peripherals; an
    // unknown space letter reads as 0.
    switch (space) {
    case 'X': return dsp56k_read_memory(&dsp->core, 0, address);
    case 'Y': return dsp56k_read_memory(&dsp->core, 1, address);
    case 'P': return dsp56k_read_memory(&dsp->core, 2, address);
    default: return 0;
    }
}

void dsp_write_memory(NcDsp *dsp, char space, uint32_t address, uint32_t value)
{
    switch (space) {
    case 'X': dsp56k_write_memory(&dsp->core, 0, address, value); break;
    case 'Y': dsp56k_write_memory(&dsp->core, 1, address, value); break;
    case 'P': dsp56k_write_memory(&dsp->core, 2, address, value); break;
    default: break;
    }
}

void dsp_sanitize(NcDsp *dsp)
{
    NcDspCore *c = &dsp->core;
    for (int i = 0; i < 64; i++) {
        // The composite a and b slots hold no state; the accumulators live in their parts.
        if (i == DSP_REG_A || i == DSP_REG_B) c->registers[i] = 0;
        else if (i != DSP_REG_LC && i != DSP_REG_LCSAVE) c->registers[i] &= k_dsp_reg_mask[i];
    }
    // LC holds a memory operand's whole word after a REP or DO that takes its count from memory, and
    // 0x10000 while a REP of count 0 runs; a REP met then saves it.
    c->registers[DSP_REG_LC] &= 0xFFFFFF;
    c->registers[DSP_REG_LCSAVE] &= 0xFFFFFF;
    // What a running core holds comes back as it was: SR and OMR in their whole widths (ORI sets bits a
    // register write masks); SSH and SSL as saved, not mirrored from the stack (a MOVEC into SSH stores it
    // without a push, and the next pop returns it); memory words with all 32 bits (the power-on fill and
    // DMA of unformatted elements leave them, and the core reads every field through a mask).
    for (int i = 0; i < 16; i++) {
        c->stack[0][i] &= 0xFFFF;
        c->stack[1][i] &= 0xFFFF;
    }
    c->stack[0][0] = c->stack[1][0] = 0;
    c->pc &= 0xFFFFFF;
    c->loop_rep &= 1;
    c->pc_on_rep &= 1;
    if (c->interrupt_state > 2) c->interrupt_state = 0;
    if (c->interrupt_pipeline_count > 5) c->interrupt_pipeline_count = 0;
    // Recounted from the pending flags, because a counter that disagrees with them would hide
    // requests or keep the arbitration running for nothing.
    c->interrupt_counter = 0;
    for (int i = 0; i < DSP_INTERRUPTS; i++) {
        c->interrupt_is_pending[i] &= 1;
        if (c->interrupt_ipl[i] < -1 || c->interrupt_ipl[i] > 3) c->interrupt_ipl[i] = -1;
        c->interrupt_counter += c->interrupt_is_pending[i];
    }
    // This value is shifted into SR bits 8-9, and anything above 3 would spill into the
    // neighbouring bits.
    if (c->interrupt_ipl_to_raise > 3) c->interrupt_ipl_to_raise = 3;
    if (c->cur_inst_len > 2) c->cur_inst_len = 1;
    dsp->dma.configuration &= 0xFFFFFF;
    dsp->dma.control &= 0xFFFFFF;
    dsp->dma.start_block &= 0xFFFFFF;
    dsp->dma.next_block &= 0xFFFFFF;
    // The cached handlers belong to the P memory from before the restore, so every word is decoded
    // again.
    dsp_flush_decode(dsp);
}
