// The fault dispatcher on the real guest window. Faults no step claims go, after the crash report, to
// the handler installed before ours: here a catcher that jumps back into the test, so an unclaimed fault
// is observable without ending the test binary. The death tests run in a fresh process with no catcher.
#include "native/core/fault.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"
#include "tests/native/core/vm_probe.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>

#define MIB (1024u * 1024u)
#define UNMAPPED_VA 0x20000000u   // nothing is ever mapped here in these tests
#define RAM_VA 0x00200000u

static NcVm g_vm;
static sigjmp_buf g_catch;
static volatile int g_caught;

static void catcher(int, siginfo_t *, void *)
{
    g_caught = g_caught + 1;
    siglongjmp(g_catch, 1);
}

static uint32_t load32(uintptr_t a)
{
    uint32_t v;
    asm volatile("movl (%1), %0" : "=r"(v) : "r"(a) : "memory");
    return v;
}

static void store32(uintptr_t a, uint32_t v)
{
    asm volatile("movl %1, (%0)" : : "r"(a), "r"(v) : "memory");
}

// Runs fn; true when the fault it raised reached the handler installed before ours.
template <typename F> static bool unclaimed(F fn)
{
    int before = g_caught;
    if (sigsetjmp(g_catch, 1) == 0)
        fn();
    return g_caught != before;
}

class Fault : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool ready;
        if (!ready) {
            struct sigaction sa = {};
            sa.sa_sigaction = catcher;
            sa.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &sa, nullptr);
            ASSERT_TRUE(nc_vm_init(&g_vm, 64 * MIB));
            ASSERT_TRUE(nc_core_fault_install(&g_vm));
            ready = true;
        }
        nc_fault_hooks = NcFaultHooks{};
        nc_mmio_reset();
    }
};

// ---- guest page faults and jumps out of them

static NcJmpBuf g_jmp;
static std::vector<uint32_t> g_call_faults;
static std::vector<uint32_t> g_paging;

static void call_fault_jump(uint32_t va, bool)
{
    g_call_faults.push_back(va);
    nc_longjmp(&g_jmp, 0);
}

static bool paging_no(uint32_t va)
{
    g_paging.push_back(va);
    return false;
}

TEST_F(Fault, SecondFaultAfterLongjmpIsHandledLikeTheFirst)
{
    nc_fault_hooks.call_fault = call_fault_jump;
    g_call_faults.clear();
    for (uint32_t i = 0; i < 3; i++) {
        volatile int jumped = 0;
        if (nc_setjmp(&g_jmp) == 0)
            load32(UNMAPPED_VA + 4 * i);
        else
            jumped = 1;
        EXPECT_EQ(jumped, 1) << "fault " << i;
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        EXPECT_FALSE(sigismember(&mask, SIGSEGV)) << "fault " << i;
    }
    EXPECT_EQ(g_call_faults, (std::vector<uint32_t>{UNMAPPED_VA, UNMAPPED_VA + 4, UNMAPPED_VA + 8}));
}

TEST_F(Fault, LongjmpValueZeroArrivesAsOne)
{
    NcJmpBuf buf;
    volatile int r = nc_setjmp(&buf);
    if (r == 0)
        nc_longjmp(&buf, 0);
    EXPECT_EQ(r, 1);
}

TEST_F(Fault, GeneralProtectionIsNoGuestPageFaultAtZero)
{
    nc_fault_hooks.paging = paging_no;
    nc_fault_hooks.call_fault = call_fault_jump;
    g_paging.clear();
    g_call_faults.clear();

    // A non-canonical address raises #GP, reported with address 0.
    volatile bool taken_by_kernel = false;
    if (nc_setjmp(&g_jmp) == 0)
        EXPECT_TRUE(unclaimed([] { load32(0x8000000000000000ull); }));
    else
        taken_by_kernel = true;
    EXPECT_FALSE(taken_by_kernel);
    EXPECT_TRUE(g_paging.empty());
    EXPECT_TRUE(g_call_faults.empty());

    // A true page fault at guest address 0 is offered to the guest's page tables and the kernel.
    if (nc_setjmp(&g_jmp) == 0)
        load32(0);
    EXPECT_EQ(g_paging, std::vector<uint32_t>{0});
    EXPECT_EQ(g_call_faults, std::vector<uint32_t>{0});
}

TEST_F(Fault, FaultOutsideTheGuestGoesToThePreviousHandler)
{
    void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    nc_fault_hooks.paging = paging_no;
    g_paging.clear();
    EXPECT_TRUE(unclaimed([p] { load32((uintptr_t)p); }));
    EXPECT_TRUE(g_paging.empty());
    munmap(p, 4096);
}

// ---- the order of the steps

static std::vector<std::string> g_steps;
static uint32_t g_tracked_pa;

static bool watch_all(uint32_t)
{
    return true;
}

static void watch_store(uint32_t va, uint32_t pa, uint32_t)
{
    g_steps.push_back("watch " + std::to_string(va) + " " + std::to_string(pa));
}

static bool dirty_open(const NcFaultInfo *f, ucontext_t *)
{
    g_steps.push_back("dirty " + std::to_string(f->is_write));
    nc_vm_protect_page(&g_vm, g_tracked_pa, false);
    return true;
}

