// Generic translation: a guest instruction re-encoded as the same host instruction, its operands
// rewritten for the host register map and for guest memory at host address 0.
#include "native/cpu/translator.h"

using namespace x64;

// Turns a decoded guest instruction into a host encoder request, renames its registers, flattens
// its memory operands and emits it through the assembler. Guest ESP lives in R12, since host RSP
// serves the host stack; the other registers keep their names. R12 needs a REX prefix, which AH to
// BH cannot have, so an instruction that uses both takes the detour through generic_swapped. A
// false result means that the form could not be translated here.
ZydisRegister map_reg(ZydisRegister r)
{
    if (r == ZYDIS_REGISTER_ESP)
        return ZYDIS_REGISTER_R12D;
    if (r == ZYDIS_REGISTER_SP)
        return ZYDIS_REGISTER_R12W;
    return r;
}

static bool is_high8(ZydisRegister r)
{
    return r == ZYDIS_REGISTER_AH || r == ZYDIS_REGISTER_CH || r == ZYDIS_REGISTER_DH || r == ZYDIS_REGISTER_BH;
}

static bool is_esp(ZydisRegister r)
{
    return r == ZYDIS_REGISTER_ESP || r == ZYDIS_REGISTER_SP;
}

// Guest addresses are 32-bit and every rewritten operand uses 32-bit address size, so a displacement
// is taken modulo 2^32 and stored in its signed form, which always encodes.
static int64_t fold(int64_t disp)
{
    // For example 0xFFFFFFF0 becomes -16, which reaches the same address once the sum wraps at 32
    // bits.
    return (int32_t)(uint32_t)disp;
}

// Builds the host operand for a guest address moved on by extra bytes. FS is the one segment with
// a base to add, kpcr: an absolute FS address takes it into the displacement, while one with
// registers is first computed into scratch by an emitted LEA. That overwrites scratch but leaves
// the guest flags alone.
bool Translator::mem_operand(const ZydisDecodedOperand *op, ZydisEncoderOperand *out, int64_t extra,
                             ZydisRegister scratch)
{
    ZydisRegister base = map_reg(op->mem.base), index = map_reg(op->mem.index);
    uint8_t scale = index != ZYDIS_REGISTER_NONE ? op->mem.scale : 0;
    int64_t disp = (op->mem.disp.has_displacement ? op->mem.disp.value : 0) + extra;
    uint16_t size = (uint16_t)(op->size / 8);
    if (op->mem.segment == ZYDIS_REGISTER_FS && cpu->kpcr) {
        if (base == ZYDIS_REGISTER_NONE && index == ZYDIS_REGISTER_NONE) {
            disp += cpu->kpcr;
        } else {
            if (!a.op(ZYDIS_MNEMONIC_LEA, {R(scratch), MI(base, index, scale, fold(disp), 0)}, true))
                return false;
            *out = M(scratch, fold(cpu->kpcr), size);
            return true;
        }
    }
    *out = MI(base, index, scale, fold(disp), size);
    return true;
}

// Widens AL, AH or AX to EAX, so that the use of any part counts as use of the whole register.
static ZydisRegister enclosing32(ZydisRegister r)
{
    return r == ZYDIS_REGISTER_NONE ? r : ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, r);
}

bool Translator::generic(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops)
{
    ZydisEncoderRequest r;
    if (!ZYAN_SUCCESS(ZydisEncoderDecodedInstructionToEncoderRequest(in, ops, in->operand_count_visible, &r)))
        return false;
    r.machine_mode = ZYDIS_MACHINE_MODE_LONG_64;
    // Segment overrides are dropped here, because mem_operand puts the FS base into the address
    // itself.
    r.prefixes &= ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE;
    bool high8 = false, esp = false;
    for (uint8_t i = 0; i < in->operand_count; i++) {
        const ZydisDecodedOperand *o = &ops[i];
        if (o->type == ZYDIS_OPERAND_TYPE_MEMORY) {
            // An implicit operand, as in a string instruction, has no place in the request where
            // the FS base could be added.
            if (o->mem.segment == ZYDIS_REGISTER_FS && o->visibility != ZYDIS_OPERAND_VISIBILITY_EXPLICIT &&
                in->mnemonic != ZYDIS_MNEMONIC_LEA)
                return false;
            if (i < in->operand_count_visible && is_esp(o->mem.base))
                esp = true;
        } else if (o->type == ZYDIS_OPERAND_TYPE_REGISTER) {
            high8 |= is_high8(o->reg.value);
            if (i < in->operand_count_visible && is_esp(o->reg.value))
                esp = true;
        }
    }
    // Makes the host wrap addresses at 4 GiB as the guest does: base 0xFFFFFFFF plus 2 reaches
    // address 1.
    r.address_size_hint = ZYDIS_ADDRESS_SIZE_HINT_32;
    if (high8 && esp)
        return generic_swapped(in, ops, &r);
    for (uint8_t i = 0; i < r.operand_count; i++) {
        ZydisEncoderOperand *o = &r.operands[i];
        if (o->type == ZYDIS_OPERAND_TYPE_REGISTER) {
            o->reg.value = map_reg(o->reg.value);
        } else if (o->type == ZYDIS_OPERAND_TYPE_MEMORY) {
            if (in->mnemonic == ZYDIS_MNEMONIC_LEA) {
                // LEA yields the bare offset, so an FS override must not add kpcr; naming DS in a
                // copy of the operand prevents that.
                ZydisDecodedOperand plain = ops[i];
                plain.mem.segment = ZYDIS_REGISTER_DS;
                plain.size = 32;
                if (!mem_operand(&plain, o, 0))
                    return false;
                continue;
            }
            bool fs_base = ops[i].mem.segment == ZYDIS_REGISTER_FS && cpu->kpcr &&
                           (ops[i].mem.base != ZYDIS_REGISTER_NONE || ops[i].mem.index != ZYDIS_REGISTER_NONE);
            if (fs_base && high8)
                return false;   // R13D needs a REX prefix, which AH to BH exclude
            if (!mem_operand(&ops[i], o, 0))
                return false;
        }
    }
    return a.req(&r);
}

