// Rules with an expected state of their own: the guest stack on R12, calls and returns through the host
// return-address stack, the flags register, segment and table reads, FS operands, and the system ops.
#include "native/core/fault.h"
#include "native/cpu/translator.h"
#include "tests/native/cpu/x86_guest.h"

#include <gtest/gtest.h>
#include <atomic>
#include <pthread.h>
#include <thread>

static GuestState fresh()
{
    GuestState s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.eflags = 0x202;
    return s;
}

static uint32_t &u32_at(uint32_t va)
{
    return *(uint32_t *)(uintptr_t)va;
}

// Reads of guest data that may be misaligned.
static uint32_t rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, (void *)(uintptr_t)va, 4);
    return v;
}

struct X86Rules : X86Test {};

TEST_F(X86Rules, StackPointerPushesAndPops)
{
    GuestState s = fresh();
    u32_at(G_STACK + 0x1000) = 0x30800;
    guest_run(g, hex("5c"), &s);   // pop esp: loads ESP, adds nothing
    EXPECT_EQ(s.gpr[4], 0x30800u);

    s = fresh();
    u32_at(G_STACK + 0x1000) = 0xAABBCCDD;
    guest_run(g, hex("8f 44 24 04"), &s);   // pop [esp+4]: the address uses the incremented ESP
    EXPECT_EQ(s.gpr[4], G_STACK + 0x1004);
    EXPECT_EQ(u32_at(G_STACK + 0x1008), 0xAABBCCDDu);

    s = fresh();
    guest_run(g, hex("54"), &s);   // push esp stores the value before the decrement
    EXPECT_EQ(u32_at(G_STACK + 0xFFC), G_STACK + 0x1000);
    EXPECT_EQ(s.gpr[4], G_STACK + 0xFFC);
}

TEST_F(X86Rules, CallAndReturnPairs)
{
    GuestState s = fresh();
    // call f; mov ebx, 1; hlt; f: add eax, 2; ret
    guest_run(g, hex("e8 06 00 00 00 bb 01 00 00 00 f4 83 c0 02 c3"), &s);
    EXPECT_EQ(s.gpr[0], 2u);
    EXPECT_EQ(s.gpr[3], 1u);
    EXPECT_EQ(s.eip, G_CODE + 10);
    EXPECT_EQ(s.gpr[4], G_STACK + 0x1000);

    // A changed return address: f replaces it with the address of the HLT after "mov ebx, 1".
    s = fresh();
    // call f; mov ebx, 1; hlt; hlt; f: mov dword [esp], G_CODE+11; ret
    guest_run(g, hex("e8 07 00 00 00 bb 01 00 00 00 f4 f4 c7 04 24 0b 00 01 00 c3"), &s);
    EXPECT_EQ(s.gpr[3], 0u);
    EXPECT_EQ(s.eip, G_CODE + 11);
}

// The code area reset by a full flush must never be entered through a return pair made before it.
TEST_F(X86Rules, ReturnAfterFlushDispatches)
{
    g->on_sysop = [](Guest *g, NcFrame *f, uint32_t op, uint32_t len) {
        if (op == NC_SYSOP_CPUID)
            nc_cpu_flush(g->cpu);
        nc_frame_set_eip(f, nc_frame_eip(f) + len);
        return true;
    };
    for (uint32_t limit : {1u, 256u}) {
        GuestState s = fresh();
        // call f; mov ebx, 1; hlt; f: cpuid; add eax, 2; ret
        uint64_t before = nc_cpu_flushes(g->cpu);
        guest_run(g, hex("e8 06 00 00 00 bb 01 00 00 00 f4 0f a2 83 c0 02 c3"), &s, limit);
        EXPECT_EQ(nc_cpu_flushes(g->cpu), before + 1);
        EXPECT_EQ(s.gpr[0], 2u);
        EXPECT_EQ(s.gpr[3], 1u);
        EXPECT_EQ(s.eip, G_CODE + 10);
    }
}

// A guest that calls without ever returning keeps the host stack bounded at the call itself: run on a
// thread whose 6 MiB stack holds the 4 MiB of return pairs kept, not the 12.8 MB an unbounded one makes.
struct DeepCall {
    Guest *g;
    GuestState s;
};

