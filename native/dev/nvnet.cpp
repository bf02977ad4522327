/*
 * Emulates a network adapter behind an MMIO window: guest register writes drive a PHY model and
 * two descriptor rings in guest RAM, and frames pass to and from the host network layer. Transmit
 * runs to its end inside the register write that kicks it, on the writer's thread. Receive runs on
 * the "nvnet" thread, which also completes auto-negotiation once its deadline has passed. Both
 * sides share g_nv under one mutex, and functions below the entry points expect it to be held
 * already. Interrupt status and mask combine into a single level on the guest's interrupt line.
 * Setup must come before any traffic, and a savestate load rebuilds the link and the line from the
 * restored registers.
 */
#include "native/dev/nvnet.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/core/vm.h"
#include "native/net/net.h"

static const char k_tag[] = "Morvo-native-nvnet";

// The PHY answers only at this MII address. The CTL bits below belong to phy[0], the ST bits to
// phy[1] and the LP bit to phy[5].
#define PHY_ADDR 1
#define PHY_CTL_RESET 0x8000u
#define PHY_CTL_ANEG 0x1000u
#define PHY_CTL_RESTART 0x0200u
#define PHY_ST_LINK 0x04u
#define PHY_ST_ANEG_DONE 0x20u
#define PHY_LP_ACK 0x4000u
#define ADAPTER_LINK 0x04u
#define MII_LINK_CHANGE 0x08u
#define TXRX_KICK 0x01u
#define TXRX_CLEAR 0x02u
#define TXRX_STOP 0x04u
#define TXRX_IDLE 0x08u
#define TXRX_RESET 0x10u
#define MII_WRITE 0x400u
#define MII_BUSY 0x8000u
#define RX_MIN 14u           // an Ethernet header
#define RX_PAD 60u           // shortest frame on the wire, without its checksum
// The short sleep serves a pending auto-negotiation or a frame that still lacks a descriptor; the
// longer wait serves an empty queue.
#define IDLE_SLEEP_NS 1000000ull
#define IDLE_WAIT_NS 20000000ull

// Indexed by PHY register number. 0x1100 has the auto-negotiation bit set, so a PHY reset on a
// live link negotiates again; 0x002C has both the link and the negotiation-done bits set.
static const uint32_t k_phy_defaults[6] = {0x1100, 0x002C, 0, 0, 0x03E0, 0x03E0};

static pthread_mutex_t g_nv_mu = PTHREAD_MUTEX_INITIALIZER;   // guards g_nv
static pthread_cond_t g_nv_cond = PTHREAD_COND_INITIALIZER;   // wakes the receive thread from its short sleep
// reset_locked clears only s and aneg_ns; the VM pointer, line level, counters, clock and thread
// flag outlive a device reset.
static struct {
    NcVm *vm;                 // guest RAM for the rings; null = none
    NcNvnetState s;           // registers, PHY and the frame being gathered
    uint64_t aneg_ns;         // auto-negotiation deadline (monotonic ns); 0 none pending
    bool irq;                 // level last given to line 4
    NcNvnetCounters count;
    uint64_t (*now_ns)();     // clock of auto-negotiation
    bool thread;              // the "nvnet" thread runs (once per process)
} g_nv;
static std::atomic<uint32_t> g_trace;   // trace lines still allowed

// ---- tracing

