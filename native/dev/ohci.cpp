#include "native/dev/ohci.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/core/vm.h"
#include "native/dev/usb.h"
#include "native/dev/xid.h"
#include "native/kernel/ke_time.h"

static const char k_tag[] = "Morvo-native-usb";
static const char k_tag_state[] = "Morvo-native-state";

// HcControl, HcCommandStatus, HcInterruptStatus and root-port bits.
#define CTL_PLE 0x04u
#define CTL_CLE 0x10u
#define CTL_BLE 0x20u
#define CTL_HCFS 0xC0u
#define CTL_KEEP 0x100u             // kept over a software reset
#define HCFS_OPERATIONAL 2u
#define CS_RESET 0x01u
#define CS_CLF 0x02u
#define CS_BLF 0x04u
#define IS_WDH 0x02u
#define IS_SF 0x04u
#define IS_FNO 0x20u
#define IS_RHSC 0x40u
#define MIE 0x80000000u
#define PS_CCS 0x01u
#define PS_PES 0x02u
#define PS_PSS 0x04u
#define PS_PRS 0x10u
#define PS_PPS 0x100u
#define PS_LSDA 0x200u
#define PS_CSC 0x10000u
#define PS_PSSC 0x40000u
#define PS_PRSC 0x100000u
#define PS_CHANGES 0x1F0000u
// ED and TD fields.
#define ED_K 0x4000u
#define ED_F 0x8000u
#define ED_HALTED 0x1u
#define ED_CARRY 0x2u
#define TD_R 0x40000u
#define DIR_SETUP 0
#define DIR_OUT 1
#define DIR_IN 2
#define NO_DEVICE (-100)
#define HCCA_SIZE 256u
#define HCCA_FRAME 0x80u
#define HCCA_DONE 0x84u
#define REPORT_FRAMES 10000u        // the TD report: every 10 s of frames
#define STATE_LOG_MAX 64            // state-change lines a guest can repeat
#define TRACE_LOG_MAX 512           // per-TD lines with NC_TRACE_USB set: a guest polls at 1 kHz
#define BATCH_FRAMES 32u            // frames the thread may leave to a later wake-up: one turn of the table
#define CLOCK_SLACK_NS 1000000000ull // a loaded clock may be behind guest time by this much

