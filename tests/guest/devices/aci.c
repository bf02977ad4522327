/* The AC'97 controller as an audio library drives it: the codec is there (global status, vendor ID,
 * the codec access semaphore), then PCM out plays two buffers of 480 samples (5 ms each) from a
 * descriptor list, with completion interrupts on line 6. The routine reads the channel's status,
 * acknowledges it by writing the bits back (write one to clear) and so lowers the line. */
#include "xbox.h"

#define ACI 0xFEC00000u
#define PO 0x110u   /* PCM-out channel */
#define SR_HALTED 0x01
#define SR_INTS 0x1C
#define CR_RUN 0x01
#define CR_RESET 0x02
#define CR_IOCE 0x10
#define LINE 6
#define SAMPLES 480
#define WAIT_MS 30000   /* far beyond the 10 ms the buffers play: only a broken controller or a hang takes it */

static volatile UCHAR *const g_b = (volatile UCHAR *)ACI;
static volatile USHORT *reg16(ULONG o) { return (volatile USHORT *)(ACI + o); }
static volatile ULONG *reg32(ULONG o) { return (volatile ULONG *)(ACI + o); }

static KINTERRUPT g_interrupt;
static volatile LONG g_runs;
static volatile USHORT g_sr[2];
static volatile UCHAR g_civ[2];
static volatile ULONG g_glob[2];

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    ULONG civ_lvi_sr = *reg32(PO + 4);   /* one read: index and status as one moment saw them */
    USHORT sr = (USHORT)(civ_lvi_sr >> 16);
    if (g_runs < 2) {
        g_sr[g_runs] = sr;
        g_civ[g_runs] = (UCHAR)civ_lvi_sr;
        g_glob[g_runs] = *reg32(0x130);
    }
    g_runs++;
    *reg16(PO + 6) = sr & SR_INTS;
    return TRUE;
}

int main(void)
{
    ULONG glob = *reg32(0x130);
    USHORT vendor1 = *reg16(0x7C), vendor2 = *reg16(0x7E);
    UCHAR sem0 = g_b[0x134], sem1 = g_b[0x134];
    (void)*reg16(0x26);
    UCHAR sem2 = g_b[0x134];
    DbgPrint("aci: global status %08lx, vendor %04x %04x, semaphore %u %u, after a codec read %u\n", glob, vendor1,
             vendor2, sem0, sem1, sem2);

    ULONG *bdl = (ULONG *)MmAllocateContiguousMemory(4096);
    USHORT *pcm = (USHORT *)MmAllocateContiguousMemory(2 * 2 * SAMPLES);
    for (ULONG i = 0; i < 2 * SAMPLES; i++)
        pcm[i] = (USHORT)(i * 64);
    for (ULONG i = 0; i < 2; i++) {
        bdl[2 * i] = MmGetPhysicalAddress(pcm + i * SAMPLES);
        bdl[2 * i + 1] = SAMPLES | 0x80000000u;   /* interrupt on completion */
    }

    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    DbgPrint("aci: connect %u at irql %u\n", KeConnectInterrupt(&g_interrupt), irql);

    /* The controller plays in real time on a host thread: should that thread run late by a whole
     * buffer, both buffers complete back to back before the routine sees the first alone. Such a run
     * says nothing about the controller, so it is played again (at most three times). */
    LARGE_INTEGER ms;
    ms.QuadPart = -10000;
    for (int attempt = 0; attempt < 3; attempt++) {
        g_b[PO + 0xB] = CR_RESET;
        g_runs = 0;
        g_sr[0] = g_sr[1] = 0;
        *reg32(PO) = MmGetPhysicalAddress(bdl);
        g_b[PO + 5] = 1;                    /* last valid index */
        g_b[PO + 0xB] = CR_RUN | CR_IOCE;
        for (int i = 0; i < WAIT_MS && g_runs < 2 && !(g_runs == 1 && (g_sr[0] & SR_HALTED)); i++)
            KeDelayExecutionThread(KernelMode, FALSE, &ms);
        if (!(g_sr[0] & SR_HALTED))
            break;
    }
    DbgPrint("aci: %ld interrupts: status %02x then %02x, current %u then %u, global status %08lx then %08lx\n",
             g_runs, g_sr[0], g_sr[1], g_civ[0], g_civ[1], g_glob[0], g_glob[1]);
    /* Halted at the last valid index, its interrupt bits cleared by the routine. */
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
    DbgPrint("aci: after: status %04x, samples left %u, global status %08lx, interrupts %ld\n", *reg16(PO + 6),
             *reg16(PO + 8), *reg32(0x130), g_runs);
    KeDisconnectInterrupt(&g_interrupt);
    return 0;
}
