// Host code back to guest instructions: samplers, the fault frame of a fault in translated code and its
// resumption, and invalidation of the blocks of a guest range.
#include "native/cpu/translator.h"

#include "native/core/fault.h"

#include <cstring>
#include <utility>
#include <unistd.h>

static thread_local int t_fault_write;   // write flag of the fault being handled on this thread

// Samplers run on other threads and must not walk by_host while the vcpu thread grows or frees it;
// on the vcpu thread itself (its fault handler) nothing can change it meanwhile.
static bool sample(NcCpu *c, uint64_t pc, uint32_t *eip)
{
    bool own = gettid() == c->thread_id;
    if (!own)
        c->by_host_lock.lock();
    const Block *b = block_at(c, pc);
    const InsnMap *m = b ? insn_at(b, pc) : nullptr;
    if (m)
        *eip = m->eip;
    if (!own)
        c->by_host_lock.unlock();
    return m != nullptr;
}

bool nc_cpu_sample_pc(NcCpu *cpu, uint64_t host_pc, uint32_t *eip)
{
    if (!cpu) {
        *eip = 0;
        return false;
    }
    if (sample(cpu, host_pc, eip))
        return true;
    *eip = (uint32_t)cpu->frame->eip;
    return false;
}

uint32_t nc_cpu_guest_eip_at(NcCpu *cpu, const void *host_pc)
{
    uint32_t eip = 0;
    if (cpu)
        nc_cpu_sample_pc(cpu, (uint64_t)(uintptr_t)host_pc, &eip);
    return eip;
}

bool nc_cpu_in_code(NcCpu *cpu, uint64_t host)
{
    return cpu && host >= (uint64_t)(uintptr_t)cpu->buf && host < (uint64_t)(uintptr_t)cpu->buf + NC_TBUF_SIZE;
}

NcCpu *nc_cpu_current()
{
    return g_cpu;
}

static void note_write(int is_write)
{
    t_fault_write = is_write;
}

bool nc_cpu_fault_is_write()
{
    return t_fault_write != 0;
}

static const int k_greg[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_R12, REG_RBP, REG_RSI, REG_RDI};

static NcFrame *fault_frame(ucontext_t *uc)
{
    NcCpu *c = g_cpu;
    if (!c || gettid() != c->thread_id)
        return nullptr;
    uint64_t pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    const Block *b = block_at(c, pc);
    const InsnMap *m = b ? insn_at(b, pc) : nullptr;
    if (!m)
        return nullptr;
    NcFrame *f = c->frame;
    for (int i = 0; i < 8; i++)
        f->gpr[i] = (uint32_t)uc->uc_mcontext.gregs[k_greg[i]];
    f->gpr[4] = (uint32_t)(f->gpr[4] + (uint32_t)(int32_t)m->esp_off);
    if (m->swap != NC_SWAP_NONE) {
        f->gpr[4] = (uint32_t)uc->uc_mcontext.gregs[k_greg[m->swap]];
        f->gpr[m->swap] = (uint32_t)uc->uc_mcontext.gregs[REG_R12];
    }
    f->eip = m->eip;
    f->eflags = ((uint64_t)uc->uc_mcontext.gregs[REG_EFL] & 0x200CD5) | 0x202;
    if (uc->uc_mcontext.fpregs)
        memcpy(f->fx, uc->uc_mcontext.fpregs, 512);
    f->fpu_valid = 1;
    return f;
}

static uint32_t frame_esp(const NcFrame *f)
{
    return (uint32_t)f->gpr[4];
}

// A translated DIV or IDIV faulted: the host raises the divide error for exactly the guest's operands,
// before anything changes, so the instruction leaves as its system op with the registers and flags as they
// were, as an untranslated one would.
static bool divide_error(ucontext_t *uc)
{
    NcCpu *c = g_cpu;
    if (!c || gettid() != c->thread_id)
        return false;
    uint64_t pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    const Block *b = block_at(c, pc);
    const InsnMap *m = b ? insn_at(b, pc) : nullptr;
    if (!m)
        return false;
    uint32_t next = m + 1 < b->insns.data() + b->insns.size() ? m[1].eip : b->end_eip;
    if (m->swap != NC_SWAP_NONE)
        std::swap(uc->uc_mcontext.gregs[REG_R12], uc->uc_mcontext.gregs[k_greg[m->swap]]);
    c->frame->eip = m->eip;
    c->frame->sysop_code = NC_SYSOP_UNTRANSLATED | (next - m->eip) << 8;
    uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)c->sysop;
    return true;
}

static void fault_resume(ucontext_t *uc)
{
    NcCpu *c = g_cpu;
    c->frame->next_host = (uint64_t)(uintptr_t)c->frame_dispatch;
    uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)c->resume;
    uc->uc_mcontext.gregs[REG_RSP] = (greg_t)c->frame->host_rsp;
    uc->uc_mcontext.gregs[REG_R15] = (greg_t)(uintptr_t)c->frame;
}

void nc_cpu_fault_hooks_install()
{
    nc_fault_hooks.note_write = note_write;
    nc_fault_hooks.guest_eip = [](uint64_t pc, uint32_t *eip) { return g_cpu && sample(g_cpu, pc, eip); };
    nc_fault_hooks.fault_frame = fault_frame;
    nc_fault_hooks.frame_esp = frame_esp;
    nc_fault_hooks.fault_resume = fault_resume;
    nc_fault_hooks.divide_error = divide_error;
}

// ---- invalidation

static void kill(NcCpu *c, Block *b)
{
    b->dead = true;
    if (b->touch)
        return;
    if (b->bypass) {
        c->bypass_blocks.erase(b->eip);
        return;
    }
    auto it = c->blocks.find(b->eip);
    if (it != c->blocks.end() && it->second == b)
        c->blocks.erase(it);
    l1_clear(c, b->eip);
    auto in = c->incoming.find(b->eip);
    if (in == c->incoming.end())
        return;
    // Dead sources too: a return through the host return-address stack can still run a dead block's
    // exits, which must not reach this block's old code.
    for (auto &[src, i] : in->second)
        x64::patch_rel32(src->exits[i].field, src->exits[i].stub);
}

void nc_cpu_invalidate(NcCpu *c, uint32_t start, uint32_t len)
{
    if (!c || len == 0)
        return;
    uint64_t first = start >> 12, last = ((uint64_t)start + len - 1) >> 12;
    std::vector<uint32_t> hit;
    if (c->pages.size() < last - first) {
        for (auto &[page, blocks] : c->pages)
            if (page >= first && page <= last)
                hit.push_back(page);
    } else {
        for (uint64_t p = first; p <= last; p++)
            if (c->pages.count((uint32_t)p))
                hit.push_back((uint32_t)p);
    }
    for (uint32_t p : hit) {
        for (Block *b : c->pages[p])
            if (!b->dead)
                kill(c, b);
        c->pages.erase(p);
    }
}
