/*
 * Checks the kernel image that nc_kernel_init writes into guest memory: call stubs, PE header and
 * export table, data exports, processor block and interrupt table, then the area for fast-path
 * code and the place of the pool. The fixture gives a test an initialised kernel in k, and the
 * checks compare its recorded addresses with the bytes found there. Tests that need other start
 * conditions set them first and then run nc_vm_init and nc_kernel_init again, in that order,
 * because a second kernel init on the same memory is refused.
 */
#include "native/kernel/kernel.h"

#include <cstdlib>

#include "tests/native/kernel/kernel_fixture.h"
#include "tests/support/settings_env.h"

using KernelImage = KernelFixture;

// Guest addresses are used as host pointers unchanged, so this works only while guest memory is
// mapped at its own addresses.
static const uint8_t *at(uint32_t va)
{
    return (const uint8_t *)(uintptr_t)va;
}

static std::vector<uint8_t> bytes(uint32_t va, size_t n)
{
    return std::vector<uint8_t>(at(va), at(va) + n);
}

TEST_F(KernelImage, StubsHeaderAndTables)
{
    // A plain export stub: INT 3Fh, the ordinal, HLT (NtClose, 187).
    EXPECT_EQ(k->stub_va[187], 0x80011000u + 8 * 187);
    // The ordinal follows INT 3Fh as a 16-bit little-endian word, so 187 gives 187, 0. The sixth
    // byte lies behind the HLT, inside the 8-byte slot.
    EXPECT_EQ(bytes(k->stub_va[187], 6), (std::vector<uint8_t>{0xCD, 0x3F, 187, 0, 0xF4, 0xCC}));
    // Service stubs 1015..1023 on their 8-byte grid, the HLT stub first.
    EXPECT_EQ(at(0x80010F00)[0], 0xF4);
    EXPECT_EQ(k->hlt_stub, 0x80010F00u);
    struct {
        uint32_t va, op, stub;
    } services[] = {
        {0x80010F08, 1023, k->thread_return_stub}, {0x80010F10, 1022, k->dpc_return_stub},
        {0x80010F18, 1021, k->callout_return_stub}, {0x80010F20, 1020, k->isr_return_stub},
        {0x80010F28, 1019, k->apc_return_stub},    {0x80010F30, 1018, k->unhandled_vector_stub},
        {0x80010F38, 1017, k->seh_stub_1017},      {0x80010F40, 1016, k->seh_stub_1016},
        {0x80010F48, 1015, k->seh_stub_1015},
    };
    for (auto &s : services) {
        EXPECT_EQ(s.stub, s.va);
        // These numbers need both bytes of the operand: 1023 is 0x3FF and is stored as FF 03.
        EXPECT_EQ(bytes(s.va, 4), (std::vector<uint8_t>{0xCD, 0x3F, (uint8_t)s.op, (uint8_t)(s.op >> 8)})) << s.op;
    }
    // PE header and export directory.
    EXPECT_EQ(bytes(0x80010000, 2), (std::vector<uint8_t>{0x4D, 0x5A}));
    // The PE header starts at offset 0x80, so the image base is at 0x80 + 0x34 and the export
    // directory entry at 0x80 + 0x78.
    EXPECT_EQ(get32(0x8001003C), 0x80u);
    EXPECT_EQ(memcmp(at(0x80010080), "PE\0\0", 4), 0);
    EXPECT_EQ(get32(0x800100B4), 0x80010000u);
    EXPECT_EQ(get32(0x800100F8), 0x200u);
    EXPECT_EQ(get32(0x80010214), 511u);
    EXPECT_EQ(get32(0x8001021C), 0x300u);
    for (uint32_t ord = 1; ord <= 511; ord++) {
        // The table is indexed by ordinal less one and holds offsets from the image base, with 0
        // for an ordinal that has neither stub nor data. NtClose's entry is at 0x800105E8 and
        // holds 0x15D8.
        uint32_t rva = get32(0x80010300 + 4 * (ord - 1));
        uint32_t want = k->stub_va[ord] ? k->stub_va[ord] : k->data_va[ord];
        EXPECT_EQ(rva, want ? want - 0x80010000 : 0) << ord;
        if ((ord >= 367 && ord <= 373) || ord >= 379) {
            EXPECT_EQ(rva, 0u) << ord;
        }
    }
    // Data exports: slots, the one exception, and the initial values.
    EXPECT_EQ(k->data_va[156], 0x80012000u + 64 * 156);   // KeTickCount
    // On the 64-byte grid this export would be at 0x80017880.
    EXPECT_EQ(k->data_va[354], 0x8001A000u);              // XboxAlternateSignatureKeys
    const uint16_t *version = (const uint16_t *)at(k->data_va[324]);
    EXPECT_EQ(version[0], 1);
    EXPECT_EQ(version[1], 0);
    EXPECT_EQ(version[2], 5838);
    EXPECT_EQ(version[3], 1);
    EXPECT_EQ(get32(k->data_va[157]), 10000u);   // KeTimeIncrement
    EXPECT_EQ(get32(k->data_va[40]), 3u);        // HalDiskCachePartitionCount
    EXPECT_EQ(at(k->data_va[89])[0], 1);         // KdDebuggerNotPresent
    EXPECT_EQ(get32(k->data_va[357] + 0x28), k->data_va[357] + 0x28);
    EXPECT_EQ(k->object_types[0], k->data_va[259]);   // PsThreadObjectType
    EXPECT_EQ(k->object_types[8], k->data_va[240]);   // ObDirectoryObjectType
    // KPCR and IDT.
    EXPECT_EQ(get32(0x80020000), 0xFFFFFFFFu);
    EXPECT_EQ(get32(0x8002001C), 0x80020000u);
    EXPECT_EQ(get32(0x80020020), 0x80020028u);
    // A gate splits its handler address: the low half is in the first word, the high half in the
    // top of the second. Initially all 256 lead to the unhandled-vector stub through selector 8.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t lo = get32(0x80021000 + 8 * i), hi = get32(0x80021004 + 8 * i);
        ASSERT_EQ((lo & 0xFFFF) | (hi & 0xFFFF0000), 0x80010F30u) << i;
        ASSERT_EQ(lo >> 16, 8u);
        ASSERT_EQ(hi & 0xFFFF, 0x8E00u);
    }
    EXPECT_NE(k->pool_size, 0u);
}

