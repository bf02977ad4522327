// Translation rules of single guest instructions: control transfers with the host return-address
// stack, the guest stack on R12, the flags register, the time-stamp counter, segment and table reads,
// and every instruction that leaves as a numbered system op.
#include "native/cpu/translator.h"

#include "native/core/log.h"

#include <cstdlib>

using namespace x64;

// Emits host code for one guest instruction at a time and reports whether the block goes on, has
// ended, or the instruction stays untranslated. The guest's status flags live in the host's, so
// the sequences here either avoid changing them or put them back at the end. Jumps to known guest
// addresses are noted in pending with a provisional displacement, while computed targets travel in
// R13D to the dispatch code. System ops leave an address and a packed code in the frame, which
// nc_x86_sysop_entry unpacks.
static const char k_tag[] = "Morvo-native";

#define RR(x) R(ZYDIS_REGISTER_##x)
#define STK(d, size) M(ZYDIS_REGISTER_R12D, d, size)
#define FO(field, size) M(ZYDIS_REGISTER_R15, (int64_t)offsetof(NcFrame, field), size)

static const ZydisRegister k_gpr32[8] = {ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_ECX, ZYDIS_REGISTER_EDX,
                                         ZYDIS_REGISTER_EBX, ZYDIS_REGISTER_R12D, ZYDIS_REGISTER_EBP,
                                         ZYDIS_REGISTER_ESI, ZYDIS_REGISTER_EDI};

// The op table: instructions that always leave as a system op.
struct SysOpRow {
    ZydisMnemonic mnemonic;
    uint32_t op;
};
// Looked up by mnemonic alone, so control and debug register moves cannot stand here: they share
// the mnemonic MOV, and insn picks them out itself.
static const SysOpRow k_sysops[] = {
    {ZYDIS_MNEMONIC_IN, NC_SYSOP_IN},         {ZYDIS_MNEMONIC_OUT, NC_SYSOP_OUT},
    {ZYDIS_MNEMONIC_INSB, NC_SYSOP_INS},      {ZYDIS_MNEMONIC_INSW, NC_SYSOP_INS},
    {ZYDIS_MNEMONIC_INSD, NC_SYSOP_INS},      {ZYDIS_MNEMONIC_OUTSB, NC_SYSOP_OUTS},
    {ZYDIS_MNEMONIC_OUTSW, NC_SYSOP_OUTS},    {ZYDIS_MNEMONIC_OUTSD, NC_SYSOP_OUTS},
    {ZYDIS_MNEMONIC_CLI, NC_SYSOP_CLI},       {ZYDIS_MNEMONIC_STI, NC_SYSOP_STI},
    {ZYDIS_MNEMONIC_INT, NC_SYSOP_INT},       {ZYDIS_MNEMONIC_INTO, NC_SYSOP_INTO},
    {ZYDIS_MNEMONIC_INT1, NC_SYSOP_INT1},     {ZYDIS_MNEMONIC_INT3, NC_SYSOP_INT3},
    {ZYDIS_MNEMONIC_UD0, NC_SYSOP_INVALID},   {ZYDIS_MNEMONIC_UD1, NC_SYSOP_INVALID},
    {ZYDIS_MNEMONIC_UD2, NC_SYSOP_INVALID},   {ZYDIS_MNEMONIC_RDMSR, NC_SYSOP_RDMSR},
    {ZYDIS_MNEMONIC_WRMSR, NC_SYSOP_WRMSR},   {ZYDIS_MNEMONIC_RDPMC, NC_SYSOP_RDPMC},
    {ZYDIS_MNEMONIC_WBINVD, NC_SYSOP_WBINVD}, {ZYDIS_MNEMONIC_INVD, NC_SYSOP_INVD},
    {ZYDIS_MNEMONIC_INVLPG, NC_SYSOP_INVLPG}, {ZYDIS_MNEMONIC_CLTS, NC_SYSOP_CLTS},
    {ZYDIS_MNEMONIC_LGDT, NC_SYSOP_LGDT},     {ZYDIS_MNEMONIC_LIDT, NC_SYSOP_LIDT},
    {ZYDIS_MNEMONIC_LLDT, NC_SYSOP_LLDT},     {ZYDIS_MNEMONIC_LTR, NC_SYSOP_LTR},
    {ZYDIS_MNEMONIC_LMSW, NC_SYSOP_LMSW},     {ZYDIS_MNEMONIC_CPUID, NC_SYSOP_CPUID},
};

