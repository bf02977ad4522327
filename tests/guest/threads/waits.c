/* Waits on several objects (any and all) with time-outs, semaphores with their limit and mutants with
 * their owner, each result printed. */
#include "xbox.h"

/* One thread walks through the cases in order and prints each status with the state left behind.
   The event cases build on each other: what one wait consumes or leaves set is the start of the
   next. Helper threads act while main is blocked, one setting the last missing event, the other
   competing for the mutant. */
static KEVENT g_a, g_b, g_c, g_go;
static KMUTANT g_mutant;
static HANDLE g_sem;

static LARGE_INTEGER ms(LONG n)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * n;
    return t;
}

static VOID NTAPI setter(PVOID context)
{
    LARGE_INTEGER t = ms(5);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    KeSetEvent(&g_c, 0, FALSE);
    PsTerminateSystemThread(0);
}

static VOID NTAPI contender(PVOID context)
{
    LARGE_INTEGER t = ms(5);
    /* Main keeps the mutant until g_go is set below, so this wait has to time out. */
    NTSTATUS s = KeWaitForSingleObject(&g_mutant, Executive, KernelMode, FALSE, &t);
    DbgPrint("contender: owned mutant %x\n", s);
    KeSetEvent(&g_go, 0, FALSE);
    s = KeWaitForSingleObject(&g_mutant, Executive, KernelMode, FALSE, NULL);
    DbgPrint("contender: mutant %x owner is me %d\n", s, g_mutant.OwnerThread == KeGetCurrentThread());
    KeReleaseMutant(&g_mutant, 0, FALSE, FALSE);
    PsTerminateSystemThread(0);
}

int main(void)
{
    PVOID objs[3] = {&g_a, &g_b, &g_c};
    KeInitializeEvent(&g_a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g_b, SynchronizationEvent, TRUE);
    KeInitializeEvent(&g_c, SynchronizationEvent, TRUE);
    /* g_b and g_c are both signalled; the lower index wins, so the result is 1 and only g_b is
       consumed, leaving 0 0 1. */
    NTSTATUS s = KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    DbgPrint("any: %x, states %d %d %d\n", s, g_a.Header.SignalState, g_b.Header.SignalState,
             g_c.Header.SignalState);

    KeSetEvent(&g_a, 0, FALSE);
    KeResetEvent(&g_c);
    LARGE_INTEGER t = ms(3);
    /* A wait for all consumes nothing until everything is signalled, so g_a stays set through the
       time-out. */
    s = KeWaitForMultipleObjects(3, objs, WaitAll, Executive, KernelMode, FALSE, &t, NULL);
    DbgPrint("all, one missing: %x, states %d %d %d\n", s, g_a.Header.SignalState, g_b.Header.SignalState,
             g_c.Header.SignalState);

    KeSetEvent(&g_b, 0, FALSE);
    HANDLE h;
    PsCreateSystemThreadEx(&h, 0, 0, 0, NULL, setter, NULL, FALSE, FALSE, NULL);
    s = KeWaitForMultipleObjects(3, objs, WaitAll, Executive, KernelMode, FALSE, NULL, NULL);
    DbgPrint("all, set later: %x, states %d %d %d\n", s, g_a.Header.SignalState, g_b.Header.SignalState,
             g_c.Header.SignalState);

    PVOID many[65];
    for (int i = 0; i < 65; i++)
        many[i] = &g_a;
    /* One above the kernel's limit of 64. g_a is clear and there is no time-out, so an accepted
       wait would never end. */
    s = KeWaitForMultipleObjects(65, many, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    DbgPrint("65 objects: %x\n", s);

    LONG prev = -1;
    NtCreateSemaphore(&g_sem, NULL, 1, 2);
    s = NtReleaseSemaphore(g_sem, 1, &prev);
    DbgPrint("semaphore release: %x, previous %d\n", s, prev);
    /* The count is already at its limit of 2 and a refused release leaves it there: two waits
       drain it, the third times out. */
    s = NtReleaseSemaphore(g_sem, 1, &prev);
    DbgPrint("semaphore past its limit: %x\n", s);
    NtWaitForSingleObject(g_sem, FALSE, NULL);
    NtWaitForSingleObject(g_sem, FALSE, NULL);
    t = ms(2);
    s = NtWaitForSingleObject(g_sem, FALSE, &t);
    DbgPrint("semaphore empty: %x\n", s);

    KeInitializeEvent(&g_go, NotificationEvent, FALSE);
    KeInitializeMutant(&g_mutant, TRUE);
    /* Main owns the mutant from initialisation (state 0). The recursive wait succeeds at once and
       lowers the state to -1, so it takes two releases, returning -1 and then 0. */
    s = KeWaitForSingleObject(&g_mutant, Executive, KernelMode, FALSE, NULL);
    DbgPrint("mutant again: %x, state %d\n", s, g_mutant.Header.SignalState);
    PsCreateSystemThreadEx(&h, 0, 0, 0, NULL, contender, NULL, FALSE, FALSE, NULL);
    KeWaitForSingleObject(&g_go, Executive, KernelMode, FALSE, NULL);
    prev = KeReleaseMutant(&g_mutant, 0, FALSE, FALSE);
    DbgPrint("mutant released once: previous %d\n", prev);
    prev = KeReleaseMutant(&g_mutant, 0, FALSE, FALSE);
    DbgPrint("mutant released twice: previous %d\n", prev);
    NtWaitForSingleObject(h, FALSE, NULL);
    DbgPrint("mutant at the end: state %d owner %p\n", g_mutant.Header.SignalState, g_mutant.OwnerThread);
    return 0;
}
