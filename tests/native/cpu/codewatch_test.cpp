// The watch on translated code: a guest write discards what was translated from the page and the next
// run translates the new bytes; one fault on a page that write tracking also holds reaches both, the code
// watch first; host stores through the entry points discard without a fault; a page written over and over
// stops faulting and checks its bytes instead; a write by another thread is discarded at the next lookup.
#include "native/core/fault.h"
#include "native/cpu/codewatch.h"
#include "native/cpu/translator.h"
#include "tests/native/cpu/x86_guest.h"

#include <gtest/gtest.h>
#include <thread>

#define FN (G_CODE + 0x40)   // mov eax, imm32; ret
#define FN_IMM (FN + 1)

// call FN; mov ebx, eax; mov [FN_IMM], esi; call FN; hlt: EBX gets the old result, EAX the new one.
static const char k_rewrite[] = "e8 3b 00 00 00 89 c3 89 35 41 00 01 00 e8 2e 00 00 00 f4";
static const char k_fn[] = "b8 11 11 11 11 c3";
#define CALL_FN (G_CODE + 13)   // the second "call FN; hlt" of k_rewrite

// A 4-byte store to a guest address that need not be aligned.
static void store32(uint32_t va, uint32_t v)
{
    memcpy((void *)(uintptr_t)va, &v, 4);
}

static struct {
    uint32_t calls;
    uint64_t code_faults_seen;   // the code watch's fault count when tracking was asked
} g_tracker;

// Stands in for write tracking: a write to an armed page ends its tracking.
static bool tracker(const NcFaultInfo *fault, ucontext_t *)
{
    NcVm *vm = &guest()->vm;
    uint32_t e = vm->page_map[fault->address / NC_VM_PAGE];
    if (!(e & 1) || vm->track[e / NC_VM_PAGE] == NC_TRACK_OPEN)
        return false;
    g_tracker.calls++;
    g_tracker.code_faults_seen = nc_codewatch_stats().faults;
    nc_vm_protect_page(vm, e & ~(NC_VM_PAGE - 1), false);
    return true;
}

struct X86CodeWatch : X86Test {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(X86Test::SetUp());
        nc_codewatch_init(&g->vm);
        nc_fault_hooks.dirty = tracker;
        g_tracker = {};
    }
    void TearDown() override
    {
        nc_fault_hooks.dirty = nullptr;
        nc_codewatch_init(nullptr);
    }

    uint32_t pa_of(uint32_t va) { return g->vm.page_map[va / NC_VM_PAGE] & ~(NC_VM_PAGE - 1); }

    // Lays down the two pieces of code through the host's entry point and runs from G_CODE.
    void load(const char *code, const char *fn)
    {
        nc_vm_host_store(&g->vm, G_CODE, 0x2000);
        memset((void *)(uintptr_t)G_CODE, 0xF4, 0x2000);
        std::vector<uint8_t> a = hex(code), b = hex(fn);
        memcpy((void *)(uintptr_t)G_CODE, a.data(), a.size());
        memcpy((void *)(uintptr_t)FN, b.data(), b.size());
        nc_cpu_invalidate(g->cpu, G_CODE, 0x2000);
    }

    // Runs from eip with ESI = esi, without touching the code; the final state.
    GuestState run(uint32_t eip, uint32_t esi = 0)
    {
        nc_cpu_set_block_limit(g->cpu, 256);
        NcContext c;
        nc_context_init(g->cpu, &c, eip, G_STACK + 0x1000);
        nc_context_set_gpr(&c, 6, esi);
        nc_cpu_run(g->cpu, &c);
        GuestState s;
        NcFrame *f = nc_cpu_frame(g->cpu);
        for (int i = 0; i < 8; i++)
            s.gpr[i] = nc_frame_gpr(f, i);
        s.eip = nc_frame_eip(f);
        return s;
    }
};

TEST_F(X86CodeWatch, AGuestWriteToCodeThatRanMakesTheNextCallRunTheNewBytes)
{
    load(k_rewrite, k_fn);
    uint64_t faults = g_nc_faults_code.load();
    GuestState s = run(G_CODE, 0x22222222);
    EXPECT_EQ(s.gpr[3], 0x11111111u);
    EXPECT_EQ(s.gpr[0], 0x22222222u);
    EXPECT_EQ(g_nc_faults_code.load(), faults + 1);
    EXPECT_EQ(g_tracker.calls, 0u);   // an untracked page: the code watch alone resolves the fault
    EXPECT_EQ(nc_codewatch_stats().discards, 1u);
}

