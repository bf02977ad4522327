// The host controller on a small RAM fixture: descriptors and buffers in a host buffer of exactly the
// RAM's size behind a bare NcVm (so the sanitizer build catches any access past it), frames run one at
// a time as the "usb" thread runs them, registers reached through the device window. Player 1's hub
// sits on root port 3 and answers at address 0 until it gets another one.
#include "native/dev/ohci.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/vm.h"
#include "native/dev/usb.h"
#include "native/dev/xid.h"
#include "tests/support/host_file.h"
#include "tests/support/spawn.h"

#define RAM_SIZE 0x10000u
#define HCCA 0x0400u
#define ED 0x1000u
#define TD0 0x1100u
#define BUF 0x2000u
#define ED_IN (2u << 11)
#define ED_OUT (1u << 11)
#define TD_SETUP 0u
#define TD_OUT (1u << 19)
#define TD_IN (2u << 19)
#define TD_R (1u << 18)
#define TD_T(t) ((uint32_t)(t) << 24)
#define TD_DI(d) ((uint32_t)(d) << 21)
#define PORT3 0x5C

namespace {

struct Ohci : testing::Test {
    std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_SIZE);
    NcVm vm = {};

    void SetUp() override
    {
        vm.ram_size = RAM_SIZE;
        vm.ram_view = ram.data();
        nc_irq_init();
        nc_mmio_reset();
        nc_pad_reset();
        nc_dev_ohci_setup(&vm, 1, false);
    }
    void TearDown() override
    {
        nc_dev_ohci_setup(nullptr, 1, false);
        nc_mmio_reset();
    }

    uint32_t reg(uint32_t o)
    {
        uint64_t v = 0;
        EXPECT_TRUE(nc_mmio_access(NC_OHCI_BASE + o, 4, false, &v));
        return (uint32_t)v;
    }
    void set(uint32_t o, uint32_t v)
    {
        uint64_t x = v;
        EXPECT_TRUE(nc_mmio_access(NC_OHCI_BASE + o, 4, true, &x));
    }
    uint32_t w(uint32_t pa) const
    {
        uint32_t v;
        memcpy(&v, &ram[pa], 4);
        return v;
    }
    void put(uint32_t pa, uint32_t v) { memcpy(&ram[pa], &v, 4); }
    void ed(uint32_t at, uint32_t w0, uint32_t tail, uint32_t head, uint32_t next = 0)
    {
        put(at, w0), put(at + 4, tail), put(at + 8, head), put(at + 12, next);
    }
    void td(uint32_t at, uint32_t w0, uint32_t cbp, uint32_t next, uint32_t be)
    {
        put(at, w0 | 0xF0000000u), put(at + 4, cbp), put(at + 8, next), put(at + 12, be);
    }
    void bytes(uint32_t at, std::vector<uint8_t> b) { std::copy(b.begin(), b.end(), ram.begin() + at); }
    // Root port 3 reset and enabled, the HCCA set, the control list on ED, running.
    void run_control(uint32_t head = ED)
    {
        set(PORT3, 0x10);
        set(0x18, HCCA);
        set(0x20, head);
        set(0x04, 0x80 | 0x10);
        set(0x08, 2);
    }
    // One control transfer on a fresh ED: SETUP, an optional data TD, the status TD; one frame.
    void control(uint32_t fa, std::vector<uint8_t> setup, uint32_t data_dir, uint32_t len)
    {
        bytes(BUF, setup);
        uint32_t t = TD0, n = 0;
        td(t + 16 * n, TD_SETUP | TD_T(2) | TD_DI(7), BUF, t + 16 * (n + 1), BUF + 7), n++;
        if (len)
            td(t + 16 * n, data_dir | TD_T(3) | TD_DI(7), BUF + 0x100, t + 16 * (n + 1), BUF + 0x100 + len - 1), n++;
        td(t + 16 * n, (data_dir == TD_IN && len ? TD_OUT : TD_IN) | TD_T(3) | TD_DI(7), 0, t + 16 * (n + 1), 0), n++;
        ed(ED, fa | 8u << 16, t + 16 * n, t);
        set(0x08, 2);
        nc_dev_ohci_frame();
    }
    uint32_t cc(uint32_t at) const { return w(at) >> 28; }
};

