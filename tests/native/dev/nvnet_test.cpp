// The network card at its registers, driven the way the guest's driver drives it: descriptor rings in a
// small RAM fixture behind a bare NcVm, the network layer started with a back end that records what the
// card sends, the receive thread's work run pass by pass, auto-negotiation on an injected clock.
#include "native/dev/nvnet.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/vm.h"
#include "native/net/net.h"
#include "tests/support/wait.h"

#define RAM_SIZE 0x10000u
#define TX_RING 0x1000u
#define RX_RING 0x2000u
#define BUFS 0x4000u

typedef std::vector<uint8_t> Bytes;

static std::mutex g_out_mu;
static std::vector<Bytes> g_out;   // frames the card handed to the back end
static uint64_t g_clock_ns;

static bool fake_init()
{
    return true;
}
static void fake_input(const uint8_t *f, uint32_t n)
{
    std::lock_guard<std::mutex> l(g_out_mu);
    g_out.emplace_back(f, f + n);
}
static const NcNetBackend k_fake = {"fake", fake_init, fake_input, nullptr, nullptr};
static uint64_t fake_clock()
{
    return g_clock_ns;
}

struct Nvnet : testing::Test {
    Bytes ram = Bytes(RAM_SIZE);
    NcVm vm = {};

    void SetUp() override
    {
        ASSERT_TRUE(nc_net_start_backend(&k_fake));
        vm.ram_size = RAM_SIZE;
        vm.ram_view = ram.data();
        nc_irq_init();
        nc_irq_enable(NC_IRQ_NVNET, true);
        nc_mmio_reset();
        g_clock_ns = 1000000000;
        nc_dev_nvnet_set_clock(fake_clock);
        nc_dev_nvnet_setup(&vm);
        std::lock_guard<std::mutex> l(g_out_mu);
        g_out.clear();
    }
    void TearDown() override
    {
        nc_dev_nvnet_setup(nullptr);
        nc_mmio_reset();
    }
    uint32_t rd(uint32_t off)
    {
        uint64_t v = 0;
        EXPECT_TRUE(nc_mmio_access(NC_NVNET_BASE + off, 4, false, &v));
        return (uint32_t)v;
    }
    void wr(uint32_t off, uint32_t v)
    {
        uint64_t x = v;
        EXPECT_TRUE(nc_mmio_access(NC_NVNET_BASE + off, 4, true, &x));
    }
    void desc(uint32_t at, uint32_t buf, uint32_t len_field, uint16_t flags)
    {
        memcpy(&ram[at], &buf, 4);
        uint16_t l = (uint16_t)len_field;
        memcpy(&ram[at + 4], &l, 2);
        memcpy(&ram[at + 6], &flags, 2);
    }
    uint16_t flags(uint32_t at)
    {
        uint16_t f;
        memcpy(&f, &ram[at + 6], 2);
        return f;
    }
    uint16_t len(uint32_t at)
    {
        uint16_t f;
        memcpy(&f, &ram[at + 4], 2);
        return f;
    }
    // The driver's set-up: rings of 8 descriptors each, transmitter and receiver on, every interrupt.
    void driver(uint32_t tx = TX_RING, uint32_t rx = RX_RING)
    {
        wr(NV_TX_RING, tx);
        wr(NV_RX_RING, rx);
        wr(NV_RING_SIZE, (7u << 16) | 7u);
        wr(NV_TXRX_CTL, 0x10);   // both rings to their bases
        wr(NV_TX_CTL, 1);
        wr(NV_RX_CTL, 1);
        wr(NV_IRQ_MASK, 0xFF);
    }
    std::vector<Bytes> wait_out(size_t n)
    {
        wait_until([n] {
            std::lock_guard<std::mutex> l(g_out_mu);
            return g_out.size() >= n;
        });
        std::lock_guard<std::mutex> l(g_out_mu);
        return g_out;
    }
};