static void *deep_call(void *arg)
{
    DeepCall *d = (DeepCall *)arg;
    // 1: dec ecx; jz 2f; call 1b; 2: hlt
    guest_run(d->g, hex("49 74 05 e8 f8 ff ff ff"), &d->s);
    return nullptr;
}

TEST_F(X86Rules, CallsWithoutReturnsKeepTheHostStackBounded)
{
    const uint32_t stack = 0x1000000, size = 4u << 20;
    ASSERT_TRUE(nc_vm_alloc_at(&g->vm, stack, size, nullptr));
    DeepCall d = {g, fresh()};
    d.s.gpr[4] = stack + size;
    d.s.gpr[1] = 800000;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 6u << 20);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, deep_call, &d), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(d.s.gpr[1], 0u);
    EXPECT_EQ(d.s.gpr[4], stack + size - 4 * 799999);
    EXPECT_TRUE(nc_vm_unmap(&g->vm, stack, size));
}

TEST_F(X86Rules, PushadPopadEnterLeave)
{
    GuestState s = fresh();
    for (int i = 0; i < 8; i++)
        if (i != 4)
            s.gpr[i] = 0x1111 * (i + 1);
    guest_run(g, hex("60"), &s);   // pushad
    const uint32_t want[8] = {0x7777 + 0x1111, 0x7777, 0x6666, G_STACK + 0x1000, 0x4444, 0x3333, 0x2222, 0x1111};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(u32_at(G_STACK + 0x1000 - 32 + 4 * i), want[i]) << i;
    s = fresh();
    s.gpr[5] = 0x1234;
    guest_run(g, hex("c8 10 00 00"), &s);   // enter 16, 0
    EXPECT_EQ(s.gpr[5], G_STACK + 0xFFC);
    EXPECT_EQ(s.gpr[4], G_STACK + 0xFFC - 16);
    EXPECT_EQ(u32_at(G_STACK + 0xFFC), 0x1234u);
    guest_run(g, hex("c9"), &s);   // leave
    EXPECT_EQ(s.gpr[5], 0x1234u);
    EXPECT_EQ(s.gpr[4], G_STACK + 0x1000);
}

// IF and TF live in the frame: the guest reads back what it wrote, the host never single-steps.
TEST_F(X86Rules, FlagsRegisterKeepsIfAndTfInTheFrame)
{
    GuestState s = fresh();
    // push 0x8D5|0x400|0x100 (TF) without IF; popfd; nop; pushfd; pop eax
    guest_run(g, hex("68 d5 0d 00 00 9d 90 9c 58"), &s);
    EXPECT_EQ(s.gpr[0], 0xDD7u);
    EXPECT_EQ(s.eflags, 0xDD7u);
    NcFrame *f = nc_cpu_frame(g->cpu);
    EXPECT_FALSE(nc_frame_if(f));
    EXPECT_EQ(f->eflags & 0x100, 0u);   // what the host ran with
    // A context with TF enters without the host's trap flag too.
    s = fresh();
    s.eflags = 0x302;
    guest_run(g, hex("9c 59 90 90"), &s);
    EXPECT_EQ(s.gpr[1], 0x302u);
}

TEST_F(X86Rules, SegmentsAndTables)
{
    GuestState s = fresh();
    s.gpr[0] = 0xFFFFFFFF;
    s.gpr[6] = G_DATA;
    s.gpr[7] = G_DATA + 0x10;
    // mov ds, ax; mov ax, ds; mov ebx, cs; mov [esi+8], fs; sgdt [esi]... are checked one by one
    guest_run(g, hex("66 8e d8 8c d8 8c cb"), &s);
    EXPECT_EQ(s.gpr[0], 0x10u);
    EXPECT_EQ(s.gpr[3], 0x08u);
    u32_at(G_DATA + 0x20) = 0;
    guest_run(g, hex("8c 66 20 0f 01 06 0f 01 0f 0f 01 e2 0f 01 66 24"), &s);   // mov [esi+32], fs; sgdt; sidt; smsw edx; smsw [esi+36]
    EXPECT_EQ(*(uint16_t *)(uintptr_t)(G_DATA + 0x20), 0x28u);
    EXPECT_EQ(*(uint16_t *)(uintptr_t)G_DATA, 0xFFu);
    EXPECT_EQ(rd32(G_DATA + 2), 0u);
    EXPECT_EQ(*(uint16_t *)(uintptr_t)(G_DATA + 0x10), 0x7FFu);
    EXPECT_EQ(rd32(G_DATA + 0x12), 0x8003C000u);
    EXPECT_EQ(s.gpr[2], 0x3Bu);
    EXPECT_EQ(*(uint16_t *)(uintptr_t)(G_DATA + 0x24), 0x3Bu);
}

