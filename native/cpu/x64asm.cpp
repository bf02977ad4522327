// Host-instruction assembler.
#include "native/cpu/x64asm.h"

#include "native/cpu/cpu.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace x64 {

// Builds Zydis operands and writes host x86-64 instructions at the assembler's cursor. Operand
// helpers feed op, which fills a 64-bit-mode request; op and req both pass through encode, which
// writes the bytes and moves cur. Jumps, calls and raw data skip the encoder and write fixed-size
// forms, so that their 32-bit relative fields sit at known places. When space runs out or an
// encoding fails, failed is set and cur stays put, so a caller can emit a sequence and test the
// flag afterwards.
ZydisEncoderOperand R(ZydisRegister reg)
{
    ZydisEncoderOperand o = {};
    o.type = ZYDIS_OPERAND_TYPE_REGISTER;
    o.reg.value = reg;
    return o;
}

ZydisEncoderOperand MI(ZydisRegister base, ZydisRegister index, uint8_t scale, int64_t disp, uint16_t size)
{
    ZydisEncoderOperand o = {};
    o.type = ZYDIS_OPERAND_TYPE_MEMORY;
    o.mem.base = base;
    o.mem.index = index;
    // A scale without an index register is not a valid encoder request, so it is forced to 0.
    o.mem.scale = index == ZYDIS_REGISTER_NONE ? 0 : scale;
    o.mem.displacement = disp;
    o.mem.size = size;
    return o;
}

ZydisEncoderOperand M(ZydisRegister base, int64_t disp, uint16_t size)
{
    return MI(base, ZYDIS_REGISTER_NONE, 0, disp, size);
}

// The displacement holds the full host address, not a distance: encode uses the absolute form of
// the Zydis call, which turns it into a RIP-relative offset from cur.
ZydisEncoderOperand A(const void *host, uint16_t size)
{
    return M(ZYDIS_REGISTER_RIP, (int64_t)(uintptr_t)host, size);
}

ZydisEncoderOperand I(int64_t value)
{
    ZydisEncoderOperand o = {};
    o.type = ZYDIS_OPERAND_TYPE_IMMEDIATE;
    o.imm.s = value;
    return o;
}

static bool is_legacy_prefix(uint8_t b)
{
    return b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 || b == 0x64 ||
           b == 0x65 || b == 0x66 || b == 0x67;
}

// The encoder takes the address-size hint only from base and index registers: an absolute operand
// [disp32] would be sign-extended to 64 bits. Guest addresses wrap at 4 GiB, so it gets the 0x67
// prefix too (legacy prefixes may come in any order, before any REX byte).
static bool needs_a32_prefix(const ZydisEncoderRequest *r, const uint8_t *code, size_t len)
{
    if (r->address_size_hint != ZYDIS_ADDRESS_SIZE_HINT_32)
        return false;
    bool absolute = false;
    for (uint8_t i = 0; i < r->operand_count; i++)
        if (r->operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY && r->operands[i].mem.base == ZYDIS_REGISTER_NONE &&
            r->operands[i].mem.index == ZYDIS_REGISTER_NONE)
            absolute = true;
    if (!absolute)
        return false;
    // A second 0x67 would be redundant, so the prefixes already emitted are searched first.
    for (size_t i = 0; i < len && is_legacy_prefix(code[i]); i++)
        if (code[i] == 0x67)
            return false;
    return true;
}

static bool encode(Asm *a, ZydisEncoderRequest *r)
{
    ZyanUSize len = ZYDIS_MAX_INSTRUCTION_LENGTH;
    // The extra byte leaves space for the 0x67 that may be inserted in front of a maximum-length
    // instruction.
    if (a->room(ZYDIS_MAX_INSTRUCTION_LENGTH + 1) &&
        ZYAN_SUCCESS(ZydisEncoderEncodeInstructionAbsolute(r, a->cur, &len, (ZyanU64)(uintptr_t)a->cur))) {
        if (needs_a32_prefix(r, a->cur, len)) {
            memmove(a->cur + 1, a->cur, len);
            a->cur[0] = 0x67;
            len++;
        }
        a->cur += len;
        return true;
    }
    a->failed = true;
    fprintf(stderr, "Morvo-native: x64asm: %s (%u operands) doesn't encode\n", ZydisMnemonicGetString(r->mnemonic),
            (unsigned)r->operand_count);
    return false;
}

