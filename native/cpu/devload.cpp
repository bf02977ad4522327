// Device loads: a hooked instruction that only reads its memory operand (a register polled in a loop, as
// a timer or a status word is) calls the device from translated code through the `devread` stub, and the
// block goes on, instead of leaving with system op 30 at every read. Only the forms the system-op hook
// handles are taken; the rest still leave.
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
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R14D), I((int32_t)eip)});
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R11D), I((int32_t)size)});
    a.call(cpu->devread);
    return a.req(&r) && !a.failed;
}

extern "C" __attribute__((ms_abi)) uint64_t nc_x86_devread_entry(NcFrame *frame, uint32_t addr, uint32_t size)
{
    NcCpu *c = frame->cpu;
    uint64_t v = 0;
    if (!c->config.device_read(c->config.user, addr, size, &v))
        return NC_DEVREAD_MISS;
    return v & ((1ull << (8 * size)) - 1);
}
