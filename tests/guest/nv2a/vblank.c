/* Counts the GPU's vertical-blank interrupts over seconds of guest time, in the start-up 60 Hz mode
 * and after AvSetDisplayMode asks for a 50 Hz one. The routine acknowledges each one at the PCRTC. */
#include "xbox.h"
#include "nv2a_regs.h"

#define MODE_50HZ 0x40000000u

static KINTERRUPT g_interrupt;
static volatile LONG g_vblanks;

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(nv_rd(NV_PMC_INTR) & NV_PMC_INTR_PCRTC))
        return FALSE;
    nv_wr(NV_PCRTC_INTR, 1);
    g_vblanks++;
    return TRUE;
}

static LONG vblanks_in(LONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    LONG start = g_vblanks;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    return g_vblanks - start;
}

/* Three one-second counts after a settling tenth: a loaded host may delay the routine past a vertical
 * blank now and then (two then count as one), so the reader takes the best of them. */
static void seconds(const char *mode)
{
    vblanks_in(100);
    LONG a = vblanks_in(1000), b = vblanks_in(1000), c = vblanks_in(1000);
    DbgPrint("vblank: %s mode: %ld %ld %ld in one second each\n", mode, a, b, c);
}

int main(void)
{
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(NV2A_LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    DbgPrint("vblank: connect %u\n", KeConnectInterrupt(&g_interrupt));
    nv_wr(NV_PCRTC_INTR, 1);
    nv_wr(NV_PCRTC_INTR_EN, 1);
    nv_wr(NV_PMC_INTR_EN, 1);

    seconds("60 Hz");
    AvSetDisplayMode((PVOID)NV2A_BASE, 0, MODE_50HZ | 0x00010101u, 0x12, 640 * 4, 0);
    seconds("50 Hz");

    nv_wr(NV_PMC_INTR_EN, 0);
    DbgPrint("vblank: disconnect %u\n", KeDisconnectInterrupt(&g_interrupt));
    return 0;
}