struct Ohci {
    NcVm *vm;                          // guest RAM; null = none
    NcOhciRegs r;                      // the saved registers
    uint64_t frame_start;              // guest ns of the current frame's start
    uint64_t next_frame;               // guest ns the next frame stands for
    uint64_t wake_at;                  // guest ns at which the sleeping thread wakes; ~0 while it works
    NcUsbDev *root[NC_OHCI_PORTS];     // the device on each root port (a hub), or null
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;   // guards everything below and the devices
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;     // the controller runs, a wake-up moved earlier
static Ohci g_ohci;
static struct {
    NcUsbDev *pad_hub[NC_PAD_PLAYERS];   // made at the first set-up and kept when unplugged
    NcUsbDev *front;                     // the front-panel hub, made when first asked for
    bool front_hub;                      // the players sit behind it
    bool ready;                          // set-up done
    int32_t early_mask;                  // -1 none, else the last mask given (a later boot keeps it)
    bool trace;                          // the per-TD log
    uint64_t tds_reported;               // TDs at the last 10-second report
} g = {{}, nullptr, false, false, -1, false, 0};
static uint8_t g_staging[NC_OHCI_STAGING];   // one transfer's data
static bool g_thread;                         // the "usb" thread runs (once per process): frames follow the clock

// ---- guest RAM: every range checked in 64-bit arithmetic before it is touched

static uint8_t *ram(uint64_t pa, uint64_t len)
{
    const NcVm *vm = g_ohci.vm;
    if (!vm || !vm->ram_view || pa + len > vm->ram_size)
        return nullptr;
    return vm->ram_view + pa;
}

static uint32_t rd32(const uint8_t *p, unsigned word)
{
    uint32_t v;
    memcpy(&v, p + 4 * word, 4);
    return v;
}

static void wr32(uint8_t *p, unsigned word, uint32_t v)
{
    memcpy(p + 4 * word, &v, 4);
}

// Never 0: a controller whose HCCA the guest has not set has none.
static uint8_t *hcca()
{
    return g_ohci.r.hcca ? ram(g_ohci.r.hcca, HCCA_SIZE) : nullptr;
}

// A TD's buffer: the first piece from CBP up to its page's end, the rest from the start of BE's page.
struct Span {
    uint32_t pa[2];
    uint32_t len[2];
};

static Span span(uint32_t cbp, uint32_t be, uint32_t len)
{
    uint32_t room = 0x1000u - (cbp & 0xFFFu);
    uint32_t first = len < room ? len : room;
    return Span{{cbp, be & ~0xFFFu}, {first, len - first}};
}

// Reads the buffer into the staging area; a part outside RAM reads as zeros, so a device never acts
// on bytes left there by an earlier transfer.
static void span_read(const Span &s)
{
    uint32_t at = 0;
    for (int i = 0; i < 2; i++) {
        if (const uint8_t *p = ram(s.pa[i], s.len[i]))
            memcpy(g_staging + at, p, s.len[i]);
        else
            memset(g_staging + at, 0, s.len[i]);
        at += s.len[i];
    }
}

static void span_write(const Span &s, uint32_t count)
{
    uint32_t at = 0;
    for (int i = 0; i < 2 && at < count; i++) {
        uint32_t n = count - at < s.len[i] ? count - at : s.len[i];
        if (uint8_t *p = ram(s.pa[i], n))
            memcpy(p, g_staging + at, n);
        at += n;
    }
}

// ---- interrupt

static void update_irq()
{
    const NcOhciRegs &r = g_ohci.r;
    bool level = (r.intr & MIE) && (r.intr_status & r.intr & ~MIE);
    if (level == r.irq)
        return;
    g_ohci.r.irq = level;
    nc_irq_set(NC_IRQ_OHCI, level);
}

// ---- the list walk

static NcUsbDev *device_at(uint32_t address)
{
    for (int i = 0; i < NC_OHCI_PORTS; i++) {
        NcUsbDev *root = g_ohci.root[i];
        if (!root || (g_ohci.r.port[i] & (PS_PES | PS_PSS)) != PS_PES)
            continue;
        if (NcUsbDev *d = nc_usb_find(root, address))
            return d;
    }
    return nullptr;
}

static int transfer(uint32_t ed0, int dir, uint32_t len)
{
    NcUsbDev *dev = device_at(ed0 & 0x7F);
    if (!dev)
        return NO_DEVICE;
    uint32_t ep = (ed0 >> 7) & 0xF;
    if (ep)
        return dev->data ? dev->data(dev, dir == DIR_IN, ep, g_staging, (int)len) : NC_USB_STALL;
    switch (dir) {
    case DIR_IN: return nc_usb_ep0_in(dev, g_staging, (int)len);
    case DIR_OUT: return nc_usb_ep0_out(dev, g_staging, (int)len);
    case DIR_SETUP: return len == 8 ? nc_usb_setup(dev, g_staging) : NC_USB_STALL;
    }
    return NC_USB_STALL;
}

static void trace_td(uint32_t td_pa, uint32_t ed0, int dir, uint32_t len, int result, uint32_t t0)
{
    static const char *const k_dir[4] = {"SETUP", "OUT", "IN", "?"};
    char bytes[8 * 3 + 1] = "";
    uint32_t shown = result > 0 ? (uint32_t)result : dir != DIR_IN ? len : 0;
    for (uint32_t i = 0; i < shown && i < 8; i++)
        snprintf(bytes + 3 * i, 4, " %02x", g_staging[i]);
    nc_log(k_tag, "td %08x addr %u ep %d %s len %u -> %d%s (mps %u%s)", td_pa, ed0 & 0x7F, (int)((ed0 >> 7) & 0xF),
           k_dir[dir & 3], len, result, bytes, (ed0 >> 16) & 0x7FF, t0 & TD_R ? ", rounding" : "");
}

// Runs the TDs of one ED until it runs dry or halts; a NAK or a TD whose BE lies before its CBP leaves
// the ED as it is for the next frame.
static void service_ed(uint8_t *ed, bool periodic)
{
    uint32_t ed0 = rd32(ed, 0), tail = rd32(ed, 1) & ~0xFu;
    for (int n = 0; n < (periodic ? 1 : NC_OHCI_MAX_TDS); n++) {
        uint32_t head = rd32(ed, 2);
        uint32_t td_pa = head & ~0xFu;
        uint8_t *td = ram(td_pa, 16);
        if (!td || td_pa == tail || (head & ED_HALTED))
            return;
        uint32_t t0 = rd32(td, 0), cbp = rd32(td, 1), next = rd32(td, 2), be = rd32(td, 3);
        uint32_t d = (ed0 >> 11) & 3;
        int dir = d == 1 || d == 2 ? (int)d : (int)((t0 >> 19) & 3);
        uint32_t len = 0;
        if (cbp) {
            len = (cbp >> 12) == (be >> 12) ? be - cbp + 1 : (be & 0xFFFu) - (cbp & 0xFFFu) + 0x1001u;
            if (len > NC_OHCI_STAGING)   // BE before CBP
                return;
        }
        Span s = span(cbp, be, len);
        if (dir != DIR_IN)
            span_read(s);
        int result = transfer(ed0, dir, len);
        if (result == NC_USB_NAK)
            return;
        g_ohci.r.tds++;
        if (result > (int)len)   // a device never moves more than the TD holds
            result = (int)len;
        static std::atomic<uint32_t> s_traced;
        if (g.trace && nc_log_cap(&s_traced, TRACE_LOG_MAX))
            trace_td(td_pa, ed0, dir, len, result, t0);

        uint32_t carry = (head & ED_CARRY) >> 1, t = (t0 >> 24) & 3;
        uint32_t cc = NC_OHCI_CC_OK;
        bool halt = false, flip = false;
        if (result < 0) {
            cc = result == NC_USB_STALL ? NC_OHCI_CC_STALL : NC_OHCI_CC_NOT_RESPONDING;
            halt = true;
        } else {
            if (dir == DIR_IN)
                span_write(s, (uint32_t)result);
            if ((uint32_t)result == len) {
                cbp = 0;
                flip = true;
            } else {
                cbp = (uint32_t)result < s.len[0] ? cbp + (uint32_t)result : s.pa[1] + ((uint32_t)result - s.len[0]);
                if (dir == DIR_IN && (t0 & TD_R))
                    flip = true;
                else {
                    cc = NC_OHCI_CC_UNDERRUN;
                    halt = true;
                }
            }
        }
        if (flip) {
            // The toggle this TD used: its own when T bit 1 says so, else the ED's carry.
            uint32_t used = t & 2 ? t & 1 : carry;
            carry = used ^ 1;
            t = 2 | carry;
        }
        uint32_t di = (t0 >> 21) & 7;
        if (cc)
            g_ohci.r.done_count = 0;
        else if ((int32_t)di < g_ohci.r.done_count)
            g_ohci.r.done_count = (int32_t)di;
        wr32(td, 0, cc << 28 | (t0 & 0x00FFFFFFu) | t << 24);
        wr32(td, 1, cbp);
        wr32(td, 2, g_ohci.r.done);
        g_ohci.r.done = td_pa;
        head = (next & ~0xFu) | (halt ? ED_HALTED : 0) | carry << 1;
        wr32(ed, 2, head);
        if (halt)
            return;
    }
}

static bool service_list(uint32_t head, bool periodic)
{
    bool found = false;
    uint32_t ed_pa = head & ~0xFu;
    for (int n = 0; ed_pa && n < NC_OHCI_MAX_EDS; n++) {
        uint8_t *ed = ram(ed_pa, 16);
        if (!ed)
            break;
        uint32_t ed0 = rd32(ed, 0), tail = rd32(ed, 1), headp = rd32(ed, 2);
        if (!(headp & ED_HALTED) && !(ed0 & (ED_K | ED_F)) && (headp & ~0xFu) != (tail & ~0xFu)) {
            found = true;
            service_ed(ed, periodic);
        }
        ed_pa = rd32(ed, 3) & ~0xFu;
    }
    return found;
}

// ---- frames

// One frame standing for guest time `at`: what the guest sees of it is as if it ran then.
static void run_frame(uint64_t at)
{
    NcOhciRegs &r = g_ohci.r;
    g_ohci.frame_start = at;
    g_ohci.next_frame = at + NC_OHCI_FRAME_NS;
    nc_pad_frame_time(nc_ke_host_ns(at));
    if (++r.frames % REPORT_FRAMES == 0) {
        nc_log(k_tag, "ohci: %llu TDs in 10 s, ctl %08x (lists %s%s%s), hcca %08x, intr %08x/%08x",
               (unsigned long long)(r.tds - g.tds_reported), r.ctl, r.ctl & CTL_PLE ? "P" : "-",
               r.ctl & CTL_CLE ? "C" : "-", r.ctl & CTL_BLE ? "B" : "-", r.hcca, r.intr_status, r.intr);
        g.tds_reported = r.tds;
    }
    r.frame_number++;
    uint8_t *h = hcca();
    if (h) {
        uint32_t word = r.frame_number;   // and a zero pad word
        memcpy(h + HCCA_FRAME, &word, 4);
    }
    if ((r.frame_number & 0x7FFF) == 0)
        r.intr_status |= IS_FNO;
    if ((r.ctl & CTL_PLE) && h)
        service_list(rd32(h, r.frame_number & 31), true);
    if ((r.ctl & CTL_CLE) && (r.status & CS_CLF) && !service_list(r.ctrl_head, false)) {
        r.ctrl_cur = 0;
        r.status &= ~CS_CLF;
    }
    if ((r.ctl & CTL_BLE) && (r.status & CS_BLF) && !service_list(r.bulk_head, false)) {
        r.bulk_cur = 0;
        r.status &= ~CS_BLF;
    }
    if (r.done && r.done_count == 0) {
        if (h && !(r.intr_status & IS_WDH)) {
            wr32(h + HCCA_DONE, 0, r.done | ((r.intr_status & r.intr) ? 1u : 0u));
            r.done = 0;
            r.done_count = 7;
            r.intr_status |= IS_WDH;
        }
    } else if (r.done_count >= 1 && r.done_count <= 6) {
        r.done_count--;
    }
    r.intr_status |= IS_SF;
    update_irq();
    nc_pad_frame_time(0);
}

void nc_dev_ohci_frame()
{
    pthread_mutex_lock(&g_lock);
    run_frame(nc_ke_now_ns());
    pthread_mutex_unlock(&g_lock);
}

static bool operational()
{
    return ((g_ohci.r.ctl & CTL_HCFS) >> 6) == HCFS_OPERATIONAL;
}

// ---- the frame clock
//
// Frames follow guest time, one a millisecond, but run lazily: before the guest reads or writes a
// register, before a pad's state or the plugged players change, when the thread wakes, and before a
// state's RAM is read. The thread wakes on time only for a frame that could raise the interrupt line,
// or while a control or bulk list the guest started runs; other frames change nothing but guest RAM
// (TDs, EDs, the HCCA), which a driver reads after an interrupt or a register access, so they wait for
// the next wake-up (at most BATCH_FRAMES) and run then, in order, each as of its own time. Guest time
// stands still while the machine is paused or held, so no frame comes due then, and a state holds every
// frame due when the guest stopped.

// Runs the frames due by guest time `now`.
static void catch_up(uint64_t now)
{
    if (!g_thread || !operational())
        return;
    while (g_ohci.next_frame <= now && operational())
        run_frame(g_ohci.next_frame);
}

// A list of the interrupt table holds an ED the controller would look at (whether or not it has a TD:
// the guest queues TDs without telling the controller).
static bool slot_live(uint32_t head)
{
    uint32_t ed_pa = head & ~0xFu;
    for (int n = 0; ed_pa && n < NC_OHCI_MAX_EDS; n++) {
        const uint8_t *ed = ram(ed_pa, 16);
        if (!ed)
            return false;
        if (!(rd32(ed, 2) & ED_HALTED) && !(rd32(ed, 0) & (ED_K | ED_F)))
            return true;
        ed_pa = rd32(ed, 3) & ~0xFu;
    }
    return false;
}

// How many frames from the next one on may run late: 0 when the next must run on time.
static uint32_t frames_to_defer()
{
    const NcOhciRegs &r = g_ohci.r;
    uint32_t k = BATCH_FRAMES - 1;
    if (((r.ctl & CTL_CLE) && (r.status & CS_CLF)) || ((r.ctl & CTL_BLE) && (r.status & CS_BLF)))
        return 0;
    // Only a rising line is news to the guest: with it high or masked, every source waits for a register
    // access.
    if (!(r.intr & MIE) || (r.intr_status & r.intr & ~MIE))
        return k;
    uint32_t armed = r.intr & ~r.intr_status;
    if (armed & IS_SF)
        return 0;
    if (armed & IS_FNO) {
        uint32_t to_wrap = (0x8000u - ((r.frame_number + 1u) & 0x7FFFu)) & 0x7FFFu;
        k = to_wrap < k ? to_wrap : k;
    }
    const uint8_t *h = hcca();
    if ((armed & IS_WDH) && h) {
        if (r.done && r.done_count >= 0 && r.done_count < 7 && (uint32_t)r.done_count < k)
            k = (uint32_t)r.done_count;
        for (uint32_t i = 0; i < k && (r.ctl & CTL_PLE); i++)
            if (slot_live(rd32(h, (r.frame_number + 1u + i) & 31))) {
                k = i;
                break;
            }
    }
    return k;
}

// After a change by another thread: wakes the thread when a frame is now due before its wake-up.
static void replan()
{
    if (!g_thread || !operational())
        return;
    uint64_t at = g_ohci.next_frame + frames_to_defer() * NC_OHCI_FRAME_NS;
    if (at < g_ohci.wake_at)
        pthread_cond_signal(&g_cond);
}

void nc_dev_ohci_sync()
{
    pthread_mutex_lock(&g_lock);
    catch_up(nc_ke_now_ns());
    replan();
    pthread_mutex_unlock(&g_lock);
}

static void *frame_thread(void *)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    pthread_mutex_lock(&g_lock);
    for (;;) {
        if (!operational()) {
            nc_pause_idle(true);
            while (!operational())
                pthread_cond_wait(&g_cond, &g_lock);
            nc_pause_idle(false);
            continue;
        }
        catch_up(nc_ke_now_ns());
        if (!operational())
            continue;
        uint64_t at = g_ohci.next_frame + frames_to_defer() * NC_OHCI_FRAME_NS;
        g_ohci.wake_at = at;
        uint64_t host = nc_ke_host_ns(at);   // moves out while guest time stands still
        struct timespec ts = {(time_t)(host / 1000000000ull), (long)(host % 1000000000ull)};
        nc_pause_idle(true);
        nc_cond_timedwait(&g_cond, &g_lock, &ts);
        nc_pause_idle(false);
        g_ohci.wake_at = ~0ull;
        if (nc_paused()) {
            pthread_mutex_unlock(&g_lock);
            nc_pause_wait();
            pthread_mutex_lock(&g_lock);
        }
    }
    return nullptr;
}