// Instructions that are never translated: they become system op 28.
static const ZydisMnemonic k_untranslated[] = {
    ZYDIS_MNEMONIC_AAA,     ZYDIS_MNEMONIC_AAD,      ZYDIS_MNEMONIC_AAM,     ZYDIS_MNEMONIC_AAS,
    ZYDIS_MNEMONIC_ARPL,    ZYDIS_MNEMONIC_BOUND,    ZYDIS_MNEMONIC_DAA,     ZYDIS_MNEMONIC_DAS,
    ZYDIS_MNEMONIC_IRET,    ZYDIS_MNEMONIC_IRETD,    ZYDIS_MNEMONIC_IRETQ,   ZYDIS_MNEMONIC_LAR,
    ZYDIS_MNEMONIC_LDS,     ZYDIS_MNEMONIC_LES,      ZYDIS_MNEMONIC_LFS,     ZYDIS_MNEMONIC_LGS,
    ZYDIS_MNEMONIC_LSL,     ZYDIS_MNEMONIC_LSS,      ZYDIS_MNEMONIC_RDTSCP,  ZYDIS_MNEMONIC_SALC,
    ZYDIS_MNEMONIC_SLDT,    ZYDIS_MNEMONIC_STR,      ZYDIS_MNEMONIC_SYSCALL, ZYDIS_MNEMONIC_SYSENTER,
    ZYDIS_MNEMONIC_SYSEXIT, ZYDIS_MNEMONIC_SYSRET,   ZYDIS_MNEMONIC_VERR,    ZYDIS_MNEMONIC_VERW,
};

// Reads give fixed selectors whatever the guest loaded before, since MOV and POP to a segment
// register load nothing: DS, ES and SS read as 0x10, and only CS, FS and GS differ.
static uint16_t selector(ZydisRegister r)
{
    switch (r) {
    case ZYDIS_REGISTER_CS: return 0x08;
    case ZYDIS_REGISTER_FS: return 0x28;
    case ZYDIS_REGISTER_GS: return 0;
    default: return 0x10;
    }
}

// A 32-bit destination register of translated code (ESP and SP: R12D).
static ZydisRegister reg32(ZydisRegister r)
{
    ZydisRegister e = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, r);
    return e == ZYDIS_REGISTER_ESP ? ZYDIS_REGISTER_R12D : e;
}

// Leaves the block for system op number op at guest address at. The packed code has the op in its
// low byte and the instruction length in the next: op 28 with length 2 is 0x21C.
void Translator::sysop(uint32_t at, uint32_t op, uint32_t length)
{
    esp_flush();
    a.op(ZYDIS_MNEMONIC_MOV, {FO(eip, 4), I((int32_t)at)});
    // A single 64-bit store would sign-extend its immediate and turn 0x80001000 into
    // 0xFFFFFFFF80001000; two 32-bit stores keep the upper half zero.
    a.op(ZYDIS_MNEMONIC_MOV, {M(ZYDIS_REGISTER_R15, offsetof(NcFrame, eip) + 4, 4), I(0)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(sysop_code, 4), I((int32_t)(op | length << 8))});
    a.jmp(cpu->sysop);
}

void Translator::exit_to(uint32_t target)
{
    // The jump gets a provisional target. Its displacement is the last 4 bytes emitted, and
    // pending records where that field lies and which guest address it has to reach.
    a.jmp(a.cur);
    if (!a.failed)
        pending.push_back({a.cur - 4, target});
}

// An indirect JMP's or CALL's dispatch in place rather than a jump to the shared stub: each guest site
// then has its own host indirect jump, which the branch predictor learns apart from the others (a
// switch's jump table among them).
void Translator::dispatch_r13()
{
    dispatch_emit(&a, cpu);
}

