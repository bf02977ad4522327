// The USB host controller "ohci0": an OHCI register window at guest 0xFED00000 (4 KiB, interrupt line 1)
// and the "usb" thread that runs a USB frame for every millisecond, walking the guest's endpoint and
// transfer descriptors in RAM and handing each transfer to the emulated devices (native/dev/usb.h, hubs;
// native/dev/xid.h, gamepads). Also the wiring of players to root ports, hot-plugging for the
// application, and the "USB " savestate section. Isochronous transfers are not emulated.
//
// Threads: the window handlers (guest-CPU thread), the frame thread, nc_dev_ohci_set_pads (application
// thread) and the savestate functions serialise on the controller's mutex; device handlers run under it,
// and the gamepads' own lock is taken inside it.
//
// Guest memory (little-endian, guest physical addresses inside RAM):
// - endpoint descriptor (16 bytes): FA 0-6, EN 7-10, D 11-12 (1 OUT, 2 IN, else from the TD), S 13,
//   K 14 (skip), F 15 (isochronous), MPS 16-26; TailP; HeadP with bit 0 halted, bit 1 toggle carry; NextED.
// - transfer descriptor (16 bytes): R 18 (short packets allowed), DP 19-20 (0 SETUP, 1 OUT, 2 IN),
//   DI 21-23, T 24-25, EC 26-27, CC 28-31; CBP (0 = no data); NextTD; BE (the buffer's last byte).
// - HCCA (256 bytes): the 32 interrupt list heads, u16 frame number at 0x80, u32 done head at 0x84.
#pragma once

#include <cstdint>

struct NcBuf;
struct NcRd;
struct NcVm;

#define NC_OHCI_BASE 0xFED00000u
#define NC_OHCI_SIZE 0x1000u
#define NC_OHCI_PORTS 4
#define NC_OHCI_FRAME_NS 1000000ull
#define NC_OHCI_MAX_EDS 256      // per list and frame: a cyclic list ends here
#define NC_OHCI_MAX_TDS 64       // per endpoint and frame: a cyclic TD chain ends here
#define NC_OHCI_STAGING 8192     // a TD spans at most two pages: 8 KiB

// Condition codes written to a retired TD.
#define NC_OHCI_CC_OK 0
#define NC_OHCI_CC_STALL 4
#define NC_OHCI_CC_NOT_RESPONDING 5
#define NC_OHCI_CC_UNDERRUN 9

// The controller's registers and counters, in savestate field order.
struct NcOhciRegs {
    uint32_t ctl;            // HcControl: 2 PLE, 4 CLE, 5 BLE, 6-7 HCFS (0 reset, 1 resume, 2 run, 3 suspend)
    uint32_t status;         // HcCommandStatus: 1 CLF, 2 BLF, 3 OCR
    uint32_t intr_status;    // HcInterruptStatus: 1 WDH, 2 SF, 5 FNO, 6 RHSC
    uint32_t intr;           // HcInterruptEnable; bit 31 master enable
    uint32_t hcca;
    uint32_t ctrl_head, ctrl_cur, bulk_head, bulk_cur;
    uint32_t per_cur;        // always 0
    uint32_t done;           // last retired TD; chained through NextTD
    int32_t done_count;      // frames until the done queue is written back; 7 = not counting
    uint32_t fi, fsmps, fit;
    uint32_t pstart;
    uint32_t lst;
    uint16_t frame_number;
    uint32_t rhdesc_a, rhdesc_b, rhstatus;
    uint32_t port[NC_OHCI_PORTS];   // HcRhPortStatus 1..4
    bool irq;                // the level last given to line 1
    uint64_t frames;         // frames run
    uint64_t tds;            // TDs handled
};

// Which players are plugged, bit n for player n + 1: from NC_PAD_MASK (hexadecimal) when set, else
// NC_PADS (n < 4: the lowest n bits, else all four), else player 1. Values are the variables' (null =
// unset).
uint32_t nc_dev_ohci_mask_from(const char *pad_mask, const char *pads);

// The device tree from the pad mask (the last one given to nc_dev_ohci_set_pads wins over the
// environment), the reset
// controller, its window, and the "usb" thread (started once per process).
void nc_dev_ohci_init(NcVm *vm);
// The same without the thread: mask and front-panel hub as given; vm's RAM backs the descriptors.
void nc_dev_ohci_setup(NcVm *vm, uint32_t mask, bool front_hub);
// One USB frame now: what the "usb" thread does for every millisecond while the controller runs.
void nc_dev_ohci_frame();
// Runs the frames due so far (the thread runs frames lazily; see ohci.cpp): before an input changes,
// and before a state's RAM is read.
void nc_dev_ohci_sync();
// Plugs and unplugs players (bit n = player n + 1); before the set-up only keeps the mask for it.
void nc_dev_ohci_set_pads(uint32_t mask);
// A consistent copy of the registers.
void nc_dev_ohci_regs(NcOhciRegs *out);
// The device on root port 1..4 (a player's hub or the front-panel hub), or null.
struct NcUsbDev *nc_dev_ohci_root(unsigned port);

// The "USB " savestate section: the registers, then per root port its hub and the hub's children. A load
// refuses transfer states the device record can't hold and hubs of more than four ports, leaving the
// controller as it was.
bool nc_usb_state_save(NcBuf *buf);
bool nc_usb_state_load(NcRd *rd, uint32_t version);
