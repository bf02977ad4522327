// Device windows on the real guest window: host instructions executed by the test itself fault on a
// window, and a fake device records exactly what it was asked.
#include "native/core/fault.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"
#include "tests/native/core/vm_probe.h"
#include "tests/support/settings_env.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Executes real x86-64 instructions on addresses inside a device window and checks which calls
// reach the fake device behind it. The VM and fault handler are set up once per process; before a
// test, the fixture clears hooks and registrations and puts a fresh recording device in the table.
// An instruction faults, the replay calls the device's read or write function, and the test
// compares recorded calls, registers and memory with hand-worked values. Other tests cover
// overlapping windows, retries, statistics, stores to write-tracked RAM and concurrent replays.
// Guest addresses serve directly as host pointers.
#define MIB (1024u * 1024u)
#define DEV_BASE 0xFD000000u
#define DEV_SIZE 0x1000000u
// Nonzero, so that a call made with a wrong offset shows: the byte here reads 0x50, the one at
// offset 0 reads 0x40.
#define OFF 0x10u
#define RAM_VA 0x00300000u

struct Rec {
    char rw;
    uint32_t off, size;
    uint64_t value;
    // Lets EXPECT_EQ compare whole call lists, so a missing, extra or reordered call fails just as
    // a wrong value does.
    bool operator==(const Rec &o) const
    {
        return rw == o.rw && off == o.off && size == o.size && value == o.value;
    }
};

// gtest finds this by argument-dependent lookup and uses it in failure messages. Offset and value
// print in hex, size in decimal: a 4-byte read at 0x10 shows as "r 10/4 53525150".
static void PrintTo(const Rec &r, std::ostream *os)
{
    *os << r.rw << " " << std::hex << r.off << "/" << std::dec << r.size << " " << std::hex << r.value;
}

// A device that reads like memory whose byte at offset o is 0x40 + o, and records every call. A call
// reaching past the window's end is recorded as a violation.
struct FakeDev {
    uint32_t size;
    std::vector<Rec> recs;
    int violations;
};

// Builds the value little-endian, lowest offset in the lowest byte: pattern(0x10, 2) is 0x50 |
// 0x51 << 8 = 0x5150. The mask makes the bytes repeat every 256 offsets, so offset 0x3FE reads
// 0x3E. size must not exceed 8, or the shift would pass the width of v.
static uint64_t pattern(uint32_t off, uint32_t size)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; i++)
        v |= (uint64_t)((0x40 + off + i) & 0xFF) << (8 * i);
    return v;
}

static uint64_t fake_read(void *opaque, uint32_t off, uint32_t size)
{
    FakeDev *d = (FakeDev *)opaque;
    // Widened to 64 bits first, so an offset near 4 GiB cannot wrap to a small sum and escape the
    // count.
    if ((uint64_t)off + size > d->size)
        d->violations++;
    uint64_t v = pattern(off, size);
    d->recs.push_back({'r', off, size, v});
    return v;
}

static void fake_write(void *opaque, uint32_t off, uint64_t value, uint32_t size)
{
    FakeDev *d = (FakeDev *)opaque;
    if ((uint64_t)off + size > d->size)
        d->violations++;
    // The value is kept unmasked, so stray bits above the access size would fail the comparison.
    d->recs.push_back({'w', off, size, value});
}

static NcVm g_vm;

class Mmio : public ::testing::Test {
protected:
    FakeDev dev = {DEV_SIZE, {}, 0};
    uint32_t ram_pa = 0;

    void SetUp() override
    {
        // Set only after all three steps succeed. A failed ASSERT leaves SetUp early, and the next
        // test then tries the set-up again.
        static bool ready;
        if (!ready) {
            ASSERT_TRUE(nc_vm_init(&g_vm, 64 * MIB));
            ASSERT_TRUE(nc_core_fault_install(&g_vm));
            ASSERT_TRUE(nc_vm_alloc_at(&g_vm, RAM_VA, NC_VM_PAGE, nullptr));
            ready = true;
        }
        // The fixture has no TearDown, so hooks left by an earlier test are dropped here. The
        // device table is emptied as well, because its entry may point at the dev of a fixture
        // object that no longer exists.
        nc_fault_hooks = NcFaultHooks{};
        nc_vm_write_hook = nullptr;
        nc_vm_read_hook = nullptr;
        nc_mmio_reset();
        NcMmioDevice d = {"fake", DEV_BASE, DEV_SIZE, fake_read, fake_write, &dev};
        nc_mmio_register(&d);
        // Masking off the bits below the page size leaves the physical address of the page behind
        // RAM_VA.
        ram_pa = g_vm.page_map[RAM_VA / NC_VM_PAGE] & ~(NC_VM_PAGE - 1);
        // Must precede the memset: a tracking test leaves this page read-only, and clearing it
        // would then fault.
        nc_vm_protect_page(&g_vm, ram_pa, false);
        memset((void *)(uintptr_t)RAM_VA, 0, NC_VM_PAGE);
    }
};

