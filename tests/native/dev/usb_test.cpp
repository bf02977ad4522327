// The USB device framework and the hub, driven through endpoint 0 and the status-change endpoint as
// the host controller drives them: control-transfer stages, standard requests, addresses at the status
// stage, string descriptors, hub port features and lookup by address.
#include "native/dev/usb.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "native/dev/xid.h"

namespace {

// Devices live for the whole process, as the controller's do.
NcUsbDev *g_kept[16];
unsigned g_nkept;

NcUsbDev *keep(NcUsbDev *dev)
{
    if (g_nkept < 16)
        g_kept[g_nkept++] = dev;
    return dev;
}

struct Setup {
    uint8_t b[8];
};

Setup req(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return Setup{{type, request, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index, (uint8_t)(index >> 8),
                  (uint8_t)length, (uint8_t)(length >> 8)}};
}

// A device-to-host request: SETUP, one IN of len, the OUT status stage. The data, or {0xEE} on a stall.
std::vector<uint8_t> get(NcUsbDev *dev, Setup s, int len)
{
    if (nc_usb_setup(dev, s.b) != 8)
        return {0xEE};
    std::vector<uint8_t> buf(len > 0 ? len : 1);
    int n = nc_usb_ep0_in(dev, buf.data(), len);
    if (n < 0)
        return {0xEE};
    buf.resize(n);
    EXPECT_EQ(nc_usb_ep0_out(dev, nullptr, 0), 0);
    return buf;
}

// A host-to-device request without data: SETUP and the IN status stage's result.
int put(NcUsbDev *dev, Setup s)
{
    if (nc_usb_setup(dev, s.b) != 8)
        return NC_USB_STALL;
    uint8_t none[1];
    return nc_usb_ep0_in(dev, none, 0);
}

uint32_t port_words(NcUsbDev *hub, uint16_t port)
{
    std::vector<uint8_t> b = get(hub, req(0xA3, 0, 0, port, 4), 4);
    if (b.size() != 4)
        return 0xFFFFFFFF;
    return (uint32_t)(b[0] | b[1] << 8) << 16 | (uint32_t)(b[2] | b[3] << 8);
}

}  // namespace

