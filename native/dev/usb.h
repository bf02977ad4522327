// USB devices: the record every emulated USB function shares (hubs and gamepads), the control-transfer
// state machine of endpoint 0 with the standard requests answered from the device's descriptors,
// addresses, configurations and string descriptors, lookup by address through hubs, bus reset, and the
// emulated full-speed hub (up to 4 ports) with its savestate record.
//
// Threads: every function runs under the host controller's lock (native/dev/ohci.h): on its frame
// thread, during its set-up, hot-plug and savestate work. Nothing here locks.
#pragma once

#include <cstdint>

#define NC_USB_BUF 512         // control-transfer data: IN data beyond it and OUT data beyond it are cut
#define NC_USB_HUB_PORTS 4     // ports of the largest hub here (the front-panel hub)

// Results of the transfer entry points besides a byte count.
#define NC_USB_STALL (-1)
#define NC_USB_NAK (-2)

struct NcUsbDev;

// Requests that are not standard: bytes placed in buf (0 for none), or NC_USB_STALL.
typedef int (*NcUsbControl)(NcUsbDev *dev, const uint8_t setup[8], uint8_t *buf, int len);
// Transfers on endpoints other than 0: bytes moved, NC_USB_STALL or NC_USB_NAK.
typedef int (*NcUsbData)(NcUsbDev *dev, bool in, uint32_t endpoint, uint8_t *buf, int len);
typedef NcUsbDev *(*NcUsbFind)(NcUsbDev *dev, uint32_t address);
typedef void (*NcUsbReset)(NcUsbDev *dev);

// One USB function. A kind of device extends it by embedding it first (NcUsbHub, the gamepad).
struct NcUsbDev {
    const char *name;             // "hub", "gamepad": log lines
    uint8_t addr;                 // 0 after reset
    uint8_t config;               // the configuration last set; 0 after reset
    uint8_t low_speed;            // 1 shows as LSDA in port status; 0 for every device here
    const uint8_t *dev_desc;
    uint32_t dev_desc_len;
    const uint8_t *cfg_desc;      // the whole configuration: interfaces and endpoints
    uint32_t cfg_desc_len;
    const char *const *strings;   // string descriptors 1..nstrings, ASCII
    uint32_t nstrings;
    NcUsbControl control;         // null: every non-standard request stalls
    NcUsbData data;               // null: every other endpoint stalls
    NcUsbFind find;               // hubs: searches the children
    NcUsbReset reset;             // hubs: the device's own part of a bus reset
    // The current control transfer (saved).
    uint8_t setup[8];
    uint8_t buf[NC_USB_BUF];
    int32_t len;                  // bytes of buf valid (IN) or received (OUT)
    int32_t pos;                  // bytes of buf already sent (IN)
    bool in;                      // device-to-host request
    bool data_stage;              // wLength != 0
    bool stalled;
    int32_t pending_addr;         // SET_ADDRESS's value, applied at the status stage; -1 none
};

struct NcUsbHub {
    NcUsbDev dev;
    uint32_t nports;                          // 1..NC_USB_HUB_PORTS
    NcUsbDev *child[NC_USB_HUB_PORTS + 1];    // index 0 unused
    uint16_t status[NC_USB_HUB_PORTS + 1];    // port status: 0 connection, 1 enable, 2 suspend, 8 power, 9 low speed
    uint16_t change[NC_USB_HUB_PORTS + 1];    // change: 0 connection, 1 enable, 2 suspend, 3 over-current, 4 reset
};

// Hub port status and change bits.
#define NC_HUB_PS_CONNECTION 0x001
#define NC_HUB_PS_ENABLE 0x002
#define NC_HUB_PS_SUSPEND 0x004
#define NC_HUB_PS_POWER 0x100
#define NC_HUB_PS_LOW_SPEED 0x200
#define NC_HUB_PC_CONNECTION 0x01
#define NC_HUB_PC_RESET 0x10

// A hub's saved port words (index 0 always 0).
struct NcUsbHubState {
    uint32_t nports;
    uint16_t status[NC_USB_HUB_PORTS + 1];
    uint16_t change[NC_USB_HUB_PORTS + 1];
};

// Endpoint 0: a SETUP packet (8 or NC_USB_STALL), an IN token, an OUT token.
int nc_usb_setup(NcUsbDev *dev, const uint8_t setup[8]);
int nc_usb_ep0_in(NcUsbDev *dev, uint8_t *buf, int len);
int nc_usb_ep0_out(NcUsbDev *dev, const uint8_t *buf, int len);

// Bus reset: address and configuration 0, no stall, no pending address, then the device's own reset.
void nc_usb_reset(NcUsbDev *dev);
// The device itself when its address matches, else the one its find handler finds, else null.
NcUsbDev *nc_usb_find(NcUsbDev *dev, uint32_t address);

// A hub with min(nports, 4) ports; allocated once and never freed (null when memory runs out).
NcUsbDev *nc_usb_hub_new(uint32_t nports);
bool nc_usb_is_hub(const NcUsbDev *dev);
// Puts dev (null: nothing) on port 1..nports, then every port's words as a hub reset sets them.
void nc_usb_hub_attach(NcUsbDev *hub, uint32_t port, NcUsbDev *dev);
NcUsbDev *nc_usb_hub_child(NcUsbDev *hub, uint32_t port);
void nc_usb_hub_state(NcUsbDev *hub, NcUsbHubState *out);
// Copies the port words in; nports stays.
void nc_usb_hub_state_set(NcUsbDev *hub, const NcUsbHubState *in);
// After a savestate load found another attachment on port: its connection as it is now, changed.
void nc_usb_hub_port_changed(NcUsbDev *hub, uint32_t port);