TEST_F(Fault, WatchedTrackedWriteIsRecordedThenResolvedByTracking)
{
    uint32_t pa;
    ASSERT_TRUE(nc_vm_alloc_at(&g_vm, RAM_VA, NC_VM_PAGE, &pa));
    g_tracked_pa = pa;
    nc_vm_protect_page(&g_vm, pa, true);
    nc_fault_hooks.watch_pa = watch_all;
    nc_fault_hooks.watch_store = watch_store;
    nc_fault_hooks.dirty = dirty_open;
    g_steps.clear();

    store32(RAM_VA + 8, 0x600DF00D);
    EXPECT_EQ(load32(RAM_VA + 8), 0x600DF00Du);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"watch " + std::to_string(RAM_VA + 8) + " " +
                                                     std::to_string(pa + 8),
                                                 "dirty 1"}));
    nc_vm_unmap(&g_vm, RAM_VA, NC_VM_PAGE);
    nc_vm_free_phys(&g_vm, pa, NC_VM_PAGE);
}

// ---- device faults: the sampled site tally

static uint64_t dev_read(void *, uint32_t, uint32_t)
{
    return 0;
}

static void dev_write(void *, uint32_t, uint64_t, uint32_t) {}

static bool eip_fixed(uint64_t, uint32_t *eip)
{
    *eip = 0x00012345;
    return true;
}

static int g_sites_noted;

static void site_note(uint32_t eip)
{
    EXPECT_EQ(eip, 0x00012345u);
    g_sites_noted++;
}

TEST_F(Fault, DeviceFaultsAreSampledEvery64th)
{
    NcMmioDevice dev = {"test", 0xFD000000u, 0x1000, dev_read, dev_write, nullptr};
    nc_mmio_register(&dev);
    nc_fault_hooks.guest_eip = eip_fixed;
    nc_fault_hooks.mmio_site = site_note;
    uint32_t eips[4], counts[4];
    // Start on a multiple of 64 so that exactly two samples fall into the next 128 faults.
    while (g_nc_faults_mmio.load() % 64 != 0)
        load32(0xFD000000u);
    nc_mmio_fault_top(eips, counts, 4);   // drop samples of earlier faults
    g_sites_noted = 0;
    for (int i = 0; i < 128; i++)
        load32(0xFD000000u + 4 * (i % 4));
    EXPECT_EQ(g_sites_noted, 128);
    ASSERT_EQ(nc_mmio_fault_top(eips, counts, 4), 1u);
    EXPECT_EQ(eips[0], 0x00012345u);
    EXPECT_EQ(counts[0], 128u);
    EXPECT_EQ(nc_mmio_fault_top(eips, counts, 4), 0u);   // drained
}

// ---- the crash report (each in a fresh process: no catcher there, the default action ends it)

static void crash_in_host_code()
{
    NcVm vm;
    if (!nc_vm_init(&vm, 64 * MIB) || !nc_core_fault_install(&vm))
        _exit(3);
    load32(UNMAPPED_VA);
}

// Code with no unwind data, as translated code is: the walk must go through the return address.
static void crash_in_anonymous_code()
{
    NcVm vm;
    if (!nc_vm_init(&vm, 64 * MIB) || !nc_core_fault_install(&vm))
        _exit(3);
    uint8_t *code = (uint8_t *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const uint8_t body[] = {0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x20, 0xC3};   // mov eax,[0x20000000]; ret
    memcpy(code, body, sizeof body);
    ((void (*)())code)();
}

// A jump into a device window: there is no instruction to decode, only the report.
static void crash_jumping_into_a_window()
{
    NcVm vm;
    if (!nc_vm_init(&vm, 64 * MIB) || !nc_core_fault_install(&vm))
        _exit(3);
    NcMmioDevice dev = {"test", 0xFD000000u, 0x1000, dev_read, dev_write, nullptr};
    nc_mmio_register(&dev);
    ((void (*)())(uintptr_t)0xFD000000u)();
}

TEST(FaultDeathTest, UnclaimedFaultCrashesWithTheReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_in_host_code(), ::testing::KilledBySignal(SIGSEGV),
                "Morvo-native: crash: signal 11 at 0x[0-9a-f]+ \\(exe\\+[0-9a-f]+\\), address 0x20000000, "
                "thread [0-9]+\n(.*\n)?Morvo-native: crash:   #0 core_fault_tests\\+[0-9a-f]+\n"
                "Morvo-native: crash:   #1 core_fault_tests\\+");
}

TEST(FaultDeathTest, CrashInCodeWithoutUnwindDataStillYieldsATrace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_in_anonymous_code(), ::testing::KilledBySignal(SIGSEGV),
                "crash:   #0 \\?\\+[0-9a-f]+\nMorvo-native: crash:   #1 core_fault_tests\\+[0-9a-f]+\n"
                "Morvo-native: crash:   #2 core_fault_tests\\+");
}

TEST(FaultDeathTest, JumpIntoADeviceWindowIsReportedNotDecoded)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_jumping_into_a_window(), ::testing::KilledBySignal(SIGSEGV),
                "crash: signal 11 at 0xfd000000 .*\n.*crash:   #0 \\?\\+fd000000\n"
                ".*crash:   #1 core_fault_tests\\+");
}
