// Contiguous blocks, system memory, GPU instance memory and kept memory with its file, run through the
// call gate on guest memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "native/kernel/io_namespace.h"
#include "tests/native/kernel/mm_fixture.h"

// Matches the 0x4000000 bytes that KernelFixture::SetUp gives nc_vm_init, so the last physical
// page is 0x3FFF000.
#define RAM 0x4000000u

// Adds a scratch directory on disk to the guest memory fixture. Only the HDD root is passed to the
// kernel; the kept file is expected beside it, in the root's parent directory.
struct MmContig : MmFixture {
    std::string dir, kept;

    void SetUp() override
    {
        MmFixture::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // kept.bin. Tests in one process share the directory, so mkdir may find it already there.
        dir = testing::TempDir() + "ombrix-mm-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/hdd").c_str(), 0755);
        ASSERT_TRUE(nc_io_set_hdd_root((dir + "/hdd").c_str()));
        kept = dir + "/kept.bin";
        // A file left by an earlier test would make exists(kept) true before this one has saved
        // anything.
        unlink(kept.c_str());
    }
    void TearDown() override { unlink(kept.c_str()); }

    uint32_t alloc(uint32_t size) { return call("MmAllocateContiguousMemory", {size}); }
    uint32_t alloc_ex(uint32_t size, uint32_t lo, uint32_t hi, uint32_t align)
    {
        return call("MmAllocateContiguousMemoryEx", {size, lo, hi, align, 4});
    }
    // Gives the size in whole pages, or 0 when no block is there, which is how the tests see that
    // a block was freed or never restored.
    uint32_t size_of(uint32_t va) { return call("MmQueryAllocationSize", {va}); }
    // Takes a physical address: callers mask a view address with 0x7FFFFFFF first, or the page
    // index would run far past RAM.
    bool allocated(uint32_t pa) { return k->vm->allocated[pa / 4096]; }
    bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    // Writes a kept file word by word: magic, display value, range count, then address, byte
    // length and data for each range. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void write_file(const std::vector<uint32_t> &words)
    {
        int fd = open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        size_t len = words.size() * 4;
        ASSERT_EQ(write(fd, words.data(), len), (ssize_t)len);
        close(fd);
    }
};

TEST_F(MmContig, SizesRoundToPagesInSixtyFourBits)
{
    uint32_t free0 = nc_vm_free_bytes(k->vm);
    // Size 0 still takes a page. Rounding 0xFFFFFFFF up in 32 bits would wrap to 0 and pass for a
    // tiny request; in 64 bits it stays larger than RAM and fails. 0x80000000 does not wrap but is
    // also more than RAM holds.
    struct Case {
        uint32_t size, block;
    } cases[] = {{0, 0x1000}, {1, 0x1000}, {0x1000, 0x1000}, {0x1001, 0x2000}, {0xFFFFFFFFu, 0}, {0x80000000u, 0}};
    for (const Case &c : cases) {
        uint32_t va = alloc(c.size);
        EXPECT_EQ(va ? size_of(va) : 0u, c.block) << std::hex << c.size;
        if (va) {
            // One comparison checks two things: bit 31 is set, so the address lies in the fixed
            // view, and the low 12 bits are clear, so it starts a page.
            EXPECT_EQ(va & 0x80000FFFu, 0x80000000u);
            EXPECT_TRUE(allocated(va & 0x7FFFFFFF));
            call("MmFreeContiguousMemory", {va});
        }
    }
    EXPECT_EQ(nc_vm_free_bytes(k->vm), free0);
}