TEST_F(KernelImage, FastPathsFallThroughIntoTheirKernelCall)
{
    const NcExport *inc = nc_kernel_export(53);
    ASSERT_STREQ(inc->name, "InterlockedIncrement");
    uint32_t va = k->stub_va[53];
    EXPECT_GE(va, 0x80022000u);
    EXPECT_LT(va, k->code_next);
    EXPECT_EQ(va % 16, 0u);
    // The fast code takes 11 bytes; the ordinary kernel call comes straight after it.
    EXPECT_EQ(bytes(va + 11, 4), (std::vector<uint8_t>{0xCD, 0x3F, 53, 0}));
    EXPECT_EQ(k->stub_va[187], 0x80011000u + 8 * 187);   // no fast path: its plain stub

    // The setting must be in place before the init, since that is when stubs are written.
    test_env("NC_NO_FAST", "");
    ASSERT_TRUE(nc_vm_init(k->vm, 0x4000000));
    ASSERT_TRUE(nc_kernel_init(k, k->vm));
    test_env("NC_NO_FAST", nullptr);
    EXPECT_EQ(k->stub_va[53], 0x80011000u + 8 * 53);
    EXPECT_EQ(k->code_next, 0x80022000u);
}

TEST_F(KernelImage, CodeAreaAllocationEndsAtTheArea)
{
    // An unaligned start shows the rounding to 16 bytes. The refused request must leave code_next
    // alone, so that the smaller one can still fill the area exactly.
    k->code_next = 0x80022FE1;
    EXPECT_EQ(nc_kernel_code_alloc(k, 0x11), 0u);   // from ...2FF0 it would end one byte past the area
    EXPECT_EQ(k->code_next, 0x80022FE1u);
    EXPECT_EQ(nc_kernel_code_alloc(k, 0x10), 0x80022FF0u);
    EXPECT_EQ(k->code_next, 0x80023000u);
    EXPECT_EQ(nc_kernel_code_alloc(k, 1), 0u);
}

TEST_F(KernelImage, ImageMemoryTakenFailsTheInit)
{
    EXPECT_FALSE(nc_kernel_init(k, k->vm));   // the first init holds physical 0x10000..0x50000
}

TEST_F(KernelImage, PoolLandsWhereASavestateExpectsIt)
{
    // The request is an address inside the pool, not its base, and must precede the init. It is
    // not tied to a kernel, so it is cleared again for later tests.
    nc_kernel_pool_for(0x80200010u);
    ASSERT_TRUE(nc_vm_init(k->vm, 0x4000000));
    ASSERT_TRUE(nc_kernel_init(k, k->vm));
    nc_kernel_pool_for(0);
    EXPECT_EQ(k->pool_base, 0x80200000u);
}