// What a form leaves behind, besides the device calls.
struct Out {
    uint64_t r[4] = {};      // registers the form reports (its own choice)
    uint8_t bytes[16] = {};  // an operand it stored
};

// One instruction form and the result it must leave. want lists the device calls in order; a
// compare count of 0 skips that part of expect.
struct Form {
    const char *name;
    std::function<void(Out *)> run;
    std::vector<Rec> want;
    Out expect;          // compared field by field where the form sets them
    int compare_regs;    // how many of expect.r to compare
    int compare_bytes;
};

static const uintptr_t A = DEV_BASE + OFF;
static const uint64_t P8 = 0x5756555453525150ull;   // pattern(OFF, 8)

static std::vector<Form> forms()
{
    // The narrow loads start from all ones to show what happens to the rest of the register. Byte
    // and word moves keep the upper bits (0x50 gives 0xFFFFFFFFFFFFFF50), while a 32-bit
    // destination clears the upper half, so movl gives plain 0x53525150 and movzbl 0x50.
    return {
        {"movb load", [](Out *o) { uint64_t v = ~0ull; asm volatile("movb (%1), %b0" : "+r"(v) : "r"(A) : "memory"); o->r[0] = v; },
         {{'r', OFF, 1, 0x50}}, {{0xFFFFFFFFFFFFFF50ull}}, 1, 0},
        {"movw load", [](Out *o) { uint64_t v = ~0ull; asm volatile("movw (%1), %w0" : "+r"(v) : "r"(A) : "memory"); o->r[0] = v; },
         {{'r', OFF, 2, 0x5150}}, {{0xFFFFFFFFFFFF5150ull}}, 1, 0},
        {"movl load", [](Out *o) { uint64_t v = ~0ull; asm volatile("movl (%1), %k0" : "+r"(v) : "r"(A) : "memory"); o->r[0] = v; },
         {{'r', OFF, 4, 0x53525150}}, {{0x53525150}}, 1, 0},
        {"movq load", [](Out *o) { uint64_t v; asm volatile("movq (%1), %0" : "=r"(v) : "r"(A) : "memory"); o->r[0] = v; },
         {{'r', OFF, 8, P8}}, {{P8}}, 1, 0},
        {"movzbl", [](Out *o) { uint64_t v = ~0ull; asm volatile("movzbl (%1), %k0" : "+r"(v) : "r"(A) : "memory"); o->r[0] = v; },
         {{'r', OFF, 1, 0x50}}, {{0x50}}, 1, 0},
        {"movzwl", [](Out *o) { uint64_t v = ~0ull; asm volatile("movzwl (%1), %k0" : "+r"(v) : "r"(A) : "memory"); o->r[0] = v; },
         {{'r', OFF, 2, 0x5150}}, {{0x5150}}, 1, 0},
        {"movb store", [](Out *) { asm volatile("movb %b1, (%0)" : : "r"(A), "r"(0x1234AB) : "memory"); },
         {{'w', OFF, 1, 0xAB}}, {}, 0, 0},
        {"movw store", [](Out *) { asm volatile("movw %w1, (%0)" : : "r"(A), "r"(0x12ABCD) : "memory"); },
         {{'w', OFF, 2, 0xABCD}}, {}, 0, 0},
        {"movl store", [](Out *) { asm volatile("movl %k1, (%0)" : : "r"(A), "r"(0x89ABCDEF) : "memory"); },
         {{'w', OFF, 4, 0x89ABCDEF}}, {}, 0, 0},
        {"movq store", [](Out *) { asm volatile("movq %1, (%0)" : : "r"(A), "r"(0x0123456789ABCDEFull) : "memory"); },
         {{'w', OFF, 8, 0x0123456789ABCDEFull}}, {}, 0, 0},
        {"lock cmpxchg, equal",
         [](Out *o) {
             // Equal to what the device returns at OFF, so the exchange succeeds: 0x1111 is
             // written, rax stays and ZF is 1.
             uint64_t rax = P8;
             uint8_t zf;
             // sete sits in the same asm statement because flags are not preserved between two
             // statements.
             asm volatile("lock cmpxchgq %2, (%3); sete %1" : "+a"(rax), "=r"(zf) : "r"(0x1111ull), "r"(A) : "memory", "cc");
             o->r[0] = rax;
             o->r[1] = zf;
         },
         {{'r', OFF, 8, P8}, {'w', OFF, 8, 0x1111}}, {{P8, 1}}, 2, 0},
        {"lock cmpxchg, different",
         [](Out *o) {
             // Differs from the device's value. The processor still does a write cycle on a failed
             // compare, storing the old value back, so a write of P8 is expected; rax receives P8
             // and ZF is 0.
             uint64_t rax = 5;
             uint8_t zf;
             asm volatile("lock cmpxchgq %2, (%3); sete %1" : "+a"(rax), "=r"(zf) : "r"(0x1111ull), "r"(A) : "memory", "cc");
             o->r[0] = rax;
             o->r[1] = zf;
         },
         {{'r', OFF, 8, P8}, {'w', OFF, 8, P8}}, {{P8, 0}}, 2, 0},
        {"movups load: two 8-byte reads",
         [](Out *o) { asm volatile("movups (%1), %%xmm3; movups %%xmm3, %0" : "=m"(o->bytes) : "r"(A) : "memory", "xmm3"); },
         {{'r', OFF, 8, P8}, {'r', OFF + 8, 8, 0x5F5E5D5C5B5A5958ull}},
         {{}, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F}}, 0, 16},
        {"movups store: two 8-byte writes",
         [](Out *) {
             // The halves differ, so swapping them would show: the low one belongs at OFF, the
             // high one at OFF + 8.
             static const uint64_t v[2] = {0x1111111122222222ull, 0x3333333344444444ull};
             asm volatile("movups %1, %%xmm4; movups %%xmm4, (%0)" : : "r"(A), "m"(v) : "memory", "xmm4");
         },
         {{'w', OFF, 8, 0x1111111122222222ull}, {'w', OFF + 8, 8, 0x3333333344444444ull}}, {}, 0, 0},
        {"fld tbyte: 8 byte reads, the rest 0",
         [](Out *o) { asm volatile("fldt (%1); fstpt %0" : "=m"(*(uint8_t(*)[10])o->bytes) : "r"(A) : "memory"); },
         {{'r', OFF, 1, 0x50}, {'r', OFF + 1, 1, 0x51}, {'r', OFF + 2, 1, 0x52}, {'r', OFF + 3, 1, 0x53},
          {'r', OFF + 4, 1, 0x54}, {'r', OFF + 5, 1, 0x55}, {'r', OFF + 6, 1, 0x56}, {'r', OFF + 7, 1, 0x57}},
         {{}, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0, 0}}, 0, 10},   // a denormal: stored back as loaded
        {"rep movsd device to RAM",
         [](Out *o) {
             // Passed as in/out operands so that the final register values can be checked: three
             // 4-byte steps move si and di up by 12 and bring cx to 0.
             uint64_t si = A, di = RAM_VA, cx = 3;
             asm volatile("cld; rep movsl" : "+S"(si), "+D"(di), "+c"(cx) : : "memory");
             o->r[0] = si, o->r[1] = di, o->r[2] = cx;
             memcpy(o->bytes, (void *)(uintptr_t)RAM_VA, 12);
         },
         {{'r', OFF, 4, 0x53525150}, {'r', OFF + 4, 4, 0x57565554}, {'r', OFF + 8, 4, 0x5B5A5958}},
         {{A + 12, RAM_VA + 12, 0}, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B}}, 3, 12},
        {"rep movsd device to RAM, direction flag set",
         [](Out *o) {
             // Going down, the copy starts at the last element: offsets 8, 4, 0. Both pointers end
             // one element below the first, at A - 4 and RAM_VA - 4.
             uint64_t si = A + 8, di = RAM_VA + 8, cx = 3;
             // The calling convention requires the direction flag to be clear, so it is reset
             // before any other code, such as the memcpy below, runs.
             asm volatile("std; rep movsl; cld" : "+S"(si), "+D"(di), "+c"(cx) : : "memory");
             o->r[0] = si, o->r[1] = di, o->r[2] = cx;
             memcpy(o->bytes, (void *)(uintptr_t)RAM_VA, 12);
         },
         {{'r', OFF + 8, 4, 0x5B5A5958}, {'r', OFF + 4, 4, 0x57565554}, {'r', OFF, 4, 0x53525150}},
         {{A - 4, RAM_VA - 4, 0}, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B}}, 3, 12},
        {"rep stosd into the device",
         [](Out *o) {
             uint64_t di = A, cx = 2;
             asm volatile("cld; rep stosl" : "+D"(di), "+c"(cx) : "a"(0xCAFEF00Du) : "memory");
             o->r[0] = di, o->r[1] = cx;
         },
         {{'w', OFF, 4, 0xCAFEF00D}, {'w', OFF + 4, 4, 0xCAFEF00D}}, {{A + 8, 0}}, 2, 0},
        {"rep stosd into the device, direction flag set",
         [](Out *o) {
             // Two steps of -4 from A + 4 end at A - 4, and the higher offset is written first.
             uint64_t di = A + 4, cx = 2;
             asm volatile("std; rep stosl; cld" : "+D"(di), "+c"(cx) : "a"(0xCAFEF00Du) : "memory");
             o->r[0] = di, o->r[1] = cx;
         },
         {{'w', OFF + 4, 4, 0xCAFEF00D}, {'w', OFF, 4, 0xCAFEF00D}}, {{A - 4, 0}}, 2, 0},
    };
}