TEST_F(MmContig, AlignmentsBoundsAndTheFixedView)
{
    uint32_t free0 = nc_vm_free_bytes(k->vm);
    struct Case {
        uint32_t size, lo, hi, align;
    } cases[] = {
        {0x3000, 0, 0xFFFFFFFFu, 0x10000},      // 64 KiB aligned, slack behind it
        {0x1000, 0, 0x00FFFFFF, 0},             // ends at or below 16 MiB
        {0x2000, 0x2000000, 0xFFFFFFFFu, 0x4000},
        {0x1000, 0, 0xFFFFFFFFu, 0x200000},
    };
    std::vector<uint32_t> blocks;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.size << " " << c.hi << " " << c.align);
        uint32_t va = alloc_ex(c.size, c.lo, c.hi, c.align);
        ASSERT_NE(va, 0u);
        uint32_t pa = va & 0x7FFFFFFF;
        // An alignment of 0 means plain page alignment.
        EXPECT_EQ(pa % (c.align ? c.align : 0x1000), 0u);
        EXPECT_GE(pa, c.lo);
        // The upper bound is inclusive, hence hi + 1: for 0x00FFFFFF the block may end exactly at
        // 0x1000000. With hi = 0xFFFFFFFF the sum would wrap to 0, so open bounds skip the check.
        if (c.hi < RAM) {
            EXPECT_LE(pa + c.size, c.hi + 1);
        }
        // The block is RAM: the same bytes through the second fixed view and MmGetPhysicalAddress.
        memset((void *)(uintptr_t)va, 0x5A, c.size);
        EXPECT_EQ(*(uint8_t *)(uintptr_t)(NC_VM_FIXED_HIGH + pa + c.size - 1), 0x5A);
        EXPECT_EQ(call("MmGetPhysicalAddress", {va + 0x10}), pa + 0x10);
        blocks.push_back(va);
    }
    // The 64 KiB-aligned block took the following free pages as slack.
    EXPECT_TRUE(allocated((blocks[0] & 0x7FFFFFFF) + 0x3000));
    for (uint32_t va : blocks)
        call("MmFreeContiguousMemory", {va});
    // Holds only if freeing the aligned block also gives back its slack pages, not just the 0x3000
    // bytes asked for.
    EXPECT_EQ(nc_vm_free_bytes(k->vm), free0);
}

TEST_F(MmContig, TableLimitAndFrees)
{
    uint32_t first = 0;
    // One-page blocks make the table run out before RAM does: 4096 pages are 16 MiB of the 64 MiB.
    for (uint32_t i = 0; i < NC_MM_CONTIGS; i++) {
        uint32_t va = nc_mm_contig_alloc(k, 1);
        ASSERT_NE(va, 0u) << i;
        first = first ? first : va;
    }
    // Taken with the table full, so the refused allocation must leave it unchanged and the one
    // successful free must raise it by exactly one page.
    uint32_t free0 = nc_vm_free_bytes(k->vm);
    EXPECT_EQ(alloc(1), 0u);   // the 4097th block
    EXPECT_EQ(nc_vm_free_bytes(k->vm), free0);

    uint32_t bytes, committed, blocks;
    nc_mm_usage(k, &bytes, &committed, &blocks);
    EXPECT_EQ(blocks, (uint32_t)NC_MM_CONTIGS);
    EXPECT_EQ(bytes, NC_MM_CONTIGS * 0x1000u);

    // The result is the number of pages freed: 1 for this block, then 0 once it is gone.
    EXPECT_EQ(call("MmFreeSystemMemory", {first, 0}), 1u);
    EXPECT_EQ(call("MmFreeSystemMemory", {first, 0}), 0u);   // gone: nothing changes
    call("MmFreeContiguousMemory", {0});
    EXPECT_EQ(nc_vm_free_bytes(k->vm), free0 + 0x1000);
    // These blocks came from nc_mm_contig_alloc directly, not from a guest call, so they count as
    // caller 0 and the range from 0 up to 1 catches them all. One was freed above, hence the minus
    // one.
    EXPECT_EQ(nc_mm_contig_free_callers(k, 0, 1), (NC_MM_CONTIGS - 1) * 0x1000u);   // the kernel's own
    EXPECT_EQ(nc_mm_contig_alloc(k, 1) != 0, true);
}

