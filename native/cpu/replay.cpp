#include "native/cpu/replay.h"

#include <Zydis/Zydis.h>
#include <cstring>
#include <initializer_list>
#include <sys/mman.h>

// Scratch page layout (offsets from its start). The thunk's prologue and epilogue are built once per
// page; each replay only places the instruction between them.
#define SCRATCH_SIZE 4096
#define OFF_BUF 1024        // 16-byte operand buffer (16-aligned)
#define OFF_REGS 1040       // 16 general registers in encoding order: RAX, RCX, RDX, RBX, RSP, RBP, ...
#define OFF_FLAGS 1168      // RFLAGS
#define OFF_HOST_RSP 1176   // the handler's stack pointer while the instruction runs
#define OFF_CTX_FX 1184     // FXSAVE image of the faulting context (16-aligned)
#define OFF_HOST_FX 1696    // FXSAVE image of the handler at entry (16-aligned)
#define HOST_PAGE 4096
#define INSN_MAX 15         // longest x86 instruction; its slot is padded with NOPs to this length

// Status flags the instruction may read and change: CF, PF, AF, ZF, SF, DF, OF.
#define FLAGS_STATUS 0xCD5ull
#define FLAGS_FIXED 0x202ull   // IF and the reserved bit 1, as POPFQ expects them

// Linux marks a signal frame's FP area as XSAVE format with this word in the FXSAVE software area.
#define FP_XSTATE_MAGIC1 0x46505853u
#define FX_SW_MAGIC_OFF 464
#define FX_XSTATE_BV_OFF 512   // XSAVE header: the bitmap of components the restore takes from the frame

struct Decoded {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    uint8_t mem;     // index of the memory operand
    uint64_t rip;    // where it was decoded
    bool valid;
};

// Per-thread state; plain data so that the first touch inside a signal handler allocates nothing.
static thread_local ZydisDecoder t_decoder;
static thread_local bool t_decoder_init;
static thread_local Decoded t_dec;
static thread_local uint8_t *t_page;
static thread_local uint32_t t_insn_off;   // where the instruction slot starts on t_page

// Register id (encoding order) -> gregs index.
static const int k_greg[16] = {
    REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
    REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
};

// ---- the thunk

struct Emit {
    uint8_t *page;
    uint32_t pos;
};

static void put(Emit *e, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes)
        e->page[e->pos++] = b;
}

// A RIP-relative memory operand: modrm with mod 00, rm 101, then disp32 from the next instruction.
static void rip_operand(Emit *e, uint8_t reg_field, uint32_t target)
{
    put(e, {(uint8_t)(((reg_field & 7) << 3) | 5)});
    int32_t disp = (int32_t)target - (int32_t)(e->pos + 4);
    memcpy(e->page + e->pos, &disp, 4);
    e->pos += 4;
}

// MOV reg64, [rip+slot] (load) or MOV [rip+slot], reg64.
static void mov_slot(Emit *e, int reg, uint32_t slot, bool load)
{
    put(e, {(uint8_t)(0x48 | (reg >= 8 ? 4 : 0)), (uint8_t)(load ? 0x8B : 0x89)});
    rip_operand(e, (uint8_t)reg, slot);
}

static void fx(Emit *e, bool restore, uint32_t slot)
{
    put(e, {0x48, 0x0F, 0xAE});   // FXSAVE64 /0, FXRSTOR64 /1
    rip_operand(e, restore ? 1 : 0, slot);
}

static void guest_regs(Emit *e, bool load)
{
    for (int r = 0; r < 16; r++)
        if (r != 4)   // RSP stays the handler's: the instruction never names it (nc_x64_access refuses)
            mov_slot(e, r, OFF_REGS + 8 * r, load);
}