TEST_F(Nvnet, OneKickSendsOneFrameGatheredFromItsDescriptors)
{
    driver();
    Bytes a(100), b(64);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = (uint8_t)i;
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)(0xA0 + i);
    memcpy(&ram[BUFS], a.data(), 30);
    memcpy(&ram[BUFS + 0x100], a.data() + 30, 50);
    memcpy(&ram[BUFS + 0x200], a.data() + 80, 20);
    memcpy(&ram[BUFS + 0x300], b.data(), b.size());
    desc(TX_RING + 0, BUFS, 29, NV_DESC_OWN | 0x0408);
    desc(TX_RING + 8, BUFS + 0x100, 49, NV_DESC_OWN);
    desc(TX_RING + 16, BUFS + 0x200, 19, NV_DESC_OWN | NV_DESC_LAST);
    desc(TX_RING + 24, BUFS + 0x300, 63, NV_DESC_OWN | NV_DESC_LAST);

    wr(NV_TXRX_CTL, 1);
    std::vector<Bytes> out = wait_out(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(flags(TX_RING), 0x0000);   // owner and bits 3, 10 cleared
    EXPECT_EQ(flags(TX_RING + 16), NV_DESC_LAST);
    EXPECT_EQ(flags(TX_RING + 24), NV_DESC_OWN | NV_DESC_LAST);   // waits for the next kick
    EXPECT_EQ(rd(NV_IRQ_STATUS) & NV_IRQ_TX, NV_IRQ_TX);
    EXPECT_TRUE(nc_irq_lines() & (1u << NC_IRQ_NVNET));
    EXPECT_EQ(rd(NV_TXRX_CTL) & 8, 8u);

    wr(NV_IRQ_STATUS, NV_IRQ_TX);   // write one to clear: the line drops
    EXPECT_FALSE(nc_irq_lines() & (1u << NC_IRQ_NVNET));
    wr(NV_TXRX_CTL, 1);
    out = wait_out(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], b);
}

TEST_F(Nvnet, AnOversizedOrUnreadableFrameIsDroppedAndTheNextStartsClean)
{
    driver();
    // 1629 bytes in all; then a buffer beyond RAM; then a good frame.
    desc(TX_RING + 0, BUFS, 999, NV_DESC_OWN);
    desc(TX_RING + 8, BUFS, 628, NV_DESC_OWN | NV_DESC_LAST);
    desc(TX_RING + 16, RAM_SIZE - 10, 19, NV_DESC_OWN | NV_DESC_LAST);
    desc(TX_RING + 24, 0xFFFFFFF0u, 19, NV_DESC_OWN | NV_DESC_LAST);
    desc(TX_RING + 32, BUFS, 59, NV_DESC_OWN | NV_DESC_LAST);
    for (int i = 0; i < 4; i++)
        wr(NV_TXRX_CTL, 1);
    std::vector<Bytes> out = wait_out(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 60u);
    EXPECT_EQ(nc_dev_nvnet_counters().sent, 1u);
    EXPECT_EQ(nc_dev_nvnet_tx_off(), 0u);
}