TEST_F(Mmio, EachHostFormReachesTheDeviceExactly)
{
    for (const Form &f : forms()) {
        // dev is shared by all the forms, so calls of the previous one must go first. violations
        // is not reset and is checked once after the loop.
        dev.recs.clear();
        // Both copy forms expect the same 12 bytes in RAM; without this, the second could pass on
        // what the first left.
        memset((void *)(uintptr_t)RAM_VA, 0, 16);
        Out out = {};
        f.run(&out);
        EXPECT_EQ(dev.recs, f.want) << f.name;
        for (int i = 0; i < f.compare_regs; i++)
            EXPECT_EQ(out.r[i], f.expect.r[i]) << f.name << " value " << i;
        EXPECT_EQ(memcmp(out.bytes, f.expect.bytes, (size_t)f.compare_bytes), 0) << f.name;
    }
    EXPECT_EQ(dev.violations, 0);
}

// ---- string replays write RAM through the RAM view and the hooks

static std::vector<std::pair<uint32_t, uint32_t>> g_hooked;

// Gets guest virtual addresses, unlike before_write further down, which gets physical ones.
static void write_hook(uint32_t va, uint32_t len)
{
    g_hooked.push_back({va, len});
}

TEST_F(Mmio, StringReplayIntoATrackedPageLandsThroughTheRamView)
{
    // Armed for write tracking: the guest view is read-only. A store through it from inside the
    // handler would fault a second time and end the process.
    nc_vm_protect_page(&g_vm, ram_pa, true);
    nc_vm_write_hook = write_hook;
    g_hooked.clear();
    uint64_t si = A, di = RAM_VA + 0x20, cx = 2;
    asm volatile("cld; rep movsl" : "+S"(si), "+D"(di), "+c"(cx) : : "memory");
    EXPECT_EQ(*(volatile uint32_t *)(uintptr_t)(RAM_VA + 0x20), 0x53525150u);
    EXPECT_EQ(*(volatile uint32_t *)(uintptr_t)(RAM_VA + 0x24), 0x57565554u);
    // One hook call per element replayed, not a single one for the 8 bytes.
    EXPECT_EQ(g_hooked, (std::vector<std::pair<uint32_t, uint32_t>>{{RAM_VA + 0x20, 4}, {RAM_VA + 0x24, 4}}));
    EXPECT_EQ(access_of(RAM_VA), 'r');   // still armed: tracking decides, not the replay
}

