/* Two threads hand the turn back and forth through two synchronization events, then report the count.
 * The second line gives the time in performance-counter ticks for the benchmark. */
#include "xbox.h"

#define ROUNDS 20000

static KEVENT g_ping, g_pong;
static volatile LONG g_count;

static VOID NTAPI ponger(PVOID context)
{
    for (LONG i = 0; i < (LONG)context; i++) {
        KeWaitForSingleObject(&g_ping, Executive, KernelMode, FALSE, NULL);
        g_count++;
        KeSetEvent(&g_pong, 0, FALSE);
    }
    PsTerminateSystemThread(0);
}

int main(void)
{
    LONG rounds = ROUNDS;
    KeInitializeEvent(&g_ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g_pong, SynchronizationEvent, FALSE);
    HANDLE thread;
    if (PsCreateSystemThreadEx(&thread, 0, 0, 0, NULL, ponger, (PVOID)rounds, FALSE, FALSE, NULL) != 0)
        return -1;
    ULONGLONG t0 = KeQueryPerformanceCounter();
    for (LONG i = 0; i < rounds; i++) {
        KeSetEvent(&g_ping, 0, FALSE);
        KeWaitForSingleObject(&g_pong, Executive, KernelMode, FALSE, NULL);
    }
    ULONGLONG ticks = KeQueryPerformanceCounter() - t0;
    /* The thread's object is signalled once it ended. */
    NTSTATUS s = NtWaitForSingleObject(thread, FALSE, NULL);
    DbgPrint("pingpong: %d rounds, count %d, end wait %x\n", rounds, g_count, s);
    DbgPrint("pingpong-ticks: %u\n", (ULONG)ticks);
    return 0;
}