std::vector<uint8_t> get_desc(uint8_t type, uint16_t length)
{
    return {0x80, 6, 0, type, 0, 0, (uint8_t)length, (uint8_t)(length >> 8)};
}

}  // namespace

TEST_F(Ohci, ResetValuesAndRootPortsFromThePadMask)
{
    EXPECT_EQ(reg(0x00), 0x10u);
    EXPECT_EQ(reg(0x04), 0u);
    EXPECT_EQ(reg(0x34), 0x27782EDFu);
    EXPECT_EQ(reg(0x44), 0x628u);
    EXPECT_EQ(reg(0x48), 0x204u);
    EXPECT_EQ(reg(0x10), 0x80000000u);
    EXPECT_EQ(reg(0x0C), 0x40u);   // root hub status change
    EXPECT_EQ(reg(0x36 & ~3u) >> 16, 0x2778u);
    uint64_t b = 0;
    ASSERT_TRUE(nc_mmio_access(NC_OHCI_BASE + 0x35, 1, false, &b));
    EXPECT_EQ(b, 0x2Eu);   // a byte read shifts the register
    EXPECT_EQ(reg(0x80), 0u);
    set(0x48, 0xFFFFFFFF);
    EXPECT_EQ(reg(0x48), 0xFF001B04u);
    set(0x08, 1);   // software reset: suspended, registers at their defaults
    EXPECT_EQ(reg(0x04), 0xC0u);

    struct Row {
        const char *pad_mask, *pads;
        uint32_t mask;
    } masks[] = {{"a", nullptr, 0xA}, {"a", "2", 0xA}, {nullptr, "2", 0x3}, {nullptr, "0", 0},
                 {nullptr, "4", 0xF}, {nullptr, "-1", 0xF}, {nullptr, nullptr, 1}, {"1f", nullptr, 0xF}};
    for (const Row &r : masks)
        EXPECT_EQ(nc_dev_ohci_mask_from(r.pad_mask, r.pads), r.mask) << (r.pad_mask ? r.pad_mask : "") << " "
                                                                      << (r.pads ? r.pads : "");
    struct Wiring {
        uint32_t mask;
        bool front;
        uint32_t ports[4];
    } wirings[] = {
        {0x3, false, {0x100, 0x100, 0x10101, 0x10101}},
        {0xA, false, {0x100, 0x10101, 0x100, 0x10101}},
        {0x0, false, {0x100, 0x100, 0x100, 0x100}},
        {0x5, true, {0x10101, 0x100, 0x100, 0x100}},
        {0x0, true, {0x100, 0x100, 0x100, 0x100}},   // no player: no front-panel hub either
    };
    for (const Wiring &wi : wirings) {
        nc_dev_ohci_setup(&vm, wi.mask, wi.front);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(reg(0x54 + 4 * i), wi.ports[i]) << wi.mask << " port " << i + 1;
    }
}

