// Handles, object lifetimes and the kernel pool on a real guest window, driven through the exports
// the way a title calls them.
#include "native/kernel/object.h"

#include "native/core/vm.h"
#include "native/kernel/io_file.h"
#include "native/kernel/kernel.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

// Builds a bare kernel over 64 MiB of guest memory, with nothing booted, and calls the export
// handlers directly. The fixture supplies made-up type addresses and a first pool chunk; the tests
// then mix exports with the nc_ob and nc_pool functions beneath them. Results are checked in the
// object headers in guest memory and in the pool's counters and free list, so a failed call can be
// shown to have changed nothing.
#define RAM (64u << 20)
#define TYPE_OBJECTS 0x80012000u   // fake type objects: kind i at TYPE_OBJECTS + 64 * i
#define OUT_VA 0x80003000u         // scratch guest words for out parameters

static const uint32_t k_invalid_handle = 0xC0000008u, k_invalid_parameter = 0xC000000Du,
                      k_type_mismatch = 0xC0000024u, k_no_resources = 0xC000009Au;

// The kernel is zeroed by calloc, so counters, the handle table and the current thread start empty
// for each test.
struct Ob : testing::Test {
    NcVm vm = {};
    NcKernel *k = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(nc_vm_init(&vm, RAM));
        k = (NcKernel *)calloc(1, sizeof(NcKernel));
        k->vm = &vm;
        // Only the addresses matter here: type checks compare them, and SetUp writes nothing at
        // them.
        for (uint32_t i = 0; i < NC_OBJECT_TYPES; i++)
            k->object_types[i] = TYPE_OBJECTS + 64 * i;
        uint32_t pa = nc_vm_alloc_phys(&vm, NC_POOL_FIRST, 0, RAM);
        ASSERT_NE(pa, NC_VM_NONE);
        // The pool takes a guest virtual address, so the physical one is moved into the fixed
        // kernel view.
        nc_pool_init(k, NC_VM_FIXED_LOW + pa, NC_POOL_FIRST);
        nc_ob_register(k);
    }
    void TearDown() override
    {
        free(k);
    }

    // Bypasses the call gate: the handler gets a null frame and its arguments from a host array,
    // with the unused ones zero. An unknown name fails the test and returns all ones.
    uint64_t call(const char *name, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0)
    {
        uint32_t args[NC_KERNEL_ARGS_MAX] = {a0, a1, a2};
        for (const NcExport &row : k_exports)
            if (!strcmp(row.name, name))
                return k->handlers[row.ordinal](k, nullptr, args);
        ADD_FAILURE() << name;
        return ~0ull;
    }
    uint32_t u32(uint32_t va) { return nc_guest_u32(&vm, va); }
    // The object header lies just below the body: pointer count at -16, handle count at -12, type
    // address at -8.
    int32_t pointers(uint32_t body) { return (int32_t)u32(body - 16); }
    int32_t handles(uint32_t body) { return (int32_t)u32(body - 12); }
    uint32_t type_of(uint32_t body) { return u32(body - 8); }
    // Sums the lengths of the free ranges, so the total does not depend on how the free memory is
    // split.
    uint32_t free_bytes()
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < k->pool_nfree; i++)
            n += k->pool_free[i].len;
        return n;
    }
};