TEST_F(X86Rules, TimeStampCounterRunsForward)
{
    GuestState s = fresh();
    guest_run(g, hex("0f 31 89 c3 89 d5 0f 31"), &s);   // rdtsc; mov ebx, eax; mov ebp, edx; rdtsc
    uint64_t a = (uint64_t)s.gpr[5] << 32 | s.gpr[3], b = (uint64_t)s.gpr[2] << 32 | s.gpr[0];
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
}

TEST_F(X86Rules, FsOperandsReachTheKpcr)
{
    GuestState s = fresh();
    u32_at(G_KPCR + 0x18) = 0x11112222;
    u32_at(G_KPCR + 0x24) = 0x33334444;
    s.gpr[3] = 0x20;
    s.gpr[1] = 0x20;
    // mov eax, fs:[0x18]; mov ecx, fs:[ecx+4]
    guest_run(g, hex("64 a1 18 00 00 00 64 8b 49 04"), &s);
    EXPECT_EQ(s.gpr[0], 0x11112222u);
    EXPECT_EQ(s.gpr[1], 0x33334444u);

    // pop fs:[ebx+8] stores the popped value, not the address it formed.
    s = fresh();
    s.gpr[3] = 0x40;
    u32_at(G_STACK + 0x1000) = 0xCAFEF00D;
    guest_run(g, hex("64 8f 43 08"), &s);
    EXPECT_EQ(u32_at(G_KPCR + 0x48), 0xCAFEF00Du);
    EXPECT_EQ(s.gpr[4], G_STACK + 0x1004);

    // A displacement that takes KPCR past 2 GiB, and one that wraps past 4 GiB.
    s = fresh();
    u32_at(G_DATA + 0x10) = 0x5A5A5A5A;
    guest_run(g, hex("64 a1 00 00 ff 7f 64 8b 1d 10 00 fe ff"), &s);
    EXPECT_EQ(s.gpr[0], u32_at(G_KPCR + 0x7FFF0000u));   // RAM through the fixed view
    EXPECT_EQ(s.gpr[3], 0x5A5A5A5Au);

    // AH with an FS base needs R13D, which no REX-free encoding has.
    s = fresh();
    u32_at(G_KPCR) = 0x7700;
    guest_run(g, hex("64 8a 25 00 00 00 00 64 88 20"), &s);
    EXPECT_EQ((s.gpr[0] >> 8) & 0xFF, 0u);
    ASSERT_EQ(g->seen.size(), 1u);
    EXPECT_EQ(g->seen[0].op, (uint32_t)NC_SYSOP_UNTRANSLATED);
    EXPECT_EQ(g->seen[0].eip, G_CODE + 7);
}

// A KPCR at or above 2 GiB (the RAM's fixed view) still encodes with a base register and without.
TEST_F(X86Rules, FsOperandsWithAHighKpcr)
{
    uint32_t pa = g->vm.page_map[G_KPCR >> 12] & ~1u;
    uint32_t saved = g->cpu->kpcr;
    g->cpu->kpcr = NC_VM_FIXED_LOW + pa;
    u32_at(G_KPCR + 0x18) = 0x12345678;
    u32_at(G_KPCR + 0x24) = 0x9ABCDEF0;
    GuestState s = fresh();
    s.gpr[1] = 0x20;
    u32_at(G_STACK + 0x1000) = 0x0BADCAFE;
    // mov eax, fs:[0x18]; mov ecx, fs:[ecx+4]; pop fs:[ebx+8]
    s.gpr[3] = 0x40;
    guest_run(g, hex("64 a1 18 00 00 00 64 8b 49 04 64 8f 43 08"), &s);
    g->cpu->kpcr = saved;
    EXPECT_EQ(s.gpr[0], 0x12345678u);
    EXPECT_EQ(s.gpr[1], 0x9ABCDEF0u);
    EXPECT_EQ(u32_at(G_KPCR + 0x48), 0x0BADCAFEu);
    EXPECT_TRUE(g->seen.empty());
}

struct SysOpCase {
    const char *bytes;
    uint32_t op, len;
};