TEST_F(Ohci, AControlTransferRetiresIntoTheDoneQueueAfterItsDelay)
{
    run_control();
    set(0x10, 0x2);   // WDH interrupt enabled
    bytes(BUF, get_desc(1, 18));
    td(TD0, TD_SETUP | TD_T(2) | TD_DI(7), BUF, TD0 + 16, BUF + 7);
    td(TD0 + 16, TD_IN | TD_T(3) | TD_DI(2), BUF + 0x100, TD0 + 32, BUF + 0x100 + 17);
    td(TD0 + 32, TD_OUT | TD_T(3) | TD_DI(2), 0, TD0 + 48, 0);
    ed(ED, 8u << 16, TD0 + 48, TD0);
    nc_dev_ohci_frame();

    EXPECT_EQ(w(ED + 8), TD0 + 48);   // ran dry, not halted, toggle carry 0
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(cc(TD0 + 16 * i), 0u) << i;
    EXPECT_EQ(w(TD0) >> 24 & 3, 3u);        // SETUP on DATA0: next DATA1
    EXPECT_EQ(w(TD0 + 16) >> 24 & 3, 2u);   // the data on DATA1: next DATA0
    EXPECT_EQ(w(TD0 + 16 + 4), 0u);         // full: CBP 0
    EXPECT_EQ(std::vector<uint8_t>(&ram[BUF + 0x100], &ram[BUF + 0x100 + 4]),
              (std::vector<uint8_t>{0x12, 0x01, 0x10, 0x01}));
    // The done queue runs newest first through the TDs' next fields.
    EXPECT_EQ(w(TD0 + 32 + 8), TD0 + 16);
    EXPECT_EQ(w(TD0 + 16 + 8), TD0);
    EXPECT_EQ(w(TD0 + 8), 0u);
    EXPECT_EQ(w(HCCA + 0x80) & 0xFFFF, 1u);
    // Delay 2: counted down at the end of this frame and the next, written back in the third.
    uint32_t enabled = 0, pending = 0;
    nc_dev_ohci_frame();
    EXPECT_EQ(w(HCCA + 0x84), 0u);
    EXPECT_EQ(reg(0x0C) & 2, 0u);
    nc_dev_ohci_frame();
    EXPECT_EQ(w(HCCA + 0x84), TD0 + 32);
    EXPECT_EQ(reg(0x0C) & 2, 2u);
    EXPECT_EQ(reg(0x30), 0u);
    nc_irq_state(&enabled, &pending);
    EXPECT_TRUE(pending & (1u << NC_IRQ_OHCI));
    set(0x0C, 2);
    nc_irq_state(&enabled, &pending);
    EXPECT_FALSE(pending & (1u << NC_IRQ_OHCI));
    EXPECT_EQ(w(HCCA + 0x80) & 0xFFFF, 3u);
    // The list ran dry: the next frame clears the control list's filled bit.
    nc_dev_ohci_frame();
    EXPECT_EQ(reg(0x08) & 2, 0u);
    EXPECT_EQ(reg(0x24), 0u);
}

TEST_F(Ohci, CompletionCodesHaltingAndToggles)
{
    run_control();
    struct Row {
        const char *what;
        uint32_t ed0, td0, cbp, be;
        std::vector<uint8_t> data;   // placed at BUF for SETUP and OUT
        uint32_t cc;
        bool halted;
        uint32_t cbp_after, t_after, carry_after;
    } rows[] = {
        {"7-byte SETUP", 8u << 16, TD_SETUP | TD_T(2), BUF, BUF + 6, {0x80, 6, 0, 1, 0, 0, 8}, 4, true, BUF, 2, 0},
        {"no device", 99 | 8u << 16, TD_SETUP | TD_T(2), BUF, BUF + 7, get_desc(1, 8), 5, true, BUF, 2, 0},
        {"hub endpoint 2", 2u << 7 | ED_IN, TD_T(0), BUF, BUF + 1, {}, 4, true, BUF, 0, 0},
        {"short IN", 1u << 7 | ED_IN, TD_T(0), BUF, BUF + 3, {}, 9, true, BUF + 1, 0, 0},
        {"short IN rounding", 1u << 7 | ED_IN, TD_R | TD_T(0), BUF, BUF + 3, {}, 0, false, BUF + 1, 3, 1},
        {"full IN on the carry", 1u << 7 | ED_IN, TD_T(0), BUF, BUF, {}, 0, false, 0, 3, 1},
        {"no buffer", 8u << 16, TD_OUT | TD_T(3), 0, 0, {}, 0, false, 0, 2, 0},
        {"IN beyond the TD", 1u << 7 | ED_IN, TD_R | TD_T(2), BUF, BUF, {}, 0, false, 0, 3, 1},
    };
    for (const Row &r : rows) {
        bytes(BUF, r.data);
        td(TD0, r.td0, r.cbp, TD0 + 16, r.be);
        ed(ED, r.ed0, TD0 + 16, TD0);
        set(0x08, 2);
        nc_dev_ohci_frame();
        EXPECT_EQ(cc(TD0), r.cc) << r.what;
        EXPECT_EQ(w(ED + 8) & 1, r.halted ? 1u : 0u) << r.what;
        EXPECT_EQ(w(ED + 8) >> 1 & 1, r.carry_after) << r.what;
        EXPECT_EQ(w(ED + 8) & ~0xFu, r.halted ? TD0 + 16 : TD0 + 16) << r.what;
        EXPECT_EQ(w(TD0 + 4), r.cbp_after) << r.what;
        EXPECT_EQ(w(TD0) >> 24 & 3, r.t_after) << r.what;
    }
    EXPECT_EQ(ram[BUF], 0x02);   // the status-change bitmap: port 1 of the hub
    // A halted ED is passed over.
    td(TD0, TD_SETUP, BUF, TD0 + 16, BUF + 7);
    ed(ED, 8u << 16, TD0 + 16, TD0 | 1);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(w(TD0) >> 28, 0xFu);
}