TEST_F(X86CodeWatch, OneFaultOnATrackedCodePageReachesTheCodeWatchThenWriteTracking)
{
    load(k_rewrite, k_fn);
    run(G_CODE, 0x11111111);   // translated and watched
    nc_vm_protect_page(&g->vm, pa_of(G_CODE), true);
    uint64_t code = g_nc_faults_code.load(), dirty = g_nc_faults_dirty.load();
    GuestState s = run(G_CODE, 0x44444444);
    EXPECT_EQ(s.gpr[3], 0x11111111u);
    EXPECT_EQ(s.gpr[0], 0x44444444u);
    EXPECT_EQ(g_nc_faults_code.load(), code + 1);
    EXPECT_EQ(g_nc_faults_dirty.load(), dirty + 1);
    EXPECT_EQ(g_tracker.calls, 1u);
    EXPECT_EQ(g_tracker.code_faults_seen, nc_codewatch_stats().faults);   // the code watch came first
    EXPECT_EQ(g->vm.track[pa_of(G_CODE) / NC_VM_PAGE], NC_TRACK_OPEN);
}

TEST_F(X86CodeWatch, HostStoresThroughTheEntryPointsDiscardWithoutAFault)
{
    load("b8 11 11 11 11 f4", "c3");
    EXPECT_EQ(run(G_CODE).gpr[0], 0x11111111u);
    EXPECT_EQ(g->vm.code[pa_of(G_CODE) / NC_VM_PAGE], NC_CODE_WATCHED);
    uint64_t faults = g_nc_faults_code.load();
    // Through the guest window, announced before.
    nc_vm_host_store(&g->vm, G_CODE + 1, 4);
    store32(G_CODE + 1, 0x55555555);
    EXPECT_EQ(run(G_CODE).gpr[0], 0x55555555u);
    // Through the RAM view, announced after.
    uint32_t pa = pa_of(G_CODE) + 1;
    uint32_t v = 0x66666666;
    memcpy(g->vm.ram_view + pa, &v, 4);
    nc_vm_host_wrote(&g->vm, pa, 4);
    EXPECT_EQ(run(G_CODE).gpr[0], 0x66666666u);
    EXPECT_EQ(g_nc_faults_code.load(), faults);
}

TEST_F(X86CodeWatch, APageWrittenOverAndOverStopsFaultingAndChecksItsBytes)
{
    load(k_rewrite, k_fn);
    for (uint32_t i = 1; i <= NC_CODEWATCH_DISCARDS + 4; i++) {
        GuestState s = run(G_CODE, i);
        ASSERT_EQ(s.gpr[0], i);
    }
    EXPECT_EQ(nc_codewatch_stats().faults, (uint64_t)NC_CODEWATCH_DISCARDS);
    EXPECT_EQ(nc_codewatch_stats().checked_pages, 1u);
    EXPECT_EQ(g->vm.code[pa_of(G_CODE) / NC_VM_PAGE], NC_CODE_CHECKED);
    // Checked code sees even a change that nobody announced, here through the RAM view.
    uint32_t v = 0x77777777;
    memcpy(g->vm.ram_view + pa_of(FN_IMM) + (FN_IMM & (NC_VM_PAGE - 1)), &v, 4);
    EXPECT_EQ(run(CALL_FN).gpr[0], 0x77777777u);
}

TEST_F(X86CodeWatch, AWriteByAnotherThreadIsDiscardedAtTheNextLookup)
{
    load(k_rewrite, k_fn);
    EXPECT_EQ(run(CALL_FN).gpr[0], 0x11111111u);
    uint64_t faults = nc_codewatch_stats().faults;
    std::thread writer([] {
        nc_fault_thread_init();
        store32(FN_IMM, 0x88888888);
    });
    writer.join();
    EXPECT_EQ(nc_codewatch_stats().faults, faults + 1);
    EXPECT_EQ(run(CALL_FN).gpr[0], 0x88888888u);
}