TEST_F(X86Rules, SystemOpsCarryTheirNumberAndLength)
{
    static const SysOpCase k_cases[] = {
        {"e4 60", NC_SYSOP_IN, 2},        {"ed", NC_SYSOP_IN, 1},           {"ee", NC_SYSOP_OUT, 1},
        {"6c", NC_SYSOP_INS, 1},          {"6f", NC_SYSOP_OUTS, 1},         {"fa", NC_SYSOP_CLI, 1},
        {"fb", NC_SYSOP_STI, 1},          {"cd 3f", NC_SYSOP_INT, 2},       {"ce", NC_SYSOP_INTO, 1},
        {"f1", NC_SYSOP_INT1, 1},         {"cc", NC_SYSOP_INT3, 1},         {"0f 0b", NC_SYSOP_INVALID, 2},
        {"0f 04", NC_SYSOP_INVALID, 0},   {"0f 32", NC_SYSOP_RDMSR, 2},     {"0f 30", NC_SYSOP_WRMSR, 2},
        {"0f 33", NC_SYSOP_RDPMC, 2},     {"0f 09", NC_SYSOP_WBINVD, 2},    {"0f 08", NC_SYSOP_INVD, 2},
        {"0f 01 38", NC_SYSOP_INVLPG, 3}, {"0f 06", NC_SYSOP_CLTS, 2},      {"0f 22 c0", NC_SYSOP_MOV_CR, 3},
        {"0f 21 f8", NC_SYSOP_MOV_DR, 3}, {"0f 01 10", NC_SYSOP_LGDT, 3},   {"0f 01 18", NC_SYSOP_LIDT, 3},
        {"0f 00 d0", NC_SYSOP_LLDT, 3},   {"0f 00 d8", NC_SYSOP_LTR, 3},    {"0f 01 f0", NC_SYSOP_LMSW, 3},
        {"0f a2", NC_SYSOP_CPUID, 2},     {"37", NC_SYSOP_UNTRANSLATED, 1}, {"27", NC_SYSOP_UNTRANSLATED, 1},
        {"cf", NC_SYSOP_UNTRANSLATED, 1}, {"c5 03", NC_SYSOP_UNTRANSLATED, 2},
        {"0f 34", NC_SYSOP_UNTRANSLATED, 2}, {"c8 08 00 01", NC_SYSOP_UNTRANSLATED, 4},
        {"66 50", NC_SYSOP_UNTRANSLATED, 2}, {"63 d8", NC_SYSOP_UNTRANSLATED, 2},
        {"ea 34 12 00 00 08 00", NC_SYSOP_UNTRANSLATED, 7}, {"9a 34 12 00 00 08 00", NC_SYSOP_UNTRANSLATED, 7},
        {"cb", NC_SYSOP_UNTRANSLATED, 1}, {"67 e3 00", NC_SYSOP_UNTRANSLATED, 3},
        {"f3 64 a4", NC_SYSOP_UNTRANSLATED, 3}, {"0f 00 c0", NC_SYSOP_UNTRANSLATED, 3},
        {"66 eb 00", NC_SYSOP_UNTRANSLATED, 3},
    };
    for (const SysOpCase &c : k_cases) {
        GuestState s = fresh();
        s.gpr[0] = G_DATA;
        s.gpr[6] = G_DATA;
        s.gpr[7] = G_DATA + 0x100;
        std::vector<uint8_t> code = hex(c.bytes);
        code.push_back(0x43);   // inc ebx: runs after the op, in a block of its own
        g->on_sysop = [](Guest *, NcFrame *f, uint32_t op, uint32_t len) {
            nc_frame_set_eip(f, nc_frame_eip(f) + (op == NC_SYSOP_INVALID && len == 0 ? 2 : len));
            return true;
        };
        guest_run(g, code, &s);
        ASSERT_EQ(g->seen.size(), 1u) << c.bytes;
        EXPECT_EQ(g->seen[0].op, c.op) << c.bytes;
        EXPECT_EQ(g->seen[0].len, c.len) << c.bytes;
        EXPECT_EQ(g->seen[0].eip, G_CODE) << c.bytes;
        EXPECT_EQ(s.gpr[3], 1u) << c.bytes;
    }
}