// Prologue, instruction slot, epilogue. The callee-saved registers of both host ABIs are pushed; the
// handler's x87/SSE state is kept across the guest's.
static void build_thunk(uint8_t *page)
{
    Emit e = {page, 0};
    put(&e, {0x53, 0x55, 0x57, 0x56, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57});
    mov_slot(&e, 4, OFF_HOST_RSP, false);
    fx(&e, false, OFF_HOST_FX);
    fx(&e, true, OFF_CTX_FX);
    put(&e, {0xFF});   // PUSH qword [rip+flags]
    rip_operand(&e, 6, OFF_FLAGS);
    put(&e, {0x9D});   // POPFQ
    guest_regs(&e, true);
    t_insn_off = e.pos;
    memset(page + e.pos, 0x90, INSN_MAX);
    e.pos += INSN_MAX;
    guest_regs(&e, false);
    put(&e, {0x9C, 0x8F});   // PUSHFQ; POP qword [rip+flags]
    rip_operand(&e, 0, OFF_FLAGS);
    put(&e, {0xFC});   // CLD: the guest's DF must not leak into the handler
    fx(&e, false, OFF_CTX_FX);
    fx(&e, true, OFF_HOST_FX);
    mov_slot(&e, 4, OFF_HOST_RSP, true);
    put(&e, {0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5E, 0x5F, 0x5D, 0x5B, 0xC3});
}

static bool page_ready()
{
    if (t_page)
        return true;
    void *p = mmap(nullptr, SCRATCH_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED)
        return false;
    t_page = (uint8_t *)p;
    build_thunk(t_page);
    return true;
}

bool nc_x64_thread_init()
{
    return page_ready();
}

void nc_x64_thread_exit()
{
    if (t_page)
        munmap(t_page, SCRATCH_SIZE);
    t_page = nullptr;
    t_dec.valid = false;
}

// ---- decoding

static uint64_t reg_value(const ucontext_t *uc, ZydisRegister reg)
{
    uint64_t v = (uint64_t)uc->uc_mcontext.gregs[k_greg[ZydisRegisterGetId(reg)]];
    return ZydisRegisterGetClass(reg) == ZYDIS_REGCLASS_GPR32 ? (uint32_t)v : v;
}

static bool address_reg_ok(ZydisRegister reg)
{
    if (reg == ZYDIS_REGISTER_NONE)
        return true;
    ZydisRegisterClass c = ZydisRegisterGetClass(reg);
    return c == ZYDIS_REGCLASS_GPR32 || c == ZYDIS_REGCLASS_GPR64;
}

static bool decode_at(const uint8_t *rip)
{
    if (!t_decoder_init) {
        ZydisDecoderInit(&t_decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        t_decoder_init = true;
    }
    // The instruction ran, so its own bytes are readable; bytes past a page end may not be.
    size_t len = HOST_PAGE - ((uintptr_t)rip & (HOST_PAGE - 1));
    if (len > INSN_MAX)
        len = INSN_MAX;
    ZyanStatus st = ZydisDecoderDecodeFull(&t_decoder, rip, len, &t_dec.insn, t_dec.ops);
    if (st == ZYDIS_STATUS_NO_MORE_DATA && len < INSN_MAX)
        st = ZydisDecoderDecodeFull(&t_decoder, rip, INSN_MAX, &t_dec.insn, t_dec.ops);
    return ZYAN_SUCCESS(st);
}

bool nc_x64_access(const ucontext_t *uc, uint64_t fault_addr, NcX64Access *out)
{
    t_dec.valid = false;
    uint64_t rip = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    if (!decode_at((const uint8_t *)rip))
        return false;
    const ZydisDecodedInstruction &insn = t_dec.insn;
    // VEX and EVEX forms would also change YMM/ZMM bits that the FXSAVE image does not carry.
    if (insn.operand_count == 0 || (insn.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY &&
                                    insn.encoding != ZYDIS_INSTRUCTION_ENCODING_3DNOW))
        return false;

    int mem = -1;
    for (int i = 0; i < insn.operand_count; i++) {
        const ZydisDecodedOperand &op = t_dec.ops[i];
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER &&
            ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, op.reg.value) == ZYDIS_REGISTER_RSP)
            return false;   // stack use, explicit or implied: the thunk runs on the handler's stack
        if (op.type != ZYDIS_OPERAND_TYPE_MEMORY)
            continue;
        // Only a plain explicit operand can be redirected; LEA (AGEN), MIB and VSIB forms and the
        // implied operands of string instructions cannot.
        if (op.mem.type != ZYDIS_MEMOP_TYPE_MEM || op.visibility != ZYDIS_OPERAND_VISIBILITY_EXPLICIT ||
            mem >= 0)
            return false;
        mem = i;
    }
    if (mem < 0)
        return false;

    const ZydisDecodedOperand &op = t_dec.ops[mem];
    if (!address_reg_ok(op.mem.base) || !address_reg_ok(op.mem.index))
        return false;   // RIP/EIP-relative or stranger
    if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS)
        return false;
    uint32_t size = (op.size + 7) / 8;
    if (size < 1 || size > 16)
        return false;

    uint64_t ea = (uint64_t)op.mem.disp.value;
    if (op.mem.base != ZYDIS_REGISTER_NONE)
        ea += reg_value(uc, op.mem.base);
    if (op.mem.index != ZYDIS_REGISTER_NONE)
        ea += reg_value(uc, op.mem.index) * (op.mem.scale ? op.mem.scale : 1);
    if (insn.address_width == 32)
        ea = (uint32_t)ea;
    if (fault_addr < ea || fault_addr - ea >= size)
        return false;

    out->address = ea;
    out->size = size;
    out->reads = (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) ? 1 : 0;
    out->writes = (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) ? 1 : 0;
    out->length = insn.length;
    t_dec.mem = (uint8_t)mem;
    t_dec.rip = rip;
    t_dec.valid = true;
    return true;
}