// Brings a branch target or a value to be pushed into R13; false means that the operand could not
// be expressed.
bool Translator::load_r13(const ZydisDecodedOperand *op, uint32_t width)
{
    ZydisRegister dst = width == 2 ? ZYDIS_REGISTER_R13W : ZYDIS_REGISTER_R13D;
    if (op->type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
        return a.op(ZYDIS_MNEMONIC_MOV, {R(dst), I((int32_t)op->imm.value.u)});
    if (op->type == ZYDIS_OPERAND_TYPE_REGISTER)
        return a.op(ZYDIS_MNEMONIC_MOV, {R(dst), R(map_reg(op->reg.value))});
    ZydisEncoderOperand m;
    if (op->type != ZYDIS_OPERAND_TYPE_MEMORY || !mem_operand(op, &m, 0))
        return false;
    m.mem.size = (uint16_t)width;
    return a.op(ZYDIS_MNEMONIC_MOV, {R(dst), m}, true);
}

bool Translator::push_imm(uint32_t v)
{
    // The store comes before the move of R12D, so a fault in the store finds the old stack
    // pointer. LEA stands in for SUB because a guest PUSH leaves the flags alone.
    a.op(ZYDIS_MNEMONIC_MOV, {STK(-4, 4), I((int32_t)v)}, true);
    return a.op(ZYDIS_MNEMONIC_LEA, {RR(R12D), STK(-4, 0)}, true);
}

bool Translator::push_r(ZydisRegister r32)
{
    a.op(ZYDIS_MNEMONIC_MOV, {STK(-4, 4), R(r32)}, true);
    return a.op(ZYDIS_MNEMONIC_LEA, {RR(R12D), STK(-4, 0)}, true);
}

// Tells whether a PUSH or POP can join a run in which R12D stays put and only esp_pend moves. ESP
// as the operand is refused, since R12D is out of date by the pending amount; memory operands and
// segment registers take the general path in insn.
bool Translator::stack_run(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops)
{
    if (in->operand_width != 32 || (in->mnemonic != ZYDIS_MNEMONIC_PUSH && in->mnemonic != ZYDIS_MNEMONIC_POP))
        return false;
    const ZydisDecodedOperand *o = &ops[0];
    if (o->type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
        return in->mnemonic == ZYDIS_MNEMONIC_PUSH;
    return o->type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(o->reg.value) == ZYDIS_REGCLASS_GPR32 &&
           o->reg.value != ZYDIS_REGISTER_ESP;
}

void Translator::esp_flush()
{
    if (esp_pend)
        a.op(ZYDIS_MNEMONIC_LEA, {RR(R12D), STK(esp_pend, 0)}, true);
    esp_pend = 0;
}

bool Translator::esp_add(int32_t d)
{
    return a.op(ZYDIS_MNEMONIC_LEA, {RR(R12D), STK(d, 0)}, true);
}

// Builds the guest's EFLAGS in R13D: the mask 0x200CD7 takes CF, bit 1, PF, AF, ZF, SF, DF, OF and
// ID from the host and drops the host's own IF, then the guest's IF and TF come from the frame
// into bits 9 and 8.
bool Translator::pushfd()
{
    a.op(ZYDIS_MNEMONIC_PUSHFQ, {});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R13), M(ZYDIS_REGISTER_RSP, 0, 8)});
    a.op(ZYDIS_MNEMONIC_AND, {RR(R13D), I(0x200CD7)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R11D), FO(if_flag, 4)});
    a.op(ZYDIS_MNEMONIC_SHL, {RR(R11D), I(9)});
    a.op(ZYDIS_MNEMONIC_OR, {RR(R13D), RR(R11D)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R11D), FO(tf_flag, 4)});
    a.op(ZYDIS_MNEMONIC_SHL, {RR(R11D), I(8)});
    a.op(ZYDIS_MNEMONIC_OR, {RR(R13D), RR(R11D)});
    push_r(ZYDIS_REGISTER_R13D);
    // The shifts and ORs above changed the flags; this restores them and takes the saved copy off
    // the host stack.
    return a.op(ZYDIS_MNEMONIC_POPFQ, {});
}

// IF and TF stay in the frame: the host's IF is always set, and its TF is never set for the guest.
bool Translator::popfd()
{
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R13D), STK(0, 4)}, true);
    esp_add(4);
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R11D), RR(R13D)});
    a.op(ZYDIS_MNEMONIC_SHR, {RR(R11D), I(9)});
    a.op(ZYDIS_MNEMONIC_AND, {RR(R11D), I(1)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(if_flag, 4), RR(R11D)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R11D), RR(R13D)});
    a.op(ZYDIS_MNEMONIC_SHR, {RR(R11D), I(8)});
    a.op(ZYDIS_MNEMONIC_AND, {RR(R11D), I(1)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(tf_flag, 4), RR(R11D)});
    // Traced with 0x246 from the guest stack: if_flag is 1, tf_flag is 0, the mask leaves 0x44,
    // and the OR gives 0x246 for POPFQ, which stays last because the arithmetic before it changes
    // the flags.
    a.op(ZYDIS_MNEMONIC_AND, {RR(R13D), I(0x200CD5)});
    a.op(ZYDIS_MNEMONIC_OR, {RR(R13D), I(0x202)});
    a.op(ZYDIS_MNEMONIC_PUSH, {RR(R13)});
    return a.op(ZYDIS_MNEMONIC_POPFQ, {});
}

