/* Arms the PTIMER alarm 20 ms ahead of the GPU's timer and sees its interrupt come, not before the
 * alarm's time. */
#include "xbox.h"
#include "nv2a_regs.h"

static KINTERRUPT g_interrupt;
static volatile LONG g_fired;
static volatile ULONG g_fired_at;   /* the timer's low word in the routine */

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(nv_rd(NV_PMC_INTR) & NV_PMC_INTR_PTIMER))
        return FALSE;
    g_fired_at = nv_rd(NV_PTIMER_TIME_LO);
    nv_wr(NV_PTIMER_INTR, 1);
    g_fired++;
    return TRUE;
}

int main(void)
{
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(NV2A_LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);

    ULONG t0 = nv_rd(NV_PTIMER_TIME_LO), hi = nv_rd(NV_PTIMER_TIME_HI);
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL;   /* 1 ms */
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    ULONG t1 = nv_rd(NV_PTIMER_TIME_LO);
    DbgPrint("ptimer: the timer runs %u, low bits %lu, high word %u\n", (LONG)(t1 - t0) >= 1000000, t0 & 0x1F,
             hi < 0x20000000u);

    nv_wr(NV_PTIMER_INTR_EN, 1);
    nv_wr(NV_PMC_INTR_EN, 1);
    ULONG alarm = nv_rd(NV_PTIMER_TIME_LO) + 20000000u;
    nv_wr(NV_PTIMER_ALARM, alarm);
    LONG at_once = g_fired;
    delay.QuadPart = -10000LL * 300;   /* ample on a loaded host */
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    DbgPrint("ptimer: %ld at once, %ld after 300 ms, not early %u\n", at_once, g_fired, (LONG)(g_fired_at - alarm) >= 0);
    nv_wr(NV_PMC_INTR_EN, 0);
    KeDisconnectInterrupt(&g_interrupt);
    return 0;
}