// ---- replay

// The kernel restores an XSAVE-format frame component by component, taking x87 and SSE from the
// FXSAVE area only when their bits are set in the header; a component that was in its initial state at
// the fault has its bit clear and would come back as zeros, losing what the replay loaded.
static void fx_mark_used(uint8_t *fx)
{
    uint32_t magic;
    memcpy(&magic, fx + FX_SW_MAGIC_OFF, 4);
    if (magic != FP_XSTATE_MAGIC1)
        return;
    uint64_t bv;
    memcpy(&bv, fx + FX_XSTATE_BV_OFF, 8);
    bv |= 3;   // x87, SSE
    memcpy(fx + FX_XSTATE_BV_OFF, &bv, 8);
}

static bool place_insn()
{
    ZydisEncoderRequest req;
    if (!ZYAN_SUCCESS(ZydisEncoderDecodedInstructionToEncoderRequest(
            &t_dec.insn, t_dec.ops, t_dec.insn.operand_count_visible, &req)))
        return false;
    ZydisEncoderOperand &m = req.operands[t_dec.mem];
    m.mem.base = ZYDIS_REGISTER_RIP;
    m.mem.index = ZYDIS_REGISTER_NONE;
    m.mem.scale = 0;
    m.mem.displacement = (int64_t)(uintptr_t)(t_page + OFF_BUF);
    // An address-size prefix would make the buffer operand EIP-relative, cut to 32 bits.
    req.address_size_hint = ZYDIS_ADDRESS_SIZE_HINT_NONE;
    uint8_t *slot = t_page + t_insn_off;
    ZyanUSize len = INSN_MAX;
    if (!ZYAN_SUCCESS(ZydisEncoderEncodeInstructionAbsolute(&req, slot, &len, (ZyanU64)(uintptr_t)slot)))
        return false;
    memset(slot + len, 0x90, INSN_MAX - len);
    return true;
}