TEST_F(MmContig, FreesByCallerAndProtectionBookkeeping)
{
    // The last argument of call is the return address, which the block records as its caller. The
    // three callers are chosen around the range that is freed at the end.
    uint32_t a = call("MmAllocateSystemMemory", {0x2000, 0x40}, 0x00401000);
    uint32_t b = call("MmAllocateContiguousMemory", {0x1000}, 0x00402000);
    uint32_t c = call("MmAllocateContiguousMemory", {0x1000}, 0x00401800);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(call("MmQueryAddressProtect", {a + 0x1800}), 0x40u);
    EXPECT_EQ(call("MmSetAddressProtect", {b + 0x10, 0x1000, 0x02}), 0u);
    EXPECT_EQ(call("MmQueryAddressProtect", {b}), 0x02u);
    EXPECT_EQ(call("MmSetAddressProtect", {b, 0x1000, 0}), 0u);
    EXPECT_EQ(call("MmQueryAddressProtect", {b}), 4u);   // 0 reads as 4
    EXPECT_EQ(call("MmQueryAddressProtect", {0x5000000}), 0u);   // not mapped
    EXPECT_EQ(call("MmQueryAddressProtect", {KF_CODE_VA}), 4u);   // mapped, no block or region
    ASSERT_EQ(allocate(0, 0x1000, MEM_RESERVE | MEM_COMMIT, 0x20), 0u);
    EXPECT_EQ(call("MmQueryAddressProtect", {base_out()}), 0x20u);

    // The range includes its start and excludes its end: a (0x2000) and c (0x1000) go, 0x3000 in
    // all, while b, whose caller is exactly 0x00402000, stays.
    EXPECT_EQ(nc_mm_contig_free_callers(k, 0x00401000, 0x00402000), 0x3000u);
    EXPECT_EQ(size_of(a), 0u);
    EXPECT_EQ(size_of(c), 0u);
    EXPECT_EQ(size_of(b), 0x1000u);
}

TEST_F(MmContig, GpuInstanceMemoryAtTheTop)
{
    put32(MM_OLD_PTR, 0);
    // The returned address is the end of the claim, not its start: 0x4000000 - 0x10000 =
    // 0x3FF0000, seen through the view at 0x80000000. The 0x5000 bytes lie below it, and the
    // 0x10000 above it are reported through the pointer.
    EXPECT_EQ(call("MmClaimGpuInstanceMemory", {0x5000, MM_OLD_PTR}), 0x83FF0000u);
    EXPECT_EQ(get32(MM_OLD_PTR), 0x10000u);
    EXPECT_TRUE(allocated(RAM - 0x10000 - 0x5000));
    EXPECT_TRUE(allocated(RAM - 0x1000));
    // A second, larger claim returns the same address and does not grow the first: the page just
    // below the original 0x5000 bytes is still free.
    EXPECT_EQ(call("MmClaimGpuInstanceMemory", {0x100000, 0}), 0x83FF0000u);
    EXPECT_FALSE(allocated(RAM - 0x10000 - 0x6000));
}

TEST_F(MmContig, PersistKeepsAtMostEightRanges)
{
    // One entry more than the limit, so that a ninth kept range would show up in the count instead
    // of being cut off by the array size.
    uint32_t addrs[NC_MM_KEPT + 1], lens[NC_MM_KEPT + 1];
    call("MmPersistContiguousMemory", {0x80100000u, 0x100, 1});
    // The same address again replaces the length rather than adding a second entry.
    call("MmPersistContiguousMemory", {0x80100000u, 0x200, 1});
    ASSERT_EQ(nc_mm_kept(addrs, lens, NC_MM_KEPT), 1u);
    EXPECT_EQ(addrs[0], 0x00100000u);
    EXPECT_EQ(lens[0], 0x200u);
    call("MmPersistContiguousMemory", {0x80100000u, 0, 0});
    EXPECT_EQ(nc_mm_kept(addrs, lens, NC_MM_KEPT), 0u);
    for (uint32_t i = 0; i < NC_MM_KEPT + 1; i++)
        call("MmPersistContiguousMemory", {0x80100000u + i * 0x1000, 0x10, 1});
    EXPECT_EQ(nc_mm_kept(addrs, lens, NC_MM_KEPT + 1), (uint32_t)NC_MM_KEPT);
    // The count falls only if the first range is still listed, so the ninth request was turned
    // away and did not push out the oldest.
    nc_mm_keep_drop(0x80100000u);
    EXPECT_EQ(nc_mm_kept(addrs, lens, NC_MM_KEPT + 1), NC_MM_KEPT - 1u);
}

