/*
 * Answers control transfers on endpoint 0 and implements the hub device. nc_usb_setup stores the
 * request; one that reads or carries no data is carried out at once, while one that sends data
 * waits until nc_usb_ep0_out has collected it and the status-stage IN token arrives. carry_out
 * tries the standard requests first, then the device's control handler, both working in the
 * record's single buffer. A hub plugs into the same record through its handlers, and its port
 * words decide which children an address lookup can reach.
 */
#include "native/dev/usb.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "native/core/log.h"

static const char k_tag[] = "Morvo-native-usb";

#define NC_USB_LOG_MAX 64   // address and configuration lines: a guest that re-enumerates forever

// Standard request codes and the answer that hands a request on to the device's control handler.
#define REQ_GET_STATUS 0
#define REQ_CLEAR_FEATURE 1
#define REQ_SET_FEATURE 3
#define REQ_SET_ADDRESS 5
#define REQ_GET_DESCRIPTOR 6
#define REQ_GET_CONFIGURATION 8
#define REQ_SET_CONFIGURATION 9
#define REQ_GET_INTERFACE 10
#define REQ_SET_INTERFACE 11
// Distinct from NC_USB_STALL and NC_USB_NAK, so that carry_out can tell a request to hand on from
// one already refused.
#define NOT_STANDARD (-3)

static const uint8_t k_hub_dev_desc[18] = {0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x08, 0x09,
                                           0x04, 0xAA, 0x55, 0x01, 0x01, 0x01, 0x02, 0x03, 0x01};
static const uint8_t k_hub_cfg_desc[25] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
                                           0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                           0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xFF};
static const char *const k_hub_strings[] = {"Morvo", "USB Hub", "1"};

static std::atomic<uint32_t> g_usb_logged;   // address and configuration lines so far

