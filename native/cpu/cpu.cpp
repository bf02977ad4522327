// The translator object, the translation buffer, the stubs through which translated code is entered
// and left, the interrupt poll page and the guest time-stamp counter.
#include "native/cpu/translator.h"

#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <x86intrin.h>

using namespace x64;

static const char k_tag[] = "Morvo-native";

NcCpu *g_cpu;                               // set by nc_cpu_create
static std::atomic_flag g_poll_lock;        // orders arming and disarming of the poll page
static uint64_t g_tsc_hz;                   // measured once per process
static bool g_prof_started;                 // nc_cpu_run has started the profiler from MORVO_PROF

#define FO(field, size) M(ZYDIS_REGISTER_R15, (int64_t)offsetof(NcFrame, field), size)
#define FX(off, size) M(ZYDIS_REGISTER_R15, (int64_t)offsetof(NcFrame, fx) + (off), size)
#define FX_MXCSR 24
#define FX_XMM 160
#define TF 0x100u

static const ZydisRegister k_gpr64[8] = {ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX,
                                         ZYDIS_REGISTER_RBX, ZYDIS_REGISTER_R12, ZYDIS_REGISTER_RBP,
                                         ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDI};

uint64_t tsc_hz()
{
    if (g_tsc_hz)
        return g_tsc_hz;
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    uint64_t c0 = __rdtsc();
    uint64_t ns;
    do {
        clock_gettime(CLOCK_MONOTONIC, &t1);
        ns = (uint64_t)(t1.tv_sec - t0.tv_sec) * 1000000000ull + (uint64_t)(t1.tv_nsec - t0.tv_nsec);
    } while (ns < 20000000ull);
    uint64_t c1 = __rdtsc();
    g_tsc_hz = (uint64_t)((double)(c1 - c0) * 1e9 / (double)ns);
    return g_tsc_hz;
}

// ---- stubs

static uint8_t *align64(Asm *a)
{
    while (a->cur && ((uintptr_t)a->cur & 63) && a->room(1))
        a->byte(0xCC);
    return a->cur;
}

// A forward conditional jump; returns its field for patch_rel32 once the target is known.
static uint8_t *jcc_fwd(Asm *a, uint32_t cond)
{
    a->jcc(cond, a->cur);
    return a->cur ? a->cur - 4 : nullptr;
}

static void land(Asm *a, uint8_t *field)
{
    if (field && !a->failed)
        patch_rel32(field, a->cur);
}

static void save_guest(Asm *a)
{
    for (int i = 0; i < 8; i++)
        a->op(ZYDIS_MNEMONIC_MOV, {M(ZYDIS_REGISTER_R15, 8 * i, 8), R(k_gpr64[i])});
    a->op(ZYDIS_MNEMONIC_PUSHFQ, {});
    a->op(ZYDIS_MNEMONIC_POP, {FO(eflags, 8)});
    for (int i = 0; i < 8; i++)
        a->op(ZYDIS_MNEMONIC_MOVDQA, {FX(FX_XMM + 16 * i, 16), R((ZydisRegister)(ZYDIS_REGISTER_XMM0 + i))});
    a->op(ZYDIS_MNEMONIC_STMXCSR, {FX(FX_MXCSR, 4)});
    a->host_env();
}

static void call_entry(Asm *a, const void *fn)
{
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RCX), R(ZYDIS_REGISTER_R15)});
    a->op(ZYDIS_MNEMONIC_SUB, {R(ZYDIS_REGISTER_RSP), I(32)});
    a->call_abs(fn);
    a->op(ZYDIS_MNEMONIC_ADD, {R(ZYDIS_REGISTER_RSP), I(32)});
}

static void reset_rsp(Asm *a)
{
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RSP), FO(host_rsp, 8)});
}

