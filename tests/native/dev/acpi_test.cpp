// The chipset's power-management ports on an injected guest clock: the ACPI timer's 3.375 MHz count
// and the vertical-blank parity bit, through the port table as the guest's IN reaches them.
#include "native/dev/acpi.h"

#include <gtest/gtest.h>

#include "native/core/ports.h"
#include "native/kernel/ke_time.h"

static uint64_t t_mono;
static uint64_t fake_mono()
{
    return t_mono;
}
static void fake_utc(struct timespec *out)
{
    *out = {1700000000, 0};
}

static uint64_t t_vblanks;
static uint64_t fake_vblanks()
{
    return t_vblanks;
}

struct Acpi : testing::Test {
    void SetUp() override
    {
        nc_ke_time_reset();
        g_nc_ke_clocks = {fake_mono, fake_mono, fake_utc};
        nc_port_reset();
        nc_dev_acpi_init(fake_vblanks);
    }
    void TearDown() override
    {
        nc_ke_time_reset();
        nc_port_reset();
    }
};

TEST_F(Acpi, TimerIsGuestTimeAt3375000HzTakenTo32Bits)
{
    static const uint64_t k_ns[] = {0,          1,           296,          297,           8000,
                                    1000000000, 1272582903,  (1ull << 32) * 8000 / 27 + 1, 1ull << 40,
                                    1ull << 62, UINT64_MAX};
    for (uint64_t ns : k_ns) {
        uint32_t want = (uint32_t)((unsigned __int128)ns * 3375000 / 1000000000);
        EXPECT_EQ(nc_dev_acpi_timer(ns), want) << ns;
    }
    EXPECT_EQ(nc_dev_acpi_timer(1000000000), 3375000u);
    EXPECT_EQ(nc_dev_acpi_timer(296), 0u);   // one tick is 296.3 ns
    EXPECT_EQ(nc_dev_acpi_timer(297), 1u);
}

TEST_F(Acpi, TimerPortCountsGuestTimeAtEveryAccessSize)
{
    t_mono = 5000000000ull;
    uint32_t t0 = nc_port_in(NC_ACPI_TIMER_PORT, 4);
    EXPECT_EQ(t0, nc_dev_acpi_timer(5000000000ull));
    t_mono += 10000000;   // 10 ms
    uint32_t t1 = nc_port_in(NC_ACPI_TIMER_PORT, 4);
    EXPECT_EQ(t1 - t0, 33750u);
    EXPECT_EQ(nc_port_in(NC_ACPI_TIMER_PORT, 2), t1 & 0xFFFF);
    EXPECT_EQ(nc_port_in(NC_ACPI_TIMER_PORT, 1), t1 & 0xFF);

    nc_ke_pause_begin();   // a pause stops the count
    t_mono += 1000000000;
    EXPECT_EQ(nc_port_in(NC_ACPI_TIMER_PORT, 4), t1);
    nc_ke_pause_end();
    EXPECT_EQ(nc_port_in(NC_ACPI_TIMER_PORT, 4), t1);
    EXPECT_EQ(nc_port_seen(NC_ACPI_TIMER_PORT), 0u);   // served, not counted as unknown
}

TEST_F(Acpi, VblankPortBit5FollowsTheVblankCountsParity)
{
    struct Case {
        uint64_t vblanks;
        uint32_t size, want;
    } cases[] = {
        {0, 1, 0xDF}, {1, 1, 0xFF}, {2, 1, 0xDF}, {7, 2, 0xFFFF}, {8, 2, 0xFFDF}, {0, 4, 0xFFFFFFDF}, {3, 4, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        t_vblanks = c.vblanks;
        EXPECT_EQ(nc_port_in(NC_ACPI_VBLANK_PORT, c.size), c.want) << c.vblanks << " vblanks, size " << c.size;
    }
    nc_port_reset();
    nc_dev_acpi_init(nullptr);   // before the display counts: the bit reads 0
    EXPECT_EQ(nc_port_in(NC_ACPI_VBLANK_PORT, 1), 0xDFu);
    EXPECT_EQ(nc_port_in(NC_ACPI_VBLANK_PORT + 1, 1), 0xFFu);   // the neighbour is no one's
}
