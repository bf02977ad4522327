/* A small OHCI driver, as a title's USB stack drives the controller: reset, the HCCA and the lists,
 * the root ports, then for each connected port the hub (addresses, device, configuration, string and
 * hub descriptors, port power, reset and change bits, its status-change endpoint) and the gamepad on
 * the hub's port 1 (descriptors, configuration, the XID descriptor). It then reads input reports from
 * the interrupt endpoint until the pad script's second step shows, and sends rumble both ways (an
 * interrupt OUT report and SET_REPORT). Transfers complete by polling the endpoint's head pointer. */
#include "xbox.h"

#define OHCI 0xFED00000u
#define R_CONTROL 0x04
#define R_CMDSTATUS 0x08
#define R_INTSTATUS 0x0C
#define R_HCCA 0x18
#define R_CTRL_HEAD 0x20
#define R_FMINTERVAL 0x34
#define R_FMNUMBER 0x3C
#define R_RHDESCA 0x48
#define R_PORT(n) (0x50 + 4 * (n))   /* n = 1..4 */
#define ED_SKIP 0x4000u
#define TD_R 0x40000u
#define TD_SETUP 0u
#define TD_OUT (1u << 19)
#define TD_IN (2u << 19)
#define TD_T(t) ((t) << 24)
#define TD_DI_NONE (7u << 21)
#define WAIT_MS 60000   /* only against a hang: every wait ends on the controller's or the host's progress */

static volatile ULONG *reg(ULONG o) { return (volatile ULONG *)(OHCI + o); }

typedef volatile ULONG Desc[4];

static UCHAR *g_mem;          /* one contiguous page: HCCA, EDs, TDs, buffers */
static volatile ULONG *g_hcca;
static Desc *g_ctrl_ed, *g_int_ed;
static Desc *g_td;            /* TDs 0..3 control, 4..5 interrupt */
static UCHAR *g_setup, *g_data, *g_idata;
static ULONG g_next_addr = 1;

static ULONG pa(volatile void *p) { return MmGetPhysicalAddress((PVOID)p); }