bool nc_x64_run(ucontext_t *uc, uint64_t buf[2])
{
    greg_t *g = uc->uc_mcontext.gregs;
    if (!t_dec.valid || t_dec.rip != (uint64_t)g[REG_RIP])
        return false;
    t_dec.valid = false;
    if (!page_ready() || !place_insn())
        return false;

    uint8_t *fx = (uint8_t *)uc->uc_mcontext.fpregs;
    memcpy(t_page + OFF_BUF, buf, 16);
    for (int r = 0; r < 16; r++)
        memcpy(t_page + OFF_REGS + 8 * r, &g[k_greg[r]], 8);
    uint64_t flags = ((uint64_t)g[REG_EFL] & FLAGS_STATUS) | FLAGS_FIXED;
    memcpy(t_page + OFF_FLAGS, &flags, 8);
    memcpy(t_page + OFF_CTX_FX, fx, 512);

    // x86 keeps instruction fetch coherent with stores on the same thread: no flush needed.
    ((void (*)())t_page)();

    for (int r = 0; r < 16; r++)
        if (r != 4)
            memcpy(&g[k_greg[r]], t_page + OFF_REGS + 8 * r, 8);
    memcpy(&flags, t_page + OFF_FLAGS, 8);
    g[REG_EFL] = (greg_t)(((uint64_t)g[REG_EFL] & ~FLAGS_STATUS) | (flags & FLAGS_STATUS));
    memcpy(fx, t_page + OFF_CTX_FX, 512);   // MXCSR travels inside the image
    fx_mark_used(fx);
    memcpy(buf, t_page + OFF_BUF, 16);
    g[REG_RIP] += t_dec.insn.length;
    return true;
}

// ---- string instructions

#define STRING_PREFIX_MAX 9

bool nc_x64_string(ucontext_t *uc, const NcX64StringIo *io)
{
    greg_t *g = uc->uc_mcontext.gregs;
    const uint8_t *p = (const uint8_t *)g[REG_RIP];
    bool op16 = false, addr32 = false, rep = false, rex_w = false;
    int n = 0;
    for (;; n++) {
        uint8_t b = p[n];   // read one by one: only bytes of the instruction itself are touched
        if (b >= 0x40 && b <= 0x4F) {
            rex_w = (b & 8) != 0;
        } else {
            if (b == 0x66)
                op16 = true;
            else if (b == 0x67)
                addr32 = true;
            else if (b == 0xF2 || b == 0xF3)
                rep = true;
            else if (b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E)   // no effect in 64-bit mode
                break;
            rex_w = false;   // a REX byte counts only right before the opcode
        }
        if (n >= STRING_PREFIX_MAX)
            return false;
    }
    uint8_t opc = p[n];
    if (opc != 0xA4 && opc != 0xA5 && opc != 0xAA && opc != 0xAB && opc != 0xAC && opc != 0xAD)
        return false;

    uint32_t size = (opc & 1) == 0 ? 1 : rex_w ? 8 : op16 ? 2 : 4;
    uint64_t amask = addr32 ? 0xFFFFFFFFull : ~0ull;
    int64_t step = (g[REG_EFL] & 0x400) ? -(int64_t)size : (int64_t)size;
    uint64_t vmask = size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
    uint64_t rsi = (uint64_t)g[REG_RSI] & amask;
    uint64_t rdi = (uint64_t)g[REG_RDI] & amask;
    uint64_t count = rep ? ((uint64_t)g[REG_RCX] & amask) : 1;
    uint64_t rax = (uint64_t)g[REG_RAX];

    for (; count > 0; count--) {
        if (opc <= 0xA5) {
            io->write(io->user, rdi, io->read(io->user, rsi, size), size);
            rsi = (rsi + step) & amask;
            rdi = (rdi + step) & amask;
        } else if (opc <= 0xAB) {
            io->write(io->user, rdi, rax & vmask, size);
            rdi = (rdi + step) & amask;
        } else {
            uint64_t v = io->read(io->user, rsi, size) & vmask;
            rax = size >= 4 ? v : (rax & ~vmask) | v;   // a 32-bit load zero-extends
            rsi = (rsi + step) & amask;
        }
    }

    if (opc != 0xAA && opc != 0xAB)
        g[REG_RSI] = (greg_t)rsi;
    if (opc <= 0xAB)
        g[REG_RDI] = (greg_t)rdi;
    if (opc >= 0xAC)
        g[REG_RAX] = (greg_t)rax;
    if (rep)
        g[REG_RCX] = 0;
    g[REG_RIP] += n + 1;
    return true;
}
