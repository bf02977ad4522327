#include "native/kernel/paging.h"

#include <thread>

#include "native/core/fault.h"

#include "tests/native/core/vm_probe.h"
#include "tests/native/kernel/kernel_fixture.h"

#define REGION_VA 0x10000000u   // region 64: nothing of the fixture's there
#define REGION 64u

struct Paging : KernelFixture {
    uint32_t pd = 0;
    uint32_t frames = 0;   // 4 MiB of RAM, 4 MiB aligned, for the entries to point at

    void SetUp() override
    {
        KernelFixture::SetUp();
        std::string log = capture_stderr([&] { pd = nc_paging_cr3(k); });
        ASSERT_NE(pd, 0u);
        frames = nc_vm_alloc_phys_ex(k->vm, 4u << 20, 0, 0, 4u << 20, true);
        ASSERT_NE(frames, NC_VM_NONE);
    }

    void pde(uint32_t r, uint32_t v) { put32(NC_VM_FIXED_LOW + pd + 4 * r, v); }
    void pte(uint32_t table, uint32_t i, uint32_t v) { put32(NC_VM_FIXED_LOW + table + 4 * i, v); }
    uint32_t mapped(uint32_t va) { return k->vm->page_map[va / NC_VM_PAGE]; }
    uint32_t table_page()
    {
        uint32_t t = nc_vm_alloc_phys_ex(k->vm, NC_VM_PAGE, 0, 0, NC_VM_PAGE, false);
        EXPECT_NE(t, NC_VM_NONE);
        static const uint8_t zero[NC_VM_PAGE] = {};
        EXPECT_TRUE(nc_guest_write(k->vm, NC_VM_FIXED_LOW + t, zero, sizeof zero));
        return t;
    }
};

TEST_F(Paging, Cr3IsMadeOnceAndLoggedOnce)
{
    nc_paging_register(k);
    uint32_t first = 0, again = 0;
    std::string log = capture_stderr([&] {
        first = nc_paging_cr3(k);
        again = nc_paging_cr3(k);
    });
    EXPECT_EQ(first, again);
    EXPECT_EQ(first % NC_VM_PAGE, 0u);
    char want[96];
    snprintf(want, sizeof want, "Morvo-native: paging: the title reads CR3; page directory at pa %08x\n", first);
    EXPECT_EQ(log, want);
    for (uint32_t r = 0; r < NC_PAGING_REGIONS; r++)
        ASSERT_EQ(get32(NC_VM_FIXED_LOW + first + 4 * r), 0u);
}

TEST_F(Paging, TableEntriesMapTheirFramesAndFlagBitsChangeNothing)
{
    uint32_t t = table_page();
    pte(t, 0, frames | 0x3);
    pte(t, 5, (frames + 0x5000) | 0x7);
    pde(REGION, t | 0x7);
    nc_paging_flush(k);
    EXPECT_EQ(mapped(REGION_VA), frames | 1);
    EXPECT_EQ(mapped(REGION_VA + 0x5000), (frames + 0x5000) | 1);
    EXPECT_EQ(mapped(REGION_VA + 0x1000), 0u);
    put32(NC_VM_FIXED_LOW + frames + 0x5010, 0x5A5A1234);
    EXPECT_EQ(get32(REGION_VA + 0x5010), 0x5A5A1234u);

    // The mirror only records accessed and dirty bits: a page unmapped behind its back stays unmapped,
    // and one still mapped is not touched.
    nc_vm_unmap(k->vm, REGION_VA, NC_VM_PAGE);
    pte(t, 0, frames | 0x63);
    pte(t, 5, (frames + 0x5000) | 0x67);
    pde(REGION, t | 0x67);
    nc_paging_flush(k);
    EXPECT_EQ(mapped(REGION_VA), 0u);
    EXPECT_EQ(mapped(REGION_VA + 0x5000), (frames + 0x5000) | 1);

    // A cleared entry unmaps its page; a moved one maps the new frame.
    pte(t, 5, 0);
    pte(t, 6, (frames + 0x9000) | 1);
    nc_paging_flush(k);
    EXPECT_EQ(mapped(REGION_VA + 0x5000), 0u);
    EXPECT_EQ(mapped(REGION_VA + 0x6000), (frames + 0x9000) | 1);
}