// ---- window bounds

TEST_F(Mmio, AccessPastAWindowsEndNeverReachesPastItsStorage)
{
    // misc spans 0xFE000000 up to 4 GiB and so contains the other two windows.
    FakeDev small = {0x400, {}, 0}, apu = {0x80000, {}, 0}, misc = {0x2000000, {}, 0};
    nc_mmio_reset();
    NcMmioDevice ds[] = {
        {"small", 0xFEF00000u, 0x400, fake_read, fake_write, &small},
        {"apu", 0xFE800000u, 0x80000, fake_read, fake_write, &apu},
        {"misc", 0xFE000000u, 0x2000000, fake_read, fake_write, &misc},   // catch-all, last
    };
    for (const NcMmioDevice &d : ds)
        nc_mmio_register(&d);

    // Straddles the small window's end: its two bytes go to it, the next two to the catch-all.
    uint32_t v;
    // The access starts at offset 0x3FE of a 0x400-byte window. It is split into single bytes, the
    // last two landing at 0xFEF00400 - 0xFE000000 = 0xF00400 in misc; joined little-endian, 3E 3F
    // 40 41 give 0x41403F3E.
    asm volatile("movl (%1), %0" : "=r"(v) : "r"((uintptr_t)0xFEF003FEu) : "memory");
    EXPECT_EQ(small.recs, (std::vector<Rec>{{'r', 0x3FE, 1, 0x3E}, {'r', 0x3FF, 1, 0x3F}}));
    EXPECT_EQ(misc.recs, (std::vector<Rec>{{'r', 0xF00400, 1, 0x40}, {'r', 0xF00401, 1, 0x41}}));
    EXPECT_EQ(v, 0x41403F3Eu);

    // The first window holding an address wins, though the catch-all covers it too.
    misc.recs.clear();
    // Fits inside apu, so it arrives as one 4-byte call rather than as bytes.
    asm volatile("movl (%1), %0" : "=r"(v) : "r"((uintptr_t)0xFE800000u) : "memory");
    EXPECT_EQ(apu.recs, (std::vector<Rec>{{'r', 0, 4, 0x43424140}}));
    EXPECT_TRUE(misc.recs.empty());

    // The last bytes below 4 GiB: the rest of the access lies in the guard above the window.
    misc.recs.clear();
    uint64_t q;
    // Two bytes lie in the window and six beyond it; those six read as 0, which leaves 0x3F3E.
    asm volatile("movq (%1), %0" : "=r"(q) : "r"((uintptr_t)0xFFFFFFFEu) : "memory");
    EXPECT_EQ(misc.recs, (std::vector<Rec>{{'r', 0x1FFFFFE, 1, 0x3E}, {'r', 0x1FFFFFF, 1, 0x3F}}));
    EXPECT_EQ(q, 0x3F3Eu);
    asm volatile("movq %1, (%0)" : : "r"((uintptr_t)0xFFFFFFFEu), "r"(0x1122334455667788ull) : "memory");
    // The low bytes 0x88 and 0x77 go to the last two offsets. This being the final record shows
    // that the six bytes above are dropped without a call.
    EXPECT_EQ(misc.recs.back(), (Rec{'w', 0x1FFFFFF, 1, 0x77}));

    EXPECT_EQ(small.violations + apu.violations + misc.violations, 0);

    // The direct path refuses what the fault path splits.
    uint64_t value = 0;
    // 0x3FE + 4 passes the end at 0x400 and is refused; 0x3FC + 4 ends exactly there and is
    // served.
    EXPECT_FALSE(nc_mmio_access(0xFEF003FEu, 4, false, &value));
    EXPECT_TRUE(nc_mmio_access(0xFEF003FCu, 4, false, &value));
    EXPECT_EQ(value, 0x3F3E3D3Cu);
    EXPECT_EQ(small.violations, 0);
}

