// The catch-all device region: plain memory behind every device address the other windows leave.
#include "native/dev/misc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "native/core/mmio.h"
#include "native/core/pages.h"
#include "native/core/rec.h"

// The tag in the top bits and the offset in the low ones tell which device answered and where:
// 0xFE87FFFC less the window's base 0xFE800000 is 0x7FFFC, so that read gives 0xA007FFFC.
static uint64_t standin_read(void *, uint32_t offset, uint32_t)
{
    return 0xA0000000u | offset;
}

static void standin_write(void *opaque, uint32_t, uint64_t value, uint32_t)
{
    *(uint64_t *)opaque = value;
}

TEST(Misc, RegistersReadBackWhatWasWrittenAndTheWindowsBeforeItKeepTheirAddresses)
{
    nc_mmio_reset();
    uint64_t standin_got = 0;
    NcMmioDevice apu = {"mcpx-apu", 0xFE800000u, 0x80000, standin_read, standin_write, &standin_got};
    nc_mmio_register(&apu);
    // The audio window lies inside the range this region covers, so it has to be registered first:
    // the earlier device gets the access.
    ASSERT_TRUE(nc_dev_misc_init());

    uint64_t v = 0x12345678;
    ASSERT_TRUE(nc_mmio_access(0xFE600000u, 4, true, &v));
    v = 0;
    // Bytes are stored little-endian, so the low half of 0x12345678 reads as 0x5678 and the byte
    // at offset 3 as 0x12.
    ASSERT_TRUE(nc_mmio_access(0xFE600000u, 2, false, &v));
    EXPECT_EQ(v, 0x5678u);
    ASSERT_TRUE(nc_mmio_access(0xFE600003u, 1, false, &v));
    EXPECT_EQ(v, 0x12u);
    v = 0x1122334455667788ull;
    ASSERT_TRUE(nc_mmio_access(0xFFFFFFF8u, 8, true, &v));   // the last register of the address space
    v = 0;
    ASSERT_TRUE(nc_mmio_access(0xFFFFFFF8u, 8, false, &v));
    EXPECT_EQ(v, 0x1122334455667788ull);
    EXPECT_EQ(nc_dev_misc_bytes()[NC_MISC_SIZE - 1], 0x11);

    v = 0x77;
    ASSERT_TRUE(nc_mmio_access(0xFE800010u, 4, true, &v));   // the audio unit's window comes first
    EXPECT_EQ(standin_got, 0x77u);
    // The region's bytes are indexed from 0xFE000000, so this is the byte behind 0xFE800010; still
    // 0, it shows that the write reached one device and not both.
    EXPECT_EQ(nc_dev_misc_bytes()[0x800010], 0);
    ASSERT_TRUE(nc_mmio_access(0xFE87FFFCu, 4, false, &v));
    EXPECT_EQ(v, 0xA007FFFCu);
    ASSERT_TRUE(nc_mmio_access(0xFE880000u, 4, false, &v));   // just past it: the catch-all again
    EXPECT_EQ(v, 0u);

    nc_mmio_reset();   // a second boot starts from zeros
    ASSERT_TRUE(nc_dev_misc_init());
    ASSERT_TRUE(nc_mmio_access(0xFE600000u, 4, false, &v));
    EXPECT_EQ(v, 0u);
    nc_mmio_reset();
}

namespace {

std::vector<uint8_t> misc_saved()
{
    NcBuf buf = {};
    EXPECT_TRUE(nc_misc_state_save(&buf));
    // The bytes are copied out before the buffer is freed, so the caller has nothing to release.
    std::vector<uint8_t> out(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    return out;
}

bool misc_loaded(const std::vector<uint8_t> &section)
{
    NcRd rd = nc_rd_make(section.data(), section.size());
    return nc_misc_state_load(&rd, 1);
}

// A section by hand: the count, then {index, page filled with the index's low byte + 1} per index.
std::vector<uint8_t> misc_section(uint32_t npages, std::vector<uint32_t> indexes)
{
    // npages goes in as given and isn't matched to the number of indexes, which lets a caller
    // build a section that counts more pages than it has.
    std::vector<uint8_t> out((const uint8_t *)&npages, (const uint8_t *)&npages + 4);
    for (uint32_t i : indexes) {
        out.insert(out.end(), (const uint8_t *)&i, (const uint8_t *)&i + 4);
        // The + 1 keeps page 0 from being filled with zeros, which would look the same as a
        // cleared page.
        out.insert(out.end(), NC_PAGES_SIZE, (uint8_t)(i + 1));
    }
    return out;
}

bool misc_all_zero()
{
    return nc_pages_count(nc_dev_misc_bytes(), NC_MISC_SIZE / NC_PAGES_SIZE) == 0;
}

}  // namespace

TEST(Misc, StateKeepsTheNonZeroPagesAndALoadReplacesTheWholeRegion)
{
    nc_mmio_reset();
    ASSERT_TRUE(nc_dev_misc_init());
    EXPECT_EQ(misc_saved().size(), 4u);   // untouched: no pages
    uint8_t *m = nc_dev_misc_bytes();
    m[0] = 1;
    m[5 * NC_PAGES_SIZE + 17] = 2;
    m[NC_MISC_SIZE - 1] = 3;              // page 8191
    std::vector<uint8_t> before(m, m + NC_MISC_SIZE);
    std::vector<uint8_t> section = misc_saved();
    // Four bytes of count, then a four-byte index and a whole page for each of pages 0, 5 and
    // 8191.
    EXPECT_EQ(section.size(), 4u + 3 * (4 + NC_PAGES_SIZE));
    uint32_t npages;
    memcpy(&npages, section.data(), 4);
    EXPECT_EQ(npages, 3u);

    m[7 * NC_PAGES_SIZE] = 9;             // a page the state doesn't have must be cleared
    m[5 * NC_PAGES_SIZE + 17] = 4;
    ASSERT_TRUE(misc_loaded(section));
    EXPECT_EQ(memcmp(m, before.data(), NC_MISC_SIZE), 0);

    ASSERT_TRUE(misc_loaded(misc_section(0, {})));
    EXPECT_TRUE(misc_all_zero());
    nc_mmio_reset();
}

TEST(Misc, DamagedStatesAreRefusedAndLeaveTheRegionClear)
{
    nc_mmio_reset();
    ASSERT_TRUE(nc_dev_misc_init());
    std::vector<uint8_t> cut = misc_section(2, {1, 2});
    cut.pop_back();
    const struct {
        const char *what;
        std::vector<uint8_t> section;
    } cases[] = {
        {"index past the region", misc_section(1, {8192})},
        {"index repeated", misc_section(2, {3, 3})},
        {"indexes out of order", misc_section(2, {4, 3})},
        {"short last page", cut},
        {"fewer pages than counted", misc_section(3, {1, 2})},
        {"no count", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // No section here names page 6, so finding it clear afterwards shows that a refused load
        // empties the region instead of keeping the old contents.
        nc_dev_misc_bytes()[6 * NC_PAGES_SIZE] = 1;
        EXPECT_FALSE(misc_loaded(c.section));
        EXPECT_TRUE(misc_all_zero());
    }
    nc_mmio_reset();
}