TEST_F(Ohci, ANakLeavesTheTdForTheNextFrame)
{
    run_control();
    control(0, {0x23, 1, 16, 0, 1, 0, 0, 0}, 0, 0);   // clear the hub's port 1 connection change
    ASSERT_EQ(cc(TD0) | cc(TD0 + 16), 0u);
    NcOhciRegs before;
    nc_dev_ohci_regs(&before);
    td(TD0, TD_IN | TD_T(0), BUF, TD0 + 16, BUF);
    ed(ED, 1u << 7 | ED_IN | 8u << 16, TD0 + 16, TD0);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(w(TD0) >> 28, 0xFu);
    EXPECT_EQ(w(ED + 8), TD0);
    NcOhciRegs after;
    nc_dev_ohci_regs(&after);
    EXPECT_EQ(after.tds, before.tds);
}

TEST_F(Ohci, BuffersSplitAtThePageEndContinueInTheEndsPage)
{
    run_control();
    // The hub's 25-byte configuration: 16 bytes up to 0x1FFF, 9 from the start of 0x5000's page.
    bytes(BUF, get_desc(2, 25));
    td(TD0, TD_SETUP | TD_T(2), BUF, TD0 + 16, BUF + 7);
    td(TD0 + 16, TD_IN | TD_T(3), 0x1FF0, TD0 + 32, 0x5008);
    ed(ED, 8u << 16, TD0 + 32, TD0);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(cc(TD0 + 16), 0u);
    EXPECT_EQ(ram[0x1FF0], 0x09);
    EXPECT_EQ(ram[0x1FF1], 0x02);
    EXPECT_EQ(ram[0x5002], 0x07);   // byte 18: the endpoint descriptor's length
    EXPECT_EQ(ram[0x5008], 0xFF);   // the last byte: the endpoint's interval
    EXPECT_EQ(ram[0x2000], 0x80);   // untouched
    // Short: CBP moves into BE's page.
    bytes(BUF, get_desc(2, 25));
    td(TD0, TD_SETUP | TD_T(2), BUF, TD0 + 16, BUF + 7);
    td(TD0 + 16, TD_IN | TD_T(3), 0x1FF0, TD0 + 32, 0x500F);
    ed(ED, 8u << 16, TD0 + 32, TD0);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(cc(TD0 + 16), 9u);
    EXPECT_EQ(w(TD0 + 16 + 4), 0x5009u);
    // BE before CBP in the same page: the ED is left as it is.
    ed(ED, 8u << 16, TD0 + 32, TD0 + 16);
    td(TD0 + 16, TD_IN | TD_T(3), 0x2010, TD0 + 32, 0x2000);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(w(ED + 8), TD0 + 16);
    EXPECT_EQ(cc(TD0 + 16), 0xFu);
}

