/* An interrupt routine on line 10 (IRQL 16) and the DPC it queues. The line belongs to a test device
 * behind I/O port 0xE0: writing 1 raises it, writing 0 lowers it (the routine quiets the device so). */
#include "xbox.h"

#define LINE 10
#define DEVICE_PORT 0xE0

static KINTERRUPT g_interrupt;
static KDPC g_dpc;
static volatile LONG g_isr_runs, g_isr_irql, g_isr_context, g_dpc_runs, g_dpc_irql, g_dpc_arg;

static void device_line(UCHAR level)
{
    __asm__ volatile("outb %0, %1" : : "a"(level), "i"(DEVICE_PORT));
}

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    g_isr_irql = KeGetCurrentIrql();
    g_isr_context = (LONG)context;
    g_isr_runs++;
    device_line(0);
    KeInsertQueueDpc(&g_dpc, context, NULL);
    return TRUE;
}

static VOID NTAPI dpc(PKDPC d, PVOID context, PVOID arg1, PVOID arg2)
{
    g_dpc_irql = KeGetCurrentIrql();
    g_dpc_arg = (LONG)arg1;
    g_dpc_runs++;
}

static BOOLEAN NTAPI synchronized(PVOID context)
{
    *(volatile LONG *)context = KeGetCurrentIrql();
    return TRUE;
}

int main(void)
{
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(LINE, &irql);
    DbgPrint("isr: vector %lu, irql %u\n", vector, irql);
    KeInitializeDpc(&g_dpc, dpc, NULL);
    KeInitializeInterrupt(&g_interrupt, isr, (PVOID)7, vector, irql, LevelSensitive, FALSE);
    BOOLEAN first = KeConnectInterrupt(&g_interrupt);
    DbgPrint("isr: connect %u, again %u\n", first, KeConnectInterrupt(&g_interrupt));

    /* Above the line's IRQL the line waits; lowering the IRQL lets it in at the next kernel entry. */
    KIRQL old = KfRaiseIrql(23);
    device_line(1);
    KeQueryPerformanceCounter();
    LONG held = g_isr_runs;
    KfLowerIrql(old);
    KeQueryPerformanceCounter();
    DbgPrint("isr: at irql 23 %ld runs; lowered: %ld run at irql %ld, context %ld\n", held, g_isr_runs, g_isr_irql,
             g_isr_context);
    DbgPrint("isr: dpc %ld run at irql %ld, argument %ld\n", g_dpc_runs, g_dpc_irql, g_dpc_arg);

    /* At IRQL 0 the line is taken at once. */
    device_line(1);
    DbgPrint("isr: at irql 0 %ld runs, dpc %ld\n", g_isr_runs, g_dpc_runs);

    volatile LONG sync_irql = -1;
    BOOLEAN sync = KeSynchronizeExecution(&g_interrupt, synchronized, (PVOID)&sync_irql);
    DbgPrint("isr: synchronized %u at irql %ld, back at %u\n", sync, sync_irql, KeGetCurrentIrql());

    first = KeDisconnectInterrupt(&g_interrupt);
    DbgPrint("isr: disconnect %u, again %u\n", first, KeDisconnectInterrupt(&g_interrupt));
    device_line(1);
    KeQueryPerformanceCounter();
    DbgPrint("isr: disconnected %ld runs\n", g_isr_runs);
    device_line(0);
    return 0;
}