static void delay_ms(int ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

static void td_init(Desc *td, ULONG flags, volatile void *buf, ULONG len, Desc *next)
{
    (*td)[0] = flags | (0xFu << 28);
    (*td)[1] = len ? pa(buf) : 0;
    (*td)[2] = pa(next);
    (*td)[3] = len ? pa(buf) + len - 1 : 0;
}

/* Arms ed with the TD chain first..tail (skipped while it changes) and waits until it ran dry or
 * halted. Returns the first non-zero condition code, 0 when all went through, -1 on a time-out. */
static int run_ed(Desc *ed, ULONG ed0, Desc *first, Desc *tail, int ntds)
{
    (*ed)[0] = ed0 | ED_SKIP;
    (*ed)[1] = pa(tail);
    (*ed)[2] = pa(first);
    (*ed)[0] = ed0;
    *reg(R_CMDSTATUS) = 2;   /* control list filled */
    for (int i = 0; i < WAIT_MS; i++) {
        ULONG head = (*ed)[2];
        if ((head & ~0xFu) == pa(tail) || (head & 1))
            break;
        delay_ms(1);
    }
    ULONG head = (*ed)[2];
    if ((head & ~0xFu) != pa(tail) && !(head & 1))
        return -1;
    for (int i = 0; i < ntds; i++) {
        ULONG cc = first[i][0] >> 28;
        if (cc)
            return (int)cc;
    }
    return 0;
}

/* A control transfer to addr: SETUP, data of len bytes (in or out), status. Returns the CC; *moved
 * gets the data stage's byte count. */
static int control(ULONG addr, ULONG mps, UCHAR type, UCHAR req, USHORT value, USHORT index, USHORT len,
                   ULONG *moved)
{
    UCHAR s[8] = {type, req, (UCHAR)value, (UCHAR)(value >> 8), (UCHAR)index, (UCHAR)(index >> 8), (UCHAR)len,
                  (UCHAR)(len >> 8)};
    for (int i = 0; i < 8; i++)
        g_setup[i] = s[i];
    int in = (type & 0x80) != 0;
    Desc *t = g_td;
    int n = 0;
    td_init(&t[n], TD_SETUP | TD_T(2) | TD_DI_NONE, g_setup, 8, &t[n + 1]);
    n++;
    if (len) {
        td_init(&t[n], (in ? TD_IN | TD_R : TD_OUT) | TD_T(3) | TD_DI_NONE, g_data, len, &t[n + 1]);
        n++;
    }
    td_init(&t[n], (in && len ? TD_OUT : TD_IN) | TD_T(3), 0, 0, &t[n + 1]);
    n++;
    int cc = run_ed(g_ctrl_ed, addr | mps << 16, &t[0], &t[n], n);
    if (moved) {
        ULONG cbp = t[1][1];
        *moved = !len ? 0 : cbp ? cbp - pa(g_data) : len;
    }
    return cc;
}

/* One interrupt transfer on endpoint ep of addr through the periodic list. */
static int interrupt(ULONG addr, ULONG ep, int in, ULONG len, ULONG *moved)
{
    Desc *t = g_td + 4;
    td_init(&t[0], (in ? TD_IN | TD_R : TD_OUT), g_idata, len, &t[1]);
    int cc = run_ed(g_int_ed, addr | ep << 7 | (in ? 2u : 1u) << 11 | 32u << 16, &t[0], &t[1], 1);
    if (moved)
        *moved = t[0][1] ? t[0][1] - pa(g_idata) : len;
    return cc;
}

static void string_of(ULONG addr, ULONG mps, UCHAR index, char *out)
{
    ULONG got = 0;
    int cc = control(addr, mps, 0x80, 6, 0x0300 | index, 0x0409, 64, &got);
    int n = 0;
    if (!cc)
        for (ULONG i = 2; i + 1 < got && n < 40; i += 2)
            out[n++] = (char)g_data[i];
    if (cc)
        out[n++] = '!';   /* stalled */
    out[n] = 0;
}

static USHORT w(const UCHAR *p) { return (USHORT)(p[0] | p[1] << 8); }

/* Reset at address 0, a new address, the descriptors. Returns the address (0 on failure). */
static ULONG enumerate(const char *what, ULONG root, ULONG mps0)
{
    ULONG got = 0;
    int cc = control(0, mps0, 0x80, 6, 0x0100, 0, 8, &got);
    ULONG mps = g_data[7];
    ULONG addr = g_next_addr++;
    int cc2 = control(0, mps0, 0x00, 5, (USHORT)addr, 0, 0, 0);
    ULONG got18 = 0, gotcfg = 0, gotall = 0;
    int cc3 = control(addr, mps, 0x80, 6, 0x0100, 0, 18, &got18);
    DbgPrint("%s %lu: first 8 bytes cc %d (%lu), ep0 %lu; address %lu cc %d; device cc %d (%lu): usb %04x class %u "
             "vendor %04x product %04x\n",
             what, root, cc, got, mps, addr, cc2, cc3, got18, w(g_data + 2), g_data[4], w(g_data + 8), w(g_data + 10));
    control(addr, mps, 0x80, 6, 0x0200, 0, 9, &gotcfg);
    USHORT total = w(g_data + 2);
    control(addr, mps, 0x80, 6, 0x0200, 0, total, &gotall);
    UCHAR iclass = g_data[9 + 5], neps = g_data[9 + 4];
    char product[48], maker[48];
    string_of(addr, mps, 2, product);
    string_of(addr, mps, 1, maker);
    ULONG g0 = 0;
    control(addr, mps, 0x80, 6, 0x0300, 0, 4, &g0);
    ULONG langs = w(g_data + 2);
    int cc4 = control(addr, mps, 0x00, 9, 1, 0, 0, 0);
    ULONG one = 0;
    control(addr, mps, 0x80, 8, 0, 0, 1, &one);
    DbgPrint("%s %lu: configuration %lu of %u bytes, interface class %02x, endpoints %u; strings '%s' '%s' lang %04lx; "
             "set configuration cc %d, now %u\n",
             what, root, gotall, total, iclass, neps, product, maker, langs, cc4, g_data[0]);
    return addr;
}

static ULONG port_status(ULONG hub, USHORT port)
{
    ULONG got = 0;
    control(hub, 8, 0xA3, 0, 0, port, 4, &got);
    return (ULONG)w(g_data) << 16 | w(g_data + 2);
}

static void pad(ULONG root)
{
    ULONG hub = enumerate("hub", root, 8);
    ULONG got = 0;
    control(hub, 8, 0xA0, 6, 0x2900, 0, 9, &got);
    ULONG nports = g_data[2];
    ULONG change = 0, moved = 0;
    int icc = interrupt(hub, 1, 1, 1, &moved);
    change = g_idata[0];
    ULONG before = port_status(hub, 1);
    control(hub, 8, 0x23, 1, 16, 1, 0, 0);   /* clear C_PORT_CONNECTION */
    control(hub, 8, 0x23, 3, 8, 1, 0, 0);    /* PORT_POWER */
    control(hub, 8, 0x23, 3, 4, 1, 0, 0);    /* PORT_RESET */
    ULONG after = port_status(hub, 1);
    control(hub, 8, 0x23, 1, 20, 1, 0, 0);   /* clear C_PORT_RESET */
    ULONG cleared = port_status(hub, 1);
    int cc9 = control(hub, 8, 0xA3, 0, 0, 9, 4, 0);
    DbgPrint("hub %lu: %lu ports; status change cc %d (%lu) %02lx; port 1 %08lx, after reset %08lx, cleared %08lx; port "
             "9 cc %d\n",
             root, nports, icc, moved, change, before, after, cleared, cc9);

    ULONG padaddr = enumerate("pad", root, 64);
    int xcc = control(padaddr, 64, 0xC1, 6, 0x4200, 0, 16, &got);
    DbgPrint("pad %lu: xid descriptor cc %d (%lu): %02x %02x in %u out %u\n", root, xcc, got, g_data[0], g_data[1], g_data[6],
             g_data[7]);
}

static void report(const char *when)
{
    ULONG moved = 0;
    int cc = interrupt(g_next_addr - 1, 2, 1, 20, &moved);
    const UCHAR *r = g_idata;
    DbgPrint("pad: %s cc %d (%lu) %02x %02x buttons %04x analog %02x %02x %02x %02x %02x %02x %02x %02x sticks %d %d "
             "%d %d\n",
             when, cc, moved, r[0], r[1], w(r + 2), r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], (short)w(r + 12),
             (short)w(r + 14), (short)w(r + 16), (short)w(r + 18));
}

