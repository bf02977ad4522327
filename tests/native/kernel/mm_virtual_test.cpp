// Reservations and the virtual-memory exports, run through the call gate on guest memory; and a guest
// program that uses virtual and contiguous memory as a title does.
#include "native/kernel/ps_thread.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/mm_fixture.h"

using MmVirtual = MmFixture;

TEST_F(MmVirtual, ReservesSixtyFourKiBSlotsBottomUpAndTopDown)
{
    ASSERT_EQ(allocate(0, 1, MEM_RESERVE), 0u);
    EXPECT_EQ(base_out(), 0x10000u);
    EXPECT_EQ(size_out(), 0x1000u);
    ASSERT_EQ(allocate(0, 1, MEM_RESERVE), 0u);   // the search window is 64 KiB: the next slot
    EXPECT_EQ(base_out(), 0x20000u);
    ASSERT_EQ(allocate(0, 0x10000, MEM_RESERVE | MEM_TOP_DOWN), 0u);
    EXPECT_EQ(base_out(), 0x7FFD0000u);
    ASSERT_EQ(allocate(0x12345, 0x1000, MEM_RESERVE), ST_CONFLICTING);   // 0x10000 is taken
    ASSERT_EQ(allocate(0x32345, 0x1000, MEM_RESERVE), 0u);
    EXPECT_EQ(base_out(), 0x30000u);
    EXPECT_EQ(size_out(), 0x4000u);
    MmInfo info = query(0x30000);
    EXPECT_EQ(info.state, 0x2000u);
    EXPECT_EQ(info.size, 0x4000u);
    EXPECT_EQ(info.type, 0x20000u);
    EXPECT_EQ(info.protect, 0u);
    EXPECT_EQ(info.allocation_protect, 4u);
}