TEST_F(X86Rules, InterruptRequestLeavesAtTheNextBlock)
{
    g->on_sysop = [](Guest *g, NcFrame *f, uint32_t op, uint32_t len) {
        if (op == NC_SYSOP_CPUID) {
            nc_cpu_request_interrupt(g->cpu);
            nc_cpu_request_interrupt(g->cpu);
        }
        if (op == NC_SYSOP_POLL)
            nc_frame_clear_interrupt(f);
        nc_frame_set_eip(f, nc_frame_eip(f) + len);
        return true;
    };
    GuestState s = fresh();
    guest_run(g, hex("0f a2 40"), &s);   // cpuid; inc eax
    ASSERT_EQ(g->seen.size(), 2u);
    EXPECT_EQ(g->seen[1].op, (uint32_t)NC_SYSOP_POLL);
    EXPECT_EQ(g->seen[1].len, 0u);
    EXPECT_EQ(g->seen[1].eip, G_CODE + 2);
    EXPECT_EQ(s.gpr[0], 1u);
    EXPECT_EQ(nc_cpu_frame(g->cpu)->int_pending, 0u);
}

// Another thread's request takes a guest out of a loop that never leaves translated code by itself.
TEST_F(X86Rules, InterruptRequestFromAnotherThreadEndsALoop)
{
    static std::atomic<bool> s_polled;
    s_polled = false;
    g->on_sysop = [](Guest *, NcFrame *f, uint32_t op, uint32_t) {
        if (op == NC_SYSOP_POLL) {
            s_polled = true;
            nc_frame_clear_interrupt(f);
            nc_frame_set_eip(f, G_CODE + 2);   // the HLT after the loop
        }
        return true;
    };
    std::thread requester([this] {
        while (!s_polled.load())
            nc_cpu_request_interrupt(g->cpu);
    });
    GuestState s = fresh();
    guest_run(g, hex("eb fe"), &s);   // 1: jmp 1b
    requester.join();
    EXPECT_EQ(s.eip, G_CODE + 2);
    // The first exit is the poll at the loop's block; a request that raced with the end may add one more.
    ASSERT_FALSE(g->seen.empty());
    EXPECT_EQ(g->seen[0].op, (uint32_t)NC_SYSOP_POLL);
    EXPECT_EQ(g->seen[0].eip, G_CODE);
}

TEST_F(X86Rules, HookThenBypass)
{
    g->hook_eip = G_CODE + 1;
    g->on_sysop = [](Guest *, NcFrame *f, uint32_t op, uint32_t) {
        if (op == NC_SYSOP_HOOK)
            nc_frame_bypass_hook(f);
        return true;
    };
    GuestState s = fresh();
    guest_run(g, hex("40 43 41"), &s);   // inc eax; inc ebx (hooked); inc ecx
    ASSERT_EQ(g->seen.size(), 1u);
    EXPECT_EQ(g->seen[0].op, (uint32_t)NC_SYSOP_HOOK);
    EXPECT_EQ(g->seen[0].eip, G_CODE + 1);
    EXPECT_EQ(s.gpr[0], 1u);
    EXPECT_EQ(s.gpr[3], 1u);
    EXPECT_EQ(s.gpr[1], 1u);
}

TEST_F(X86Rules, InvalidationReplacesCode)
{
    GuestState s = fresh();
    guest_run(g, hex("40 40"), &s);
    EXPECT_EQ(s.gpr[0], 2u);
    // Rewritten without invalidation the old translation still runs; invalidated, the new one does.
    *(uint8_t *)(uintptr_t)(G_CODE + 1) = 0x48;
    s = fresh();
    nc_cpu_set_block_limit(g->cpu, 256);
    NcContext c;
    nc_context_init(g->cpu, &c, G_CODE, s.gpr[4]);
    nc_cpu_run(g->cpu, &c);
    EXPECT_EQ(nc_frame_gpr(nc_cpu_frame(g->cpu), 0), 2u);
    nc_cpu_invalidate(g->cpu, G_CODE + 1, 1);
    nc_cpu_run(g->cpu, &c);
    EXPECT_EQ(nc_frame_gpr(nc_cpu_frame(g->cpu), 0), 0u);
    nc_cpu_invalidate(g->cpu, G_CODE + 1, 1);   // twice changes nothing
    nc_cpu_run(g->cpu, &c);
    EXPECT_EQ(nc_frame_gpr(nc_cpu_frame(g->cpu), 0), 0u);
}