int main(void)
{
    g_mem = (UCHAR *)MmAllocateContiguousMemory(4096);
    for (int i = 0; i < 4096; i++)
        g_mem[i] = 0;
    g_hcca = (volatile ULONG *)g_mem;                 /* 256 bytes, 256-aligned */
    g_ctrl_ed = (Desc *)(g_mem + 0x100);
    g_int_ed = (Desc *)(g_mem + 0x110);
    g_td = (Desc *)(g_mem + 0x200);                   /* 8 TDs */
    g_setup = g_mem + 0x300;
    g_data = g_mem + 0x400;                           /* 512 bytes */
    g_idata = g_mem + 0x600;

    *reg(R_CMDSTATUS) = 1;   /* software reset: suspended, registers at their defaults */
    ULONG ctl = *reg(R_CONTROL), fm = *reg(R_FMINTERVAL), ndp = *reg(R_RHDESCA) & 0xFF;
    ULONG frame0 = *reg(R_FMNUMBER);
    (*g_ctrl_ed)[0] = ED_SKIP;
    (*g_int_ed)[0] = ED_SKIP;
    for (int i = 0; i < 32; i++)
        g_hcca[i] = pa(g_int_ed);
    *reg(R_HCCA) = pa(g_hcca);
    *reg(R_CTRL_HEAD) = pa(g_ctrl_ed);
    *reg(R_INTSTATUS) = 0xFFFFFFFFu;
    *reg(R_CONTROL) = 0x80 | 0x10 | 0x04;   /* operational, control and periodic lists */
    ULONG frames = 0;
    for (int i = 0; i < WAIT_MS && !frames; i++) {   /* the frame thread may start late on a busy host */
        delay_ms(1);
        frames = *reg(R_FMNUMBER);
    }
    DbgPrint("ohci: revision %02lx, after reset control %08lx fminterval %08lx frame %lu, %lu root ports; running %d\n",
             *reg(0), ctl, fm, frame0, ndp, frames > 0);
    DbgPrint("ohci: root ports %08lx %08lx %08lx %08lx\n", *reg(R_PORT(1)), *reg(R_PORT(2)), *reg(R_PORT(3)),
             *reg(R_PORT(4)));

    ULONG last = 0;
    for (ULONG p = 1; p <= 4; p++) {
        if (!(*reg(R_PORT(p)) & 1))
            continue;
        *reg(R_PORT(p)) = 0x10000;   /* clear the connect change */
        *reg(R_PORT(p)) = 0x10;      /* reset; enables the port */
        ULONG st = *reg(R_PORT(p));
        *reg(R_PORT(p)) = 0x100000;  /* clear the reset change */
        DbgPrint("ohci: port %lu after reset %08lx, then %08lx\n", p, st, *reg(R_PORT(p)));
        pad(p);
        last = p;
    }
    if (!last)
        return 1;
    ULONG wdh = *reg(R_INTSTATUS) & 2, done = g_hcca[0x84 / 4];
    DbgPrint("ohci: done queue written %d, head in the page %d\n", wdh != 0, (done & ~0xFFFu) == pa(g_mem));

    /* The script presses its first step from the first report on, its second 300 ms later. */
    report("first");
    USHORT first = w(g_idata + 2);
    for (int i = 0; i < WAIT_MS / 10 && w(g_idata + 2) == first; i++) {
        delay_ms(10);
        ULONG moved = 0;
        interrupt(g_next_addr - 1, 2, 1, 20, &moved);
    }
    report("later");
    UCHAR rumble[6] = {0x00, 0x06, 0x34, 0x12, 0x78, 0x56};
    for (int i = 0; i < 6; i++)
        g_idata[i] = rumble[i];
    ULONG moved = 0;
    int occ = interrupt(g_next_addr - 1, 2, 0, 6, &moved);
    UCHAR rumble2[6] = {0x00, 0x06, 0xFF, 0xFF, 0x00, 0x00};
    for (int i = 0; i < 6; i++)
        g_data[i] = rumble2[i];
    int scc = control(g_next_addr - 1, 64, 0x21, 9, 0x0200, 0, 6, 0);
    int bad = control(g_next_addr - 1, 64, 0xA1, 1, 0x0101, 0, 20, 0);
    DbgPrint("pad: rumble out cc %d (%lu), set report cc %d, get report 0101 cc %d\n", occ, moved, scc, bad);
    return 0;
}