// Kept blocks go into kept.bin at a relaunch and come back at the same physical addresses in the next
// process; a range outside the physical view is written but never restored.
TEST_F(MmContig, KeptMemoryRoundTrip)
{
    nc_mm_keep_save(k, 0x1234);   // nothing kept: no file, and an old one is gone
    EXPECT_FALSE(exists(kept));

    uint32_t a = alloc(0x1800), b = alloc(0x3000);
    ASSERT_TRUE(a && b);
    for (uint32_t i = 0; i < 0x1800; i++)
        ((uint8_t *)(uintptr_t)a)[i] = (uint8_t)(i * 7);
    memset((void *)(uintptr_t)b, 0xC3, 0x3000);
    call("MmPersistContiguousMemory", {KF_CODE_VA, 0x100, 1});   // a virtual address: skipped at restore
    // 0x1801 is odd and one byte over the requested size, but inside the block's two pages. Save
    // and restore must step over such data in the same way, or the header of b's range would be
    // misread.
    call("MmPersistContiguousMemory", {a, 0x1801, 1});
    call("MmPersistContiguousMemory", {b, 0x3000, 1});
    nc_mm_keep_save(k, 0x80ABC000u);
    ASSERT_TRUE(exists(kept));

    // Calls the base SetUp on purpose: the one in MmContig would delete the kept file that this
    // step is meant to read.
    KernelFixture::SetUp();   // the next process: fresh RAM and tables
    EXPECT_EQ(size_of(a), 0u);
    EXPECT_EQ(nc_mm_keep_restore(k), 0x80ABC000u);
    EXPECT_FALSE(exists(kept));
    EXPECT_EQ(size_of(a), 0x2000u);
    EXPECT_EQ(size_of(b), 0x3000u);
    // The last byte of the pattern: 0x17FF * 7 = 0xA7F9, stored as 0xF9.
    EXPECT_EQ(((uint8_t *)(uintptr_t)a)[0x17FF], (uint8_t)(0x17FF * 7));
    EXPECT_EQ(((uint8_t *)(uintptr_t)b)[0x2FFF], 0xC3);
    EXPECT_TRUE(allocated((a & 0x7FFFFFFF) + 0x1000));
    uint32_t addrs[NC_MM_KEPT], lens[NC_MM_KEPT];
    ASSERT_EQ(nc_mm_kept(addrs, lens, NC_MM_KEPT), 2u);   // still kept for a further relaunch
    EXPECT_EQ(addrs[0], a & 0x7FFFFFFF);
    // The exact byte length survives, although the block itself was rounded up to 0x2000.
    EXPECT_EQ(lens[0], 0x1801u);
    EXPECT_EQ(nc_mm_keep_restore(k), 0u);   // the file is gone
}

TEST_F(MmContig, SaveRefusesARangeOutsideRam)
{
    // Starts in the last page of RAM and runs one page past its end: 0x3FFF000 + 0x2000 =
    // 0x4001000.
    call("MmPersistContiguousMemory", {0x83FFF000u, 0x2000, 1});
    nc_mm_keep_save(k, 1);
    EXPECT_FALSE(exists(kept));
    KernelFixture::SetUp();
    call("MmPersistContiguousMemory", {0x00900000u, 0x10, 1});   // not mapped
    nc_mm_keep_save(k, 1);
    EXPECT_FALSE(exists(kept));
}

