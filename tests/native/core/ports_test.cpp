// The port table: rows by range, the first row holding a port wins, and a port no row holds floats.
#include "native/core/ports.h"

#include <gtest/gtest.h>

#include "tests/support/stderr_capture.h"

struct PortLog {
    uint16_t port;
    uint32_t size, value;
};

static uint32_t row_in(void *opaque, uint16_t port, uint32_t size)
{
    return (uint32_t)(uintptr_t)opaque << 16 | port << 4 | size;
}

static void row_out(void *opaque, uint16_t port, uint32_t size, uint32_t value)
{
    *(PortLog *)opaque = {port, size, value};
}

TEST(Ports, RowsByRangeFirstRowWinsAndUnclaimedPortsFloat)
{
    nc_port_reset();
    NcPortDevice a = {"a", 0x80, 0x10, row_in, nullptr, (void *)(uintptr_t)1};
    NcPortDevice b = {"b", 0x88, 0x10, row_in, nullptr, (void *)(uintptr_t)2};
    nc_port_register(&a);
    nc_port_register(&b);
    EXPECT_EQ(nc_port_in(0x80, 1), 0x10801u);
    EXPECT_EQ(nc_port_in(0x8F, 4), 0x108F4u);   // both hold it: the first registered wins
    EXPECT_EQ(nc_port_in(0x97, 2), 0x20972u);
    EXPECT_EQ(nc_port_in(0x98, 1), 0xFFu);
    EXPECT_EQ(nc_port_in(0x7F, 2), 0xFFFFu);
    EXPECT_EQ(nc_port_in(0xFFFF, 4), 0xFFFFFFFFu);

    PortLog seen = {};
    NcPortDevice w = {"w", 0xFFF0, 0x10, nullptr, row_out, &seen};
    nc_port_register(&w);
    nc_port_out(0xFFFF, 2, 0xBEEF);
    EXPECT_EQ(seen.port, 0xFFFF);
    EXPECT_EQ(seen.size, 2u);
    EXPECT_EQ(seen.value, 0xBEEFu);
    EXPECT_EQ(nc_port_in(0xFFF0, 1), 0xFFu);   // a row without a read handler reads as floating
    nc_port_out(0x80, 1, 5);                   // and one without a write handler drops it

    nc_port_reset();
    EXPECT_EQ(nc_port_in(0x80, 1), 0xFFu);
}

TEST(Ports, AFullTableRefusesTheRowAndSaysSo)
{
    nc_port_reset();
    NcPortDevice d = {"d", 0, 1, row_in, nullptr, nullptr};
    for (int i = 0; i < NC_PORT_MAX; i++) {
        d.base = (uint16_t)i;
        nc_port_register(&d);
    }
    d.name = "extra";
    d.base = 0x100;
    std::string err = capture_stderr([&] { nc_port_register(&d); });
    EXPECT_NE(err.find("port range extra: the table is full; not registered"), std::string::npos) << err;
    EXPECT_EQ(nc_port_in(0x100, 1), 0xFFu);
    EXPECT_EQ(nc_port_in(NC_PORT_MAX - 1, 1), (uint32_t)(NC_PORT_MAX - 1) << 4 | 1);
}