__attribute__((format(printf, 1, 2))) static void trace(const char *format, ...)
{
    // Keeps a disabled trace down to one relaxed load, without formatting.
    if (g_trace.load(std::memory_order_relaxed) == 0)
        return;
    uint32_t left = g_trace.fetch_sub(1, std::memory_order_relaxed);
    // Two threads can both pass the test above with one line left. The slower one then fetches 0
    // and wraps the counter to 0xFFFFFFFF, so 0 or anything above the maximum means the budget is
    // spent and the counter goes back to 0.
    if (left == 0 || left > NC_NVNET_TRACE_MAX) {
        g_trace.store(0, std::memory_order_relaxed);
        return;
    }
    char text[NC_LOG_TEXT_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    nc_log(k_tag, "%s", text);
}

// ---- registers and RAM

static uint32_t R(uint32_t off)
{
    uint32_t v;
    memcpy(&v, g_nv.s.regs + off, 4);
    return v;
}

// A plain store with no side effects. Code that changes the interrupt status or mask must call
// update_line afterwards, or go through status_set.
static void W(uint32_t off, uint32_t v)
{
    memcpy(g_nv.s.regs + off, &v, 4);
}

// Only the auto-negotiation deadline uses this clock; the receive thread's sleeps are timed with
// nc_mono_ns even when another clock is set.
static uint64_t now_ns()
{
    return g_nv.now_ns ? g_nv.now_ns() : nc_mono_ns();
}

// Host bytes of guest physical [pa, pa + len), checked whole in 64-bit arithmetic; null beyond RAM.
static uint8_t *ram(uint64_t pa, uint64_t len)
{
    const NcVm *vm = g_nv.vm;
    // Callers pass 32-bit addresses and lengths, so the 64-bit sum can't wrap around and slip
    // under ram_size.
    if (!vm || !vm->ram_view || pa + len > vm->ram_size)
        return nullptr;
    return vm->ram_view + pa;
}

// Follows each write this device makes to guest RAM, descriptors as well as frame data, to tell
// the VM which bytes the host changed.
static void ram_wrote(uint32_t pa, uint32_t len)
{
    if (g_nv.vm)
        nc_vm_host_wrote(g_nv.vm, pa, len);
}

// Recomputes the line from status and mask and reports only changes, so repeated events while the
// line is high cost no further nc_irq_set call. g_nv.irq must therefore match what was last
// reported.
static void update_line()
{
    bool level = (R(NV_IRQ_STATUS) & R(NV_IRQ_MASK)) != 0;
    if (level == g_nv.irq)
        return;
    g_nv.irq = level;
    trace("irq %d (status %08x mask %08x)", level, R(NV_IRQ_STATUS), R(NV_IRQ_MASK));
    nc_irq_set(NC_IRQ_NVNET, level);
}

static void status_set(uint32_t bits)
{
    W(NV_IRQ_STATUS, R(NV_IRQ_STATUS) | bits);
    update_line();
}

static void link_down()
{
    // Clears the link and negotiation-done bits (0x24), then sets done again: without a link,
    // nothing is left to wait for.
    g_nv.s.phy[1] = (g_nv.s.phy[1] & ~0x24u) | PHY_ST_ANEG_DONE;
    g_nv.s.phy[5] &= ~PHY_LP_ACK;
    W(NV_ADAPTER, R(NV_ADAPTER) & ~ADAPTER_LINK);
}

// Only arms the deadline; rx_pass_locked sets the link bits and raises the interrupt later. The
// signal cuts a short sleep of the receive thread, while a wait in nc_net_wait_rx runs on to its
// own end.
static void aneg_start()
{
    g_nv.s.phy[1] &= ~PHY_ST_ANEG_DONE;
    g_nv.aneg_ns = now_ns() + NC_NVNET_ANEG_NS;
    pthread_cond_signal(&g_nv_cond);
}

static void pass_mac()
{
    nc_net_set_mac(g_nv.s.regs + NV_MAC0);
}

static void reset_locked()
{
    memset(&g_nv.s, 0, sizeof g_nv.s);
    W(NV_TXRX_CTL, TXRX_IDLE);
    memcpy(g_nv.s.phy, k_phy_defaults, sizeof k_phy_defaults);
    g_nv.aneg_ns = 0;
    if (nc_net_link()) {
        g_nv.s.phy[1] |= PHY_ST_LINK;
        W(NV_ADAPTER, R(NV_ADAPTER) | ADAPTER_LINK);
    } else {
        link_down();
    }
}

// A descriptor pointer outside its ring goes back to the ring's base; 64-bit, as base + 8 x count may
// pass the top of the 32-bit space.
static uint32_t ring_ptr(uint32_t p, uint32_t base, uint32_t count)
{
    return (p < base || (uint64_t)p >= (uint64_t)base + 8ull * count) ? base : p;
}

// Steps to the next 8-byte descriptor and wraps after the last. With base 0x1000 and count 4,
// 0x1018 is the last one: 0x1018 + 8 reaches 0x1020, the ring's end, so the result is 0x1000.
static uint32_t ring_next(uint32_t p, uint32_t base, uint32_t count)
{
    return (uint64_t)p + 8 >= (uint64_t)base + 8ull * count ? base : p + 8;
}

// ---- transmit

static void tx_kick()
{
    // The ring size register holds both counts minus one: transmit in the low 16 bits, receive in
    // the high 16.
    uint32_t base = R(NV_TX_RING), count = (R(NV_RING_SIZE) & 0xFFFF) + 1;
    bool finished = false;
    // Gathers descriptors into tx_buf until one is marked last, so a kick sends at most one frame.
    // The bound of one trip round the ring ends the loop even if every descriptor is owned and
    // none is last. A frame cut off by an unowned descriptor stays in tx_buf, and the next kick
    // continues it.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t d = ring_ptr(R(NV_TX_NEXT), base, count);
        W(NV_TX_CUR, d);
        uint8_t *dp = ram(d, 8);
        if (!dp)
            break;
        uint32_t buf;
        uint16_t len, flags;
        memcpy(&buf, dp, 4);
        memcpy(&len, dp + 4, 2);
        memcpy(&flags, dp + 6, 2);
        trace("tx desc %08x: buffer %08x length %u flags %04x", d, buf, len + 1u, flags);
        if (!(flags & NV_DESC_OWN))
            break;
        // The descriptor stores the length minus one, so 59 means 60 bytes and a zero length is
        // not possible.
        uint32_t n = len + 1u;
        const uint8_t *bp = ram(buf, n);
        // An oversized frame or a buffer outside RAM marks the whole frame bad. The marker lies
        // above NC_NVNET_TX_MAX, so the first test keeps later fragments from being appended until
        // the last descriptor resets tx_off.
        if (g_nv.s.tx_off > NC_NVNET_TX_MAX || (uint64_t)g_nv.s.tx_off + n > NC_NVNET_TX_MAX || !bp) {
            g_nv.s.tx_off = NC_NVNET_TX_BAD;
        } else {
            memcpy(g_nv.s.tx_buf + g_nv.s.tx_off, bp, n);
            g_nv.s.tx_off += n;
        }
        bool last = flags & NV_DESC_LAST;
        if (last) {
            if (g_nv.s.tx_off <= NC_NVNET_TX_MAX) {
                trace("tx %u bytes", g_nv.s.tx_off);
                nc_net_send(g_nv.s.tx_buf, g_nv.s.tx_off);
                g_nv.count.sent++;
            }
            g_nv.s.tx_off = 0;
            // Set for a discarded frame too: the guest still gets its transmit interrupt, and only
            // the send and the counter are skipped.
            finished = true;
        }
        // Keeps bits 0 to 2 and 4 to 9 and clears the rest. Only the flags are written back;
        // address and length stay as the guest left them.
        flags &= 0x03F7;
        memcpy(dp + 6, &flags, 2);
        ram_wrote(d, 8);
        W(NV_TX_NEXT, ring_next(d, base, count));
        if (last)
            break;
    }
    W(NV_TXRX_CTL, R(NV_TXRX_CTL) | TXRX_IDLE);
    if (finished)
        status_set(NV_IRQ_TX);
}

