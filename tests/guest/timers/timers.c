/* Timers and DPCs as a title uses them: a one-shot timer with a DPC, a periodic one stopped from its own
 * DPC after five ticks, a periodic one whose firing comes late because the CPU stalls without entering
 * the kernel (it fires once, not in a burst), cancelling, the DPC queue at raised IRQL, and the Nt timer
 * exports. The waits on timers let guest time pass. */
#include "xbox.h"

/* Main arms one timer or DPC at a time, lets it run, and prints what the DPC routines recorded in
   the shared counters. The routines only note facts, except the periodic one, which also stops its
   timer and wakes main through g_done. Each counter is read after a wait, a yield or an IRQL
   change that gives its DPC the chance to run. */
static KTIMER g_once, g_tick, g_late, g_cancelled;
static KDPC g_once_dpc, g_tick_dpc, g_late_dpc, g_queued_dpc;
static KEVENT g_done;
static volatile LONG g_once_runs, g_ticks, g_late_runs, g_queued_runs;
/* Start at -1, which neither value takes in a DPC, so a routine that never ran shows in the
   output. */
static volatile LONG g_dpc_irql = -1, g_dpc_executing = -1;
static volatile ULONG g_dpc_context, g_queued_args;

static LARGE_INTEGER ms(LONG n)
{
    LARGE_INTEGER t;
    /* Negative means relative to now, in 100 ns units: ms(2) is -20000. */
    t.QuadPart = -10000LL * n;
    return t;
}

static ULONGLONG rdtsc(void)
{
    ULONGLONG v;
    /* On 32-bit x86 "=A" is the EDX:EAX pair, where rdtsc leaves its two halves. */
    __asm__ volatile("rdtsc" : "=A"(v));
    return v;
}

static VOID NTAPI once_dpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    g_once_runs++;
    g_dpc_irql = KeGetCurrentIrql();
    g_dpc_executing = KeIsExecutingDpc();
    g_dpc_context = (ULONG)context;
}

static VOID NTAPI tick_dpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    if (++g_ticks == 5) {
        /* Cancel before signalling: main prints the tick count and the armed flag as soon as
           g_done wakes it. */
        KeCancelTimer(&g_tick);
        KeSetEvent(&g_done, 0, FALSE);
    }
}

static VOID NTAPI late_dpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    g_late_runs++;
}

static VOID NTAPI queued_dpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    g_queued_runs++;
    g_queued_args = (ULONG)a1 + (ULONG)a2;
}