TEST_F(Paging, ALargePageReplacedByATableMapsOnlyTheTablesEntries)
{
    pde(REGION, frames | 0x83);
    nc_paging_flush(k);
    EXPECT_EQ(mapped(REGION_VA), frames | 1);
    EXPECT_EQ(mapped(REGION_VA + 0x3FF000), (frames + 0x3FF000) | 1);

    uint32_t t = table_page();
    pte(t, 2, (frames + 0x100000) | 1);
    pde(REGION, t | 1);
    nc_paging_flush(k);
    uint32_t present = 0;
    for (uint32_t i = 0; i < 1024; i++)
        present += (mapped(REGION_VA + i * NC_VM_PAGE) & 1) != 0;
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(mapped(REGION_VA + 0x2000), (frames + 0x100000) | 1);

    // And back: the table's pages go, the large page comes.
    pde(REGION, 0);
    nc_paging_flush(k);
    EXPECT_EQ(mapped(REGION_VA + 0x2000), 0u);
}

TEST_F(Paging, FaultsSyncOneRegion)
{
    EXPECT_EQ(nc_paging_fault(k, REGION_VA + 0x123), 0u);   // directory entry not present
    pde(REGION, frames | 0x83);
    uint32_t e = nc_paging_fault(k, REGION_VA + 0x1234);
    EXPECT_EQ(e, (frames + 0x1000) | 1);
    EXPECT_EQ(mapped(REGION_VA + 0x3FF000), (frames + 0x3FF000) | 1);
    EXPECT_EQ(mapped(REGION_VA + (4u << 20)), 0u);   // the next region waits for its own fault

    // Frames outside RAM stay unmapped, and so does the kernel's half whatever the directory says.
    pde(REGION + 1, 0xFF800083u);
    std::string log = capture_stderr([&] { EXPECT_EQ(nc_paging_fault(k, REGION_VA + (4u << 20)), 0u); });
    EXPECT_EQ(log, "Morvo-native: paging: 10400000 -> pa ff800000 is outside RAM: left unmapped\n");
    pde(512, frames | 0x83);
    nc_paging_flush(k);
    EXPECT_EQ(nc_paging_fault(k, NC_VM_FIXED_LOW), 0u);
    EXPECT_EQ(mapped(NC_VM_FIXED_LOW), 0u | 1);   // still RAM's page 0 through the fixed view
}

TEST_F(Paging, NoMirrorBeforeTheFirstCr3Read)
{
    nc_paging_register(k);
    pde(REGION, frames | 0x83);   // the old directory page: no longer the mirror's
    nc_paging_flush(k);
    EXPECT_EQ(nc_paging_fault(k, REGION_VA), 0u);
    EXPECT_EQ(mapped(REGION_VA), 0u);
}

// The kernel's system ops reach the mirror: MOV from CR3 answers the directory, INVLPG re-syncs it.
TEST_F(Paging, SystemOpsReachTheMirror)
{
    const uint8_t code[] = {0x0F, 0x20, 0xD9, 0x0F, 0x01, 0x38};   // mov ecx, cr3; invlpg [eax]
    ASSERT_TRUE(nc_guest_write(k->vm, KF_CODE_VA, code, sizeof code));
    nc_frame_set_eip(f, KF_CODE_VA);
    ASSERT_TRUE(nc_kernel_sysop(k, f, NC_SYSOP_MOV_CR, 3));
    EXPECT_EQ(nc_frame_gpr(f, 1), pd);
    pde(REGION, frames | 0x83);
    ASSERT_TRUE(nc_kernel_sysop(k, f, NC_SYSOP_INVLPG, 3));
    EXPECT_EQ(nc_frame_eip(f), KF_CODE_VA + 6);
    EXPECT_EQ(mapped(REGION_VA + 0x1000), (frames + 0x1000) | 1);
}

// Region 0 maps from the lowest address the host can map; the fault hook serves only the guest-CPU
// thread (the one that set the kernel up), never a device or I/O thread touching guest memory.
TEST_F(Paging, HostLimits)
{
    pde(REGION, frames | 0x83);
    bool other = true;
    std::thread([&] { other = nc_fault_hooks.paging(REGION_VA); }).join();
    EXPECT_FALSE(other);
    EXPECT_EQ(mapped(REGION_VA), 0u);
    EXPECT_TRUE(nc_fault_hooks.paging(REGION_VA));
    EXPECT_EQ(mapped(REGION_VA), frames | 1);

    pde(0, frames | 0x83);
    nc_paging_flush(k);
    EXPECT_EQ(mapped(0xF000), 0u);
    EXPECT_EQ(mapped(0x10000), (frames + 0x10000) | 1);
    EXPECT_EQ(mapped(0x3FF000), (frames + 0x3FF000) | 1);
}