TEST_F(Ob, HandlesTakeTheLowestFreeSlotAndRejectMalformedValues)
{
    uint32_t ev = nc_ob_create(k, NC_OB_EVENT, 16);
    ASSERT_NE(ev, 0u);
    EXPECT_EQ(pointers(ev), 1);
    EXPECT_EQ(type_of(ev), TYPE_OBJECTS + 64 * NC_OB_EVENT);
    // A handle is its slot number times 4. Slot 0 is never given out, so the first two are 4 and
    // 8.
    EXPECT_EQ(nc_ob_handle(k, ev, NC_OB_EVENT), 4u);
    EXPECT_EQ(nc_ob_handle(k, ev, NC_OB_EVENT), 8u);
    EXPECT_EQ(handles(ev), 2);
    EXPECT_EQ(call("NtClose", 4), 0u);
    EXPECT_EQ(call("NtClose", 4), k_invalid_handle);
    // Slot 1 is free again and is taken before slot 3, which would give 12.
    EXPECT_EQ(nc_ob_handle(k, ev, NC_OB_EVENT), 4u);
    uint32_t type = 99;
    EXPECT_EQ(nc_ob_lookup(k, 8, &type), ev);
    EXPECT_EQ(type, NC_OB_EVENT);
    // 0 is the unused slot; 3, 6 and 0xFFFFFFFE are not multiples of 4; 0x10000 is the first value
    // past the table; 0x4000 is well formed but its slot is empty.
    for (uint32_t bad : {0u, 3u, 6u, 0x10000u, 0xFFFFFFFEu, 0x1000u * 4})
        EXPECT_EQ(nc_ob_lookup(k, bad, nullptr), 0u) << std::hex << bad;
    EXPECT_EQ(nc_ob_create(k, NC_OBJECT_TYPES, 16), 0u);
}

TEST_F(Ob, ReferenceByHandleChecksHandleTypeAndPointer)
{
    uint32_t ev = nc_ob_create(k, NC_OB_EVENT, 16);
    uint32_t th = nc_ob_create(k, NC_OB_THREAD, 0x140);
    uint32_t h = nc_ob_handle(k, ev, NC_OB_EVENT);
    uint32_t ev_type = k->object_types[NC_OB_EVENT], th_type = k->object_types[NC_OB_THREAD];
    struct {
        bool current;       // a current thread exists
        uint32_t handle, type, out;
        uint32_t status, body;
    } cases[] = {
        {false, h, ev_type, OUT_VA, 0, ev},
        {false, h, 0, OUT_VA, 0, ev},
        {false, h, th_type, OUT_VA, k_type_mismatch, 0},
        {false, h + 4, 0, OUT_VA, k_invalid_handle, 0},
        {true, NC_HANDLE_CURRENT_THREAD, th_type, OUT_VA, 0, th},
        {false, NC_HANDLE_CURRENT_THREAD, 0, OUT_VA, k_invalid_handle, 0},
        {false, h, 0, 0xFFFFFFFEu, k_invalid_parameter, 0},   // out pointer would cross 2^32
    };
    k->threads[0].ethread = th;
    for (const auto &c : cases) {
        // The pseudo-handle stands for the current thread's object, so the same value fails when
        // there is no current thread.
        k->current = c.current ? &k->threads[0] : nullptr;
        // Clears the out word, so a body left by the previous row cannot pass for this one's
        // result.
        nc_guest_write(&vm, OUT_VA, "\0\0\0\0", 4);
        int32_t before_ev = pointers(ev), before_th = pointers(th);
        EXPECT_EQ(call("ObReferenceObjectByHandle", c.handle, c.type, c.out), c.status) << std::hex << c.handle;
        EXPECT_EQ(u32(OUT_VA), c.body);
        // Success adds one reference across both objects and failure adds none, so a reference
        // taken before a failed check would show up.
        EXPECT_EQ(pointers(ev) + pointers(th), before_ev + before_th + (c.status == 0));
    }
    EXPECT_EQ(call("ObfDereferenceObject", ev), 0u);
    // 1 from creation, plus 2 from the rows that resolved to ev, minus 1 just dropped. Opening a
    // handle added none: handles share the creation reference.
    EXPECT_EQ(pointers(ev), 2);
}

