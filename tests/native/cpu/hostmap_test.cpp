// Host code back to guest instructions: the guest frame of a fault inside translated code (a swapped
// instruction included), resumption at the frame's EIP, a block on an unreadable page, and samplers on
// another thread while the vcpu thread translates and flushes.
#include "native/core/fault.h"
#include "native/cpu/translator.h"
#include "tests/native/cpu/x86_guest.h"
#include "tests/support/wait.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#define UNMAPPED 0x60000000u

static struct {
    uint32_t va, eip, esp, ebp, count;
    uint32_t eax, edx;
    bool write;
} g_fault;

// Stands in for the kernel: records the frame and continues at the HLT at G_CODE + 0x100.
static bool page_fault(NcFrame *f, uint32_t va, bool write)
{
    g_fault = {va,    nc_frame_eip(f),       nc_frame_gpr(f, 4), nc_frame_gpr(f, 5), g_fault.count + 1,
               nc_frame_gpr(f, 0), nc_frame_gpr(f, 2), write};
    nc_frame_set_eip(f, G_CODE + 0x100);
    return true;
}

struct X86HostMap : X86Test {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(X86Test::SetUp());
        nc_fault_hooks.page_fault = page_fault;
        g_fault = {};
    }
    void TearDown() override { nc_fault_hooks.page_fault = nullptr; }
};

TEST_F(X86HostMap, FaultInsideASwappedInstructionGivesTheTrueRegisters)
{
    GuestState s = {};
    s.gpr[4] = UNMAPPED + 0x10;
    s.gpr[5] = 0x1234;
    s.eflags = 0x202;
    // inc ebx; mov ah, [esp+1] (runs with EBP holding ESP); inc ebx
    guest_run(g, hex("43 8a 64 24 01 43"), &s);
    EXPECT_EQ(g_fault.count, 1u);
    EXPECT_EQ(g_fault.va, UNMAPPED + 0x11);
    EXPECT_EQ(g_fault.eip, G_CODE + 1);
    EXPECT_EQ(g_fault.esp, UNMAPPED + 0x10);
    EXPECT_EQ(g_fault.ebp, 0x1234u);
    EXPECT_EQ(s.eip, G_CODE + 0x100);   // resumed where the handler pointed
    EXPECT_EQ(s.gpr[3], 1u);
    EXPECT_EQ(s.gpr[5], 0x1234u);
}

// A fault deep inside a block names its own instruction, with the registers that the instructions
// before it left, and the access kind; the instructions after it never ran.
TEST_F(X86HostMap, FaultInsideABlockGivesItsInstructionAndRegisters)
{
    static const struct {
        const char *code;   // inc eax; inc ebx; mov ecx, UNMAPPED + 0x10; lea edx, [ecx+4]; <access>; inc ecx
        bool write;
    } k_cases[] = {
        {"40 43 b9 10 00 00 60 8d 51 04 89 1a 41", true},   // mov [edx], ebx
        {"40 43 b9 10 00 00 60 8d 51 04 8b 02 41", false},  // mov eax, [edx]
    };
    for (const auto &k : k_cases)
        for (uint32_t limit : {256u, 1u}) {
            SCOPED_TRACE(k.code);
            g_fault = {};
            GuestState s = {};
            s.gpr[4] = G_STACK + 0x1000;
            s.eflags = 0x202;
            guest_run(g, hex(k.code), &s, limit);
            EXPECT_EQ(g_fault.count, 1u);
            EXPECT_EQ(g_fault.va, UNMAPPED + 0x14);
            EXPECT_EQ(g_fault.eip, G_CODE + 10);
            EXPECT_EQ(g_fault.write, k.write);
            EXPECT_EQ(g_fault.eax, 1u);
            EXPECT_EQ(g_fault.edx, UNMAPPED + 0x14);
            EXPECT_EQ(s.eip, G_CODE + 0x100);
            EXPECT_EQ(s.gpr[1], UNMAPPED + 0x10);   // the INC after the access never ran
            EXPECT_EQ(s.gpr[3], 1u);
        }
}

TEST_F(X86HostMap, BlockOnAnUnreadablePageFaultsAtItsStart)
{
    GuestState s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.gpr[0] = UNMAPPED;
    s.eflags = 0x202;
    guest_run(g, hex("ff e0"), &s);   // jmp eax
    EXPECT_EQ(g_fault.count, 1u);
    EXPECT_EQ(g_fault.va, UNMAPPED);
    EXPECT_EQ(g_fault.eip, UNMAPPED);
    EXPECT_EQ(s.eip, G_CODE + 0x100);
}