// ---- registers

static void controller_reset()
{
    NcOhciRegs &r = g_ohci.r;
    r.ctl = (r.ctl & CTL_KEEP) | 0xC0;
    r.status = r.intr_status = 0;
    r.intr = MIE;
    r.hcca = r.ctrl_head = r.ctrl_cur = r.bulk_head = r.bulk_cur = r.per_cur = r.done = 0;
    r.done_count = 7;
    r.fi = 0x2EDF;
    r.fsmps = 0x2778;
    r.fit = 0;
    r.frame_number = 0;
    r.pstart = 0;
    r.lst = 0x628;
    update_irq();
}

static uint32_t reg_read(uint32_t o)
{
    const NcOhciRegs &r = g_ohci.r;
    switch (o) {
    case 0x00: return 0x10;
    case 0x04: return r.ctl;
    case 0x08: return r.status;
    case 0x0C: return r.intr_status;
    case 0x10: case 0x14: return r.intr;
    case 0x18: return r.hcca;
    case 0x1C: return r.per_cur;
    case 0x20: return r.ctrl_head;
    case 0x24: return r.ctrl_cur;
    case 0x28: return r.bulk_head;
    case 0x2C: return r.bulk_cur;
    case 0x30: return r.done;
    case 0x34: return r.fit << 31 | r.fsmps << 16 | r.fi;
    case 0x38: {
        uint64_t in_frame = (nc_ke_now_ns() - g_ohci.frame_start) % NC_OHCI_FRAME_NS;
        return (uint32_t)((NC_OHCI_FRAME_NS - in_frame) * r.fi / NC_OHCI_FRAME_NS) & 0x3FFF;
    }
    case 0x3C: return r.frame_number;
    case 0x40: return r.pstart;
    case 0x44: return r.lst;
    case 0x48: return r.rhdesc_a;
    case 0x4C: return r.rhdesc_b;
    case 0x50: return r.rhstatus;
    case 0x54: case 0x58: case 0x5C: case 0x60: return r.port[(o - 0x54) / 4];
    }
    return 0;
}

