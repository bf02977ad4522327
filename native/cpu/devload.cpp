// Device loads: a hooked instruction that only reads its memory operand (a register polled in a loop, as
// a timer or a status word is) calls the device from translated code through the `devread` stub, and the
// block goes on, instead of leaving with system op 30 at every read. Only the forms the system-op hook
// handles are taken; the rest still leave. An IN (the ACPI timer is polled so) calls the port's device
// through the `portread` stub the same way instead of leaving with system op 1. Interrupts that the
// access raises are taken at the next block's poll, as any other device thread's are.
#include "native/cpu/translator.h"

using namespace x64;

static bool plain_segment(ZydisRegister s)
{
    return s == ZYDIS_REGISTER_DS || s == ZYDIS_REGISTER_ES || s == ZYDIS_REGISTER_SS || s == ZYDIS_REGISTER_CS ||
           s == ZYDIS_REGISTER_FS;
}

static bool high8(ZydisRegister r)
{
    return r == ZYDIS_REGISTER_AH || r == ZYDIS_REGISTER_CH || r == ZYDIS_REGISTER_DH || r == ZYDIS_REGISTER_BH;
}

// The register that receives the value: a general register of 8 (not AH to BH, which cannot sit beside
// R13B), 16 or 32 bits for MOV, of 32 bits for MOVZX.
static bool load_target(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *o)
{
    if (o->type != ZYDIS_OPERAND_TYPE_REGISTER)
        return false;
    ZydisRegisterClass c = ZydisRegisterGetClass(o->reg.value);
    if (in->mnemonic == ZYDIS_MNEMONIC_MOVZX)
        return c == ZYDIS_REGCLASS_GPR32;
    return c == ZYDIS_REGCLASS_GPR32 || c == ZYDIS_REGCLASS_GPR16 || (c == ZYDIS_REGCLASS_GPR8 && !high8(o->reg.value));
}

bool Translator::device_load(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops)
{
    if (!cpu->config.device_read || in->operand_count_visible != 2 || in->address_width != 32 ||
        (in->attributes & (ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE |
                           ZYDIS_ATTRIB_HAS_REPNE)))
        return false;
    int mem;   // the memory operand's index
    switch (in->mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVZX:
        if (!load_target(in, &ops[0]))
            return false;
        mem = 1;
        break;
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_TEST:
        if (ops[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
            return false;
        mem = 0;
        break;
    default:
        return false;
    }
    const ZydisDecodedOperand *m = &ops[mem];
    uint32_t size = m->size / 8;
    if (m->type != ZYDIS_OPERAND_TYPE_MEMORY || m->mem.type != ZYDIS_MEMOP_TYPE_MEM ||
        !plain_segment(m->mem.segment) || (size != 1 && size != 2 && size != 4))
        return false;

    // The same instruction with the value's register in place of its memory operand.
    ZydisEncoderRequest r;
    if (!ZYAN_SUCCESS(ZydisEncoderDecodedInstructionToEncoderRequest(in, ops, in->operand_count_visible, &r)))
        return false;
    r.machine_mode = ZYDIS_MACHINE_MODE_LONG_64;
    r.prefixes = 0;
    r.address_size_hint = ZYDIS_ADDRESS_SIZE_HINT_NONE;
    ZydisRegister value = size == 4 ? ZYDIS_REGISTER_R13D : size == 2 ? ZYDIS_REGISTER_R13W : ZYDIS_REGISTER_R13B;
    r.operands[mem] = R(value);
    if (mem == 1)
        r.operands[0].reg.value = map_reg(r.operands[0].reg.value);

    ZydisEncoderOperand at;
    if (!mem_operand(m, &at, 0))
        return false;
    at.mem.size = 0;
    a.op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_R13D), at}, true);
    devcall(cpu->devread, size, NC_SYSOP_HOOK, 0);
    return a.req(&r) && !a.failed;
}

// The call of a device stub with R13D already set: the size, and what the instruction leaves as on a miss.
void Translator::devcall(uint8_t *stub, uint32_t size, uint32_t miss_op, uint32_t miss_len)
{
    uint64_t code = miss_op | miss_len << 8;
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R14), I((int64_t)(code << 32 | eip))});
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R11D), I((int32_t)size)});
    a.call(stub);
}

bool Translator::port_in(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops)
{
    if (!cpu->config.port_read || in->mnemonic != ZYDIS_MNEMONIC_IN ||
        (in->attributes & (ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE |
                           ZYDIS_ATTRIB_HAS_REPNE)) ||
        ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER)
        return false;
    ZydisRegister value;
    switch (ops[0].reg.value) {
    case ZYDIS_REGISTER_AL:
        value = ZYDIS_REGISTER_R13B;
        break;
    case ZYDIS_REGISTER_AX:
        value = ZYDIS_REGISTER_R13W;
        break;
    case ZYDIS_REGISTER_EAX:
        value = ZYDIS_REGISTER_R13D;
        break;
    default:
        return false;
    }
    if (ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
        a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R13D), I((int32_t)(ops[1].imm.value.u & 0xFF))});
    else if (ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[1].reg.value == ZYDIS_REGISTER_DX)
        a.op(ZYDIS_MNEMONIC_MOVZX, {R(ZYDIS_REGISTER_R13D), R(ZYDIS_REGISTER_DX)});
    else
        return false;
    devcall(cpu->portread, ops[0].size / 8, NC_SYSOP_IN, len);
    // The low bytes of EAX take the value, the rest stays, as the port op merges it.
    ZydisRegister eax = ops[0].reg.value;
    return a.op(ZYDIS_MNEMONIC_MOV, {R(eax), R(value)}) && !a.failed;
}

extern "C" __attribute__((ms_abi)) uint64_t nc_x86_devread_entry(NcFrame *frame, uint32_t addr, uint32_t size)
{
    NcCpu *c = frame->cpu;
    uint64_t v = 0;
    if (!c->config.device_read(c->config.user, addr, size, &v))
        return NC_DEVREAD_MISS;
    return v & ((1ull << (8 * size)) - 1);
}

extern "C" __attribute__((ms_abi)) uint64_t nc_x86_portread_entry(NcFrame *frame, uint32_t port, uint32_t size)
{
    NcCpu *c = frame->cpu;
    uint32_t v = 0;
    if (!c->config.port_read(c->config.user, (uint16_t)port, size, &v))
        return NC_DEVREAD_MISS;
    return v & (uint32_t)((1ull << (8 * size)) - 1);
}
