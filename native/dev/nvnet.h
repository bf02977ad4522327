// The console's built-in Ethernet controller "nvnet": a 1 KiB register window at guest 0xFEF00000
// (interrupt line 4), transmit and receive descriptor rings in guest physical memory, and a PHY at MII
// address 1. Frames leave through nc_net_send and arrive from the network layer's receive ring, which
// the "nvnet" thread drains into the guest's receive descriptors. The kernel's PhyInitialize and
// PhyGetLinkState call the two PHY functions here.
//
// Threads: register access on the vCPU thread (device window), the "nvnet" receive thread and the
// kernel's PHY exports share the card record under one mutex; the network layer's mutex is only ever
// taken after it.
//
// Descriptors (8 bytes, little-endian): u32 buffer address, u16 length - 1 (receive: capacity - 1 from
// the guest, the frame's length written back), u16 flags (bit 15 owned by the card; transmit bit 0 last
// descriptor of a frame, written back masked by 0x03F7; receive written back as 0x0011).
#pragma once

#include <cstdint>

struct NcBuf;
struct NcRd;
struct NcVm;

#define NC_NVNET_BASE 0xFEF00000u
#define NC_NVNET_SIZE 0x400u
#define NC_NVNET_TX_MAX 1628u          // largest frame gathered from transmit descriptors
#define NC_NVNET_TX_BAD 1629u          // tx_off marking a frame already too long or unreadable
#define NC_NVNET_ANEG_NS 250000000ull  // auto-negotiation time
#define NC_NVNET_RX_BATCH 64           // frames per receive pass
#define NC_NVNET_TRACE_MAX 400         // trace lines with NC_TRACE_NVNET set

// Registers.
#define NV_IRQ_STATUS 0x000
#define NV_IRQ_MASK 0x004
#define NV_TX_CTL 0x084
#define NV_RX_FILTER 0x08C
#define NV_RX_CTL 0x094
#define NV_MAC0 0x0A8
#define NV_MAC1 0x0AC
#define NV_MCAST_ADDR0 0x0B0
#define NV_MCAST_MASK0 0x0B8
#define NV_TX_RING 0x100
#define NV_RX_RING 0x104
#define NV_RING_SIZE 0x108
#define NV_TX_CUR 0x11C
#define NV_RX_CUR 0x120
#define NV_SETUP 0x130
#define NV_TX_NEXT 0x134
#define NV_RX_NEXT 0x138
#define NV_TXRX_CTL 0x144
#define NV_MII_STATUS 0x180
#define NV_ADAPTER 0x188
#define NV_MII_CTL 0x190
#define NV_MII_DATA 0x194

#define NV_IRQ_RX 0x02
#define NV_IRQ_TX 0x10
#define NV_IRQ_LINK 0x40
#define NV_DESC_OWN 0x8000
#define NV_DESC_LAST 0x0001

// The saved state, in savestate field order.
struct NcNvnetState {
    uint8_t regs[NC_NVNET_SIZE];
    uint32_t phy[6];
    uint32_t tx_off;
    uint8_t tx_buf[NC_NVNET_TX_MAX];
};

struct NcNvnetCounters {
    uint64_t sent, received, dropped;   // dropped: frames lost on receive
};

// Reset, the window, and the "nvnet" thread unless the network is off (started once per process).
void nc_dev_nvnet_init(NcVm *vm);
// Reset and the window without the thread; vm's RAM backs the rings.
void nc_dev_nvnet_setup(NcVm *vm);
// One pass of the receive thread's work; the frames it handled.
int nc_dev_nvnet_rx_pass();
// The monotonic clock of auto-negotiation; null = the host's.
void nc_dev_nvnet_set_clock(uint64_t (*now_ns)());
NcNvnetCounters nc_dev_nvnet_counters();
uint32_t nc_dev_nvnet_tx_off();
// The PHY as the kernel sees it: PhyInitialize, and PhyGetLinkState (11 with link, else 0).
void nc_dev_nvnet_phy_init();
uint32_t nc_dev_nvnet_link_state();

// The optional "NIC " savestate section.
bool nc_nic_state_save(NcBuf *buf);
bool nc_nic_state_load(NcRd *rd, uint32_t version);
void nc_nic_state_absent();