// Run under the sanitizer build: the RAM buffer ends exactly at RAM_SIZE.
TEST_F(Ohci, DescriptorsAndBuffersAtAndBeyondTheEndOfRam)
{
    run_control();
    // The last ED and TD of RAM work.
    bytes(BUF, get_desc(1, 18));
    td(RAM_SIZE - 32, TD_SETUP | TD_T(2), BUF, TD0, BUF + 7);
    ed(RAM_SIZE - 16, 8u << 16, TD0, RAM_SIZE - 32);
    set(0x20, RAM_SIZE - 16);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(cc(RAM_SIZE - 32), 0u);

    // Lists, TDs and the HCCA whose 32-bit end would wrap round to RAM are never touched.
    std::vector<uint8_t> copy = ram;
    for (uint32_t head : {RAM_SIZE, 0xFFFFFFF0u}) {
        set(0x20, head);
        set(0x08, 2);
        nc_dev_ohci_frame();
    }
    ed(ED, 8u << 16, 0, 0xFFFFFFF0u);
    set(0x20, ED);
    set(0x18, 0xFFFFFF00u);
    set(0x04, 0x80 | 0x10 | 0x04);
    set(0x08, 2);
    copy = ram;
    for (int i = 0; i < 3; i++)
        nc_dev_ohci_frame();
    EXPECT_EQ(ram, copy);
    set(0x18, HCCA);
    set(0x04, 0x80 | 0x10);

    // IN data running past the end: the part inside RAM is written, the transfer completes.
    bytes(BUF, get_desc(1, 18));
    td(TD0, TD_SETUP | TD_T(2), BUF, TD0 + 16, BUF + 7);
    td(TD0 + 16, TD_IN | TD_T(3), RAM_SIZE - 8, TD0 + 32, RAM_SIZE + 9);
    ed(ED, 8u << 16, TD0 + 32, TD0);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(cc(TD0 + 16), 0u);
    EXPECT_EQ(ram[RAM_SIZE - 8], 0x12);
    // A first piece whose end wraps the 32-bit space is skipped; the rest lands in page 0.
    memset(&ram[0], 0, 16);
    bytes(BUF, get_desc(1, 18));
    td(TD0, TD_SETUP | TD_T(2), BUF, TD0 + 16, BUF + 7);
    td(TD0 + 16, TD_IN | TD_T(3), 0xFFFFFFF8u, TD0 + 32, 0x9);
    ed(ED, 8u << 16, TD0 + 32, TD0);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(cc(TD0 + 16), 0u);
    EXPECT_EQ(ram[0], 0x09);   // descriptor byte 8

    // SETUP data half outside RAM: the missing half reads as zeros, not as the previous packet's bytes
    // (here wLength 18 would make the IN below return the descriptor).
    bytes(BUF, get_desc(1, 18));
    td(TD0, TD_SETUP | TD_T(2), BUF, TD0 + 16, BUF + 7);
    ed(ED, 8u << 16, TD0 + 16, TD0);
    set(0x08, 2);
    nc_dev_ohci_frame();
    bytes(RAM_SIZE - 4, {0x80, 6, 0, 1});
    td(TD0, TD_SETUP | TD_T(2), RAM_SIZE - 4, TD0 + 16, RAM_SIZE + 3);
    td(TD0 + 16, TD_IN | TD_T(3), BUF + 0x100, TD0 + 32, BUF + 0x100 + 17);
    ed(ED, 8u << 16, TD0 + 32, TD0);
    memset(&ram[BUF + 0x100], 0xEE, 18);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(cc(TD0), 0u);
    EXPECT_EQ(cc(TD0 + 16), 9u);   // no data stage: nothing came
    EXPECT_EQ(ram[BUF + 0x100], 0xEE);
}

// A device that claims more than the TD holds: only the TD's bytes reach RAM.
static int claim_too_much(NcUsbDev *, bool, uint32_t, uint8_t *buf, int len)
{
    memset(buf, 0xAB, (size_t)len + 12);
    return len + 12;
}

TEST_F(Ohci, AnInResultIsCutToTheTransferBeforeItIsCopied)
{
    static NcUsbDev rogue = {};
    rogue.name = "rogue";
    rogue.data = claim_too_much;
    NcUsbDev *hub = nc_dev_ohci_root(3);
    ASSERT_NE(hub, nullptr);
    nc_usb_hub_attach(hub, 2, &rogue);
    run_control();
    control(0, {0x23, 3, 4, 0, 2, 0, 0, 0}, 0, 0);   // the hub's port 2: reset, enabled
    rogue.addr = 50;
    memset(&ram[BUF], 0, 32);
    td(TD0, TD_IN | TD_T(2), BUF, TD0 + 16, BUF + 3);
    ed(ED, 50 | 1u << 7 | ED_IN | 8u << 16, TD0 + 16, TD0);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(cc(TD0), 0u);
    EXPECT_EQ(w(TD0 + 4), 0u);
    EXPECT_EQ(ram[BUF + 3], 0xAB);
    EXPECT_EQ(ram[BUF + 4], 0);
    nc_usb_hub_attach(hub, 2, nullptr);
}