static void write_txrx(uint32_t v)
{
    // The idle bit belongs to the device: the guest's value for it is ignored and the current one
    // kept.
    W(NV_TXRX_CTL, (v & ~TXRX_IDLE) | (R(NV_TXRX_CTL) & TXRX_IDLE));
    // A kick counts only with the transmitter enabled, no stop bit in the same write and the PHY
    // link up. Otherwise it is dropped rather than remembered, and the guest has to kick again.
    if ((v & TXRX_KICK) && !(v & TXRX_STOP) && (R(NV_TX_CTL) & 1) && (g_nv.s.phy[1] & PHY_ST_LINK)) {
        W(NV_TXRX_CTL, v & ~(TXRX_STOP | TXRX_IDLE));
        tx_kick();
    }
    // Runs after the kick, so a write with both bits sends first and then returns all ring
    // pointers to their bases. A partly gathered frame is thrown away.
    if (v & TXRX_RESET) {
        W(NV_TX_CUR, R(NV_TX_RING));
        W(NV_TX_NEXT, R(NV_TX_RING));
        W(NV_RX_CUR, R(NV_RX_RING));
        W(NV_RX_NEXT, R(NV_RX_RING));
        g_nv.s.tx_off = 0;
    }
    if (v & TXRX_CLEAR) {
        W(NV_IRQ_STATUS, 0);
        update_line();
    } else if (v == 0) {
        W(NV_SETUP, 0x80000000u);
    }
    // A receive thread in its short sleep may have been waiting for the stop bit or a ring pointer
    // to change.
    pthread_cond_signal(&g_nv_cond);
}