int main(void)
{
    KeInitializeEvent(&g_done, NotificationEvent, FALSE);

    KeInitializeTimerEx(&g_once, NotificationTimer);
    KeInitializeDpc(&g_once_dpc, once_dpc, (PVOID)0x1234);
    BOOLEAN was = KeSetTimer(&g_once, ms(2), &g_once_dpc);
    NTSTATUS s = KeWaitForSingleObject(&g_once, Executive, KernelMode, FALSE, NULL);
    DbgPrint("one-shot: was armed %d, wait %x, signalled %d, armed %d; dpc ran %d time at irql %d, executing %d, "
             "context %x\n",
             was, s, g_once.Header.SignalState, g_once.Header.Inserted, g_once_runs, g_dpc_irql, g_dpc_executing,
             g_dpc_context);

    KeInitializeTimerEx(&g_tick, SynchronizationTimer);
    KeInitializeDpc(&g_tick_dpc, tick_dpc, NULL);
    KeSetTimerEx(&g_tick, ms(2), 2, &g_tick_dpc);
    KeWaitForSingleObject(&g_done, Executive, KernelMode, FALSE, NULL);
    DbgPrint("periodic: %d ticks, then cancelled from its dpc (armed %d); executing a dpc now %d\n", g_ticks,
             g_tick.Header.Inserted, KeIsExecutingDpc());

    /* The time-stamp rate, from a 2 ms wait, to stall about 10 ms without a kernel call. */
    ULONGLONG c0 = rdtsc();
    LARGE_INTEGER t = ms(2);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    /* The delay may last longer than 2 ms; that only raises the rate and lengthens the stall. */
    ULONGLONG per_ms = (rdtsc() - c0) / 2;
    KeInitializeTimerEx(&g_late, NotificationTimer);
    KeInitializeDpc(&g_late_dpc, late_dpc, NULL);
    KeSetTimerEx(&g_late, ms(2), 2, &g_late_dpc);
    c0 = rdtsc();
    while (rdtsc() - c0 < 10 * per_ms)
        ;
    /* Taken before the yields, the first kernel calls since the stall began, so firings delivered
       late count in the difference and not here. */
    LONG during = g_late_runs;
    NtYieldExecution();
    NtYieldExecution();
    NtYieldExecution();
    LONG after = g_late_runs;
    KeCancelTimer(&g_late);
    DbgPrint("late periodic: %d firings during the stall, %d right after it\n", during, after - during);

    KeInitializeTimerEx(&g_cancelled, NotificationTimer);
    KeSetTimer(&g_cancelled, ms(3), NULL);
    BOOLEAN first = KeCancelTimer(&g_cancelled), second = KeCancelTimer(&g_cancelled);
    t = ms(6);
    /* Twice the timer's 3 ms, so a time-out here shows that the cancelled timer did not fire. */
    s = KeWaitForSingleObject(&g_cancelled, Executive, KernelMode, FALSE, &t);
    DbgPrint("cancel: %d then %d, wait %x, signalled %d\n", first, second, s, g_cancelled.Header.SignalState);

    KeInitializeDpc(&g_queued_dpc, queued_dpc, NULL);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    BOOLEAN q1 = KeInsertQueueDpc(&g_queued_dpc, (PVOID)1, (PVOID)2);
    /* The DPC is still queued, since it cannot run at this IRQL, so this insert is refused. The
       first remove then succeeds and the second finds nothing. Only the later insert with 10 and
       20 survives to run when the IRQL drops, giving 30. */
    BOOLEAN q2 = KeInsertQueueDpc(&g_queued_dpc, (PVOID)3, (PVOID)4);
    BOOLEAN r1 = KeRemoveQueueDpc(&g_queued_dpc), r2 = KeRemoveQueueDpc(&g_queued_dpc);
    KeInsertQueueDpc(&g_queued_dpc, (PVOID)10, (PVOID)20);
    LONG held = g_queued_runs;
    KfLowerIrql(old);
    DbgPrint("dpc queue: insert %d %d, remove %d %d; ran %d at irql 2, %d after lowering, arguments %u\n", q1, q2,
             r1, r2, held, g_queued_runs, g_queued_args);

    HANDLE h;
    /* 7 is neither TRUE nor FALSE, so an output the call did not write stands out. */
    BOOLEAN previous = 7, current = 7;
    TIMER_BASIC_INFORMATION info;
    NtCreateTimer(&h, NULL, NotificationTimer);
    t = ms(3);
    NtSetTimerEx(h, &t, NULL, KernelMode, NULL, FALSE, 0, &previous);
    NtQueryTimer(h, &info);
    /* The remaining time is a positive count of 100 ns units, at most the 30000 that ms(3) asked
       for. */
    LONG pending = info.RemainingTime.QuadPart > 0 && info.RemainingTime.QuadPart <= 30000;
    BOOLEAN state = info.TimerState;
    s = NtWaitForSingleObject(h, FALSE, NULL);
    NtQueryTimer(h, &info);
    NtCancelTimer(h, &current);
    DbgPrint("nt timer: previous %d, pending %d state %d, wait %x, then remaining %d state %d, cancel saw %d\n",
             previous, pending, state, s, (LONG)info.RemainingTime.QuadPart, info.TimerState, current);
    NtClose(h);
    return 0;
}