// Guest time is (host counter - tsc_base) * tsc_ratio / 2^32, so the ratio has 32 fraction bits:
// 0x80000000 turns 1000 host ticks into 500. The product is formed in 128 bits so that its high
// part is not lost before the shift.
bool Translator::rdtsc()
{
    a.op(ZYDIS_MNEMONIC_PUSHFQ, {});
    a.op(ZYDIS_MNEMONIC_RDTSC, {});
    a.op(ZYDIS_MNEMONIC_SHL, {RR(RDX), I(32)});
    a.op(ZYDIS_MNEMONIC_OR, {RR(RAX), RR(RDX)});
    a.op(ZYDIS_MNEMONIC_SUB, {RR(RAX), FO(tsc_base, 8)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(RDX), FO(tsc_ratio, 8)});
    a.op(ZYDIS_MNEMONIC_MUL, {RR(RDX)});
    a.op(ZYDIS_MNEMONIC_SHRD, {RR(RAX), RR(RDX), I(32)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(RDX), RR(RAX)});
    a.op(ZYDIS_MNEMONIC_SHR, {RR(RDX), I(32)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(EAX), RR(EAX)});
    return a.op(ZYDIS_MNEMONIC_POPFQ, {});
}

bool Translator::store_table_reg(const ZydisDecodedOperand *mem, uint16_t limit, uint32_t base)
{
    ZydisEncoderOperand lo, hi;
    if (!mem_operand(mem, &lo, 0) || !mem_operand(mem, &hi, 2))
        return false;
    lo.mem.size = 2;
    hi.mem.size = 4;
    a.op(ZYDIS_MNEMONIC_MOV, {lo, I(limit)}, true);
    return a.op(ZYDIS_MNEMONIC_MOV, {hi, I((int32_t)base)}, true);
}

// Keeps the host return-address stack within NC_RAS_MAX where a CALL pushes, with flag-free
// instructions only: the depth times 4, byte-swapped, leaves depth bits 22-29 in CL.
bool Translator::ras_bound()
{
    // JRCXZ tests RCX without looking at the flags, so the depth has to be worked out there while
    // the guest's value waits in R10.
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R10), RR(RCX)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(R11), FO(host_rsp, 8)});
    a.op(ZYDIS_MNEMONIC_MOV, {RR(RCX), RR(RSP)});
    // NOT together with the + 1 in the LEA negates RSP without touching the flags, so RCX becomes
    // host_rsp - RSP, the bytes in use.
    a.op(ZYDIS_MNEMONIC_NOT, {RR(RCX)});
    a.op(ZYDIS_MNEMONIC_LEA, {RR(RCX), MI(ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_R11, 1, 1, 8)});
    a.op(ZYDIS_MNEMONIC_LEA, {RR(ECX), MI(ZYDIS_REGISTER_NONE, ZYDIS_REGISTER_RCX, 4, 0, 8)});
    a.op(ZYDIS_MNEMONIC_BSWAP, {RR(ECX)});
    a.op(ZYDIS_MNEMONIC_MOVZX, {RR(ECX), RR(CL)});
    // JRCXZ with a blank displacement, which skips the reset while the depth is below 4 MiB. A
    // depth of 0x3FFFF0 times 4 is 0xFFFFC0, top byte 0, no reset; 0x400000 times 4 is 0x1000000,
    // top byte 1, and RSP goes back to host_rsp, which drops all the pairs.
    a.byte(0xE3);
    a.byte(0);
    uint8_t *rel8 = a.cur;
    a.op(ZYDIS_MNEMONIC_MOV, {RR(RSP), RR(R11)});
    if (rel8 && !a.failed)
        rel8[-1] = (uint8_t)(a.cur - rel8);
    return a.op(ZYDIS_MNEMONIC_MOV, {RR(RCX), RR(R10)});
}

