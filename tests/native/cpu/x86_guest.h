// A guest machine for translator tests: the guest window with code, data, stack and KPCR pages, one
// translator, and a system-op callback that records each op and steps past it. Code runs until a HLT.
#pragma once

#include "native/core/fault.h"
#include "native/core/vm.h"
#include "native/cpu/cpu.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#define G_CODE 0x10000u          // two pages
#define G_DATA 0x20000u          // four pages of data
#define G_DATA_SIZE 0x4000u
#define G_STACK 0x30000u         // two pages; ESP starts near the top
#define G_STACK_SIZE 0x2000u
#define G_KPCR 0x40000u          // FS base
#define G_HIGH 0xFFFFF000u       // the last guest page, for addresses that wrap
#define G_LOW_KPCR 0x80000000u   // a second translator setting would use a KPCR this high

struct SysOpSeen {
    uint32_t op, len, eip;
};

struct GuestState {
    uint32_t gpr[8];
    uint32_t eflags;
    uint32_t eip;
};

struct Guest {
    NcVm vm;
    NcCpu *cpu;
    std::vector<SysOpSeen> seen;
    bool (*on_sysop)(Guest *g, NcFrame *f, uint32_t op, uint32_t len) = nullptr;   // null: step past
    uint32_t hook_eip = 0;   // the instruction there becomes system op 30; 0 none
    // The device behind hooked loads; null: no device takes any address.
    bool (*dev_read)(uint32_t addr, uint32_t size, uint64_t *value) = nullptr;
    // The devices behind IN; null: no port is read from translated code.
    bool (*port_read)(uint16_t port, uint32_t size, uint32_t *value) = nullptr;
};

inline bool guest_hook_query(void *user, uint32_t eip)
{
    Guest *g = (Guest *)user;
    return g->hook_eip && g->hook_eip == eip;
}

inline bool guest_device_read(void *user, uint32_t addr, uint32_t size, uint64_t *value)
{
    Guest *g = (Guest *)user;
    return g->dev_read && g->dev_read(addr, size, value);
}

inline bool guest_port_read(void *user, uint16_t port, uint32_t size, uint32_t *value)
{
    Guest *g = (Guest *)user;
    return g->port_read && g->port_read(port, size, value);
}

inline bool guest_sysop(void *user, NcFrame *f, uint32_t op, uint32_t len)
{
    Guest *g = (Guest *)user;
    g->seen.push_back({op, len, nc_frame_eip(f)});
    if (g->on_sysop)
        return g->on_sysop(g, f, op, len);
    nc_frame_set_eip(f, nc_frame_eip(f) + len);
    return true;
}

// One guest for the whole test binary: the translator exists once per process.
inline Guest *guest()
{
    static Guest *g;
    if (g)
        return g;
    g = new Guest();
    if (!nc_vm_init(&g->vm, 64u << 20) || !nc_vm_alloc_at(&g->vm, G_CODE, 0x2000, nullptr) ||
        !nc_vm_alloc_at(&g->vm, G_DATA, G_DATA_SIZE, nullptr) ||
        !nc_vm_alloc_at(&g->vm, G_STACK, G_STACK_SIZE, nullptr) ||
        !nc_vm_alloc_at(&g->vm, G_KPCR, 0x1000, nullptr) || !nc_vm_alloc_at(&g->vm, G_HIGH, 0x1000, nullptr) ||
        !nc_core_fault_install(&g->vm))
        return nullptr;
    NcCpuConfig cfg = {};
    cfg.sysop = guest_sysop;
    cfg.user = g;
    cfg.hook_query = guest_hook_query;
    cfg.device_read = guest_device_read;
    cfg.port_read = guest_port_read;
    cfg.idt_base = 0x8003C000;
    cfg.idt_limit = 0x7FF;
    g->cpu = nc_cpu_create(&cfg, G_KPCR);
    return g->cpu ? g : nullptr;
}

// A test on the shared guest with no system-op handler and no hooked instruction.
struct X86Test : ::testing::Test {
    Guest *g;
    void SetUp() override
    {
        g = guest();
        ASSERT_TRUE(g);
        g->on_sysop = nullptr;
        g->hook_eip = 0;
        g->dev_read = nullptr;
        g->port_read = nullptr;
    }
};

// Puts code (HLTs follow it) at G_CODE and runs it from there with the registers and flags of s;
// s receives the final state.
inline void guest_run(Guest *g, const std::vector<uint8_t> &code, GuestState *s, uint32_t block_limit = 256)
{
    memset((void *)(uintptr_t)G_CODE, 0xF4, 0x2000);
    memcpy((void *)(uintptr_t)G_CODE, code.data(), code.size());
    nc_cpu_invalidate(g->cpu, G_CODE, 0x2000);
    nc_cpu_set_block_limit(g->cpu, block_limit);
    NcContext c;
    nc_context_init(g->cpu, &c, G_CODE, s->gpr[4]);
    for (int i = 0; i < 8; i++)
        nc_context_set_gpr(&c, i, s->gpr[i]);
    c.eflags = s->eflags;
    g->seen.clear();
    nc_cpu_run(g->cpu, &c);
    NcFrame *f = nc_cpu_frame(g->cpu);
    for (int i = 0; i < 8; i++)
        s->gpr[i] = nc_frame_gpr(f, i);
    s->eflags = nc_frame_eflags(f);
    s->eip = nc_frame_eip(f);
}

inline std::vector<uint8_t> hex(const char *text)
{
    std::vector<uint8_t> out;
    unsigned v;
    int n;
    while (sscanf(text, " %x%n", &v, &n) == 1) {
        out.push_back((uint8_t)v);
        text += n;
    }
    return out;
}