TEST(UsbDevice, StandardRequestsAnswerFromTheDescriptorsCutToTheLength)
{
    NcUsbDev *hub = keep(nc_usb_hub_new(3));
    EXPECT_EQ(get(hub, req(0x80, 6, 0x0100, 0, 8), 64),
              (std::vector<uint8_t>{0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x08}));
    EXPECT_EQ(get(hub, req(0x80, 6, 0x0200, 0, 255), 255).size(), 25u);
    // The IN token's own length cuts too, and the rest comes with the next token.
    ASSERT_EQ(nc_usb_setup(hub, req(0x80, 6, 0x0100, 0, 18).b), 8);
    uint8_t b[18];
    EXPECT_EQ(nc_usb_ep0_in(hub, b, 8), 8);
    EXPECT_EQ(nc_usb_ep0_in(hub, b, 64), 10);
    EXPECT_EQ(b[0], 0x09);   // byte 8: vendor 0x0409
    EXPECT_EQ(nc_usb_ep0_in(hub, b, 64), 0);

    std::vector<uint8_t> s2 = get(hub, req(0x80, 6, 0x0302, 0x0409, 255), 255);
    std::vector<uint8_t> want = {0x10, 0x03};
    for (char c : std::string("USB Hub"))
        want.insert(want.end(), {(uint8_t)c, 0});
    EXPECT_EQ(s2, want);
    EXPECT_EQ(get(hub, req(0x80, 6, 0x0300, 0, 255), 255), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_EQ(get(hub, req(0x80, 6, 0x0304, 0, 255), 255), std::vector<uint8_t>{0xEE});
    EXPECT_EQ(get(hub, req(0x80, 0, 0, 0, 2), 2), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(get(hub, req(0x80, 10, 0, 0, 1), 1), std::vector<uint8_t>{0});
    EXPECT_EQ(get(hub, req(0x80, 7, 0, 0, 8), 8), std::vector<uint8_t>{0xEE});   // SET_DESCRIPTOR: no
    // A stall lasts until the next SETUP.
    EXPECT_EQ(nc_usb_ep0_in(hub, b, 8), NC_USB_STALL);
    EXPECT_EQ(nc_usb_ep0_out(hub, b, 8), NC_USB_STALL);

    EXPECT_EQ(put(hub, req(0x00, 9, 1, 0, 0)), 0);
    EXPECT_EQ(get(hub, req(0x80, 8, 0, 0, 1), 1), std::vector<uint8_t>{1});
}

TEST(UsbDevice, AnAddressTakesEffectAtTheStatusStageAndABusResetClearsIt)
{
    NcUsbDev *hub = keep(nc_usb_hub_new(3));
    ASSERT_EQ(nc_usb_setup(hub, req(0x00, 5, 0x85, 0, 0).b), 8);
    EXPECT_EQ(hub->addr, 0);
    EXPECT_EQ(nc_usb_find(hub, 0), hub);
    uint8_t none[1];
    EXPECT_EQ(nc_usb_ep0_in(hub, none, 0), 0);
    EXPECT_EQ(hub->addr, 5);   // the value's low 7 bits
    EXPECT_EQ(nc_usb_find(hub, 5), hub);
    EXPECT_EQ(nc_usb_find(hub, 0), nullptr);
    nc_usb_reset(hub);
    EXPECT_EQ(hub->addr, 0);
    EXPECT_EQ(hub->config, 0);
}

TEST(UsbDevice, HostToDeviceDataIsCutAt512AndCarriedOutAtTheStatusStage)
{
    NcUsbDev *pad = keep(nc_xid_gamepad_new(2));
    nc_pad_reset();
    // SET_REPORT with 600 bytes announced: the data stage keeps 512, the request runs at the status stage.
    ASSERT_EQ(nc_usb_setup(pad, req(0x21, 9, 0x0200, 0, 600).b), 8);
    std::vector<uint8_t> data(600, 0x11);
    data[2] = 0x34, data[3] = 0x12, data[4] = 0x78, data[5] = 0x56;
    EXPECT_EQ(nc_usb_ep0_out(pad, data.data(), 300), 300);
    EXPECT_EQ(nc_usb_ep0_out(pad, data.data() + 300, 300), 212);
    EXPECT_EQ(nc_usb_ep0_out(pad, data.data(), 8), 0);
    uint16_t l = 0, r = 0;
    nc_pad_rumble(2, &l, &r);
    EXPECT_EQ(l, 0);
    uint8_t none[1];
    EXPECT_EQ(nc_usb_ep0_in(pad, none, 0), 0);
    nc_pad_rumble(2, &l, &r);
    EXPECT_EQ(l, 0x1234);
    EXPECT_EQ(r, 0x5678);
}

TEST(UsbHub, PortFeaturesStatusAndTheChangeEndpoint)
{
    NcUsbDev *hub = keep(nc_usb_hub_new(3));
    uint8_t bits[4] = {};
    EXPECT_EQ(hub->data(hub, true, 1, bits, 1), NC_USB_NAK);   // nothing attached, nothing changed
    NcUsbDev *pad = keep(nc_xid_gamepad_new(0));
    nc_usb_hub_attach(hub, 1, pad);
    EXPECT_EQ(hub->data(hub, true, 1, bits, 1), 1);
    EXPECT_EQ(bits[0], 0x02);
    EXPECT_EQ(hub->data(hub, true, 2, bits, 1), NC_USB_STALL);
    EXPECT_EQ(hub->data(hub, false, 1, bits, 1), NC_USB_STALL);
    EXPECT_EQ(port_words(hub, 1), 0x01010001u);
    EXPECT_EQ(port_words(hub, 2), 0x01000000u);

    // Not enabled yet: the pad at address 0 is out of reach; the hub itself answers address 0.
    pad->addr = 7;
    EXPECT_EQ(nc_usb_find(hub, 7), nullptr);
    EXPECT_EQ(put(hub, req(0x23, 3, 4, 1, 0)), 0);   // PORT_RESET
    EXPECT_EQ(pad->addr, 0);
    EXPECT_EQ(port_words(hub, 1), 0x01030011u);
    pad->addr = 7;
    EXPECT_EQ(nc_usb_find(hub, 7), pad);
    EXPECT_EQ(put(hub, req(0x23, 3, 2, 1, 0)), 0);   // suspended: out of reach again
    EXPECT_EQ(nc_usb_find(hub, 7), nullptr);
    EXPECT_EQ(put(hub, req(0x23, 1, 2, 1, 0)), 0);

    struct Row {
        uint8_t type, request;
        uint16_t feature;
        uint32_t words;   // port 1 afterwards
    } rows[] = {
        {0x23, 1, 16, 0x01030010}, {0x23, 1, 20, 0x01030000}, {0x23, 1, 1, 0x01010000},
        {0x23, 1, 8, 0x00010000},  {0x23, 3, 8, 0x01010000},  {0x23, 3, 99, 0x01010000},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(put(hub, req(r.type, r.request, r.feature, 1, 0)), 0) << r.feature;
        EXPECT_EQ(port_words(hub, 1), r.words) << (int)r.request << " " << r.feature;
    }
    EXPECT_EQ(hub->data(hub, true, 1, bits, 1), NC_USB_NAK);
    // Ports outside 1..3 stall; so do requests no table names.
    EXPECT_EQ(put(hub, req(0x23, 3, 4, 4, 0)), NC_USB_STALL);
    EXPECT_EQ(put(hub, req(0x23, 3, 4, 0, 0)), NC_USB_STALL);
    EXPECT_EQ(port_words(hub, 4), 0xFFFFFFFFu);
    EXPECT_EQ(get(hub, req(0xA0, 6, 0x2900, 0, 64), 64),
              (std::vector<uint8_t>{0x09, 0x29, 3, 0x0A, 0x00, 0x01, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(get(hub, req(0xA0, 0, 0, 0, 4), 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(get(hub, req(0xA0, 0, 0, 0, 2), 64).size(), 2u);   // cut to wLength
    EXPECT_EQ(put(hub, req(0x40, 1, 0, 0, 0)), NC_USB_STALL);
    // A GET_DESCRIPTOR to an interface is not a standard one: the hub's handler stalls it.
    EXPECT_EQ(get(hub, req(0x81, 6, 0x0100, 0, 18), 18), std::vector<uint8_t>{0xEE});

    NcUsbDev *big = keep(nc_usb_hub_new(9));
    NcUsbHubState st;
    nc_usb_hub_state(big, &st);
    EXPECT_EQ(st.nports, 4u);
}