static void port_write(unsigned i, uint32_t v)
{
    NcOhciRegs &r = g_ohci.r;
    uint32_t s = r.port[i];
    uint32_t c = s & ~(v & PS_CHANGES);
    if (v & 1)
        c &= ~PS_PES;
    if (!(v & (1 | PS_CHANGES)))
        c = s;
    if (v & 2)
        c |= c & PS_CCS ? PS_PES : PS_CSC;
    if (v & 4)
        c |= c & PS_CCS ? PS_PSS : PS_CSC;
    if ((v & 8) && (c & PS_PSS))
        c = (c & ~PS_PSS) | PS_PSSC;
    if (v & 0x10) {
        if (!(c & PS_CCS)) {
            c |= PS_CSC;
        } else if (!(c & PS_PRS) && g_ohci.root[i]) {
            nc_usb_reset(g_ohci.root[i]);   // the reset completes at once
            c = (c & ~PS_PRS) | PS_PES | PS_PRSC;
        }
    }
    r.port[i] = c;
    if (c != s) {
        r.intr_status |= IS_RHSC;
        update_irq();
    }
}

static void reg_write(uint32_t o, uint32_t v)
{
    static std::atomic<uint32_t> s_logged;
    NcOhciRegs &r = g_ohci.r;
    switch (o) {
    case 0x04: {
        uint32_t old = (r.ctl & CTL_HCFS) >> 6, now = (v & CTL_HCFS) >> 6;
        r.ctl = v;
        if (old != now) {
            if (nc_log_cap(&s_logged, STATE_LOG_MAX))
                nc_log(k_tag, "ohci: state %u -> %u", old, now);
            if (now == HCFS_OPERATIONAL) {
                g_ohci.frame_start = g_ohci.next_frame = nc_ke_now_ns();
                pthread_cond_broadcast(&g_cond);
            }
        }
        return;
    }
    case 0x08:
        if (v & CS_RESET)
            controller_reset();
        r.status |= v & 0xE;
        return;
    case 0x0C: r.intr_status &= ~v; update_irq(); return;
    case 0x10: r.intr |= v; update_irq(); return;
    case 0x14: r.intr &= ~v; update_irq(); return;
    case 0x18: r.hcca = v & ~0xFFu; return;
    case 0x20: r.ctrl_head = v & ~0xFu; return;
    case 0x24: r.ctrl_cur = v & ~0xFu; return;
    case 0x28: r.bulk_head = v & ~0xFu; return;
    case 0x2C: r.bulk_cur = v & ~0xFu; return;
    case 0x34:
        r.fi = v & 0x3FFF;
        r.fsmps = (v >> 16) & 0x7FFF;
        r.fit = v >> 31;
        return;
    case 0x40: r.pstart = v & 0x3FFF; return;
    case 0x44: r.lst = v & 0xFFF; return;
    case 0x48: r.rhdesc_a = (r.rhdesc_a & 0x00FFE4FFu) | (v & 0xFF001B00u); return;
    case 0x4C: r.rhdesc_b = v; return;
    case 0x50:
        if (v & 0x20000)
            r.rhstatus &= ~0x20000u;
        if (v & 0x8000)
            r.rhstatus |= 0x8000;
        if (v & 0x80000000u)
            r.rhstatus &= ~0x8000u;
        return;
    case 0x54: case 0x58: case 0x5C: case 0x60: port_write((o - 0x54) / 4, v); return;
    }
}