// ---- PHY through the MII registers

static void write_mii(uint32_t v)
{
    W(NV_MII_CTL, v);
    // Bits 0 to 4 select the register, bits 5 to 9 the PHY address, and bit 10 makes it a write.
    // 0x421, for example, writes register 1 of PHY 1 with the data already placed in NV_MII_DATA.
    uint32_t reg = v & 0x1F, addr = (v >> 5) & 0x1F;
    if (!(v & MII_WRITE)) {
        // An address without a PHY reads as all ones, as on an undriven MII bus; registers above 5
        // of the present PHY read as 0.
        W(NV_MII_DATA, addr != PHY_ADDR ? 0xFFFFFFFFu : reg <= 5 ? g_nv.s.phy[reg] : 0);
    } else if (addr == PHY_ADDR) {
        uint32_t data = R(NV_MII_DATA) & 0xFFFF;
        // Reset and restart clear themselves: neither bit is stored in phy[0]. Reset wins when
        // both are set, because it reloads the defaults and ignores the other data bits.
        if (reg == 0 && (data & (PHY_CTL_RESET | PHY_CTL_RESTART))) {
            if (data & PHY_CTL_RESET)
                memcpy(g_nv.s.phy, k_phy_defaults, sizeof k_phy_defaults);
            else
                g_nv.s.phy[0] = data & ~(PHY_CTL_RESET | PHY_CTL_RESTART);
            if (!nc_net_link())
                link_down();
            else if (g_nv.s.phy[0] & PHY_CTL_ANEG)
                aneg_start();
        } else if (reg <= 5) {
            g_nv.s.phy[reg] = data;
        }
    }
    // The access is already complete, so a guest polling the busy bit finds it clear on its first
    // read.
    W(NV_MII_CTL, R(NV_MII_CTL) & ~MII_BUSY);
}

// ---- window

static uint64_t nv_read(void *, uint32_t offset, uint32_t size)
{
    if ((uint64_t)offset + size > NC_NVNET_SIZE)
        return 0;
    // An 8-byte read returns only the low four bytes, with the upper half zero.
    uint32_t n = size > 4 ? 4 : size, v = 0;
    pthread_mutex_lock(&g_nv_mu);
    memcpy(&v, g_nv.s.regs + offset, n);
    pthread_mutex_unlock(&g_nv_mu);
    return v;
}

static void write_locked(uint32_t offset, uint32_t value, uint32_t size)
{
    trace("write %03x = %08x (%u)", offset, value, size);
    // Only full 4-byte writes have register side effects. Narrower ones map to ~0, match no case
    // and are stored as plain bytes.
    switch (size == 4 ? offset : ~0u) {
    case NV_IRQ_STATUS:
    case NV_MII_STATUS:
        // Write one to clear: with status 0x30, writing 0x10 leaves 0x20.
        W(offset, R(offset) & ~value);
        update_line();
        return;
    case NV_IRQ_MASK:
        W(offset, value);
        update_line();
        return;
    case NV_RX_CTL:
        W(offset, value);
        pthread_cond_signal(&g_nv_cond);
        return;
    case NV_TXRX_CTL:
        write_txrx(value);
        return;
    case NV_MII_CTL:
        write_mii(value);
        return;
    }
    memcpy(g_nv.s.regs + offset, &value, size);
    // True for any overlap with the eight bytes that start at NV_MAC0. A guest that sets the
    // address in two writes passes it on twice, the first time half updated.
    if (offset < NV_MAC0 + 8 && offset + size > NV_MAC0)
        pass_mac();
}

static void nv_write(void *, uint32_t offset, uint64_t value, uint32_t size)
{
    if ((uint64_t)offset + size > NC_NVNET_SIZE)
        return;
    pthread_mutex_lock(&g_nv_mu);
    // Split low half first, so each register sees its own 4-byte write with its side effects.
    if (size == 8) {
        write_locked(offset, (uint32_t)value, 4);
        write_locked(offset + 4, (uint32_t)(value >> 32), 4);
    } else {
        write_locked(offset, (uint32_t)value, size);
    }
    pthread_mutex_unlock(&g_nv_mu);
}