TEST_F(Nvnet, DescriptorsAtTheEndOfRamAndTheTopOfTheAddressSpaceStopTheWalk)
{
    for (uint32_t ring : {RAM_SIZE - 4u, 0xFFFFFFF8u, 0xFFFFFFFCu}) {
        driver(ring, ring);
        wr(NV_TXRX_CTL, 1);
        EXPECT_EQ(rd(NV_TX_CUR), ring);
        uint8_t f[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        nc_net_deliver(f, sizeof f);
        nc_dev_nvnet_rx_pass();
        EXPECT_EQ(nc_net_peek(), 60u) << "the frame waits for a descriptor";
        nc_net_recv(f, sizeof f);
    }
    // A ring whose last descriptor ends exactly at the end of RAM works.
    driver(RAM_SIZE - 64, RX_RING);
    desc(RAM_SIZE - 64, BUFS, 59, NV_DESC_OWN | NV_DESC_LAST);
    wr(NV_TXRX_CTL, 1);
    EXPECT_EQ(wait_out(1).size(), 1u);
}

TEST_F(Nvnet, ReceivePadsFiltersAndDropsWhatDoesNotFit)
{
    driver();
    for (uint32_t i = 0; i < 4; i++)
        desc(RX_RING + 8 * i, BUFS + 0x800 * i, i == 2 ? 99 : 1599, NV_DESC_OWN);
    const uint8_t mine[6] = {0x00, 0x50, 0xF2, 0x11, 0x22, 0x33};
    uint32_t m0, m1 = 0;
    memcpy(&m0, mine, 4);
    memcpy(&m1, mine + 4, 2);
    wr(NV_MAC0, m0);
    wr(NV_MAC1, m1);
    uint8_t got[6];
    ASSERT_TRUE(nc_net_mac(got));
    EXPECT_EQ(memcmp(got, mine, 6), 0);
    wr(NV_RX_FILTER, 0x20);
    wr(NV_MCAST_ADDR0, 0xFFFFFFFF);
    wr(NV_MCAST_ADDR0 + 4, 0xFFFF);

    Bytes small(42, 0x5A);
    memset(small.data(), 0xFF, 6);                // broadcast: taken, padded to 60
    Bytes other(80, 0x11);
    memcpy(other.data(), "\x00\x50\xF2\x99\x99\x99", 6);   // unicast to another MAC: dropped, not counted
    Bytes unicast(70, 0x22);
    memcpy(unicast.data(), mine, 6);              // to this card
    Bytes big(200, 0x33);
    memcpy(big.data(), mine, 6);                  // the 100-byte descriptor can't hold it
    for (const Bytes *f : {&small, &other, &unicast, &big})
        nc_net_deliver(f->data(), (uint32_t)f->size());
    nc_dev_nvnet_rx_pass();

    EXPECT_EQ(len(RX_RING), 60);
    EXPECT_EQ(flags(RX_RING), 0x0011);
    EXPECT_EQ(memcmp(&ram[BUFS], small.data(), 42), 0);
    EXPECT_EQ(ram[BUFS + 42], 0);
    EXPECT_EQ(len(RX_RING + 8), 70);
    EXPECT_EQ(memcmp(&ram[BUFS + 0x800], unicast.data(), 70), 0);
    EXPECT_EQ(flags(RX_RING + 16), NV_DESC_OWN);   // the big frame was lost, the descriptor stays
    NcNvnetCounters c = nc_dev_nvnet_counters();
    EXPECT_EQ(c.received, 2u);
    EXPECT_EQ(c.dropped, 1u);
    EXPECT_EQ(rd(NV_IRQ_STATUS) & NV_IRQ_RX, NV_IRQ_RX);

    // With the receiver off a frame is taken and counted as dropped.
    wr(NV_RX_CTL, 0);
    nc_net_deliver(small.data(), (uint32_t)small.size());
    nc_dev_nvnet_rx_pass();
    EXPECT_EQ(nc_net_peek(), 0);
    EXPECT_EQ(nc_dev_nvnet_counters().dropped, 2u);
}

TEST_F(Nvnet, AutoNegotiationTakes250msThenRaisesTheLinkChange)
{
    driver();
    auto mii_read = [&](uint32_t addr, uint32_t reg) {
        wr(NV_MII_CTL, (addr << 5) | reg);
        return rd(NV_MII_DATA);
    };
    EXPECT_EQ(mii_read(1, 1) & 0x24, 0x24u);   // link, negotiated
    EXPECT_EQ(mii_read(2, 1), 0xFFFFFFFFu);
    EXPECT_EQ(nc_dev_nvnet_link_state(), 11u);
    wr(NV_MII_DATA, 0x1000 | 0x0200);           // restart auto-negotiation
    wr(NV_MII_CTL, 0x400 | (1 << 5) | 0);
    EXPECT_EQ(rd(NV_MII_CTL) & 0x8000, 0u);
    EXPECT_EQ(mii_read(1, 1) & 0x20, 0u);
    g_clock_ns += 249000000;
    nc_dev_nvnet_rx_pass();
    EXPECT_EQ(mii_read(1, 1) & 0x20, 0u);
    EXPECT_EQ(rd(NV_IRQ_STATUS) & NV_IRQ_LINK, 0u);
    g_clock_ns += 1000000;
    nc_dev_nvnet_rx_pass();
    EXPECT_EQ(mii_read(1, 1) & 0x24, 0x24u);
    EXPECT_EQ(mii_read(1, 5) & 0x4000, 0x4000u);
    EXPECT_EQ(rd(NV_IRQ_STATUS) & NV_IRQ_LINK, NV_IRQ_LINK);
    EXPECT_EQ(rd(NV_MII_STATUS) & 8, 8u);
    EXPECT_TRUE(nc_irq_lines() & (1u << NC_IRQ_NVNET));
}

TEST_F(Nvnet, SavestateRoundTripsAndClampsAPendingFrame)
{
    driver();
    desc(TX_RING, BUFS, 99, NV_DESC_OWN);   // 100 bytes gathered, no last descriptor yet
    wr(NV_TXRX_CTL, 1);
    ASSERT_EQ(nc_dev_nvnet_tx_off(), 100u);
    NcBuf buf = {};
    ASSERT_TRUE(nc_nic_state_save(&buf));
    nc_nic_state_absent();
    EXPECT_EQ(nc_dev_nvnet_tx_off(), 0u);
    EXPECT_EQ(rd(NV_TX_RING), 0u);
    NcRd r = nc_rd_make(buf.data, buf.length);
    ASSERT_TRUE(nc_nic_state_load(&r, 1));
    EXPECT_EQ(nc_dev_nvnet_tx_off(), 100u);
    EXPECT_EQ(rd(NV_TX_RING), TX_RING);

    // A state holding a tx_off of 5000: the frame in progress is dropped at its last descriptor.
    uint32_t bad = 5000;
    memcpy(buf.data + NC_NVNET_SIZE + 24, &bad, 4);
    r = nc_rd_make(buf.data, buf.length);
    ASSERT_TRUE(nc_nic_state_load(&r, 1));
    EXPECT_EQ(nc_dev_nvnet_tx_off(), NC_NVNET_TX_BAD);
    r = nc_rd_make(buf.data, buf.length - 1);
    EXPECT_FALSE(nc_nic_state_load(&r, 1));
    nc_buf_free(&buf);
}