static void jrcxz_land(Asm *a, uint8_t *rel8)
{
    // The displacement counts from the byte after the jump, where rel8 points, and is signed, so
    // the skipped code must stay within 127 bytes.
    if (rel8 && !a->failed)
        rel8[-1] = (uint8_t)(a->cur - rel8);
}

// RCX = a non-zero value when ECX is zero, else zero, without touching the flags: ECX - 1 in 64 bits is all
// ones exactly for zero, and BSWAP brings its high half down. JRCXZ after it branches on non-zero ECX.
static void zero_to_nonzero_rcx(Asm *a)
{
    // RCX must hold ECX zero-extended. 0 becomes all ones and ends as 0xFFFFFFFF; 5 becomes 4,
    // which BSWAP moves wholly into the high half, so the 32-bit MOV leaves 0.
    a->op(ZYDIS_MNEMONIC_LEA, {RR(RCX), M(ZYDIS_REGISTER_RCX, -1, 0)});
    a->op(ZYDIS_MNEMONIC_BSWAP, {RR(RCX)});
    a->op(ZYDIS_MNEMONIC_MOV, {RR(ECX), RR(ECX)});
}

static uint32_t branch_target(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *op, uint32_t eip)
{
    return eip + in->length + (uint32_t)op->imm.value.s;
}

// A rule's success as an instruction result: an instruction whose rule fails leaves untranslated.
static InsnResult rule(bool translated)
{
    return translated ? InsnResult::Next : InsnResult::Untranslated;
}