// ---- receive

static bool rx_wanted(const uint8_t *dst)
{
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // With filter bit 0x20 clear, every frame is accepted, whatever its destination.
    if (!memcmp(dst, bcast, 6) || !(R(NV_RX_FILTER) & 0x20))
        return true;
    const uint8_t *mc = g_nv.s.regs + NV_MCAST_ADDR0, *mm = g_nv.s.regs + NV_MCAST_MASK0;
    // An all-ones multicast address turns this match off. Otherwise the masked destination must
    // equal it byte for byte: a byte with mask 0 and address 0 matches anything, while an address
    // bit outside the mask can never match.
    if (memcmp(mc, bcast, 6)) {
        bool match = true;
        for (int i = 0; i < 6; i++)
            match &= (dst[i] & mm[i]) == mc[i];
        if (match)
            return true;
    }
    return !memcmp(dst, g_nv.s.regs + NV_MAC0, 6);
}

// Needs the mutex. Returns how many frames it took off the network queue, dropped and filtered
// ones included; 0 tells the thread to sleep.
static int rx_pass_locked()
{
    if (g_nv.aneg_ns && now_ns() >= g_nv.aneg_ns) {
        g_nv.aneg_ns = 0;
        g_nv.s.phy[5] |= PHY_LP_ACK;
        g_nv.s.phy[1] |= PHY_ST_LINK | PHY_ST_ANEG_DONE;
        W(NV_ADAPTER, R(NV_ADAPTER) | ADAPTER_LINK);
        W(NV_MII_STATUS, R(NV_MII_STATUS) | MII_LINK_CHANGE);
        status_set(NV_IRQ_LINK);
        trace("link up (auto-negotiation done)");
    }
    // Static to stay off the thread's stack; the mutex keeps it to one user at a time.
    static uint8_t frame[NC_NET_FRAME_MAX];
    int handled = 0;
    for (; handled < NC_NVNET_RX_BATCH && nc_net_peek(); handled++) {
        // With receive disabled, stopped or the link down, frames are taken and dropped, so old
        // traffic doesn't pile up and reach the guest later.
        if (!(R(NV_RX_CTL) & 1) || (R(NV_TXRX_CTL) & TXRX_STOP) || !(g_nv.s.phy[1] & PHY_ST_LINK)) {
            nc_net_recv(frame, sizeof frame);
            g_nv.count.dropped++;
            continue;
        }
        uint32_t base = R(NV_RX_RING), count = (R(NV_RING_SIZE) >> 16) + 1;
        uint32_t d = ring_ptr(R(NV_RX_NEXT), base, count);
        W(NV_RX_CUR, d);
        uint8_t *dp = ram(d, 8);
        uint16_t cap, flags;
        if (dp) {
            memcpy(&cap, dp + 4, 2);
            memcpy(&flags, dp + 6, 2);
        }
        // Checked before nc_net_recv, so a frame without a free descriptor stays queued for a
        // later pass instead of being lost.
        if (!dp || !(flags & NV_DESC_OWN))
            break;
        uint32_t len = nc_net_recv(frame, sizeof frame);
        // A filtered frame uses up no descriptor: NV_RX_NEXT stays put and the next frame gets the
        // same one.
        if (len < RX_MIN || !rx_wanted(frame))
            continue;
        if (len < RX_PAD) {
            memset(frame + len, 0, RX_PAD - len);
            len = RX_PAD;
        }
        W(NV_TXRX_CTL, R(NV_TXRX_CTL) & ~TXRX_IDLE);
        uint32_t buf;
        memcpy(&buf, dp, 4);
        uint8_t *bp = ram(buf, len);
        // cap is the buffer size minus one, so 1499 takes a frame of up to 1500 bytes. A frame
        // that doesn't fit is lost, but its descriptor stays with the device.
        if (len > cap + 1u || !bp) {
            g_nv.count.dropped++;
            W(NV_TXRX_CTL, R(NV_TXRX_CTL) | TXRX_IDLE);
            continue;
        }
        memcpy(bp, frame, len);
        ram_wrote(buf, len);
        // The length is the padded one: a 42-byte frame is reported as 60. The descriptor is
        // written after the frame data and before the interrupt that makes the guest look at it.
        uint16_t back[2] = {(uint16_t)len, 0x0011};
        memcpy(dp + 4, back, 4);
        ram_wrote(d, 8);
        W(NV_RX_NEXT, ring_next(d, base, count));
        W(NV_TXRX_CTL, R(NV_TXRX_CTL) | TXRX_IDLE);
        g_nv.count.received++;
        trace("rx %u bytes into %08x", len, buf);
        status_set(NV_IRQ_RX);
    }
    return handled;
}

