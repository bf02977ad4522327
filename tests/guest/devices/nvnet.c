/* The network card as a network driver drives it: the MAC address, the PHY started through the kernel
 * (auto-negotiation, then the link-change interrupt on line 4), a transmit and a receive descriptor
 * ring in contiguous memory, one frame sent and the answer that the test's peer sends back received
 * into the ring, each with its interrupt, acknowledged by writing the status bits back. */
#include "xbox.h"

#define NV 0xFEF00000u
#define LINE 4
#define IRQ_RX 0x02
#define IRQ_TX 0x10
#define IRQ_LINK 0x40
#define OWN 0x8000
#define LAST 0x0001
#define WAIT_MS 30000   /* far beyond the 250 ms of auto-negotiation and a loopback round trip: only a hang */

static volatile ULONG *reg(ULONG o) { return (volatile ULONG *)(NV + o); }

static KINTERRUPT g_interrupt;
static volatile LONG g_rx, g_tx, g_link;

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    ULONG status = *reg(0);
    g_rx += (status & IRQ_RX) != 0;
    g_tx += (status & IRQ_TX) != 0;
    g_link += (status & IRQ_LINK) != 0;
    *reg(0) = status;   /* write one to clear: the line drops */
    return TRUE;
}

static void wait_for(volatile LONG *count)
{
    LARGE_INTEGER ms;
    ms.QuadPart = -10000;
    for (int i = 0; i < WAIT_MS && !*count; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &ms);
}

int main(void)
{
    DbgPrint("nvnet: link state %lu\n", PhyGetLinkState(FALSE));
    *reg(0xA8) = 0x4EF25000u;   /* 00:50:f2:4e:45:54 */
    *reg(0xAC) = 0x5445u;

    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    *reg(0x004) = IRQ_RX | IRQ_TX | IRQ_LINK;
    PhyInitialize(FALSE, NULL);
    *reg(0x190) = (1 << 5) | 1;   /* MII read of the PHY status right after: negotiating */
    ULONG negotiating = *reg(0x194);
    wait_for(&g_link);
    *reg(0x190) = (1 << 5) | 1;
    DbgPrint("nvnet: PHY status %04lx then %04lx, link interrupts %ld\n", negotiating & 0x24, *reg(0x194) & 0x24,
             g_link);

    UCHAR *mem = (UCHAR *)MmAllocateContiguousMemory(16384);
    ULONG *tx = (ULONG *)mem, *rx = (ULONG *)(mem + 64);
    UCHAR *txbuf = mem + 4096, *rxbuf = mem + 8192;
    for (int i = 0; i < 4; i++) {
        rx[2 * i] = MmGetPhysicalAddress(rxbuf + 2048 * (i & 1));
        rx[2 * i + 1] = (ULONG)OWN << 16 | 1535;
    }
    *reg(0x100) = MmGetPhysicalAddress(tx);
    *reg(0x104) = MmGetPhysicalAddress(rx);
    *reg(0x108) = 3u << 16 | 3u;
    *reg(0x144) = 0x10;   /* both rings to their bases */
    *reg(0x084) = 1;
    *reg(0x094) = 1;

    static const UCHAR head[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x50, 0xF2, 0x4E, 0x45, 0x54, 0x08, 0x00};
    for (int i = 0; i < 60; i++)
        txbuf[i] = i < 14 ? head[i] : (UCHAR)i;
    tx[0] = MmGetPhysicalAddress(txbuf);
    tx[1] = (ULONG)(OWN | LAST) << 16 | 59;
    *reg(0x144) = 1;   /* kick */
    wait_for(&g_tx);
    wait_for(&g_rx);
    USHORT len = (USHORT)rx[1], flags = (USHORT)(rx[1] >> 16);
    int same = 1;
    for (int i = 14; i < 60; i++)
        same &= rxbuf[i] == txbuf[i];
    DbgPrint("nvnet: sent %ld (descriptor flags %04lx), received %ld: %u bytes, flags %04x, to %02x:%02x from "
             "%02x:%02x, payload %s\n",
             g_tx, tx[1] >> 16, g_rx, len, flags, rxbuf[4], rxbuf[5], rxbuf[10], rxbuf[11],
             same ? "echoed" : "different");
    KeDisconnectInterrupt(&g_interrupt);
    return 0;
}