// The jump to the guest address in R13D through the L1 table: to the entry check of the block that holds
// the slot, which goes on into the block when it is the block of R13D and to the lookup otherwise, or to
// the lookup itself for an empty slot. Only MOVZX, LEA and JMP: the guest flags stay as they are.
void dispatch_emit(Asm *a, NcCpu *c)
{
    a->op(ZYDIS_MNEMONIC_MOVZX, {R(ZYDIS_REGISTER_R11D), R(ZYDIS_REGISTER_R13W)});
    a->op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_R14), A(c->l1_host, 0)});
    a->op(ZYDIS_MNEMONIC_JMP, {MI(ZYDIS_REGISTER_R14, ZYDIS_REGISTER_R11, 8, 0, 8)});
}

// The MXCSR value in the frame's image and the host's are the same: a guest that keeps the default
// (most do) pays no reload on either side of a host call. Changes the flags.
static uint8_t *mxcsr_same(Asm *a)
{
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_EAX), FX(FX_MXCSR, 4)});
    a->op(ZYDIS_MNEMONIC_CMP, {R(ZYDIS_REGISTER_EAX), FO(host_mxcsr, 4)});
    return jcc_fwd(a, 4);
}

// A device call from translated code (devload.cpp): called with R13D = the device address or port,
// R11D = the size and R14 = the instruction's EIP with, in its upper half, the system op it leaves as
// when no device takes the access; returns with the value in R13 and every guest register and flag as
// it was. The host call keeps RBX, RBP, RSI, RDI, R12 and XMM6 up (Windows convention): the rest is
// kept here. On a miss the instruction leaves as that system op instead, its guest state untouched.
// A busy-polled register pays this on every read, so the flags come back without POPFQ (microcoded,
// slow): SAHF for SF, ZF, AF, PF and CF, an ADD that overflows exactly when OF was set, STD when DF
// was set. The host code leaves ID alone and never sets TF, which the guest's TF does not reach.
static void devcall_emit(Asm *a, NcCpu *c, const void *entry)
{
    a->op(ZYDIS_MNEMONIC_PUSHFQ, {});
    for (int i = 0; i < 3; i++)
        a->op(ZYDIS_MNEMONIC_MOV, {M(ZYDIS_REGISTER_R15, 8 * i, 8), R(k_gpr64[i])});
    for (int i = 0; i < 6; i++)
        a->op(ZYDIS_MNEMONIC_MOVDQA, {FX(FX_XMM + 16 * i, 16), R((ZydisRegister)(ZYDIS_REGISTER_XMM0 + i))});
    a->op(ZYDIS_MNEMONIC_STMXCSR, {FX(FX_MXCSR, 4)});
    uint8_t *same = mxcsr_same(a);
    a->op(ZYDIS_MNEMONIC_LDMXCSR, {FO(host_mxcsr, 4)});
    land(a, same);
    a->op(ZYDIS_MNEMONIC_CLD, {});
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RCX), R(ZYDIS_REGISTER_R15)});
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_EDX), R(ZYDIS_REGISTER_R13D)});
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R8D), R(ZYDIS_REGISTER_R11D)});
    a->op(ZYDIS_MNEMONIC_SUB, {R(ZYDIS_REGISTER_RSP), I(32)});
    a->call_abs(entry);
    a->op(ZYDIS_MNEMONIC_ADD, {R(ZYDIS_REGISTER_RSP), I(32)});
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R13), R(ZYDIS_REGISTER_RAX)});
    same = mxcsr_same(a);
    a->op(ZYDIS_MNEMONIC_LDMXCSR, {FX(FX_MXCSR, 4)});
    land(a, same);
    for (int i = 0; i < 6; i++)
        a->op(ZYDIS_MNEMONIC_MOVDQA, {R((ZydisRegister)(ZYDIS_REGISTER_XMM0 + i)), FX(FX_XMM + 16 * i, 16)});
    a->op(ZYDIS_MNEMONIC_BT, {R(ZYDIS_REGISTER_R13), I(32)});
    uint8_t *missed = jcc_fwd(a, 2);
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_ECX), M(ZYDIS_REGISTER_RSP, 0, 4)});
    a->op(ZYDIS_MNEMONIC_TEST, {R(ZYDIS_REGISTER_CH), I(4)});   // DF
    uint8_t *no_df = jcc_fwd(a, 4);
    a->op(ZYDIS_MNEMONIC_STD, {});
    land(a, no_df);
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_EDX), R(ZYDIS_REGISTER_ECX)});
    a->op(ZYDIS_MNEMONIC_SHR, {R(ZYDIS_REGISTER_EDX), I(11)});
    a->op(ZYDIS_MNEMONIC_AND, {R(ZYDIS_REGISTER_DL), I(1)});
    a->op(ZYDIS_MNEMONIC_ADD, {R(ZYDIS_REGISTER_DL), I(0x7F)});   // OF
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_AH), R(ZYDIS_REGISTER_CL)});
    a->op(ZYDIS_MNEMONIC_SAHF, {});
    for (int i = 0; i < 3; i++)
        a->op(ZYDIS_MNEMONIC_MOV, {R(k_gpr64[i]), M(ZYDIS_REGISTER_R15, 8 * i, 8)});
    a->op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_RSP), M(ZYDIS_REGISTER_RSP, 8, 0)});
    a->op(ZYDIS_MNEMONIC_RET, {});
    land(a, missed);
    for (int i = 0; i < 3; i++)
        a->op(ZYDIS_MNEMONIC_MOV, {R(k_gpr64[i]), M(ZYDIS_REGISTER_R15, 8 * i, 8)});
    a->op(ZYDIS_MNEMONIC_POPFQ, {});
    a->op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_RSP), M(ZYDIS_REGISTER_RSP, 8, 0)});
    // EIP and the op in one store, then the op moved to its own field: MOVs only, the flags stay.
    a->op(ZYDIS_MNEMONIC_MOV, {FO(eip, 8), R(ZYDIS_REGISTER_R14)});
    a->op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R14D), M(ZYDIS_REGISTER_R15, offsetof(NcFrame, eip) + 4, 4)});
    a->op(ZYDIS_MNEMONIC_MOV, {FO(sysop_code, 4), R(ZYDIS_REGISTER_R14D)});
    a->op(ZYDIS_MNEMONIC_MOV, {M(ZYDIS_REGISTER_R15, offsetof(NcFrame, eip) + 4, 4), I(0)});
    a->jmp(c->sysop);
}