// ---- direct access and retries

static bool g_retry_answer;

// Asks for a retry during the write and keeps the answer, which depends on how the write got here.
static void retrying_write(void *, uint32_t, uint64_t, uint32_t)
{
    g_retry_answer = nc_mmio_retry();
}

static uint64_t zero_read(void *, uint32_t, uint32_t)
{
    return 0;
}

TEST_F(Mmio, RetryIsOnlyOfferedToDirectWrites)
{
    nc_mmio_reset();
    NcMmioDevice d = {"apu", 0xFE800000u, 0x80000, zero_read, retrying_write, nullptr};
    nc_mmio_register(&d);
    uint64_t v = 0x1234567890ull;
    ASSERT_TRUE(nc_mmio_access(0xFE800010u, 4, true, &v));
    EXPECT_TRUE(g_retry_answer);
    // Taking the request also clears it, hence false the second time.
    EXPECT_TRUE(nc_mmio_take_retry());
    EXPECT_FALSE(nc_mmio_take_retry());

    asm volatile("movl %1, (%0)" : : "r"((uintptr_t)0xFE800010u), "r"(1) : "memory");   // fault path
    EXPECT_FALSE(g_retry_answer);
    EXPECT_FALSE(nc_mmio_take_retry());
    // One direct access and one by fault: both paths count towards the total.
    EXPECT_EQ(nc_mmio_total(), 2u);
}