// Damaged files: every length and address is checked; bad ranges are skipped, nothing is half claimed.
TEST_F(MmContig, DamagedKeptFilesRestoreOnlyWhatFits)
{
    const uint32_t M = 0x5045454B;   // "KEEP"
    const uint32_t R = 0x80200000u;  // a free, page-aligned physical address in the view
    // The display value comes back whenever the header is good, even if no range is. A bad range
    // whose data is present is stepped over and the next one restored; a length past RAM ends the
    // reading, so the good range after it is lost. A huge count simply ends with the data.
    struct Case {
        const char *what;
        std::vector<uint32_t> words;
        uint32_t display;
        std::vector<uint32_t> restored;   // addresses expected as blocks
    } cases[] = {
        {"short header", {M, 7}, 0, {}},
        {"bad magic", {0x4B454550, 7, 1, R, 4, 1}, 0, {}},
        {"length past RAM", {M, 7, 2, R, 0xFFFFFFFFu, R + 0x1000, 4, 9}, 7, {}},
        {"range over the end of RAM", {M, 7, 1, 0x83FFF000u, 0x2000}, 7, {}},
        {"virtual address, then a good range", {M, 7, 2, 0x00200000, 4, 1, R, 4, 9}, 7, {R}},
        {"unaligned", {M, 7, 1, R + 0x800, 4, 1}, 7, {}},
        {"reserved pages", {M, 7, 1, 0x80000000u, 4, 1}, 7, {}},
        {"data cut short", {M, 7, 1, R, 0x100, 1, 2}, 7, {}},
        {"range header cut short", {M, 7, 2, R, 4, 9, R + 0x1000}, 7, {R}},
        {"huge count", {M, 7, 0xFFFFFFFFu, R, 4, 9}, 7, {R}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KernelFixture::SetUp();
        uint32_t free0 = nc_vm_free_bytes(k->vm);
        write_file(c.words);
        EXPECT_EQ(nc_mm_keep_restore(k), c.display);
        EXPECT_FALSE(exists(kept));
        uint32_t bytes, committed, blocks;
        nc_mm_usage(k, &bytes, &committed, &blocks);
        EXPECT_EQ(blocks, (uint32_t)c.restored.size());
        // Pages claimed for a range that was then rejected would make the free count lower than
        // the restored blocks explain.
        EXPECT_EQ(nc_vm_free_bytes(k->vm), free0 - bytes);
        for (uint32_t va : c.restored)
            EXPECT_EQ(size_of(va), 0x1000u);
    }

    // Two ranges over one page: the second is not restored, the first keeps its two pages.
    std::vector<uint32_t> overlap = {M, 7, 2, R, 0x2000};
    overlap.resize(overlap.size() + 0x2000 / 4, 0x11111111);
    // Starts in the first range's second page. Had it been restored, its 9 would have replaced the
    // 0x11111111 checked below.
    overlap.insert(overlap.end(), {R + 0x1000, 4, 9});
    KernelFixture::SetUp();
    write_file(overlap);
    EXPECT_EQ(nc_mm_keep_restore(k), 7u);
    EXPECT_EQ(size_of(R), 0x2000u);
    EXPECT_EQ(*(uint32_t *)(uintptr_t)(R + 0x1000), 0x11111111u);

    // Nine ranges: eight restore.
    std::vector<uint32_t> nine = {M, 7, 9};
    // Each range has its own page and holds its own index, so the eighth must read 7 and the
    // ninth, at R + 0x8000, must have no block.
    for (uint32_t i = 0; i < 9; i++)
        nine.insert(nine.end(), {R + i * 0x1000, 4, i});
    KernelFixture::SetUp();
    write_file(nine);
    EXPECT_EQ(nc_mm_keep_restore(k), 7u);
    uint32_t addrs[NC_MM_KEPT + 1], lens[NC_MM_KEPT + 1];
    EXPECT_EQ(nc_mm_kept(addrs, lens, NC_MM_KEPT + 1), (uint32_t)NC_MM_KEPT);
    EXPECT_EQ(size_of(R + 8 * 0x1000), 0u);
    EXPECT_EQ(*(uint32_t *)(uintptr_t)(R + 7 * 0x1000), 7u);
}
