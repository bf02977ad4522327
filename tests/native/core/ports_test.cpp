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
    EXPECT_EQ(nc_port_in(0x80, 4), 0x10804u);
    EXPECT_EQ(nc_port_in(0x8F, 4), 0x108F4u);   // both hold it: the first registered wins
    EXPECT_EQ(nc_port_in(0x97, 4), 0x20974u);
    EXPECT_EQ(nc_port_in(0x97, 2), 0x0972u);    // a row's value is cut to the access width
    EXPECT_EQ(nc_port_in(0x81, 1), 0x11u);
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
    EXPECT_EQ(nc_port_in(NC_PORT_MAX - 1, 4), (uint32_t)(NC_PORT_MAX - 1) << 4 | 4);
}

static size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

TEST(Ports, UnservedPortsAreCountedAndOnlyTheirFirstAccessesLogged)
{
    nc_port_reset();
    PortLog seen = {};
    NcPortDevice w = {"w", 0x40, 1, nullptr, row_out, &seen};   // serves OUT only
    nc_port_register(&w);
    std::string err = capture_stderr([&] {
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(nc_port_in(0x61, 1), 0xFFu);
        nc_port_out(0x61, 2, 0x1234);   // IN and OUT share the port's entry
        EXPECT_EQ(nc_port_in(0x62, 4), 0xFFFFFFFFu);
        nc_port_out(0x80, 1, 0x5);
        EXPECT_EQ(nc_port_in(0x40, 2), 0xFFFFu);   // a row without a read handler: unserved
        nc_port_out(0x40, 1, 7);                   // served: neither counted nor logged
    });
    EXPECT_EQ(count_of(err, "Morvo-native-io: port in 0061 -> ff (1)\n"), 4u) << err;
    EXPECT_EQ(count_of(err, "port out 0061"), 0u) << err;
    EXPECT_NE(err.find("Morvo-native-io: port in 0062 -> ffffffff (4)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Morvo-native-io: port out 0080 <- 05 (1)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Morvo-native-io: port in 0040 -> ffff (2)\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "port out 0040"), 0u) << err;
    EXPECT_EQ(nc_port_seen(0x61), 7u);
    EXPECT_EQ(nc_port_seen(0x62), 1u);
    EXPECT_EQ(nc_port_seen(0x40), 1u);
    EXPECT_EQ(nc_port_seen(0x63), 0u);
    EXPECT_EQ(seen.value, 7u);
    nc_port_reset();
    EXPECT_EQ(nc_port_seen(0x61), 0u);
}

// A guest sweeping the port space once the port log is full: each new port would log every time.
TEST(Ports, NewPortsOnceThePortLogIsFullAreLoggedAtACappedRate)
{
    nc_port_reset();
    std::string err = capture_stderr([&] {
        for (int i = 0; i < NC_PORT_SEEN_MAX; i++)
            nc_port_in((uint16_t)(0x1000 + i), 1);
        for (int i = 0; i < 1000; i++)
            nc_port_out((uint16_t)(0x2000 + i), 1, 0);
    });
    EXPECT_EQ(count_of(err, "port in 1"), (size_t)NC_PORT_SEEN_MAX) << err;
    size_t sweep = count_of(err, "port out 2");
    EXPECT_GE(sweep, 1u);
    EXPECT_LE(sweep, 20u);   // 10 a second; a second window may open on a slow machine
    EXPECT_EQ(nc_port_seen(0x2000), 0u);
    EXPECT_EQ(nc_port_seen(0x1000 + NC_PORT_SEEN_MAX - 1), 1u);
}