TEST_F(Mmio, DumpListsTheBusiestSites)
{
    uint64_t v;
    // Three reads against one write make the read site the busiest, so it is the one listed when
    // the limit is 1.
    for (int i = 0; i < 3; i++)
        nc_mmio_access(DEV_BASE + 8, 4, false, &v);
    nc_mmio_access(DEV_BASE + 4, 4, true, &v);
    // The dump goes to a file descriptor. Both dumps are small enough to wait in the pipe until
    // they are read below, so no reader thread is needed.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    test_env("NC_MMIO_TOP", "1");
    nc_mmio_dump_stats(fds[1]);
    // A limit of 0 leaves only the header line.
    test_env("NC_MMIO_TOP", "0");
    nc_mmio_dump_stats(fds[1]);
    test_env("NC_MMIO_TOP", nullptr);
    close(fds[1]);
    char buf[1024] = {};
    // One byte is held back so that the zeroed buffer stays terminated for the string comparison.
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "Morvo-native-mmio: 4 accesses (0 at sites not tallied); busiest sites:\n"
                      "Morvo-native-mmio:   fake fd000008 r x3 last 4b4a4948\n"
                      "Morvo-native-mmio: 4 accesses (0 at sites not tallied); busiest sites:\n");
}

// ---- RAM replay for write tracking

static std::vector<std::pair<uint32_t, uint32_t>> g_before;

static void before_write(uint32_t pa, uint32_t len)
{
    g_before.push_back({pa, len});
}

// Runs as the dirty hook, inside fault handling. It checks that the decoded span is 4 bytes long
// and a write, then has the store carried out on RAM; the result tells the handler whether the
// fault was dealt with. The checks are EXPECT because ASSERT cannot be used in a function
// returning a value.
static bool emulate_on_ram(const NcFaultInfo *f, ucontext_t *uc)
{
    uint32_t s, e;
    uint8_t w;
    EXPECT_TRUE(nc_ram_access_span(&g_vm, f, uc, &s, &e, &w));
    EXPECT_EQ(e - s, 4u);
    EXPECT_EQ(w, 1);
    return nc_ram_emulate(&g_vm, f, uc, before_write);
}

TEST_F(Mmio, RamEmulationStoresBehindTheProtection)
{
    nc_vm_protect_page(&g_vm, ram_pa, true);
    nc_fault_hooks.dirty = emulate_on_ram;
    g_before.clear();
    asm volatile("movl %1, (%0)" : : "r"((uintptr_t)RAM_VA + 8), "r"(0xFEEDu) : "memory");
    EXPECT_EQ(*(volatile uint32_t *)(uintptr_t)(RAM_VA + 8), 0xFEEDu);
    EXPECT_EQ(g_before, (std::vector<std::pair<uint32_t, uint32_t>>{{ram_pa + 8, 4}}));
    // Still read-only, so the store was completed without lifting the protection.
    EXPECT_EQ(access_of(RAM_VA), 'r');
}

// ---- several threads replay at once, each on its own scratch state

static uint64_t offset_read(void *, uint32_t off, uint32_t)
{
    // The value carries the offset, so a thread that received another's replay result would
    // notice. No shared state is touched, so concurrent calls need no lock.
    return 0xA0000000u | off;
}

// arg is the offset to read, and the return value is the number of wrong reads. A failed
// initialisation returns 1, which the test also sees as a failure.
static void *replaying_thread(void *arg)
{
    uintptr_t off = (uintptr_t)arg;
    // Comes before this thread's first access to the window, as the replay needs the thread's own
    // state.
    if (!nc_fault_thread_init())
        return (void *)1;
    uintptr_t wrong = 0;
    for (int i = 0; i < 2000; i++) {
        uint32_t v;
        asm volatile("movl (%1), %0" : "=r"(v) : "r"((uintptr_t)DEV_BASE + off) : "memory");
        wrong += v != (0xA0000000u | off);
    }
    return (void *)wrong;
}

TEST_F(Mmio, ThreadsReplayIndependently)
{
    nc_mmio_reset();
    NcMmioDevice d = {"shared", DEV_BASE, DEV_SIZE, offset_read, fake_write, nullptr};
    nc_mmio_register(&d);
    pthread_t t[2];
    // The threads read different offsets, 0x100 and 0x200, so their correct values differ.
    for (uintptr_t i = 0; i < 2; i++)
        ASSERT_EQ(pthread_create(&t[i], nullptr, replaying_thread, (void *)(0x100 * (i + 1))), 0);
    for (pthread_t th : t) {
        void *wrong;
        pthread_join(th, &wrong);
        EXPECT_EQ((uintptr_t)wrong, 0u);
    }
}