TEST_F(Ob, DuplicateCanCloseTheSourceButNeverThePseudoHandle)
{
    uint32_t ev = nc_ob_create(k, NC_OB_EVENT, 16);
    uint32_t h = nc_ob_handle(k, ev, NC_OB_EVENT);
    EXPECT_EQ(call("NtDuplicateObject", h, OUT_VA, 1), 0u);
    uint32_t dup = u32(OUT_VA);
    // The new handle is made before the source is closed; the other way round, the lowest free
    // slot would give h back.
    EXPECT_NE(dup, h);
    EXPECT_EQ(nc_ob_lookup(k, h, nullptr), 0u);
    EXPECT_EQ(nc_ob_lookup(k, dup, nullptr), ev);
    EXPECT_EQ(handles(ev), 1);

    uint32_t th = nc_ob_create(k, NC_OB_THREAD, 0x140);
    k->threads[0].ethread = th;
    k->current = &k->threads[0];
    // Option 1 asks to close the source, but a pseudo-handle has no slot to close. The result is
    // an ordinary handle to the thread.
    EXPECT_EQ(call("NtDuplicateObject", NC_HANDLE_CURRENT_THREAD, OUT_VA, 1), 0u);
    uint32_t type = 99;
    EXPECT_EQ(nc_ob_lookup(k, u32(OUT_VA), &type), th);
    EXPECT_EQ(type, NC_OB_THREAD);
    // 0x400 is well formed, but slot 0x100 is empty.
    EXPECT_EQ(call("NtDuplicateObject", 0x400, OUT_VA, 0), k_invalid_handle);
}

TEST_F(Ob, FullHandleTableFailsCleanly)
{
    uint32_t ev = nc_ob_create(k, NC_OB_EVENT, 16);
    // Starts at 1 because slot 0 is never used. The last handle is 0xFFFC, slot 0x3FFF.
    for (uint32_t i = 1; i < NC_HANDLE_SLOTS; i++)
        ASSERT_EQ(nc_ob_handle(k, ev, NC_OB_EVENT), i * 4);
    EXPECT_EQ(nc_ob_handle(k, ev, NC_OB_EVENT), 0u);
    // Handle 4 is valid, so the only thing lacking is a free slot for the copy.
    EXPECT_EQ(call("NtDuplicateObject", 4, OUT_VA, 0), k_no_resources);
    EXPECT_EQ(nc_ob_lookup(k, 0xFFFC, nullptr), ev);
    EXPECT_TRUE(nc_ob_close(k, 0xFFFC));
    EXPECT_EQ(nc_ob_handle(k, ev, NC_OB_EVENT), 0xFFFCu);
}

TEST_F(Ob, FilesAreFreedWhenTheLastHandleAndReferenceGo)
{
    uint32_t free0 = free_bytes();
    uint32_t f = nc_ob_create(k, NC_OB_FILE, 100);
    uint32_t h = nc_ob_handle(k, f, NC_OB_FILE);
    uint32_t index = 0;
    ASSERT_NE(nc_io_slot_take(&index), nullptr);   // the file's slot in the I/O manager
    // The body carries the index of its I/O slot, which the close of the last handle needs in
    // order to release that slot.
    ASSERT_TRUE(nc_guest_write(&vm, f + NC_FILE_OFF_SLOT, &index, 4));
    // 16 bytes of header plus the 100-byte body; this counter is not rounded up to a granule.
    EXPECT_EQ(k->pool_ob, 116u);
    EXPECT_EQ(call("ObReferenceObjectByHandle", h, 0, OUT_VA), 0u);
    // Closing the last handle gives up the creation reference; the one taken by
    // ObReferenceObjectByHandle remains.
    EXPECT_EQ(call("NtClose", h), 0u);
    EXPECT_FALSE(nc_io_file(index)->used);   // the last handle's close reached the I/O manager
    EXPECT_EQ(type_of(f), k->object_types[NC_OB_FILE]);   // the reference keeps it
    EXPECT_EQ(call("ObfDereferenceObject", f), 0u);
    EXPECT_EQ(type_of(f), 0u);
    EXPECT_EQ(k->pool_ob, 0u);
    EXPECT_EQ(free_bytes(), free0);
    call("ObfDereferenceObject", f);   // a stale reference to a freed object changes nothing
    EXPECT_EQ(free_bytes(), free0);

    // A second size for the kind: no file is freed from then on.
    uint32_t a = nc_ob_create(k, NC_OB_FILE, 100), b = nc_ob_create(k, NC_OB_FILE, 60);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(nc_ob_close(k, nc_ob_handle(k, a, NC_OB_FILE)));
    // Even a, which has the first size, is kept, because b was created before a was closed.
    EXPECT_EQ(type_of(a), k->object_types[NC_OB_FILE]);
}

