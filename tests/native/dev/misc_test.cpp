// The catch-all device region: plain memory behind every device address the other windows leave.
#include "native/dev/misc.h"

#include <gtest/gtest.h>

#include "native/core/mmio.h"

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
    ASSERT_TRUE(nc_dev_misc_init());

    uint64_t v = 0x12345678;
    ASSERT_TRUE(nc_mmio_access(0xFE600000u, 4, true, &v));
    v = 0;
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