int nc_dev_nvnet_rx_pass()
{
    pthread_mutex_lock(&g_nv_mu);
    int n = rx_pass_locked();
    pthread_mutex_unlock(&g_nv_mu);
    return n;
}

static void *nvnet_thread(void *)
{
    for (;;) {
        nc_pause_wait();
        // A pass that took frames is followed at once by another, with the pause check between
        // them; the batch limit gives register accesses a chance at the mutex.
        if (nc_dev_nvnet_rx_pass())
            continue;
        nc_pause_idle(true);
        pthread_mutex_lock(&g_nv_mu);
        bool short_sleep = g_nv.aneg_ns != 0;
        pthread_mutex_unlock(&g_nv_mu);
        // A queued frame here means the guest has given no descriptor yet. Handing one back is a
        // plain RAM write that signals nothing, so the sleep is limited to 1 ms; writes to the
        // receive or TXRX control registers end it sooner.
        if (short_sleep || nc_net_peek()) {
            uint64_t end = nc_mono_ns() + IDLE_SLEEP_NS;
            struct timespec dl = {(time_t)(end / 1000000000u), (long)(end % 1000000000u)};
            pthread_mutex_lock(&g_nv_mu);
            nc_cond_timedwait(&g_nv_cond, &g_nv_mu, &dl);
            pthread_mutex_unlock(&g_nv_mu);
        } else {
            nc_net_wait_rx(IDLE_WAIT_NS);
        }
        nc_pause_idle(false);
    }
    return nullptr;
}

// ---- start

void nc_dev_nvnet_setup(NcVm *vm)
{
    pthread_mutex_lock(&g_nv_mu);
    g_nv.vm = vm;
    g_nv.irq = false;
    g_nv.count = {};
    // The state is complete before nc_mmio_register makes the window reachable.
    reset_locked();
    pthread_mutex_unlock(&g_nv_mu);
    g_trace.store(nc_settings()->nc_trace_nvnet ? NC_NVNET_TRACE_MAX : 0, std::memory_order_relaxed);
    NcMmioDevice dev = {"nvnet", NC_NVNET_BASE, NC_NVNET_SIZE, nv_read, nv_write, nullptr};
    nc_mmio_register(&dev);
}

void nc_dev_nvnet_init(NcVm *vm)
{
    nc_dev_nvnet_setup(vm);
    // One thread serves all later boots, and setup alone refreshes the state. If the start fails,
    // the flag stays false and the next call tries again.
    if (g_nv.thread || nc_net_mode() == NC_NET_OFF)
        return;
    g_nv.thread = nc_thread_start(nullptr, "nvnet", nvnet_thread, nullptr, 0, NC_THREAD_DETACHED | NC_THREAD_PAUSABLE) == 0;
    if (!g_nv.thread)
        nc_log(k_tag, "nvnet: the receive thread can't start; no frame reaches the guest");
}

// Null goes back to the monotonic clock. A deadline already armed is not converted, so switch
// clocks while no negotiation is pending.
void nc_dev_nvnet_set_clock(uint64_t (*fn)())
{
    pthread_mutex_lock(&g_nv_mu);
    g_nv.now_ns = fn;
    pthread_mutex_unlock(&g_nv_mu);
}