TEST_F(Ob, PoolAllocatesInGranulesAndMergesFrees)
{
    uint32_t base = k->pool_free[0].va;
    // Sizes round up to 16 bytes: 17 takes 32, which puts z at base + 64.
    uint32_t a = nc_pool_alloc(k, 1), b = nc_pool_alloc(k, 16), c = nc_pool_alloc(k, 17), z = nc_pool_alloc(k, 0);
    EXPECT_EQ(a, base);
    EXPECT_EQ(b, base + 16);
    EXPECT_EQ(c, base + 32);
    EXPECT_EQ(z, base + 64);   // size 0 still takes one granule
    uint32_t y = nc_pool_alloc(k, 1);
    EXPECT_EQ(y, base + 80);
    EXPECT_TRUE(nc_pool_free(k, y, 1));
    EXPECT_TRUE(nc_pool_free(k, b, 16));
    EXPECT_TRUE(nc_pool_free(k, a, 1));
    // y joined the tail behind it, and a joined b into 32 bytes at base. c and z, still held, keep
    // the two ranges apart.
    EXPECT_EQ(k->pool_nfree, 2u);
    EXPECT_EQ(k->pool_free[0].va, base);
    EXPECT_EQ(k->pool_free[0].len, 32u);
    // The size given to a free is rounded like the allocation's, so 17 returns 32 bytes and 0
    // returns 16.
    EXPECT_TRUE(nc_pool_free(k, c, 17));
    EXPECT_TRUE(nc_pool_free(k, z, 0));
    EXPECT_EQ(k->pool_nfree, 1u);
    EXPECT_EQ(k->pool_free[0].len, NC_POOL_FIRST);

    uint32_t size0 = k->pool_size;
    // The first chunk is entirely free yet too small, so the pool grows, by 128 KiB rather than
    // the 100 KiB asked for.
    EXPECT_NE(nc_pool_alloc(k, 100 << 10), 0u);
    EXPECT_EQ(k->pool_size - size0, 128u << 10);
    EXPECT_EQ(nc_pool_alloc(k, RAM + 1ull), 0u);           // more than RAM
    EXPECT_EQ(nc_pool_alloc(k, RAM - NC_POOL_GROW), 0u);  // RAM is not that free
}

TEST_F(Ob, BadFreesAreRefusedAndChangeNothing)
{
    uint32_t a = nc_pool_alloc(k, 32), b = nc_pool_alloc(k, 32);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(nc_pool_free(k, a, 32));
    // Both are compared after every refusal: a wrongly accepted free could merge into a neighbour
    // and leave the range count as it was.
    uint32_t nfree = k->pool_nfree, bytes = free_bytes();
    struct {
        uint32_t va;
        uint64_t size;
    } cases[] = {
        {a, 32},              // twice
        {b, 64},              // runs into free memory
        {b - 16, 32},         // overlaps the free block
        {b + 8, 16},          // not on a granule
        {0x00400000u, 16},    // not in the kernel view
        {NC_VM_FIXED_LOW + RAM - 16, 32},   // past RAM
        {0xFFFFFFF0u, 32},    // would cross 2^32
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(nc_pool_free(k, c.va, c.size)) << std::hex << c.va;
        EXPECT_EQ(k->pool_nfree, nfree);
        EXPECT_EQ(free_bytes(), bytes);
    }
}