TEST_F(Ohci, ListsEndAtTheirBounds)
{
    run_control();
    // An ED that is its own next, its TD NAKed (the hub's status-change endpoint with nothing changed):
    // the walk ends after 256 visits instead of spinning.
    control(0, {0x23, 1, 16, 0, 1, 0, 0, 0}, 0, 0);
    td(TD0, TD_IN | TD_T(2), BUF, TD0 + 16, BUF);
    ed(ED, 1u << 7 | ED_IN | 8u << 16, TD0 + 16, TD0, ED);
    set(0x08, 2);
    nc_dev_ohci_frame();
    EXPECT_EQ(w(TD0) >> 28, 0xFu);

    // 100 TDs on one ED: 64 in a frame, the rest in the next; the periodic list takes one a frame.
    const uint32_t n = 100, tds = 0x4000;
    for (uint32_t i = 0; i < n; i++)
        td(tds + 16 * i, TD_OUT | TD_T(2), 0, tds + 16 * (i + 1), 0);
    ed(ED, 8u << 16, tds + 16 * n, tds);
    set(0x08, 2);
    NcOhciRegs r0, r;
    nc_dev_ohci_regs(&r0);
    nc_dev_ohci_frame();
    nc_dev_ohci_regs(&r);
    EXPECT_EQ(r.tds - r0.tds, (uint64_t)NC_OHCI_MAX_TDS);
    EXPECT_EQ(w(ED + 8) & ~0xFu, tds + 16 * NC_OHCI_MAX_TDS);
    set(0x04, 0x80 | 0x04);
    for (uint32_t i = 0; i < 32; i++)
        put(HCCA + 4 * i, ED);
    nc_dev_ohci_frame();
    nc_dev_ohci_regs(&r);
    EXPECT_EQ(r.tds - r0.tds, (uint64_t)NC_OHCI_MAX_TDS + 1);
    set(0x04, 0x80 | 0x10);
    set(0x08, 2);
    nc_dev_ohci_frame();
    nc_dev_ohci_regs(&r);
    EXPECT_EQ(r.tds - r0.tds, (uint64_t)n);
    EXPECT_EQ(w(ED + 8) & ~0xFu, tds + 16 * n);
}

TEST_F(Ohci, HotPlugAndRootPortWrites)
{
    run_control();
    control(0, {0x00, 5, 9, 0, 0, 0, 0, 0}, 0, 0);   // the hub becomes address 9
    control(0, get_desc(1, 8), TD_IN, 8);
    EXPECT_EQ(cc(TD0), 5u);   // nobody at 0 now
    control(9, get_desc(1, 8), TD_IN, 8);
    EXPECT_EQ(cc(TD0 + 16), 0u);
    // A port reset resets the device: address 0 again, the port enabled with its reset change.
    set(0x0C, 0x40);
    set(PORT3, 0x110000);
    set(PORT3, 0x10);
    EXPECT_EQ(reg(PORT3), 0x00100103u);
    EXPECT_EQ(reg(0x0C) & 0x40, 0x40u);
    control(0, get_desc(1, 8), TD_IN, 8);
    EXPECT_EQ(cc(TD0 + 16), 0u);

    struct Row {
        uint32_t value, before, after;
    } writes[] = {
        {0x100000, 0x00100103, 0x00000103}, {0x1, 0x00000103, 0x00000101},   {0x2, 0x00000101, 0x00000103},
        {0x4, 0x00000103, 0x00000107},      {0x8, 0x00000107, 0x00040103},   {0x40000, 0x00040103, 0x00000103},
        {0x300, 0x00000103, 0x00000103},
    };
    for (const Row &r : writes) {
        EXPECT_EQ(reg(PORT3), r.before) << std::hex << r.value;
        set(PORT3, r.value);
        EXPECT_EQ(reg(PORT3), r.after) << std::hex << r.value;
    }
    set(0x54, 0x2);   // nothing on port 1: a connect change instead
    EXPECT_EQ(reg(0x54), 0x00010100u);

    set(0x0C, 0x40);
    nc_dev_ohci_set_pads(0x2);   // player 1 out, player 2 in
    EXPECT_EQ(reg(PORT3), 0x00010100u);
    EXPECT_EQ(reg(0x60), 0x00010101u);
    EXPECT_EQ(reg(0x0C) & 0x40, 0x40u);
    control(0, get_desc(1, 8), TD_IN, 8);
    EXPECT_EQ(cc(TD0), 5u);   // port 4 is not enabled yet, and port 3 is empty
    set(0x60, 0x10);
    control(0, get_desc(1, 8), TD_IN, 8);
    EXPECT_EQ(cc(TD0 + 16), 0u);
    set(0x0C, 0x40);
    nc_dev_ohci_set_pads(0x2);   // no change: no status change
    EXPECT_EQ(reg(0x0C) & 0x40, 0u);
    nc_dev_ohci_set_pads(0x3);
    EXPECT_EQ(reg(PORT3), 0x00010101u);
}