// Exchanges R12D with a legacy register that the instruction does not use, runs the instruction
// with that register in place of ESP, and exchanges them back. MOV AH,[ESP+4] becomes XCHG
// R12D,EBP, then MOV AH,[EBP+4], then the same XCHG again.
bool Translator::generic_swapped(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops,
                                 ZydisEncoderRequest *r)
{
    static const ZydisRegister k_order[7] = {ZYDIS_REGISTER_EBP, ZYDIS_REGISTER_ESI, ZYDIS_REGISTER_EDI,
                                             ZYDIS_REGISTER_EBX, ZYDIS_REGISTER_EDX, ZYDIS_REGISTER_ECX,
                                             ZYDIS_REGISTER_EAX};
    static const uint8_t k_number[7] = {5, 6, 7, 3, 2, 1, 0};
    int pick = -1;
    for (int k = 0; k < 7 && pick < 0; k++) {
        bool used = false;
        // Hidden operands are searched too, since a register used implicitly must keep its guest
        // value during the exchange.
        for (uint8_t i = 0; i < in->operand_count && !used; i++) {
            const ZydisDecodedOperand *o = &ops[i];
            if (o->type == ZYDIS_OPERAND_TYPE_REGISTER)
                used = enclosing32(o->reg.value) == k_order[k];
            else if (o->type == ZYDIS_OPERAND_TYPE_MEMORY)
                used = enclosing32(o->mem.base) == k_order[k] || enclosing32(o->mem.index) == k_order[k];
        }
        if (!used)
            pick = k;
    }
    if (pick < 0)
        return false;
    ZydisRegister s32 = k_order[pick];
    // Relies on the 16-bit and 32-bit registers being numbered in the same order, so EBP gives BP.
    ZydisRegister s16 = (ZydisRegister)(ZYDIS_REGISTER_AX + (s32 - ZYDIS_REGISTER_EAX));
    auto swap = [&](ZydisRegister x) {
        return x == ZYDIS_REGISTER_ESP ? s32 : x == ZYDIS_REGISTER_SP ? s16 : x;
    };
    for (uint8_t i = 0; i < r->operand_count; i++) {
        ZydisEncoderOperand *o = &r->operands[i];
        if (o->type == ZYDIS_OPERAND_TYPE_REGISTER) {
            o->reg.value = swap(o->reg.value);
        } else if (o->type == ZYDIS_OPERAND_TYPE_MEMORY) {
            bool fs = ops[i].mem.segment == ZYDIS_REGISTER_FS && cpu->kpcr;
            if (fs && (o->mem.base != ZYDIS_REGISTER_NONE || o->mem.index != ZYDIS_REGISTER_NONE))
                return false;
            o->mem.base = swap(o->mem.base);
            o->mem.index = swap(o->mem.index);
            o->mem.displacement = fold(o->mem.displacement + (fs ? cpu->kpcr : 0));
        }
    }
    a.op(ZYDIS_MNEMONIC_XCHG, {R(ZYDIS_REGISTER_R12D), R(s32)});
    // Tells fault_frame and divide_error that the two registers are exchanged. With EBP picked the
    // entry holds 5, and a fault then takes ESP from host RBP and EBP from R12.
    block->insns.back().swap = k_number[pick];
    bool ok = a.req(r);
    // XCHG changes no flags, so those set by the instruction survive.
    a.op(ZYDIS_MNEMONIC_XCHG, {R(ZYDIS_REGISTER_R12D), R(s32)});
    return ok;
}