TEST_F(Ob, FullFreeListLosesMemoryInsteadOfLooping)
{
    // A pool chunk cut into NC_POOL_RANGES free ranges of 16 bytes, 64 bytes apart.
    uint32_t pa = nc_vm_alloc_phys(&vm, NC_POOL_RANGES * 64, 0, RAM);
    ASSERT_NE(pa, NC_VM_NONE);
    uint32_t base = NC_VM_FIXED_LOW + pa;
    // Replaces the free list by hand. The 48-byte gaps keep the ranges from touching, so none can
    // merge.
    for (uint32_t i = 0; i < NC_POOL_RANGES; i++)
        k->pool_free[i] = {base + 64 * i, 16};
    k->pool_nfree = NC_POOL_RANGES;
    // Bytes 32 to 48 touch neither the range ending at 16 nor the one starting at 64, so they need
    // an entry of their own and the list has none. The free still succeeds.
    EXPECT_TRUE(nc_pool_free(k, base + 32, 16));
    EXPECT_EQ(k->pool_lost, 16u);
    // No 16-byte range can hold 32 bytes, so the pool has to grow.
    EXPECT_EQ(nc_pool_alloc(k, 32), 0u);   // the grown chunk cannot enter the list
    EXPECT_EQ(k->pool_lost, 16u + NC_POOL_GROW);
}

TEST_F(Ob, ExPoolBlocksAndTheirHeaders)
{
    // With the 16-byte header, 4080 makes exactly one page and stays in the kernel pool; 4081
    // makes 4097 bytes and gets two whole pages.
    uint32_t small = (uint32_t)call("ExAllocatePool", 4080);
    uint32_t big = (uint32_t)call("ExAllocatePoolWithTag", 4081, 0x656E6F4E);
    ASSERT_TRUE(small && big);
    EXPECT_EQ(u32(small - 12), 0u);            // a kernel-pool block
    EXPECT_EQ(u32(big - 12), 0x53454741u);     // pages of its own
    EXPECT_EQ((big - 16) % NC_VM_PAGE, 0u);
    EXPECT_EQ(call("ExQueryPoolBlockSize", small), 4080u);
    EXPECT_EQ(call("ExQueryPoolBlockSize", big), 4081u);
    EXPECT_EQ(k->pool_ex, 4096u + 8192u);
    EXPECT_EQ(call("ExAllocatePool", 0xFFFFFFF8u), 0u);   // size + 16 must not wrap to a small block
    EXPECT_EQ(call("ExQueryPoolBlockSize", 8), 0u);

    // A title that scribbles on a header: the free is refused, the pool untouched.
    uint32_t nfree = k->pool_nfree, bytes = free_bytes();
    // The header holds the size at -16 and the block's kind at -12. The first free sees only a
    // wrong size, the second a wrong kind as well.
    uint32_t huge = 0x00100000u, bogus = 0x12345678u, real = 4080u;
    nc_guest_write(&vm, small - 16, &huge, 4);
    call("ExFreePool", small);
    nc_guest_write(&vm, small - 12, &bogus, 4);
    call("ExFreePool", small);
    EXPECT_EQ(k->pool_nfree, nfree);
    EXPECT_EQ(free_bytes(), bytes);
    uint32_t zero = 0;
    // With both words restored the same block can be freed, so the refusals came from the header
    // alone.
    nc_guest_write(&vm, small - 16, &real, 4);
    nc_guest_write(&vm, small - 12, &zero, 4);
    call("ExFreePool", small);
    EXPECT_EQ(free_bytes(), bytes + 4096);
    call("ExFreePool", small);   // twice: refused
    EXPECT_EQ(free_bytes(), bytes + 4096);

    // The header opens the first page, so this is the physical address of the block's start.
    uint32_t big_pa = big - 16 - NC_VM_FIXED_LOW;
    nc_guest_write(&vm, big - 16, &huge, 4);   // would free 1 MiB of pages it never had
    call("ExFreePool", big);
    EXPECT_TRUE(vm.allocated[big_pa / NC_VM_PAGE]);
    uint32_t want = 4081;
    nc_guest_write(&vm, big - 16, &want, 4);
    call("ExFreePool", big);
    EXPECT_FALSE(vm.allocated[big_pa / NC_VM_PAGE]);
    // The second page must go too, though only one byte of the 4097 lies in it.
    EXPECT_FALSE(vm.allocated[big_pa / NC_VM_PAGE + 1]);
    EXPECT_EQ(k->pool_ex, 0u);
    EXPECT_EQ(call("ExFreePool", 0), 0u);
    call("ExFreePool", 0x10);   // below the kernel view: refused, no crash
}