static uint64_t ohci_read(void *, uint32_t offset, uint32_t size)
{
    pthread_mutex_lock(&g_lock);
    uint64_t ran = g_ohci.r.frames;
    catch_up(nc_ke_now_ns());
    if (g_ohci.r.frames != ran)
        replan();
    uint64_t v = reg_read(offset & ~3u) >> 8 * (offset & 3);
    if (size == 8)
        v = (uint32_t)v | (uint64_t)reg_read((offset & ~3u) + 4) << 32;
    pthread_mutex_unlock(&g_lock);
    return v;
}

static void ohci_write(void *, uint32_t offset, uint64_t value, uint32_t size)
{
    pthread_mutex_lock(&g_lock);
    catch_up(nc_ke_now_ns());
    reg_write(offset & ~3u, (uint32_t)value);
    if (size == 8)
        reg_write((offset & ~3u) + 4, (uint32_t)(value >> 32));
    replan();
    pthread_mutex_unlock(&g_lock);
}

// ---- wiring

// Player n (0-based) sits on root port (n + 2) & 3 (0-based): players 1..4 on ports 3, 4, 1, 2.
static unsigned root_of(unsigned player)
{
    return (player + 2) & 3;
}

static void connect_root(unsigned i, NcUsbDev *dev)
{
    g_ohci.root[i] = dev;
    g_ohci.r.port[i] = PS_PPS;
    if (!dev)
        return;
    nc_usb_reset(dev);
    g_ohci.r.port[i] |= (dev->low_speed ? PS_LSDA : 0) | PS_CSC | PS_CCS;
    g_ohci.r.intr_status |= IS_RHSC;
}

uint32_t nc_dev_ohci_mask_from(const char *pad_mask, const char *pads)
{
    if (pad_mask)
        return (uint32_t)strtoul(pad_mask, nullptr, 16) & 0xF;
    if (pads) {
        long n = strtol(pads, nullptr, 10);
        return n >= 0 && n < 4 ? (1u << n) - 1 : 0xF;
    }
    return 1;
}