bool stubs_assemble(NcCpu *c)
{
    Asm a;
    a.cur = c->buf + NC_TBUF_STUBS;
    a.end = c->code_start;

    c->resume = align64(&a);
    a.op(ZYDIS_MNEMONIC_CMP, {FO(fpu_valid, 4), I(0)});
    uint8_t *no_fpu = jcc_fwd(&a, 4);
    a.op(ZYDIS_MNEMONIC_FXRSTOR, {FX(0, 512)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(fpu_valid, 4), I(0)});
    reset_rsp(&a);
    land(&a, no_fpu);
    // After a full flush the return pairs point into reset code: drop them.
    a.op(ZYDIS_MNEMONIC_CMP, {FO(ras_reset, 4), I(0)});
    uint8_t *no_flush = jcc_fwd(&a, 4);
    a.op(ZYDIS_MNEMONIC_MOV, {FO(ras_reset, 4), I(0)});
    reset_rsp(&a);
    land(&a, no_flush);
    a.op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_RAX), M(ZYDIS_REGISTER_RSP, NC_RAS_MAX, 0)});
    a.op(ZYDIS_MNEMONIC_CMP, {R(ZYDIS_REGISTER_RAX), FO(host_rsp, 8)});
    uint8_t *shallow = jcc_fwd(&a, 3);
    reset_rsp(&a);
    land(&a, shallow);
    for (int i = 0; i < 8; i++)
        a.op(ZYDIS_MNEMONIC_MOVDQA, {R((ZydisRegister)(ZYDIS_REGISTER_XMM0 + i)), FX(FX_XMM + 16 * i, 16)});
    a.op(ZYDIS_MNEMONIC_LDMXCSR, {FX(FX_MXCSR, 4)});
    // The guest's trap flag is never handed to the host.
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RAX), FO(eflags, 8)});
    a.op(ZYDIS_MNEMONIC_AND, {R(ZYDIS_REGISTER_RAX), I(~(int64_t)TF)});
    a.op(ZYDIS_MNEMONIC_PUSH, {R(ZYDIS_REGISTER_RAX)});
    a.op(ZYDIS_MNEMONIC_POPFQ, {});
    for (int i = 0; i < 8; i++)
        a.op(ZYDIS_MNEMONIC_MOV, {R(k_gpr64[i]), M(ZYDIS_REGISTER_R15, 8 * i, 8)});
    a.op(ZYDIS_MNEMONIC_JMP, {FO(next_host, 8)});

    c->ras_bottom = align64(&a);
    reset_rsp(&a);
    a.jmp(a.cur);
    uint8_t *to_dispatch = a.cur ? a.cur - 4 : nullptr;

    c->enter = align64(&a);
    const ZydisRegister saved[8] = {ZYDIS_REGISTER_RBX, ZYDIS_REGISTER_RBP, ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RSI,
                                    ZYDIS_REGISTER_R12, ZYDIS_REGISTER_R13, ZYDIS_REGISTER_R14, ZYDIS_REGISTER_R15};
    for (ZydisRegister r : saved)
        a.op(ZYDIS_MNEMONIC_PUSH, {R(r)});
    a.op(ZYDIS_MNEMONIC_SUB, {R(ZYDIS_REGISTER_RSP), I(200)});
    for (int i = 0; i < 10; i++)
        a.op(ZYDIS_MNEMONIC_MOVDQU, {M(ZYDIS_REGISTER_RSP, 16 * i, 16), R((ZydisRegister)(ZYDIS_REGISTER_XMM6 + i))});
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R15), R(ZYDIS_REGISTER_RCX)});
    a.op(ZYDIS_MNEMONIC_PUSH, {I(0)});
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RAX), I((int64_t)(uintptr_t)c->ras_bottom)});
    a.op(ZYDIS_MNEMONIC_PUSH, {R(ZYDIS_REGISTER_RAX)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(host_rsp, 8), R(ZYDIS_REGISTER_RSP)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(ras_reset, 4), I(0)});
    a.jmp(c->resume);

    c->leave = align64(&a);
    reset_rsp(&a);
    a.op(ZYDIS_MNEMONIC_ADD, {R(ZYDIS_REGISTER_RSP), I(16)});
    for (int i = 0; i < 10; i++)
        a.op(ZYDIS_MNEMONIC_MOVDQU, {R((ZydisRegister)(ZYDIS_REGISTER_XMM6 + i)), M(ZYDIS_REGISTER_RSP, 16 * i, 16)});
    a.op(ZYDIS_MNEMONIC_ADD, {R(ZYDIS_REGISTER_RSP), I(200)});
    for (int i = 7; i >= 0; i--)
        a.op(ZYDIS_MNEMONIC_POP, {R(saved[i])});
    a.op(ZYDIS_MNEMONIC_RET, {});

    c->halt = align64(&a);
    save_guest(&a);
    a.op(ZYDIS_MNEMONIC_FXSAVE, {FX(0, 512)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(fpu_valid, 4), I(1)});
    a.host_env();
    a.jmp(c->leave);

    c->sysop = align64(&a);
    save_guest(&a);
    call_entry(&a, (const void *)nc_x86_sysop_entry);
    a.op(ZYDIS_MNEMONIC_TEST, {R(ZYDIS_REGISTER_RAX), R(ZYDIS_REGISTER_RAX)});
    a.jcc(4, c->leave);
    a.op(ZYDIS_MNEMONIC_MOV, {FO(next_host, 8), R(ZYDIS_REGISTER_RAX)});
    a.jmp(c->resume);

    c->lookup = align64(&a);
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R13D), R(ZYDIS_REGISTER_R13D)});
    a.op(ZYDIS_MNEMONIC_MOV, {FO(eip, 8), R(ZYDIS_REGISTER_R13)});
    save_guest(&a);
    call_entry(&a, (const void *)nc_x86_lookup_entry);
    a.op(ZYDIS_MNEMONIC_MOV, {FO(next_host, 8), R(ZYDIS_REGISTER_RAX)});
    a.jmp(c->resume);

    c->dispatch = align64(&a);
    dispatch_emit(&a, c);
    if (to_dispatch && !a.failed)
        patch_rel32(to_dispatch, c->dispatch);

    c->frame_dispatch = align64(&a);
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R13D), FO(eip, 4)});
    a.jmp(c->dispatch);

    c->devread = align64(&a);
    devcall_emit(&a, c, (const void *)nc_x86_devread_entry);
    c->portread = align64(&a);
    devcall_emit(&a, c, (const void *)nc_x86_portread_entry);

    if (a.failed) {
        nc_log(k_tag, "cpu: the stubs don't assemble");
        return false;
    }
    __builtin___clear_cache((char *)c->buf + NC_TBUF_STUBS, (char *)a.cur);
    return true;
}