// The handler maps the page and retries: the block that only touched the unreadable byte must not be
// found again, or it would jump to itself for ever.
TEST_F(X86HostMap, PageMappedByTheHandlerRunsItsCode)
{
    const uint32_t page = UNMAPPED + 0x10000;
    nc_fault_hooks.page_fault = [](NcFrame *, uint32_t va, bool) {
        Guest *g = guest();
        if (!nc_vm_alloc_at(&g->vm, va & ~0xFFFu, 0x1000, nullptr))
            return false;
        memcpy((void *)(uintptr_t)(va & ~0xFFFu), "\x40\x40\xf4", 3);   // inc eax; inc eax; hlt
        g_fault.count++;
        return true;
    };
    GuestState s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.gpr[1] = page;
    s.eflags = 0x202;
    guest_run(g, hex("ff e1"), &s);   // jmp ecx
    EXPECT_EQ(g_fault.count, 1u);
    EXPECT_EQ(s.gpr[0], 2u);
    EXPECT_EQ(s.eip, page + 2);
    EXPECT_TRUE(nc_vm_unmap(&g->vm, page, 0x1000));
    nc_cpu_invalidate(g->cpu, page, 0x1000);
}

// A page that held code and was unmapped is asked about again: the translator must not decode from it.
TEST_F(X86HostMap, UnmappedCodePageFaultsInTheGuest)
{
    const uint32_t page = UNMAPPED + 0x20000;
    ASSERT_TRUE(nc_vm_alloc_at(&g->vm, page, 0x1000, nullptr));
    memcpy((void *)(uintptr_t)page, "\x40\xf4", 2);   // inc eax; hlt
    GuestState s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.gpr[1] = page;
    s.eflags = 0x202;
    guest_run(g, hex("ff e1"), &s);   // jmp ecx
    EXPECT_EQ(s.gpr[0], 1u);
    EXPECT_EQ(g_fault.count, 0u);
    ASSERT_TRUE(nc_vm_unmap(&g->vm, page, 0x1000));
    nc_cpu_invalidate(g->cpu, page, 0x1000);
    s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.gpr[1] = page;
    s.eflags = 0x202;
    guest_run(g, hex("ff e1"), &s);
    EXPECT_EQ(g_fault.count, 1u);
    EXPECT_EQ(g_fault.va, page);
    EXPECT_EQ(g_fault.eip, page);
    EXPECT_EQ(s.gpr[0], 0u);
}

TEST_F(X86HostMap, SamplersOutsideTranslatedCode)
{
    uint32_t eip = 1;
    EXPECT_FALSE(nc_cpu_sample_pc(g->cpu, (uint64_t)(uintptr_t)&eip, &eip));
    EXPECT_EQ(eip, nc_frame_eip(nc_cpu_frame(g->cpu)));
    EXPECT_FALSE(nc_cpu_in_code(g->cpu, (uint64_t)(uintptr_t)&eip));
    EXPECT_EQ(nc_cpu_current(), g->cpu);
}

// A sampler keeps probing the code area while the vcpu thread translates many blocks and flushes:
// it must never walk the block table while that is being grown or freed.
TEST_F(X86HostMap, SamplerDuringTranslationAndFlushes)
{
    std::atomic<bool> done{false};
    std::atomic<uint64_t> hits{0};
    std::thread sampler([&] {
        uint32_t eip;
        uint64_t base = (uint64_t)(uintptr_t)g->cpu->code_start;
        while (!done.load())
            for (uint64_t off = 0; off < 0x8000; off += 4)
                if (nc_cpu_sample_pc(g->cpu, base + off, &eip) && eip >= G_CODE && eip < G_CODE + 0x600)
                    hits++;
    });
    // 512 blocks of "inc eax; jmp next", then a flush, several times.
    std::vector<uint8_t> code;
    for (int i = 0; i < 512; i++) {
        code.push_back(0x40);
        code.push_back(0xEB);
        code.push_back(0x00);
    }
    // Eight rounds at least, and on until the sampler found translated code once: a busy host may not
    // run it while the first rounds' code stands.
    int rounds = 0;
    wait_until(
        [&] {
            GuestState s = {};
            s.gpr[4] = G_STACK + 0x1000;
            s.eflags = 0x202;
            guest_run(g, code, &s);
            EXPECT_EQ(s.gpr[0], 512u);
            nc_cpu_flush(g->cpu);
            return ++rounds >= 8 && hits.load() > 0;
        },
        TEST_HANG_MS, 0);
    done = true;
    sampler.join();
    EXPECT_GT(hits.load(), 0u);
}

// The guest patches the immediate of a routine on the next page, reports the change through a port
// (as a loader would through the kernel) and calls the routine again, three times, then once more
// after the loop: each call runs the new code, and the loop's call, translated once, is linked again
// to the newest translation.
#define CODE_CHANGED_PORT 0x1234u

static bool g_report_changes;   // false: the port's reports are ignored

static bool code_changed(Guest *g, NcFrame *f, uint32_t op, uint32_t len)
{
    if (op == NC_SYSOP_OUT && nc_frame_gpr(f, 2) == CODE_CHANGED_PORT && g_report_changes)
        nc_cpu_invalidate(g->cpu, G_CODE + 0x1001, 1);
    nc_frame_set_eip(f, nc_frame_eip(f) + len);
    return true;
}