// Request fields are little-endian: bytes 0x34, 0x12 give 0x1234. Reading single bytes needs no
// alignment.
static uint16_t word_at(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static int min_int(int a, int b)
{
    return a < b ? a : b;
}

static int copy_desc(uint8_t *buf, const uint8_t *desc, uint32_t len)
{
    // A device without this descriptor still gets a chance to answer in its control handler.
    if (!desc)
        return NOT_STANDARD;
    len = len < NC_USB_BUF ? len : NC_USB_BUF;
    memcpy(buf, desc, len);
    return (int)len;
}

// UTF-16LE after the two-byte header; NC_USB_STALL for an index without a string.
static int string_desc(NcUsbDev *dev, uint32_t index, uint8_t *out)
{
    // Index 0 asks for the list of languages, not for a string.
    if (index == 0) {
        static const uint8_t k_langs[4] = {0x04, 0x03, 0x09, 0x04};
        memcpy(out, k_langs, sizeof k_langs);
        return 4;
    }
    // String indexes start at 1 but the array at 0: the hub's three strings answer 1 to 3, and
    // index 4 stalls.
    if (index > dev->nstrings || !dev->strings || !dev->strings[index - 1])
        return NC_USB_STALL;
    const char *s = dev->strings[index - 1];
    size_t n = strlen(s);
    // 126 characters make 2 + 252 = 254 bytes; 127 would make 256, which wraps to 0 in the length
    // byte.
    if (n > 126)   // a descriptor's length is one byte
        n = 126;
    out[0] = (uint8_t)(2 + 2 * n);
    out[1] = 3;
    for (size_t i = 0; i < n; i++) {
        out[2 + 2 * i] = (uint8_t)s[i];
        out[3 + 2 * i] = 0;
    }
    return (int)(2 + 2 * n);
}

// Leaves the answer in dev->buf and returns its length, NC_USB_STALL, or NOT_STANDARD for the
// control handler to decide.
static int standard(NcUsbDev *dev, const uint8_t setup[8])
{
    uint8_t type = setup[0], req = setup[1];
    uint16_t value = word_at(setup + 2);
    // Class and vendor requests reuse the standard numbers, so the type bits must be tested first:
    // a hub's 0x23/3 is a port request, not SET_FEATURE.
    if ((type & 0x60) || req > REQ_SET_INTERFACE)
        return NOT_STANDARD;
    switch (req) {
    case REQ_GET_STATUS:
        dev->buf[0] = dev->buf[1] = 0;
        return 2;
    // Accepted without changing any state.
    case REQ_CLEAR_FEATURE:
    case REQ_SET_FEATURE:
    case REQ_SET_INTERFACE:
        return 0;
    case REQ_SET_ADDRESS:
        // Kept aside because the status stage of this transfer still runs under the old address;
        // nc_usb_ep0_in applies it.
        dev->pending_addr = value & 0x7F;
        return 0;
    case REQ_GET_DESCRIPTOR:
        // A descriptor request aimed at an interface (0x81) belongs to the control handler.
        if (type != 0x80)
            return NOT_STANDARD;
        switch (value >> 8) {
        case 1: return copy_desc(dev->buf, dev->dev_desc, dev->dev_desc_len);
        case 2: return copy_desc(dev->buf, dev->cfg_desc, dev->cfg_desc_len);
        case 3: return string_desc(dev, value & 0xFF, dev->buf);
        }
        return NOT_STANDARD;
    case REQ_GET_CONFIGURATION:
        dev->buf[0] = dev->config;
        return 1;
    case REQ_SET_CONFIGURATION:
        dev->config = (uint8_t)value;
        if (nc_log_cap(&g_usb_logged, NC_USB_LOG_MAX))
            nc_log(k_tag, "%s@%u: configuration %u", dev->name, dev->addr, dev->config);
        return 0;
    case REQ_GET_INTERFACE:
        dev->buf[0] = 0;
        return 1;
    }
    return NOT_STANDARD;
}

// Carries the current request out with len bytes of data (received, or room for the answer).
static int carry_out(NcUsbDev *dev, int len)
{
    int r = standard(dev, dev->setup);
    if (r == NOT_STANDARD)
        r = dev->control ? dev->control(dev, dev->setup, dev->buf, len) : NC_USB_STALL;
    // Every negative result, even a NAK from the handler, ends as a stall.
    if (r < 0)
        return NC_USB_STALL;
    return min_int(r, NC_USB_BUF);
}

// A new SETUP abandons whatever transfer was under way and clears its stall. The 8 returned is the
// size of the packet taken.
int nc_usb_setup(NcUsbDev *dev, const uint8_t setup[8])
{
    memcpy(dev->setup, setup, 8);
    uint16_t length = word_at(setup + 6);
    dev->in = (setup[0] & 0x80) != 0;
    dev->len = dev->pos = 0;
    dev->stalled = false;
    dev->pending_addr = -1;
    dev->data_stage = length != 0;
    if (!dev->in && dev->data_stage)
        return 8;   // carried out at the status stage, with the data
    int r = carry_out(dev, min_int(length, NC_USB_BUF));
    if (r < 0) {
        dev->stalled = true;
        return NC_USB_STALL;
    }
    // The host may ask for less than the device has: 8 bytes of the 18-byte hub device descriptor
    // leave len at 8.
    dev->len = min_int(r, length);
    return 8;
}

// An IN token is the data stage of a reading request but the status stage of the others, so this
// both sends answers and completes writes and address changes.
int nc_usb_ep0_in(NcUsbDev *dev, uint8_t *buf, int len)
{
    if (dev->stalled)
        return NC_USB_STALL;
    if (dev->in && dev->data_stage) {
        // Sends the next piece: an 18-byte answer read 8 at a time goes out as 8, 8, 2, then 0.
        int n = min_int(len, dev->len - dev->pos);
        if (n <= 0)
            return 0;
        memcpy(buf, dev->buf + dev->pos, (size_t)n);
        dev->pos += n;
        return n;
    }
    // All the data has arrived by the status stage, so the request runs now, with the byte count
    // received; failure shows as a stall here.
    if (!dev->in && dev->data_stage && carry_out(dev, dev->len) < 0) {
        dev->stalled = true;
        return NC_USB_STALL;
    }
    if (dev->pending_addr >= 0) {
        dev->addr = (uint8_t)dev->pending_addr;
        dev->pending_addr = -1;
        if (nc_log_cap(&g_usb_logged, NC_USB_LOG_MAX))
            nc_log(k_tag, "%s: address %u", dev->name, dev->addr);
    }
    return 0;
}

int nc_usb_ep0_out(NcUsbDev *dev, const uint8_t *buf, int len)
{
    if (dev->stalled)
        return NC_USB_STALL;
    // Here the OUT token is the status stage of a reading request, or the request has no data:
    // nothing to store.
    if (dev->in || !dev->data_stage)
        return 0;
    // Packets are appended until the buffer is full: with 500 bytes held, a 64-byte packet adds 12
    // and the rest is dropped.
    int n = min_int(len, NC_USB_BUF - dev->len);
    if (n <= 0)
        return 0;
    memcpy(dev->buf + dev->len, buf, (size_t)n);
    dev->len += n;
    return n;
}

void nc_usb_reset(NcUsbDev *dev)
{
    dev->addr = 0;
    dev->config = 0;
    dev->stalled = false;
    dev->pending_addr = -1;
    if (dev->reset)
        dev->reset(dev);
}

NcUsbDev *nc_usb_find(NcUsbDev *dev, uint32_t address)
{
    if (dev->addr == address)
        return dev;
    return dev->find ? dev->find(dev, address) : nullptr;
}

// ---- the hub

static NcUsbHub *hub_of(NcUsbDev *dev)
{
    // Valid because NcUsbHub embeds the device record first; dev must come from nc_usb_hub_new.
    return (NcUsbHub *)dev;
}

static uint16_t low_speed_bit(const NcUsbDev *dev)
{
    return dev->low_speed ? NC_HUB_PS_LOW_SPEED : 0;
}

// Ports count from 1, and the port number comes from the guest, so this check must precede any use
// as an index.
static bool port_ok(NcUsbHub *h, uint32_t port)
{
    return port >= 1 && port <= h->nports;
}

// Children keep their own address and configuration, but their ports lose the enable bit, so
// hub_find can't reach them until the guest resets each port. Occupied ports raise a connection
// change so that the guest discovers them again.
static void hub_reset(NcUsbDev *dev)
{
    NcUsbHub *h = hub_of(dev);
    for (uint32_t p = 1; p <= h->nports; p++) {
        h->status[p] = NC_HUB_PS_POWER;
        h->change[p] = 0;
        if (h->child[p]) {
            h->status[p] = (uint16_t)(NC_HUB_PS_POWER | NC_HUB_PS_CONNECTION | low_speed_bit(h->child[p]));
            h->change[p] = NC_HUB_PC_CONNECTION;
        }
    }
}

static int hub_control(NcUsbDev *dev, const uint8_t setup[8], uint8_t *buf, int len)
{
    NcUsbHub *h = hub_of(dev);
    // Request type and code in one key: 0x23 with 3 becomes 0x2303, set port feature.
    uint32_t key = (uint32_t)setup[0] << 8 | setup[1];
    uint16_t feature = word_at(setup + 2), port = word_at(setup + 4);
    switch (key) {
    case 0x2001:
    case 0x2003:
        return 0;
    case 0x2303:
    case 0x2301:
        if (!port_ok(h, port))
            return NC_USB_STALL;
        // Features 16 to 20 name change bits 0 to 4: feature 20 clears bit 4, NC_HUB_PC_RESET.
        if (feature >= 16 && feature <= 20) {
            h->change[port] &= (uint16_t)~(1u << (feature - 16));
            return 0;
        }
        if (key == 0x2301) {
            if (feature == 1)
                h->status[port] &= (uint16_t)~NC_HUB_PS_ENABLE;
            else if (feature == 2)
                h->status[port] &= (uint16_t)~NC_HUB_PS_SUSPEND;
            else if (feature == 8)
                h->status[port] &= (uint16_t)~(NC_HUB_PS_POWER | NC_HUB_PS_ENABLE);
            return 0;
        }
        if (feature == 2) {
            h->status[port] |= NC_HUB_PS_SUSPEND;
        } else if (feature == 4 && h->child[port]) {
            // The child is back at address 0 before its port is enabled, so it answers there as
            // soon as hub_find can see it. An empty port ignores the reset.
            nc_usb_reset(h->child[port]);   // the reset completes at once
            h->status[port] |= NC_HUB_PS_ENABLE;
            h->change[port] |= NC_HUB_PC_RESET;
        } else if (feature == 8) {
            h->status[port] |= NC_HUB_PS_POWER;
            // Powering a port that already shows its connection raises no second change.
            if (h->child[port] && !(h->status[port] & NC_HUB_PS_CONNECTION)) {
                h->status[port] |= (uint16_t)(NC_HUB_PS_CONNECTION | low_speed_bit(h->child[port]));
                h->change[port] |= NC_HUB_PC_CONNECTION;
            }
        }
        return 0;
    case 0xA000:
        memset(buf, 0, 4);
        return min_int(4, len);
    case 0xA006: {
        // carry_out passes the device's whole buffer, so all 9 bytes fit; len limits just the
        // count returned.
        const uint8_t desc[9] = {0x09, 0x29, (uint8_t)h->nports, 0x0A, 0x00, 0x01, 0x00, 0x00, 0xFF};
        memcpy(buf, desc, sizeof desc);
        return min_int(9, len);
    }
    case 0xA300:
        if (!port_ok(h, port))
            return NC_USB_STALL;
        // Status, then change, low bytes first: a powered, enabled, connected port (0x103) starts
        // with 03 01.
        buf[0] = (uint8_t)h->status[port];
        buf[1] = (uint8_t)(h->status[port] >> 8);
        buf[2] = (uint8_t)h->change[port];
        buf[3] = (uint8_t)(h->change[port] >> 8);
        return min_int(4, len);
    }
    return NC_USB_STALL;
}

// The status-change endpoint: one bit per port with a change, bit 0 (the hub itself) never set.
static int hub_data(NcUsbDev *dev, bool in, uint32_t endpoint, uint8_t *buf, int len)
{
    NcUsbHub *h = hub_of(dev);
    if (!in || endpoint != 1 || len <= 0)
        return NC_USB_STALL;
    // Reading doesn't acknowledge: port 3 keeps reporting 0x08 until the guest clears its change
    // bits through hub_control.
    uint8_t bits = 0;
    for (uint32_t p = 1; p <= h->nports; p++)
        if (h->change[p])
            bits |= (uint8_t)(1u << p);
    // Nothing to report is a NAK, not an error: the host polls again.
    if (!bits)
        return NC_USB_NAK;
    buf[0] = bits;
    return 1;
}

static NcUsbDev *hub_find(NcUsbDev *dev, uint32_t address)
{
    NcUsbHub *h = hub_of(dev);
    for (uint32_t p = 1; p <= h->nports; p++) {
        // The port must be enabled and not suspended: 0x103 passes, 0x107 doesn't. This hides
        // devices still at address 0 behind ports not yet reset, and everything below a suspended
        // hub.
        if (!h->child[p] || (h->status[p] & (NC_HUB_PS_ENABLE | NC_HUB_PS_SUSPEND)) != NC_HUB_PS_ENABLE)
            continue;
        if (NcUsbDev *found = nc_usb_find(h->child[p], address))
            return found;
    }
    return nullptr;
}

NcUsbDev *nc_usb_hub_new(uint32_t nports)
{
    // Zeroed ports have no power, child or change until hub_reset first runs, through an attach or
    // a bus reset.
    NcUsbHub *h = (NcUsbHub *)calloc(1, sizeof(NcUsbHub));
    if (!h)
        return nullptr;
    h->nports = nports < NC_USB_HUB_PORTS ? nports : NC_USB_HUB_PORTS;
    NcUsbDev *d = &h->dev;
    d->name = "hub";
    d->dev_desc = k_hub_dev_desc;
    d->dev_desc_len = sizeof k_hub_dev_desc;
    d->cfg_desc = k_hub_cfg_desc;
    d->cfg_desc_len = sizeof k_hub_cfg_desc;
    d->strings = k_hub_strings;
    d->nstrings = 3;
    d->control = hub_control;
    d->data = hub_data;
    d->find = hub_find;
    d->reset = hub_reset;
    // Zero would count as a pending address in nc_usb_ep0_in.
    d->pending_addr = -1;
    return d;
}

// hub_reset is private to this code and installed by nc_usb_hub_new alone, so the handler
// identifies a hub.
bool nc_usb_is_hub(const NcUsbDev *dev)
{
    return dev && dev->reset == hub_reset;
}

void nc_usb_hub_attach(NcUsbDev *hub, uint32_t port, NcUsbDev *dev)
{
    NcUsbHub *h = hub_of(hub);
    if (!port_ok(h, port))
        return;
    h->child[port] = dev;
    // Resets every port, not just this one: siblings are disabled too and must be enumerated
    // again.
    hub_reset(hub);
}

NcUsbDev *nc_usb_hub_child(NcUsbDev *hub, uint32_t port)
{
    NcUsbHub *h = hub_of(hub);
    return port_ok(h, port) ? h->child[port] : nullptr;
}

void nc_usb_hub_state(NcUsbDev *hub, NcUsbHubState *out)
{
    NcUsbHub *h = hub_of(hub);
    *out = {};
    out->nports = h->nports;
    for (uint32_t p = 1; p <= h->nports; p++) {
        out->status[p] = h->status[p];
        out->change[p] = h->change[p];
    }
}

// The loop is bound by this hub's own port count, not the saved one, and the attached children
// aren't touched.
void nc_usb_hub_state_set(NcUsbDev *hub, const NcUsbHubState *in)
{
    NcUsbHub *h = hub_of(hub);
    for (uint32_t p = 1; p <= h->nports; p++) {
        h->status[p] = in->status[p];
        h->change[p] = in->change[p];
    }
}

void nc_usb_hub_port_changed(NcUsbDev *hub, uint32_t port)
{
    NcUsbHub *h = hub_of(hub);
    if (!port_ok(h, port))
        return;
    // Replaces the whole status word, dropping enable, suspend and power: 0x103 becomes 0x001 with
    // a device attached, 0 without. The device stays out of hub_find's reach until the port is
    // reset.
    h->status[port] = h->child[port] ? (uint16_t)(NC_HUB_PS_CONNECTION | low_speed_bit(h->child[port])) : 0;
    // Added to the other pending changes, so none the guest has yet to see is lost.
    h->change[port] |= NC_HUB_PC_CONNECTION;
}