void nc_dev_ohci_setup(NcVm *vm, uint32_t mask, bool front_hub)
{
    pthread_mutex_lock(&g_lock);
    g_ohci = {};
    g_ohci.vm = vm;
    g_ohci.wake_at = ~0ull;
    g.trace = nc_settings()->nc_trace_usb;
    g.tds_reported = 0;
    for (unsigned p = 0; p < NC_PAD_PLAYERS; p++) {
        if (!g.pad_hub[p] && (g.pad_hub[p] = nc_usb_hub_new(3)))
            nc_usb_hub_attach(g.pad_hub[p], 1, nc_xid_gamepad_new(p));
        if (NcUsbDev *pad = g.pad_hub[p] ? nc_usb_hub_child(g.pad_hub[p], 1) : nullptr)
            nc_usb_reset(pad);   // a new boot finds the pads as a bus reset leaves them
    }
    mask &= 0xF;
    g.front_hub = front_hub;
    NcUsbDev *root[NC_OHCI_PORTS] = {};
    if (front_hub && mask && !g.front)
        g.front = nc_usb_hub_new(4);
    if (front_hub && mask && g.front) {
        static const uint32_t k_front_port[NC_PAD_PLAYERS] = {3, 4, 1, 2};
        for (unsigned p = 0; p < NC_PAD_PLAYERS; p++)
            nc_usb_hub_attach(g.front, k_front_port[p], mask & (1u << p) ? g.pad_hub[p] : nullptr);
        root[0] = g.front;
    } else {
        g.front_hub = false;
        for (unsigned p = 0; p < NC_PAD_PLAYERS; p++)
            if (mask & (1u << p))
                root[root_of(p)] = g.pad_hub[p];
    }
    nc_log(k_tag, "ohci: %u controller(s) (players %s%s%s%s)%s", (unsigned)__builtin_popcount(mask),
           mask & 1 ? "1" : "", mask & 2 ? "2" : "", mask & 4 ? "3" : "", mask & 8 ? "4" : "",
           front_hub ? " behind the front panel hub" : "");
    controller_reset();
    g_ohci.r.ctl = 0;
    g_ohci.r.rhdesc_a = 0x204;
    for (unsigned i = 0; i < NC_OHCI_PORTS; i++)
        connect_root(i, root[i]);
    update_irq();
    g.ready = true;
    pthread_mutex_unlock(&g_lock);
    NcMmioDevice dev = {"ohci0", NC_OHCI_BASE, NC_OHCI_SIZE, ohci_read, ohci_write, &g_ohci};
    nc_mmio_register(&dev);
}

void nc_dev_ohci_init(NcVm *vm)
{
    const NcSettings *set = nc_settings();
    pthread_mutex_lock(&g_lock);
    int32_t early = g.early_mask;
    pthread_mutex_unlock(&g_lock);
    uint32_t mask = early >= 0 ? (uint32_t)early : nc_dev_ohci_mask_from(set->nc_pad_mask, set->nc_pads);
    nc_dev_ohci_setup(vm, mask, set->nc_usb_front_hub != 0);
    if (g_thread)
        return;
    pthread_mutex_lock(&g_lock);
    g_thread = nc_thread_start(nullptr, "usb", frame_thread, nullptr, 0, NC_THREAD_DETACHED | NC_THREAD_PAUSABLE) == 0;
    pthread_mutex_unlock(&g_lock);
    if (!g_thread)
        nc_log(k_tag, "ohci: the usb thread can't start; no USB frame runs");
}

void nc_dev_ohci_set_pads(uint32_t mask)
{
    pthread_mutex_lock(&g_lock);
    catch_up(nc_ke_now_ns());
    mask &= 0xF;
    g.early_mask = (int32_t)mask;
    if (!g.ready) {
        pthread_mutex_unlock(&g_lock);
        return;
    }
    bool changed = false;
    for (unsigned p = 0; p < NC_PAD_PLAYERS && !g.front_hub; p++) {
        unsigned i = root_of(p);
        bool plugged = g_ohci.root[i] != nullptr, want = mask & (1u << p);
        if (plugged == want || (want && !g.pad_hub[p]))
            continue;
        changed = true;
        uint32_t kept = g_ohci.r.port[i] & PS_PPS;
        g_ohci.root[i] = want ? g.pad_hub[p] : nullptr;
        if (want)
            nc_usb_reset(g.pad_hub[p]);
        g_ohci.r.port[i] = kept | PS_CSC | (want ? PS_CCS : 0);
    }
    if (changed) {
        g_ohci.r.intr_status |= IS_RHSC;
        update_irq();
        nc_log(k_tag, "ohci: controllers plugged in for players %s%s%s%s", mask & 1 ? "1" : "", mask & 2 ? "2" : "",
               mask & 4 ? "3" : "", mask & 8 ? "4" : "");
        replan();
    }
    pthread_mutex_unlock(&g_lock);
}

NcUsbDev *nc_dev_ohci_root(unsigned port)
{
    pthread_mutex_lock(&g_lock);
    NcUsbDev *dev = port >= 1 && port <= NC_OHCI_PORTS ? g_ohci.root[port - 1] : nullptr;
    pthread_mutex_unlock(&g_lock);
    return dev;
}

void nc_dev_ohci_regs(NcOhciRegs *out)
{
    pthread_mutex_lock(&g_lock);
    catch_up(nc_ke_now_ns());
    *out = g_ohci.r;
    pthread_mutex_unlock(&g_lock);
}