// ---- interrupt poll

static void poll_lock()
{
    while (g_poll_lock.test_and_set(std::memory_order_acquire))
        ;
}

static void poll_unlock()
{
    g_poll_lock.clear(std::memory_order_release);
}

void nc_cpu_request_interrupt(NcCpu *cpu)
{
    if (!cpu)
        return;
    __atomic_store_n(&cpu->frame->int_pending, 1u, __ATOMIC_RELAXED);
    if (cpu->poll_armed.load(std::memory_order_acquire))
        return;
    poll_lock();
    if (cpu->poll_armed.load(std::memory_order_relaxed) != 1) {
        mprotect(cpu->poll, 4096, PROT_NONE);
        cpu->poll_armed.store(1, std::memory_order_release);
    }
    poll_unlock();
}

// Offered first by the fault dispatcher: a read of the armed poll page at a block's start.
static bool poll_fault(const NcFaultInfo *fault, ucontext_t *uc)
{
    NcCpu *c = g_cpu;
    if (!c || fault->signal != SIGSEGV || fault->address < (uint64_t)(uintptr_t)c->poll ||
        fault->address >= (uint64_t)(uintptr_t)c->poll + 4096)
        return false;
    uint64_t pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    Block *b = gettid() == c->thread_id ? block_at(c, pc) : nullptr;
    poll_lock();
    mprotect(c->poll, 4096, PROT_READ);
    c->poll_armed.store(0, std::memory_order_release);
    poll_unlock();
    if (b) {
        c->frame->eip = b->eip;
        c->frame->sysop_code = NC_SYSOP_POLL;
        uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)c->sysop;
    }
    return true;
}