void nc_dev_nvnet_phy_init()
{
    if (!nc_net_link())
        return;
    pthread_mutex_lock(&g_nv_mu);
    // With auto-negotiation enabled, the link interrupt comes only after the delay; otherwise the
    // link is up and the interrupt raised before this returns. Without a host link nothing
    // changes.
    if (g_nv.s.phy[0] & PHY_CTL_ANEG) {
        aneg_start();
    } else {
        g_nv.s.phy[1] |= PHY_ST_LINK;
        W(NV_ADAPTER, R(NV_ADAPTER) | ADAPTER_LINK);
        W(NV_MII_STATUS, R(NV_MII_STATUS) | MII_LINK_CHANGE);
        status_set(NV_IRQ_LINK);
    }
    pthread_mutex_unlock(&g_nv_mu);
}

uint32_t nc_dev_nvnet_link_state()
{
    return nc_net_link() ? 0x01 | 0x02 | 0x08 : 0;   // link, 100 Mbit/s, full duplex
}

NcNvnetCounters nc_dev_nvnet_counters()
{
    pthread_mutex_lock(&g_nv_mu);
    NcNvnetCounters c = g_nv.count;
    pthread_mutex_unlock(&g_nv_mu);
    return c;
}

// Bytes gathered for an unfinished frame: 0 between frames, above NC_NVNET_TX_MAX while a bad one
// is being skipped.
uint32_t nc_dev_nvnet_tx_off()
{
    pthread_mutex_lock(&g_nv_mu);
    uint32_t v = g_nv.s.tx_off;
    pthread_mutex_unlock(&g_nv_mu);
    return v;
}

// ---- savestate

static const NcField k_nvnet_fields[] = {
    NC_FIELD(NcNvnetState, regs, NC_FIELD_U8, NC_NVNET_SIZE, 1),
    NC_FIELD(NcNvnetState, phy, NC_FIELD_U32, 6, 1),
    NC_FIELD(NcNvnetState, tx_off, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcNvnetState, tx_buf, NC_FIELD_U8, NC_NVNET_TX_MAX, 1),
};
static const NcRec nc_rec_Nvnet = NC_REC(Nvnet, k_nvnet_fields);

bool nc_nic_state_save(NcBuf *buf)
{
    // Under the mutex, so tx_off always matches the bytes in tx_buf. The negotiation deadline is
    // host time and is not saved.
    pthread_mutex_lock(&g_nv_mu);
    nc_rec_put(buf, &nc_rec_Nvnet, &g_nv.s);
    pthread_mutex_unlock(&g_nv_mu);
    return true;
}

bool nc_nic_state_load(NcRd *rd, uint32_t version)
{
    static NcNvnetState s;
    pthread_mutex_lock(&g_nv_mu);
    // Reads into a scratch copy, so a record that ends early leaves the running device as it was.
    s = g_nv.s;
    nc_rec_get(rd, &nc_rec_Nvnet, &s, version);
    if (rd->overrun) {
        pthread_mutex_unlock(&g_nv_mu);
        return false;
    }
    g_nv.s = s;
    // Any larger offset becomes the bad-frame marker, so the rest of that frame is discarded.
    if (g_nv.s.tx_off > NC_NVNET_TX_BAD)
        g_nv.s.tx_off = NC_NVNET_TX_BAD;
    g_nv.aneg_ns = 0;
    // The saved link may not match this host. Without a link the guest gets a link-change
    // interrupt; with one, negotiation starts over and raises that interrupt when it ends.
    if (!nc_net_link()) {
        link_down();
        W(NV_MII_STATUS, R(NV_MII_STATUS) | MII_LINK_CHANGE);
        W(NV_IRQ_STATUS, R(NV_IRQ_STATUS) | NV_IRQ_LINK);
    } else if (g_nv.s.phy[0] & PHY_CTL_ANEG) {
        aneg_start();
    }
    // Sets the line directly instead of through update_line, whose remembered level dates from
    // before the load and could hide a needed change.
    g_nv.irq = (R(NV_IRQ_STATUS) & R(NV_IRQ_MASK)) != 0;
    nc_irq_set(NC_IRQ_NVNET, g_nv.irq);
    pass_mac();
    pthread_mutex_unlock(&g_nv_mu);
    return true;
}

// For a savestate without a record of this device: it returns to its reset state. Status and mask
// are then zero, so a low line is the matching level.
void nc_nic_state_absent()
{
    pthread_mutex_lock(&g_nv_mu);
    reset_locked();
    g_nv.irq = false;
    nc_irq_set(NC_IRQ_NVNET, false);
    pthread_mutex_unlock(&g_nv_mu);
}