// ---- savestate

static const NcField k_regs_fields[] = {
    NC_FIELD(NcOhciRegs, ctl, NC_FIELD_U32, 1, 1),          NC_FIELD(NcOhciRegs, status, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, intr_status, NC_FIELD_U32, 1, 1),  NC_FIELD(NcOhciRegs, intr, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, hcca, NC_FIELD_U32, 1, 1),         NC_FIELD(NcOhciRegs, ctrl_head, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, ctrl_cur, NC_FIELD_U32, 1, 1),     NC_FIELD(NcOhciRegs, bulk_head, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, bulk_cur, NC_FIELD_U32, 1, 1),     NC_FIELD(NcOhciRegs, per_cur, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, done, NC_FIELD_U32, 1, 1),         NC_FIELD(NcOhciRegs, done_count, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcOhciRegs, fi, NC_FIELD_U32, 1, 1),           NC_FIELD(NcOhciRegs, fsmps, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, fit, NC_FIELD_U32, 1, 1),          NC_FIELD(NcOhciRegs, pstart, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, lst, NC_FIELD_U32, 1, 1),          NC_FIELD(NcOhciRegs, frame_number, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcOhciRegs, rhdesc_a, NC_FIELD_U32, 1, 1),     NC_FIELD(NcOhciRegs, rhdesc_b, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcOhciRegs, rhstatus, NC_FIELD_U32, 1, 1),     NC_FIELD(NcOhciRegs, port, NC_FIELD_U32, 4, 1),
    NC_FIELD(NcOhciRegs, irq, NC_FIELD_BOOL, 1, 1),         NC_FIELD(NcOhciRegs, frames, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcOhciRegs, tds, NC_FIELD_U64, 1, 1),
};
static const NcRec k_regs_rec = NC_REC(NcOhciRegs, k_regs_fields);
static const NcField k_dev_fields[] = {
    NC_FIELD(NcUsbDev, addr, NC_FIELD_U8, 1, 1),          NC_FIELD(NcUsbDev, config, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcUsbDev, setup, NC_FIELD_U8, 8, 1),         NC_FIELD(NcUsbDev, buf, NC_FIELD_U8, NC_USB_BUF, 1),
    NC_FIELD(NcUsbDev, len, NC_FIELD_I32, 1, 1),          NC_FIELD(NcUsbDev, pos, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcUsbDev, in, NC_FIELD_BOOL, 1, 1),          NC_FIELD(NcUsbDev, data_stage, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcUsbDev, stalled, NC_FIELD_BOOL, 1, 1),     NC_FIELD(NcUsbDev, pending_addr, NC_FIELD_I32, 1, 1),
};
static const NcRec k_dev_rec = NC_REC(NcUsbDev, k_dev_fields);
static const NcField k_hub_fields[] = {
    NC_FIELD(NcUsbHubState, nports, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcUsbHubState, status, NC_FIELD_U16, NC_USB_HUB_PORTS + 1, 1),
    NC_FIELD(NcUsbHubState, change, NC_FIELD_U16, NC_USB_HUB_PORTS + 1, 1),
};
static const NcRec k_hub_rec = NC_REC(NcUsbHubState, k_hub_fields);

// The frame clock in guest time (from version 2): a load goes on with the frame in progress at the save.
struct NcOhciClock {
    uint64_t frame_start, next_frame;
};
static const NcField k_clock_fields[] = {
    NC_FIELD(NcOhciClock, frame_start, NC_FIELD_U64, 1, 2),
    NC_FIELD(NcOhciClock, next_frame, NC_FIELD_U64, 1, 2),
};
static const NcRec k_clock_rec = NC_REC(NcOhciClock, k_clock_fields);

static void put_byte(NcBuf *buf, uint8_t v)
{
    nc_buf_put(buf, &v, 1);
}

bool nc_usb_state_save(NcBuf *buf)
{
    // No frame runs here: RAM is already in the state, and a frame's writes to it (a TD retired, the
    // done queue) would be lost while the registers and the devices kept them. The save ran the frames
    // due before RAM was read (nc_dev_ohci_sync), and guest time stands still until it ends.
    pthread_mutex_lock(&g_lock);
    nc_rec_put(buf, &k_regs_rec, &g_ohci.r);
    for (NcUsbDev *root : g_ohci.root) {
        put_byte(buf, root != nullptr);
        if (!root)
            continue;
        NcUsbHubState hs;
        nc_usb_hub_state(root, &hs);
        nc_rec_put(buf, &k_dev_rec, root);
        nc_rec_put(buf, &k_hub_rec, &hs);
        for (uint32_t p = 1; p <= hs.nports; p++) {
            NcUsbDev *child = nc_usb_hub_child(root, p);
            put_byte(buf, child != nullptr);
            if (child)
                nc_rec_put(buf, &k_dev_rec, child);
        }
    }
    NcOhciClock clock = {g_ohci.frame_start, g_ohci.next_frame};
    nc_rec_put(buf, &k_clock_rec, &clock);
    pthread_mutex_unlock(&g_lock);
    return true;
}

// What a section holds for one root port.
struct SavedPort {
    uint8_t present;
    NcUsbDev dev;
    NcUsbHubState hub;
    uint8_t child_present[NC_USB_HUB_PORTS + 1];
    NcUsbDev child[NC_USB_HUB_PORTS + 1];
};