// ---- creation and run

void nc_fx_reset(uint8_t *fx)
{
    memset(fx, 0, 512);
    uint16_t fcw = 0x37F;
    uint32_t mxcsr = 0x1F80, mask = 0xFFFF;
    memcpy(fx, &fcw, 2);
    memcpy(fx + 24, &mxcsr, 4);
    memcpy(fx + 28, &mask, 4);
}

static void destroy(NcCpu *c)
{
    if (c->buf)
        munmap(c->buf, NC_TBUF_SIZE);
    free(c->frame);
    delete c;
}

NcCpu *nc_cpu_create(const NcCpuConfig *config, uint32_t kpcr)
{
    if (config->guest_base) {
        nc_log(k_tag, "cpu: guest memory must be at host address 0 (it is at %p)", config->guest_base);
        return nullptr;
    }
    NcCpu *c = new (std::nothrow) NcCpu();
    if (!c)
        return nullptr;
    c->config = *config;
    c->kpcr = kpcr;
    c->block_limit = NC_BLOCK_MAX;
    ZydisDecoderInit(&c->decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    void *buf = mmap(nullptr, NC_TBUF_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED) {
        nc_log(k_tag, "cpu: no translation buffer (%lu)", (unsigned long)errno);
        destroy(c);
        return nullptr;
    }
    c->buf = (uint8_t *)buf;
    mprotect(c->buf, 4096, PROT_READ);
    c->poll = c->buf;
    c->l1_host = (uint64_t *)(c->buf + NC_TBUF_L1);
    c->l1_tag = (uint32_t *)(c->buf + NC_TBUF_L1_TAGS);
    c->code_start = c->buf + NC_TBUF_CODE;
    c->cursor = c->code_start + NC_BLOCK_ALIGN - NC_ENTRY_MISS;
    c->code_end = c->buf + NC_TBUF_SIZE;
    if (!stubs_assemble(c)) {
        destroy(c);
        return nullptr;
    }
    for (uint32_t i = 0; i < NC_L1_ENTRIES; i++) {
        c->l1_host[i] = (uint64_t)(uintptr_t)c->lookup;
        c->l1_tag[i] = 0;
    }
    c->frame = (NcFrame *)aligned_alloc(64, sizeof(NcFrame));
    if (!c->frame) {
        destroy(c);
        return nullptr;
    }
    memset(c->frame, 0, sizeof(NcFrame));
    NcFrame *f = c->frame;
    f->cpu = c;
    f->if_flag = 1;
    f->eflags = 0x202;
    f->tsc_ratio = (uint64_t)(((unsigned __int128)733333333u << 32) / tsc_hz());
    f->tsc_base = __rdtsc();
    f->host_mxcsr = 0x1F80;
    nc_fx_reset(f->fx);
    g_cpu = c;
    nc_fault_hooks.callret = poll_fault;
    nc_cpu_fault_hooks_install();
    nc_irq_set_request(nc_cpu_request_interrupt);
    nc_log(k_tag, "cpu: x86-64 translator, TSC %.1f MHz, KPCR at %08x", (double)tsc_hz() / 1e6, kpcr);
    return c;
}

void nc_cpu_run(NcCpu *cpu, const NcContext *context)
{
    cpu->thread_id = gettid();
    unsigned delay, seconds;
    const char *prof = nc_settings()->morvo_prof;
    if (prof && !g_prof_started && sscanf(prof, "%u,%u", &delay, &seconds) == 2 && seconds) {
        g_prof_started = true;
        nc_cpu_prof_begin(cpu, delay, seconds);
    }
    nc_frame_load(cpu->frame, context);
    cpu->frame->next_host = next_for(cpu, cpu->frame);
    ((NcEnterFn)(void *)cpu->enter)(cpu->frame);
}

NcFrame *nc_cpu_frame(NcCpu *cpu)
{
    return cpu->frame;
}

uint64_t nc_cpu_flushes(NcCpu *cpu)
{
    return cpu->flushes;
}

void nc_cpu_set_block_limit(NcCpu *cpu, uint32_t n)
{
    cpu->block_limit = n < 1 ? 1 : n > NC_BLOCK_MAX ? NC_BLOCK_MAX : n;
}

void nc_cpu_flush(NcCpu *cpu)
{
    flush_all(cpu);
}

// ---- time-stamp counter

uint64_t nc_cpu_host_cycles()
{
    return __rdtsc();
}

uint64_t nc_cpu_guest_cycles(NcCpu *cpu)
{
    return __rdtsc() - cpu->frame->tsc_base;
}

void nc_cpu_guest_cycles_set(NcCpu *cpu, uint64_t cycles)
{
    cpu->frame->tsc_base = __rdtsc() - cycles;
}

void nc_cpu_cycle_offset_add(NcCpu *cpu, uint64_t delta)
{
    cpu->frame->tsc_base += delta;
}

bool nc_cpu_x87_single_check(NcCpu *)
{
    return false;
}

bool nc_cpu_x87_single(NcCpu *)
{
    return false;
}

void nc_cpu_x87_single_restore(NcCpu *, bool)
{
}