// ---- the "USB " section

namespace {

std::vector<uint8_t> save()
{
    NcBuf buf = {};
    EXPECT_TRUE(nc_usb_state_save(&buf));
    std::vector<uint8_t> out(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    return out;
}

bool load(const std::vector<uint8_t> &b)
{
    NcRd rd = nc_rd_make(b.data(), b.size());
    return nc_usb_state_load(&rd, 1);
}

// Offsets in a section saved with player 1 only (root port 3): the register record takes 115 bytes.
#define AT_PRESENT3 117u
#define AT_HUB (AT_PRESENT3 + 1)
#define AT_HUB_LEN (AT_HUB + 2 + 8 + 512)
#define AT_HUB_POS (AT_HUB_LEN + 4)
#define AT_HUB_PENDING (AT_HUB_POS + 4 + 3)
#define AT_NPORTS (AT_HUB_PENDING + 4)

void put32(std::vector<uint8_t> &b, size_t at, int32_t v)
{
    memcpy(&b[at], &v, 4);
}

}  // namespace

TEST_F(Ohci, StateSavedMidTransferLoadsInAFreshProcess)
{
    const char *from = getenv("OHCI_STATE_FROM");
    if (from) {
        // The fresh process: the IN stage of the saved GET_DESCRIPTOR brings the descriptor.
        std::vector<uint8_t> b = host_read<std::vector<uint8_t>>(from);
        ASSERT_FALSE(b.empty());
        ASSERT_TRUE(load(b));
        EXPECT_EQ(reg(0x04), 0x90u);
        EXPECT_EQ(reg(0x3C), 1u);
        td(TD0 + 16, TD_IN | TD_T(3), BUF + 0x100, TD0 + 32, BUF + 0x100 + 17);
        ed(ED, 8u << 16, TD0 + 32, TD0 + 16);
        set(0x08, 2);
        nc_dev_ohci_frame();
        EXPECT_EQ(cc(TD0 + 16), 0u);
        EXPECT_EQ(ram[BUF + 0x100 + 8], 0x09);
        EXPECT_EQ(ram[BUF + 0x100 + 10], 0xAA);
        if (!HasFailure())
            host_write(std::string(from) + ".ok", "ok");
        return;
    }
    run_control();
    bytes(BUF, get_desc(1, 18));
    td(TD0, TD_SETUP | TD_T(2), BUF, TD0 + 16, BUF + 7);
    ed(ED, 8u << 16, TD0 + 16, TD0);
    nc_dev_ohci_frame();
    ASSERT_EQ(cc(TD0), 0u);
    std::vector<uint8_t> b = save();
    ASSERT_EQ(b[AT_PRESENT3], 1);
    std::string path = testing::TempDir() + "ohci-state-" + std::to_string(getpid());
    host_write(path, b);
    std::string err;
    int status = spawn_capture("/proc/self/exe", {"--gtest_filter=Ohci.StateSavedMidTransferLoadsInAFreshProcess"},
                               &err, {"OHCI_STATE_FROM=" + path});
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(host_read(path + ".ok"), "ok") << err;
    unlink(path.c_str());
    unlink((path + ".ok").c_str());
}

TEST_F(Ohci, DamagedStatesAreRefusedAndChangeNothing)
{
    run_control();
    nc_dev_ohci_frame();
    std::vector<uint8_t> good = save();
    uint32_t nports;
    memcpy(&nports, &good[AT_NPORTS], 4);
    ASSERT_EQ(nports, 3u);
    struct Row {
        const char *what;
        size_t at;
        int32_t value;   // -2: cut the section there instead
    } rows[] = {
        {"cut in the registers", 50, -2},       {"cut in the hub", AT_HUB + 100, -2},
        {"cut before a child", good.size() - 600, -2}, {"len above 512", AT_HUB_LEN, 513},
        {"len below 0", AT_HUB_LEN, -1},        {"pos above len", AT_HUB_POS, 5},
        {"pending address 128", AT_HUB_PENDING, 128}, {"pending address -2", AT_HUB_PENDING, -2},
        {"hub of 5 ports", AT_NPORTS, 5},       {"present byte 2", AT_PRESENT3, 2},
        {"done count 8", 44, 8},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> b = good;
        if (r.value == -2 && r.at != AT_HUB_PENDING)
            b.resize(r.at);
        else if (r.at == AT_PRESENT3)
            b[r.at] = (uint8_t)r.value;
        else
            put32(b, r.at, r.value);
        if (r.at == AT_HUB_POS)
            put32(b, AT_HUB_LEN, 4);
        NcOhciRegs before, after;
        nc_dev_ohci_regs(&before);
        EXPECT_FALSE(load(b)) << r.what;
        nc_dev_ohci_regs(&after);
        EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << r.what;
    }
    EXPECT_TRUE(load(good));
}

TEST_F(Ohci, AStateWithOtherPlayersMarksThePortsChanged)
{
    std::vector<uint8_t> one = save();   // player 1 on root port 3
    nc_dev_ohci_setup(&vm, 0x2, false);  // now player 2 on root port 4
    set(0x0C, 0x40);
    ASSERT_TRUE(load(one));
    EXPECT_EQ(reg(PORT3) & 0x10203, 0x10000u);   // gone since the state: a connect change
    EXPECT_EQ(reg(0x60), 0x00010101u);           // there now: connected and changed
    EXPECT_EQ(reg(0x0C) & 0x40, 0x40u);
}

// With the "usb" thread running, frames follow the clock even while the thread sleeps through them (no
// interrupt is enabled, so it wakes late): a register read runs every frame due first, so the frame
// number, and the HCCA's copy, are what one frame a millisecond since the controller started gives.
TEST(OhciClock, ARegisterReadSeesEveryFrameDue)
{
    static std::vector<uint8_t> ram(RAM_SIZE);
    static NcVm vm = {};
    vm.ram_size = RAM_SIZE;
    vm.ram_view = ram.data();
    nc_irq_init();
    nc_mmio_reset();
    nc_pad_reset();
    nc_dev_ohci_init(&vm);
    auto access = [](uint32_t o, bool write, uint32_t v) {
        uint64_t x = v;
        EXPECT_TRUE(nc_mmio_access(NC_OHCI_BASE + o, 4, write, &x));
        return (uint32_t)x;
    };
    access(0x18, true, HCCA);
    uint64_t a0 = nc_mono_ns();
    access(0x04, true, 0x80);
    uint64_t a1 = nc_mono_ns();
    for (int i = 0; i < 3; i++) {
        usleep(15000);
        uint64_t b0 = nc_mono_ns();
        uint32_t frame = access(0x3C, false, 0);
        uint64_t b1 = nc_mono_ns();
        EXPECT_GE(frame, (b0 - a1) / NC_OHCI_FRAME_NS + 1);
        EXPECT_LE(frame, (b1 - a0) / NC_OHCI_FRAME_NS + 1);
        uint16_t in_ram;
        memcpy(&in_ram, &ram[HCCA + 0x80], 2);
        EXPECT_EQ(in_ram, (uint16_t)frame);
    }
    access(0x04, true, 0xC0);
}