// A bool's byte as stored: anything but 0 or 1 is damage.
static bool byte_ok(const void *b)
{
    uint8_t v;
    memcpy(&v, b, 1);
    return v <= 1;
}

// What a device record can hold: the transfer inside its buffer, an address a bus can carry.
static bool dev_ok(const NcUsbDev *d)
{
    return d->len >= 0 && d->len <= NC_USB_BUF && d->pos >= 0 && d->pos <= d->len && d->pending_addr >= -1 &&
           d->pending_addr <= 127 && d->addr <= 127 && byte_ok(&d->in) && byte_ok(&d->data_stage) &&
           byte_ok(&d->stalled);
}

static bool read_port(NcRd *rd, SavedPort *sp, uint32_t version)
{
    nc_rd_get(rd, &sp->present, 1);
    if (!sp->present)
        return !rd->overrun;
    nc_rec_get(rd, &k_dev_rec, &sp->dev, version);
    nc_rec_get(rd, &k_hub_rec, &sp->hub, version);
    if (rd->overrun || sp->present != 1 || sp->hub.nports > NC_USB_HUB_PORTS || !dev_ok(&sp->dev))
        return false;
    for (uint32_t p = 1; p <= sp->hub.nports; p++) {
        nc_rd_get(rd, &sp->child_present[p], 1);
        if (sp->child_present[p])
            nc_rec_get(rd, &k_dev_rec, &sp->child[p], version);
        if (rd->overrun || sp->child_present[p] > 1 || (sp->child_present[p] && !dev_ok(&sp->child[p])))
            return false;
    }
    return true;
}

// The saved fields of a device record.
static void dev_restore(NcUsbDev *to, const NcUsbDev *from)
{
    to->addr = from->addr;
    to->config = from->config;
    memcpy(to->setup, from->setup, sizeof to->setup);
    memcpy(to->buf, from->buf, sizeof to->buf);
    to->len = from->len;
    to->pos = from->pos;
    to->in = from->in;
    to->data_stage = from->data_stage;
    to->stalled = from->stalled;
    to->pending_addr = from->pending_addr;
}

bool nc_usb_state_load(NcRd *rd, uint32_t version)
{
    static SavedPort saved[NC_OHCI_PORTS];   // under g_lock; too large for the stack of every caller
    pthread_mutex_lock(&g_lock);
    NcOhciRegs r = g_ohci.r;
    nc_rec_get(rd, &k_regs_rec, &r, version);
    bool ok = !rd->overrun && byte_ok(&r.irq) && r.done_count >= 0 && r.done_count <= 7;
    for (unsigned i = 0; i < NC_OHCI_PORTS && ok; i++) {
        saved[i] = {};
        ok = read_port(rd, &saved[i], version);
    }
    // Guest time stands where it was at the save until the guest runs again: the next frame comes due
    // within a frame of it. A clock no save could leave starts afresh, with no frames to catch up.
    uint64_t now = nc_ke_now_ns();
    NcOhciClock clock = {now, now + NC_OHCI_FRAME_NS};
    nc_rec_get(rd, &k_clock_rec, &clock, version);
    if (clock.next_frame + CLOCK_SLACK_NS < now || clock.next_frame > now + NC_OHCI_FRAME_NS ||
        clock.frame_start + NC_OHCI_FRAME_NS != clock.next_frame)
        clock = {now, now + NC_OHCI_FRAME_NS};
    ok = ok && !rd->overrun;
    if (!ok) {
        pthread_mutex_unlock(&g_lock);
        return false;
    }
    uint32_t before[NC_OHCI_PORTS];
    memcpy(before, g_ohci.r.port, sizeof before);
    g_ohci.r = r;
    unsigned changes = 0;
    for (unsigned i = 0; i < NC_OHCI_PORTS; i++) {
        NcUsbDev *root = g_ohci.root[i];
        const SavedPort &sp = saved[i];
        if (sp.present && root) {
            dev_restore(root, &sp.dev);
            nc_usb_hub_state_set(root, &sp.hub);
            for (uint32_t p = 1; p <= sp.hub.nports; p++) {
                NcUsbDev *child = nc_usb_hub_child(root, p);
                if (child && sp.child_present[p])
                    dev_restore(child, &sp.child[p]);
                if ((child != nullptr) != (sp.child_present[p] != 0) && p <= NC_USB_HUB_PORTS) {
                    nc_usb_hub_port_changed(root, p);
                    changes++;
                }
            }
        } else if (sp.present) {
            g_ohci.r.port[i] = (g_ohci.r.port[i] & ~(PS_CSC | PS_LSDA | PS_PES | PS_CCS)) | PS_CSC;
            changes++;
        } else if (root) {
            g_ohci.r.port[i] = before[i] | (root->low_speed ? PS_LSDA : 0) | PS_CCS | PS_CSC;
            changes++;
        }
    }
    if (changes) {
        g_ohci.r.intr_status |= IS_RHSC;
        nc_log(k_tag_state, "usb: %u port(s) changed since the state (controllers plugged in or out)", changes);
    }
    const NcOhciRegs &nr = g_ohci.r;
    g_ohci.r.irq = (nr.intr & MIE) && (nr.intr_status & nr.intr & ~MIE);
    nc_irq_set(NC_IRQ_OHCI, g_ohci.r.irq);
    g_ohci.frame_start = clock.frame_start;
    g_ohci.next_frame = clock.next_frame;
    if (g_thread)
        pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    return true;
}