bool Asm::op(ZydisMnemonic m, std::initializer_list<ZydisEncoderOperand> ops, bool a32)
{
    ZydisEncoderRequest r = {};
    r.machine_mode = ZYDIS_MACHINE_MODE_LONG_64;
    r.mnemonic = m;
    for (const ZydisEncoderOperand &o : ops) {
        if (r.operand_count == ZYDIS_ENCODER_MAX_OPERANDS)
            break;
        r.operands[r.operand_count] = o;
        // LEA reads no memory, so callers may leave the size 0; the encoder still wants one, and
        // it gets the address width.
        if (m == ZYDIS_MNEMONIC_LEA && o.type == ZYDIS_OPERAND_TYPE_MEMORY && o.mem.size == 0)
            r.operands[r.operand_count].mem.size = a32 ? 4 : 8;
        r.operand_count++;
    }
    if (a32)
        r.address_size_hint = ZYDIS_ADDRESS_SIZE_HINT_32;
    return encode(this, &r);
}

bool Asm::req(ZydisEncoderRequest *r)
{
    return encode(this, r);
}

void Asm::byte(uint8_t v)
{
    if (!room(1)) {
        failed = true;
        return;
    }
    *cur++ = v;
}

void Asm::u32(uint32_t v)
{
    if (!room(4)) {
        failed = true;
        return;
    }
    memcpy(cur, &v, 4);
    cur += 4;
}

// The distance counts from the end of the field: with the field at 0x1001 and the target at
// 0x1000, it is 0x1000 - 0x1005 = -5. The target must be within 2 GiB, since only 32 bits are
// kept.
void patch_rel32(uint8_t *field, const void *target)
{
    int32_t rel = (int32_t)((intptr_t)target - (intptr_t)(field + 4));
    memcpy(field, &rel, 4);
}

void Asm::jmp(const void *target)
{
    if (!room(5)) {
        failed = true;
        return;
    }
    *cur++ = 0xE9;
    patch_rel32(cur, target);
    cur += 4;
}

// Returns the address of the relative field, which patch_rel32 can later point elsewhere, or
// nullptr when there is no room.
uint8_t *Asm::call(const void *target)
{
    if (!room(5)) {
        failed = true;
        return nullptr;
    }
    *cur++ = 0xE8;
    uint8_t *field = cur;
    patch_rel32(cur, target);
    cur += 4;
    return field;
}

// The low four bits of cond are the x86 condition code: 4 gives 0F 84, a near JE.
void Asm::jcc(uint32_t cond, const void *target)
{
    if (!room(6)) {
        failed = true;
        return;
    }
    *cur++ = 0x0F;
    *cur++ = (uint8_t)(0x80 + (cond & 15));
    patch_rel32(cur, target);
    cur += 4;
}

// Reaches a function at any 64-bit distance, at the cost of overwriting RAX.
void Asm::call_abs(const void *fn)
{
    op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RAX), I((int64_t)(uintptr_t)fn)});
    op(ZYDIS_MNEMONIC_CALL, {R(ZYDIS_REGISTER_RAX)});
}

// R15 must hold the NcFrame. Compiled C code expects the host's MXCSR and a clear direction flag,
// which guest code may have changed.
void Asm::host_env()
{
    op(ZYDIS_MNEMONIC_LDMXCSR, {M(ZYDIS_REGISTER_R15, offsetof(NcFrame, host_mxcsr), 4)});
    op(ZYDIS_MNEMONIC_CLD, {});
}

}  // namespace x64