// Requests that must fail with no region made and nothing written back.
TEST_F(MmVirtual, RefusesBadRequests)
{
    struct Case {
        const char *what;
        uint32_t base, size, type, status;
    } cases[] = {
        {"size 0", 0, 0, MEM_RESERVE, ST_INVALID_PARAMETER},
        {"neither reserve nor commit", 0, 0x1000, 0x40, ST_INVALID_PARAMETER},
        {"below the range", 0x1000, 0x1000, MEM_RESERVE, ST_CONFLICTING},
        {"past the range", 0x7FFD0000, 0x20000, MEM_RESERVE, ST_CONFLICTING},
        // Rounded in 32 bits, 0xFFFFFFFF becomes 0 and reserves nothing, yet succeeds.
        {"4 GiB anywhere", 0, 0xFFFFFFFFu, MEM_RESERVE, ST_NO_MEMORY},
        {"4 GiB anywhere, committed", 0, 0xFFFFFFFFu, MEM_RESERVE | MEM_COMMIT, ST_NO_MEMORY},
        {"4 GiB at a base", 0x10000, 0xFFFFFFFFu, MEM_RESERVE, ST_CONFLICTING},
        {"commit outside any region", 0x5000000, 0x1000, MEM_COMMIT, ST_NOT_COMMITTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(allocate(c.base, c.size, c.type), c.status);
        EXPECT_EQ(base_out(), c.base);
        EXPECT_EQ(size_out(), c.size);
    }
    EXPECT_EQ(query(0x10000).state, 0x10000u);

    // A commit whose end wraps past 2^32 must not look as if it ended inside the region.
    ASSERT_EQ(allocate(0, 0x10000, MEM_RESERVE), 0u);
    EXPECT_EQ(allocate(0x11000, 0xFFFFFFFFu, MEM_COMMIT), ST_NOT_COMMITTED);
    EXPECT_EQ(allocate(0x10000, 0x2000, MEM_COMMIT), 0u);
    EXPECT_FALSE(committed(0x12000));
}

TEST_F(MmVirtual, CommitsQueriesDecommitsAndReleases)
{
    uint64_t free0 = nc_vm_free_bytes(k->vm);
    ASSERT_EQ(allocate(0, 0x3000, MEM_RESERVE), 0u);
    ASSERT_EQ(allocate(0x11234, 0x10, MEM_COMMIT), 0u);
    EXPECT_EQ(base_out(), 0x11000u);
    EXPECT_EQ(size_out(), 0x1000u);
    EXPECT_EQ(k->vm_commits, 1u);
    EXPECT_TRUE(committed(0x11000));
    EXPECT_FALSE(committed(0x10000));
    EXPECT_EQ(call("MmIsAddressValid", {0x11FFF}), 1u);
    EXPECT_EQ(call("MmIsAddressValid", {0x12000}), 0u);

    MmInfo r = query(0x10800), c = query(0x11800);
    EXPECT_EQ(r.base, 0x10000u);
    EXPECT_EQ(r.state, 0x2000u);
    EXPECT_EQ(r.size, 0x1000u);
    EXPECT_EQ(c.state, 0x1000u);
    EXPECT_EQ(c.size, 0x1000u);
    EXPECT_EQ(c.protect, 4u);
    EXPECT_EQ(c.allocation_base, 0x10000u);

    // A commit that ends past its region names the region.
    ASSERT_EQ(allocate(0x40000, 0x2000, MEM_RESERVE), 0u);
    EXPECT_EQ(allocate(0x40000, 0x3000, MEM_COMMIT), ST_NOT_COMMITTED);

    // Decommit with size 0 runs to the region's end; the region stays.
    ASSERT_EQ(free_vm(0x11000, 0, MEM_DECOMMIT), 0u);
    EXPECT_EQ(size_out(), 0x2000u);
    EXPECT_FALSE(committed(0x11000));
    EXPECT_EQ(k->vm_decommits, 1u);
    EXPECT_EQ(query(0x11000).state, 0x2000u);

    // Releasing the middle page leaves two regions.
    ASSERT_EQ(allocate(0x10000, 0x3000, MEM_COMMIT), 0u);
    ASSERT_EQ(free_vm(0x11000, 0x1000, MEM_RELEASE), 0u);
    MmInfo hole = query(0x11000);
    EXPECT_EQ(hole.state, 0x10000u);
    EXPECT_EQ(hole.size, 0x1000u);
    EXPECT_EQ(query(0x12000).allocation_base, 0x12000u);
    EXPECT_EQ(query(0x10000).size, 0x1000u);
    EXPECT_EQ(free_vm(0x41000, 0, MEM_RELEASE), ST_FREE_NOT_AT_BASE);
    EXPECT_EQ(free_vm(0x12000, 0x2000, MEM_RELEASE), ST_UNABLE_TO_FREE);
    EXPECT_EQ(free_vm(0x12000, 0x1000, 0), ST_INVALID_PARAMETER);
    EXPECT_EQ(free_vm(0x11000, 0, MEM_RELEASE), ST_NOT_ALLOCATED);
    ASSERT_EQ(free_vm(0x12800, 0, MEM_RELEASE), 0u);   // the base's page is the region's first
    EXPECT_EQ(base_out(), 0x12000u);
    EXPECT_EQ(size_out(), 0x1000u);
    ASSERT_EQ(free_vm(0x10000, 0, MEM_RELEASE), 0u);
    ASSERT_EQ(free_vm(0x40000, 0, MEM_RELEASE), 0u);
    EXPECT_EQ(query(0x10000).state, 0x10000u);
    EXPECT_EQ(nc_vm_free_bytes(k->vm), free0);
}

// A decommit whose size runs past its region stops at the region's end: the next region's pages stay.
TEST_F(MmVirtual, DecommitStaysInsideItsRegion)
{
    ASSERT_EQ(allocate(0x10000, 0x10000, MEM_RESERVE | MEM_COMMIT), 0u);
    ASSERT_EQ(allocate(0x20000, 0x10000, MEM_RESERVE | MEM_COMMIT), 0u);
    ASSERT_EQ(free_vm(0x1F000, 0x2000, MEM_DECOMMIT), 0u);
    EXPECT_EQ(size_out(), 0x1000u);
    EXPECT_FALSE(committed(0x1F000));
    EXPECT_TRUE(committed(0x20000));
    EXPECT_TRUE(committed(0x1E000));
}

TEST_F(MmVirtual, ImageRegionIsNeverFreed)
{
    ASSERT_TRUE(nc_vm_alloc_at(k->vm, 0x10000, 0x6000, nullptr));
    nc_mm_note_image(0x10000, 0x5432);
    EXPECT_EQ(free_vm(0x10000, 0, MEM_RELEASE), ST_NOT_ALLOCATED);
    EXPECT_EQ(free_vm(0x10000, 0x1000, MEM_DECOMMIT), ST_NOT_ALLOCATED);
    EXPECT_TRUE(committed(0x10000));
    MmInfo info = query(0x12000);
    EXPECT_EQ(info.type, 0x1000000u);
    EXPECT_EQ(info.size, 0x4000u);
    EXPECT_EQ(allocate(0x10000, 0x1000, MEM_RESERVE), ST_CONFLICTING);
    EXPECT_EQ(call("MmQueryAllocationSize", {0x11000}), 0x6000u);
}

// Not enough RAM: nothing stays mapped and a region this call made is gone.
TEST_F(MmVirtual, FailedCommitUndoesEverything)
{
    uint32_t free0 = nc_vm_free_bytes(k->vm);
    EXPECT_EQ(allocate(0, 0x5000000, MEM_RESERVE | MEM_COMMIT), ST_NO_MEMORY);
    EXPECT_EQ(nc_vm_free_bytes(k->vm), free0);
    EXPECT_EQ(query(0x10000).state, 0x10000u);
    EXPECT_EQ(k->vm_commits, 0u);

}

TEST_F(MmVirtual, ProtectsWholeRegionsOnlyAndReportsStatistics)
{
    ASSERT_EQ(allocate(0, 0x2000, MEM_RESERVE | MEM_COMMIT), 0u);
    ASSERT_EQ(allocate(0, 0x1000, MEM_RESERVE), 0u);
    uint32_t reserved_only = base_out();

    struct Case {
        uint32_t base, size, protect, status, old;
    } cases[] = {
        {0x10000, 0, 2, ST_INVALID_PARAMETER, 0},
        {reserved_only, 0x1000, 2, ST_NOT_COMMITTED, 0},
        {0x11000, 0x1000, 2, 0, 4},   // part of the region: nothing changes
        {0x10000, 0x2000, 2, 0, 4},   // the whole region
        {0x10000, 0x1000, 4, 0, 2},
    };
    for (const Case &c : cases) {
        put32(MM_BASE_PTR, c.base);
        put32(MM_SIZE_PTR, c.size);
        put32(MM_OLD_PTR, 0xEEEEEEEE);
        EXPECT_EQ(call("NtProtectVirtualMemory", {MM_BASE_PTR, MM_SIZE_PTR, c.protect, MM_OLD_PTR}), c.status);
        if (c.status == 0) {
            EXPECT_EQ(get32(MM_OLD_PTR), c.old) << std::hex << c.base;
        }
    }
    EXPECT_EQ(query(0x10000).protect, 2u);

    put32(MM_INFO, 32);
    EXPECT_EQ(call("MmQueryStatistics", {MM_INFO}), ST_INVALID_PARAMETER);
    put32(MM_INFO, 36);
    ASSERT_EQ(call("MmQueryStatistics", {MM_INFO}), 0u);
    uint32_t s[9];
    nc_guest_read(k->vm, MM_INFO, s, sizeof s);
    EXPECT_EQ(s[1], 0x4000000u / 4096);
    EXPECT_EQ(s[2], nc_vm_free_bytes(k->vm) / 4096);
    EXPECT_EQ(s[3], 0x2000u);
    EXPECT_EQ(s[4], 0x3000u);
    EXPECT_EQ(s[6], k->pool_size / 4096);
    EXPECT_EQ(s[8], 0u);
}

TEST_F(MmVirtual, PageQueriesAndLocks)
{
    ASSERT_EQ(allocate(0, 0x2000, MEM_RESERVE | MEM_COMMIT), 0u);
    uint32_t pa = pa_of(0x10000);
    EXPECT_EQ(call("MmGetPhysicalAddress", {0x10123}), pa | 0x123);
    EXPECT_EQ(k->vm->pin[pa / 4096] & NC_VM_PIN_BIT, NC_VM_PIN_BIT);
    EXPECT_EQ(call("MmGetPhysicalAddress", {0x5000000}), 0u);

    uint32_t pa2 = pa_of(0x11000);
    EXPECT_EQ(call("MmLockUnlockBufferPages", {0x10FFF, 2, 0}), 0u);   // touches both pages
    EXPECT_EQ(k->vm->pin[pa2 / 4096], 1);
    EXPECT_EQ(call("MmLockUnlockBufferPages", {0x11000, 0, 0}), 0u);   // size 0: nothing
    EXPECT_EQ(call("MmLockUnlockPhysicalPage", {pa2, 0}), 0u);
    EXPECT_EQ(k->vm->pin[pa2 / 4096], 2);
    EXPECT_EQ(call("MmLockUnlockBufferPages", {0x11000, 0x1000, 1}), 0u);
    EXPECT_EQ(k->vm->pin[pa2 / 4096], 1);
    EXPECT_EQ(call("MmLockUnlockBufferPages", {0xFFFFF000u, 0x2000, 0}), 0u);   // crosses 2^32: clamped

    EXPECT_EQ(call("MmMapIoSpace", {0x1000, 0x1000, 4}), 0x80001000u);
    EXPECT_EQ(call("MmMapIoSpace", {0xFD000000u, 0x1000, 4}), 0xFD000000u);
    EXPECT_EQ(call("MmUnmapIoSpace", {0x80001000u, 0x1000}), 0u);
}

// A delete frees only the stack that MmCreateKernelStack made, whatever bottom the title passes.
TEST_F(MmVirtual, KernelStackDeleteIsClampedToTheStack)
{
    uint32_t top = call("MmCreateKernelStack", {0x2800, 0});
    ASSERT_NE(top, 0u);
    uint32_t bottom = top - 0x3000;
    EXPECT_GE(bottom, NC_STACK_REGION_LO);
    EXPECT_TRUE(committed(bottom));
    EXPECT_TRUE(committed(top - 1));

    uint32_t image_pa = pa_of(NC_KIMAGE_VA);
    EXPECT_EQ(call("MmDeleteKernelStack", {0x80050000u, 0x80000000u}), 0u);   // no stack of this export
    EXPECT_TRUE(committed(NC_KIMAGE_VA));
    EXPECT_EQ(k->vm->allocated[image_pa / 4096], 1);

    uint64_t decommits = k->vm_decommits;
    EXPECT_EQ(call("MmDeleteKernelStack", {top, NC_KIMAGE_VA}), 0u);   // bottom far below the stack
    EXPECT_FALSE(committed(bottom));
    EXPECT_TRUE(committed(NC_KIMAGE_VA));
    EXPECT_EQ(k->vm_decommits, decommits + 3);
    EXPECT_EQ(call("MmDeleteKernelStack", {top, bottom}), 0u);   // twice: nothing more
    EXPECT_EQ(k->vm_decommits, decommits + 3);
}

TEST(MmGuest, ProgramPrintsItsResults)
{
    expect_guest_lines(OMBRIX_GUEST_MM_ISO, {
                                                "mm: reserve 0 3000 aligned 1",
                                                "mm: reserved 2000 3000 0 20000",
                                                "mm: commit 0 valid 1 0 state 1000 size 1000 protect 4",
                                                "mm: alias 1",
                                                "mm: protect c000002d 0 4",
                                                "mm: decommit 0 1000 valid 0",
                                                "mm: release 0 state 10000",
                                                "mm: 4 GiB c0000017",
                                                "mm: contiguous 1 1 2000 1",
                                                "mm: below 16 MiB 1",
                                                "mm: zero bytes 1000",
                                                "mm: freed 1",
                                                "guest: main returned 0",
                                            });
}

// A title allocating, committing, decommitting, protecting, querying and freeing at random (every kind of
// memory, frees it gets wrong among them): every guarantee holds and, all freed, the memory statistics
// are back where they started.
TEST(MmGuest, RandomUseKeepsItsGuaranteesAndGivesEverythingBack)
{
    expect_guest_lines(OMBRIX_GUEST_MMSTRESS_ISO, {
                                                      "rounds: 4000, faults: 0",
                                                      "memory: as at the start",
                                                      "guest: main returned 0",
                                                  });
}