TEST_F(X86HostMap, GuestPatchedCodeRunsAfterItsRangeIsInvalidated)
{
    // xor ebx, ebx; mov ecx, 3
    // again: call sub; add ebx, eax; inc byte [sub + 1]; mov edx, 0x1234; out dx, al; loop again
    // call sub; add ebx, eax; hlt
    std::vector<uint8_t> code = hex("31 db b9 03 00 00 00 e8 f4 0f 00 00 01 c3 fe 05 01 10 01 00 "
                                    "ba 34 12 00 00 ee e2 eb e8 df 0f 00 00 01 c3 f4");
    code.resize(0x1000, 0xF4);
    std::vector<uint8_t> sub = hex("b8 05 00 00 00 c3");   // sub: mov eax, 5; ret
    code.insert(code.end(), sub.begin(), sub.end());
    g->on_sysop = code_changed;
    g_report_changes = true;
    GuestState s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.eflags = 0x202;
    guest_run(g, code, &s);
    EXPECT_EQ(s.gpr[3], 5u + 6u + 7u + 8u);
    EXPECT_EQ(s.gpr[0], 8u);
    EXPECT_EQ(s.eip, G_CODE + 0x23);
    auto live = g->cpu->blocks.find(G_CODE + 0x1000);
    auto caller = g->cpu->blocks.find(G_CODE + 7);
    ASSERT_NE(live, g->cpu->blocks.end());
    ASSERT_NE(caller, g->cpu->blocks.end());
    bool linked = false;
    for (const Exit &x : caller->second->exits) {
        int32_t rel;
        memcpy(&rel, x.field, 4);
        linked |= x.target == G_CODE + 0x1000 && x.field + 4 + rel == live->second->host;
    }
    EXPECT_TRUE(linked);

    // Nobody reports the change: the old translation keeps running (there is no detection of
    // self-modifying code), which is what makes the report above necessary.
    g_report_changes = false;
    s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.eflags = 0x202;
    guest_run(g, code, &s);
    EXPECT_EQ(s.gpr[3], 5u + 5u + 5u + 5u);
}

// A write by the host (a debugger, a patch) is seen by the guest once the range is invalidated.
TEST_F(X86HostMap, HostWriteRunsAfterInvalidate)
{
    std::vector<uint8_t> code = hex("e8 fb 0f 00 00 f4");   // call sub; hlt
    code.resize(0x1000, 0xF4);
    std::vector<uint8_t> sub = hex("b8 05 00 00 00 c3");   // sub: mov eax, 5; ret
    code.insert(code.end(), sub.begin(), sub.end());
    GuestState s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.eflags = 0x202;
    guest_run(g, code, &s);
    EXPECT_EQ(s.gpr[0], 5u);
    auto run_again = [&] {
        NcContext c;
        nc_context_init(g->cpu, &c, G_CODE, G_STACK + 0x1000);
        nc_cpu_run(g->cpu, &c);
        return nc_frame_gpr(nc_cpu_frame(g->cpu), 0);
    };
    uint32_t nine = 9;
    memcpy((void *)(uintptr_t)(G_CODE + 0x1001), &nine, 4);   // an immediate: unaligned
    EXPECT_EQ(run_again(), 5u);   // still the old translation
    nc_cpu_invalidate(g->cpu, G_CODE + 0x1001, 4);
    EXPECT_EQ(run_again(), 9u);
    nc_cpu_invalidate(g->cpu, G_CODE + 0x1001, 4);   // twice changes nothing
    EXPECT_EQ(run_again(), 9u);
}

// A run of PUSHes or POPs moves R12 once at its end; a fault inside the run still gives the ESP of the
// instruction that faulted, with the instructions before it done.
TEST_F(X86HostMap, FaultInsideARunOfPushesOrPopsGivesItsEsp)
{
    static const struct {
        const char *code;        // three PUSHes or POPs, an INC after them
        uint32_t esp, fault_esp, va;
    } k_cases[] = {
        {"50 53 51 41", G_STACK + 8, G_STACK, G_STACK - 4},                                   // push eax, ebx, ecx
        {"58 5b 59 41", G_STACK + G_STACK_SIZE - 8, G_STACK + G_STACK_SIZE, G_STACK + G_STACK_SIZE},   // pop
        {"6a 01 68 02 00 00 00 51 41", G_STACK + 8, G_STACK, G_STACK - 4},                      // push imm8, imm32, ecx
    };
    for (const auto &k : k_cases)
        for (uint32_t limit : {256u, 1u}) {
            SCOPED_TRACE(k.code);
            g_fault = {};
            GuestState s = {};
            s.gpr[4] = k.esp;
            s.eflags = 0x202;
            std::vector<uint8_t> code = hex(k.code);
            guest_run(g, code, &s, limit);
            EXPECT_EQ(g_fault.count, 1u);
            EXPECT_EQ(g_fault.va, k.va);
            EXPECT_EQ(g_fault.eip, G_CODE + (uint32_t)code.size() - 2);   // the third, before the INC
            EXPECT_EQ(g_fault.esp, k.fault_esp);
            EXPECT_EQ(s.gpr[1], 0u);   // the INC never ran
        }
}