InsnResult Translator::insn(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops)
{
    const uint32_t next = eip + in->length;
    const ZydisDecodedOperand *o0 = &ops[0];
    const bool op32 = in->operand_width == 32;
    if (in->mnemonic == ZYDIS_MNEMONIC_IN) {
        // When port_in gives up it may leave code behind or a failed assembler. Both are undone,
        // and the IN row of the table then takes the instruction.
        uint8_t *pos = a.cur;
        if (port_in(in, ops))
            return InsnResult::Next;
        a.cur = pos;
        a.failed = false;
    }
    for (const SysOpRow &row : k_sysops)
        if (row.mnemonic == in->mnemonic) {
            sysop(eip, row.op, in->length);
            return InsnResult::EndsBlock;
        }
    for (ZydisMnemonic m : k_untranslated)
        if (m == in->mnemonic)
            return InsnResult::Untranslated;
    // Far jumps, calls and returns share their mnemonics with the near ones, so they have to be
    // turned away before the switch.
    if (in->meta.branch_type == ZYDIS_BRANCH_TYPE_FAR)
        return InsnResult::Untranslated;

    if (stack_run(in, ops)) {
        const ZydisDecodedOperand *o = &ops[0];
        if (in->mnemonic == ZYDIS_MNEMONIC_PUSH) {
            // PUSH EAX, PUSH EBX, POP ECX from esp_pend 0 store at R12D-4 and R12D-8, load from
            // R12D-8 and leave -4 pending; R12D itself waits for esp_flush.
            esp_pend -= 4;
            if (o->type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
                return rule(a.op(ZYDIS_MNEMONIC_MOV, {STK(esp_pend, 4), I((int32_t)o->imm.value.u)}, true));
            return rule(a.op(ZYDIS_MNEMONIC_MOV, {STK(esp_pend, 4), R(map_reg(o->reg.value))}, true));
        }
        a.op(ZYDIS_MNEMONIC_MOV, {R(o->reg.value), STK(esp_pend, 4)}, true);
        esp_pend += 4;
        return InsnResult::Next;
    }
    // From here on the stack rules address memory from R12D itself, so no amount may be pending in
    // esp_pend when they run.
    switch (in->mnemonic) {
    case ZYDIS_MNEMONIC_PUSH:
        if (!op32)
            return InsnResult::Untranslated;
        if (o0->type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
            return rule(push_imm((uint32_t)o0->imm.value.u));
        if (o0->type == ZYDIS_OPERAND_TYPE_REGISTER) {
            if (ZydisRegisterGetClass(o0->reg.value) == ZYDIS_REGCLASS_SEGMENT)
                return rule(push_imm(selector(o0->reg.value)));
            return rule(push_r(map_reg(o0->reg.value)));
        }
        return rule(load_r13(o0, 4) && push_r(ZYDIS_REGISTER_R13D));
    case ZYDIS_MNEMONIC_POP:
        if (!op32)
            return InsnResult::Untranslated;
        if (o0->type == ZYDIS_OPERAND_TYPE_REGISTER) {
            if (ZydisRegisterGetClass(o0->reg.value) == ZYDIS_REGCLASS_SEGMENT)
                return rule(esp_add(4));
            ZydisRegister r = map_reg(o0->reg.value);
            a.op(ZYDIS_MNEMONIC_MOV, {R(r), STK(0, 4)}, true);
            // The value popped into ESP is the new stack pointer, so the usual 4 is not added.
            if (r == ZYDIS_REGISTER_R12D)
                return InsnResult::Next;
            return rule(esp_add(4));
        } else {
            // The value goes in R14D: an FS operand with a base forms its address in R13D.
            a.op(ZYDIS_MNEMONIC_MOV, {RR(R14D), STK(0, 4)}, true);
            // The stack pointer moves before the store, because x86 forms the address of a POP
            // operand based on ESP from the raised value.
            esp_add(4);
            ZydisEncoderOperand m;
            if (!mem_operand(o0, &m, 0))
                return InsnResult::Untranslated;
            return rule(a.op(ZYDIS_MNEMONIC_MOV, {m, RR(R14D)}, true));
        }
    case ZYDIS_MNEMONIC_PUSHAD:
        // R12D does not move inside the loop, so the fifth slot receives the value ESP had before
        // the instruction.
        for (int i = 0; i < 8; i++)
            a.op(ZYDIS_MNEMONIC_MOV, {STK(-4 * (i + 1), 4), R(k_gpr32[i])}, true);
        return rule(esp_add(-32));
    case ZYDIS_MNEMONIC_POPAD:
        // EDI lies at offset 0 and EAX at 28. The saved ESP at 12 is skipped, as POPAD discards
        // it.
        for (int i = 7; i >= 0; i--)
            if (i != 4)
                a.op(ZYDIS_MNEMONIC_MOV, {R(k_gpr32[i]), STK(4 * (7 - i), 4)}, true);
        return rule(esp_add(32));
    case ZYDIS_MNEMONIC_PUSHFD:
        return rule(pushfd());
    case ZYDIS_MNEMONIC_POPFD:
        return rule(popfd());
    case ZYDIS_MNEMONIC_PUSHA:
    case ZYDIS_MNEMONIC_POPA:
    case ZYDIS_MNEMONIC_PUSHF:
    case ZYDIS_MNEMONIC_POPF:
        return InsnResult::Untranslated;
    case ZYDIS_MNEMONIC_ENTER:
        if (!op32 || ops[1].imm.value.u != 0)
            return InsnResult::Untranslated;
        push_r(ZYDIS_REGISTER_EBP);
        a.op(ZYDIS_MNEMONIC_MOV, {RR(EBP), RR(R12D)});
        return rule(esp_add(-(int32_t)(uint16_t)o0->imm.value.u));
    case ZYDIS_MNEMONIC_LEAVE:
        if (!op32)
            return InsnResult::Untranslated;
        // The old EBP is read into a scratch register first, so a fault in this load leaves ESP
        // and EBP as they were.
        a.op(ZYDIS_MNEMONIC_MOV, {RR(R13D), M(ZYDIS_REGISTER_EBP, 0, 4)}, true);
        a.op(ZYDIS_MNEMONIC_LEA, {RR(R12D), M(ZYDIS_REGISTER_EBP, 4, 0)}, true);
        return rule(a.op(ZYDIS_MNEMONIC_MOV, {RR(EBP), RR(R13D)}));
    case ZYDIS_MNEMONIC_JMP:
        if (!op32)
            return InsnResult::Untranslated;   // a 16-bit branch would cut EIP to 16 bits
        if (o0->type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            exit_to(branch_target(in, o0, eip));
            return InsnResult::EndsBlock;
        }
        if (!load_r13(o0, 4))
            return InsnResult::Untranslated;
        dispatch_r13();
        return InsnResult::EndsBlock;
    // These all carry their condition in the low 4 bits of the opcode, in the short and the near
    // form alike: JNZ is 0x75 or 0F 85, condition 5.
    case ZYDIS_MNEMONIC_JB: case ZYDIS_MNEMONIC_JBE: case ZYDIS_MNEMONIC_JL: case ZYDIS_MNEMONIC_JLE:
    case ZYDIS_MNEMONIC_JNB: case ZYDIS_MNEMONIC_JNBE: case ZYDIS_MNEMONIC_JNL: case ZYDIS_MNEMONIC_JNLE:
    case ZYDIS_MNEMONIC_JNO: case ZYDIS_MNEMONIC_JNP: case ZYDIS_MNEMONIC_JNS: case ZYDIS_MNEMONIC_JNZ:
    case ZYDIS_MNEMONIC_JO: case ZYDIS_MNEMONIC_JP: case ZYDIS_MNEMONIC_JS: case ZYDIS_MNEMONIC_JZ: {
        if (!op32)
            return InsnResult::Untranslated;
        // The taken branch leaves; the block goes on with the instruction after it, so a branch not
        // taken costs no block change (a jump to the next block and its poll).
        a.jcc(in->opcode & 15, a.cur);
        if (!a.failed)
            pending.push_back({a.cur - 4, branch_target(in, o0, eip)});
        return InsnResult::Next;
    }
    case ZYDIS_MNEMONIC_JECXZ:
    case ZYDIS_MNEMONIC_LOOP:
    case ZYDIS_MNEMONIC_LOOPE:
    case ZYDIS_MNEMONIC_LOOPNE: {
        if (in->address_width != 32)
            return InsnResult::Untranslated;
        // The prefix makes the host use ECX and not RCX. Taken, the branch skips the 2-byte short
        // jump and reaches the first exit; not taken, the short jump skips that exit's 5 bytes and
        // reaches the second. The scheme breaks if exit_to emits another length.
        a.byte(0x67);
        a.byte(in->opcode);
        a.byte(2);
        a.byte(0xEB);
        a.byte(5);
        exit_to(branch_target(in, o0, eip));
        exit_to(next);
        return InsnResult::EndsBlock;
    }
    case ZYDIS_MNEMONIC_JCXZ:
        return InsnResult::Untranslated;
    case ZYDIS_MNEMONIC_CALL: {
        if (!op32)
            return InsnResult::Untranslated;
        bool direct = o0->type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
        // An indirect target is read before the return address is pushed, so an operand based on
        // ESP sees the old stack pointer. R13D then has to survive until the dispatch.
        if (!direct && !load_r13(o0, 4))
            return InsnResult::Untranslated;
        push_imm(next);
        ras_bound();
        // A tag goes under the host return address: minus the guest return address, so 0x401005
        // gives 0xFFBFEFFB. RET adds its target to the tag and gets 0 on a match.
        a.op(ZYDIS_MNEMONIC_PUSH, {I((int32_t)(0u - next))});
        uint8_t *field = a.call(a.cur);
        if (direct && field && !a.failed)
            pending.push_back({field, branch_target(in, o0, eip)});
        // The host RET lands here, right behind the call, and goes on with the guest instruction
        // after the CALL.
        exit_to(next);
        if (!direct) {
            // The dispatch in place, after the return's exit, like an indirect JMP's.
            if (field && !a.failed)
                patch_rel32(field, a.cur);
            dispatch_r13();
        }
        return InsnResult::EndsBlock;
    }
    case ZYDIS_MNEMONIC_RET: {
        if (!op32)
            return InsnResult::Untranslated;
        int32_t extra = in->operand_count_visible ? (int32_t)(uint16_t)o0->imm.value.u : 0;
        a.op(ZYDIS_MNEMONIC_MOV, {RR(R13D), STK(0, 4)}, true);
        esp_add(4 + extra);
        // ECX = -R of the top pair + the target: zero when the pair is this return's. Turned into non-zero
        // then, so the hit falls through to the host RET and only a miss branches.
        a.op(ZYDIS_MNEMONIC_MOV, {RR(R10), RR(RCX)});
        a.op(ZYDIS_MNEMONIC_MOV, {RR(ECX), M(ZYDIS_REGISTER_RSP, 8, 4)});
        a.op(ZYDIS_MNEMONIC_LEA, {RR(ECX), MI(ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_R13, 1, 0, 0)});
        zero_to_nonzero_rcx(&a);
        a.byte(0xE3);
        a.byte(0);
        uint8_t *rel8 = a.cur;
        a.op(ZYDIS_MNEMONIC_MOV, {RR(RCX), RR(R10)});
        // Returns to the host address on top and drops the 8-byte tag with it.
        a.op(ZYDIS_MNEMONIC_RET, {I(8)});
        jrcxz_land(&a, rel8);
        a.op(ZYDIS_MNEMONIC_MOV, {RR(RCX), RR(R10)});
        // On a miss the pairs no longer follow the guest's returns, so all of them are dropped
        // before the dispatch on R13D.
        a.op(ZYDIS_MNEMONIC_MOV, {RR(RSP), FO(host_rsp, 8)});
        a.jmp(cpu->dispatch);   // the rare miss of the return-address stack: the shared stub will do
        return InsnResult::EndsBlock;
    }
    case ZYDIS_MNEMONIC_HLT:
        a.op(ZYDIS_MNEMONIC_MOV, {FO(eip, 4), I((int32_t)eip)});
        a.op(ZYDIS_MNEMONIC_MOV, {M(ZYDIS_REGISTER_R15, offsetof(NcFrame, eip) + 4, 4), I(0)});
        a.jmp(cpu->halt);
        return InsnResult::EndsBlock;
    case ZYDIS_MNEMONIC_RDTSC:
        return rule(rdtsc());
    case ZYDIS_MNEMONIC_MOV: {
        ZydisRegisterClass c0 = o0->type == ZYDIS_OPERAND_TYPE_REGISTER ? ZydisRegisterGetClass(o0->reg.value)
                                                                        : ZYDIS_REGCLASS_INVALID;
        ZydisRegisterClass c1 = ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER ? ZydisRegisterGetClass(ops[1].reg.value)
                                                                           : ZYDIS_REGCLASS_INVALID;
        if (c0 == ZYDIS_REGCLASS_CONTROL || c1 == ZYDIS_REGCLASS_CONTROL) {
            sysop(eip, NC_SYSOP_MOV_CR, in->length);
            return InsnResult::EndsBlock;
        }
        if (c0 == ZYDIS_REGCLASS_DEBUG || c1 == ZYDIS_REGCLASS_DEBUG) {
            sysop(eip, NC_SYSOP_MOV_DR, in->length);
            return InsnResult::EndsBlock;
        }
        if (c0 == ZYDIS_REGCLASS_SEGMENT)
            return InsnResult::Next;
        if (c1 == ZYDIS_REGCLASS_SEGMENT) {
            uint16_t sel = selector(ops[1].reg.value);
            if (o0->type == ZYDIS_OPERAND_TYPE_REGISTER)
                return rule(a.op(ZYDIS_MNEMONIC_MOV, {R(reg32(o0->reg.value)), I(sel)}));
            ZydisEncoderOperand m;
            if (!mem_operand(o0, &m, 0))
                return InsnResult::Untranslated;
            // A selector store to memory is 16 bits wide whatever the operand size; a wider one
            // would overwrite the 2 bytes behind it.
            m.mem.size = 2;
            return rule(a.op(ZYDIS_MNEMONIC_MOV, {m, I(sel)}, true));
        }
        return rule(generic(in, ops));
    }
    case ZYDIS_MNEMONIC_SGDT:
        return rule(store_table_reg(o0, 0xFF, 0));
    case ZYDIS_MNEMONIC_SIDT:
        return rule(store_table_reg(o0, (uint16_t)cpu->config.idt_limit, cpu->config.idt_base));
    case ZYDIS_MNEMONIC_SMSW:
        if (o0->type == ZYDIS_OPERAND_TYPE_REGISTER)
            return rule(a.op(ZYDIS_MNEMONIC_MOV, {R(reg32(o0->reg.value)), I(0x3B)}));
        {
            ZydisEncoderOperand m;
            if (!mem_operand(o0, &m, 0))
                return InsnResult::Untranslated;
            m.mem.size = 2;
            return rule(a.op(ZYDIS_MNEMONIC_MOV, {m, I(0x3B)}, true));
        }
    default:
        return rule(generic(in, ops));
    }
}

// Takes its argument by the Microsoft x64 convention, so the caller has to pass the frame pointer
// in RCX on Linux too.
extern "C" __attribute__((ms_abi)) uint64_t nc_x86_sysop_entry(NcFrame *frame)
{
    NcCpu *c = frame->cpu;
    uint32_t code = frame->sysop_code;
    frame->sysop_code = 0;
    uint32_t op = code & 0xFF, len = (code >> 8) & 0xFF;
    // There is no way on for an op that the handler refuses: it is logged and the process aborts.
    if (!c->config.sysop(c->config.user, frame, op, len)) {
        nc_log(k_tag, "cpu: unhandled system op %d at %08x", (int)op, (uint32_t)frame->eip);
        abort();
    }
    return next_for(c, frame);
}
