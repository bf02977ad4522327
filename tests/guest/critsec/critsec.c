/* Critical sections across threads: recursion and try-enter by the owner, a more important thread that
 * blocks on the section and gets it handed over at the owner's last leave, and three equal threads that
 * give the processor away inside the section without losing an update. */
#include "thread_start.h"
#include "xbox.h"

static RTL_CRITICAL_SECTION g_cs;
static LONG g_counter;

static void NTAPI contender(PVOID context)
{
    DbgPrint("contender: try-enter %d\n", RtlTryEnterCriticalSection(&g_cs));
    RtlEnterCriticalSection(&g_cs);
    DbgPrint("contender owns it: recursion %d, lock count %d, owner is the contender %d\n", g_cs.RecursionCount,
             g_cs.LockCount, g_cs.OwningThread == KeGetCurrentThread());
    RtlLeaveCriticalSection(&g_cs);
}

static void NTAPI adder(PVOID context)
{
    for (int i = 0; i < 3; i++) {
        RtlEnterCriticalSection(&g_cs);
        LONG seen = g_counter;
        NtYieldExecution();
        g_counter = seen + 1;
        RtlLeaveCriticalSection(&g_cs);
    }
}

int main(void)
{
    RtlInitializeCriticalSection(&g_cs);
    RtlEnterCriticalSection(&g_cs);
    DbgPrint("try-enter by the owner %d\n", RtlTryEnterCriticalSection(&g_cs));
    HANDLE thread = start_thread(contender, 9);
    DbgPrint("the contender waits: lock count %d, recursion %d\n", g_cs.LockCount, g_cs.RecursionCount);
    RtlLeaveCriticalSection(&g_cs);
    RtlLeaveCriticalSection(&g_cs);
    DbgPrint("after the hand-over: lock count %d, owner %p\n", g_cs.LockCount, g_cs.OwningThread);
    finish_thread(thread);

    HANDLE adders[3];
    for (int i = 0; i < 3; i++)
        adders[i] = start_thread(adder, 8);
    for (int i = 0; i < 3; i++)
        finish_thread(adders[i]);
    DbgPrint("three adders counted to %d\n", g_counter);
    return 0;
}
