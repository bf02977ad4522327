/* IRQL, thread priorities and the interlocked exports as a title uses them; every result goes to the
 * debug output, where the test compares it. A worker made more important than main runs as soon as it
 * is resumed. */
#include "xbox.h"

static void NTAPI worker(PVOID context)
{
    DbgPrint("worker runs at base %d\n", KeQueryBasePriorityThread(KeGetCurrentThread()));
}

int main(void)
{
    KIRQL old = KfRaiseIrql(2);
    DbgPrint("raise: %u to %u\n", old, KeGetCurrentIrql());
    old = KeRaiseIrqlToSynchLevel();
    DbgPrint("synch: %u to %u\n", old, KeGetCurrentIrql());
    KfLowerIrql(0);
    old = KeRaiseIrqlToDpcLevel();
    DbgPrint("dpc: %u to %u\n", old, KeGetCurrentIrql());
    KfLowerIrql(old);
    DbgPrint("lowered to %u\n", KeGetCurrentIrql());

    volatile LONG v = 5;
    LONG inc = InterlockedIncrement(&v);
    LONG dec = InterlockedDecrement(&v);
    LONG xchg = InterlockedExchange(&v, -3);
    LONG add = InterlockedExchangeAdd(&v, 10);
    LONG miss = InterlockedCompareExchange(&v, 1, 6);
    LONG hit = InterlockedCompareExchange(&v, 1, 7);
    DbgPrint("interlocked: %d %d %d %d %d %d, now %d\n", inc, dec, xchg, add, miss, hit, v);

    PVOID me = KeGetCurrentThread();
    LONG base = KeQueryBasePriorityThread(me);
    LONG prev = KeSetBasePriorityThread(me, 2);
    DbgPrint("base: %d, set returned %d, now %d\n", base, prev, KeQueryBasePriorityThread(me));
    prev = KeSetPriorityThread(me, 8);
    ULONG was_off = KeSetDisableBoostThread(me, TRUE);
    ULONG then_off = KeSetDisableBoostThread(me, FALSE);
    DbgPrint("priority was %d; boosts were %s, then %s\n", prev, was_off ? "off" : "on", then_off ? "off" : "on");

    HANDLE thread;
    PVOID object;
    if (PsCreateSystemThreadEx(&thread, 0, 0, 0, NULL, worker, NULL, TRUE, FALSE, NULL) != STATUS_SUCCESS ||
        ObReferenceObjectByHandle(thread, NULL, &object) != STATUS_SUCCESS)
        return 1;
    KeSetPriorityThread(object, 12);
    ObfDereferenceObject(object);
    DbgPrint("main resumes the worker\n");
    NtResumeThread(thread, NULL);
    DbgPrint("main runs again after it\n");
    NtClose(thread);
    return 0;
}
