// The "VM  " section on the real guest window: runs as saved come back, and runs a state may not hold
// are refused before anything is unmapped.
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/vm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const uint32_t k_ram = 64u << 20;

// The tests patch this layout by offset: RAM size in bytes 0 to 3, run count in bytes 4 to 7, 12
// bytes per run from byte 8, then the per-page arrays. The bytes are copied out before the buffer
// is freed.
std::vector<uint8_t> save(const NcVm *vm)
{
    NcBuf buf = {};
    EXPECT_TRUE(nc_vm_save(vm, &buf));
    std::vector<uint8_t> out(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    return out;
}

bool load(NcVm *vm, const std::vector<uint8_t> &b)
{
    NcRd rd = nc_rd_make(b.data(), b.size());
    return nc_vm_load(vm, &rd);
}

// Overwrites run i in place and leaves the run count alone, so i must be below the saved count.
// Run 2 starts at byte 8 + 24 = 32.
void put_run(std::vector<uint8_t> &b, uint32_t i, uint32_t va, uint32_t pa, uint32_t pages)
{
    uint32_t r[3] = {va, pa, pages};
    memcpy(&b[8 + 12 * i], r, 12);
}

}  // namespace

TEST(StateVm, RunsComeBackAndForbiddenRunsAreRefusedBeforeAnythingIsUnmapped)
{
    static NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, k_ram));
    // Adjacent guest pages on RAM that is not adjacent: two runs. Then a run of three pages.
    ASSERT_TRUE(nc_vm_map(&vm, 0x00400000, 0x00100000, NC_VM_PAGE));
    ASSERT_TRUE(nc_vm_map(&vm, 0x00401000, 0x00300000, NC_VM_PAGE));
    ASSERT_TRUE(nc_vm_map(&vm, 0x10000000, 0x00200000, 3 * NC_VM_PAGE));
    // The index is the physical page: 0x00100000 / 4096 = 0x100 and 0x00300000 / 4096 = 0x300.
    vm.allocated[0x100] = vm.allocated[0x300] = 1;
    std::vector<uint8_t> good = save(&vm);
    uint32_t nruns;
    memcpy(&nruns, &good[4], 4);
    ASSERT_EQ(nruns, 3u);
    // 64 MiB is 16384 pages at 6 bytes each, so the section is 8 + 36 + 98304 = 98348 bytes.
    EXPECT_EQ(good.size(), 8u + 3 * 12 + k_ram / NC_VM_PAGE * 6);

    // Another layout, then the load: the saved mappings and arrays exactly.
    ASSERT_TRUE(nc_vm_unmap(&vm, 0x00400000, 2 * NC_VM_PAGE));
    ASSERT_TRUE(nc_vm_map(&vm, 0x20000000, 0x00500000, NC_VM_PAGE));
    vm.allocated[0x100] = 0;
    ASSERT_TRUE(load(&vm, good));
    EXPECT_EQ(vm.page_map[0x00400000 / NC_VM_PAGE], 0x00100000u | 1);
    EXPECT_EQ(vm.page_map[0x00401000 / NC_VM_PAGE], 0x00300000u | 1);
    EXPECT_EQ(vm.page_map[0x10002000 / NC_VM_PAGE], 0x00202000u | 1);
    EXPECT_EQ(vm.page_map[0x20000000 / NC_VM_PAGE], 0u);
    EXPECT_EQ(vm.allocated[0x100], 1);
    // Saving again must give identical bytes, which also covers the array entries not looked at
    // above.
    EXPECT_EQ(save(&vm), good);

    // The last case below needs a registered device window to collide with.
    static const NcMmioDevice dev = {"test", 0xFD000000u, 0x10000, nullptr, nullptr, nullptr};
    nc_mmio_register(&dev);
    struct Case {
        const char *what;
        uint32_t run, va, pa, pages;
    };
    // Each row replaces one run of the good state. From 0xFFFFF000 two pages wrap round to 0x1000;
    // from physical 0x03FFF000 they end one page past RAM.
    const Case cases[] = {
        {"no pages", 0, 0x00400000, 0x00100000, 0},
        {"inside the view at 0x80000000", 2, 0x80001000, 0x00200000, 1},
        {"inside the view at 0xF0000000", 2, 0xF0000000, 0x00200000, 1},
        {"across 4 GiB", 2, 0xFFFFF000, 0x00200000, 2},
        {"past the end of RAM", 2, 0x10000000, k_ram - NC_VM_PAGE, 2},
        {"not aligned", 2, 0x10000800, 0x00200000, 1},
        {"below the window", 0, 0x00001000, 0x00100000, 1},
        {"overlapping the run before", 1, 0x00400000, 0x00300000, 1},
        {"on a device window", 2, 0xFD000000, 0x00200000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        put_run(b, c.run, c.va, c.pa, c.pages);
        // This page is in no saved run, so a load that unmapped before it had checked the runs
        // would clear it.
        ASSERT_TRUE(nc_vm_map(&vm, 0x30000000, 0x00600000, NC_VM_PAGE));
        EXPECT_FALSE(load(&vm, b));
        EXPECT_EQ(vm.page_map[0x30000000 / NC_VM_PAGE], 0x00600000u | 1);   // nothing was unmapped
        ASSERT_TRUE(nc_vm_unmap(&vm, 0x30000000, NC_VM_PAGE));
    }
    nc_mmio_reset();
    std::vector<uint8_t> b = good;
    // One byte short, at the end of the last array.
    b.pop_back();
    EXPECT_FALSE(load(&vm, b));
    b = good;
    // The state now claims 128 MiB while the window was set up with 64.
    uint32_t other = 128u << 20;
    memcpy(&b[0], &other, 4);
    EXPECT_FALSE(load(&vm, b));
}
