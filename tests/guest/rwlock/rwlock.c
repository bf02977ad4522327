/* Reader-writer locks across threads: a writer that waits for two readers holds back a later reader,
 * and a writer's release lets every waiting reader in at once. Threads more important than main run as
 * soon as they are resumed and print when they are inside. */
#include "xbox.h"

static ERWLOCK g_rw;

static HANDLE start(PKSTART_ROUTINE routine, KPRIORITY priority)
{
    HANDLE thread;
    PVOID object;
    if (PsCreateSystemThreadEx(&thread, 0, 0, 0, NULL, routine, NULL, TRUE, FALSE, NULL) != STATUS_SUCCESS ||
        ObReferenceObjectByHandle(thread, NULL, &object) != STATUS_SUCCESS)
        KeBugCheck(0xC5);
    KeSetPriorityThread(object, priority);
    ObfDereferenceObject(object);
    NtResumeThread(thread, NULL);
    return thread;
}

static void finish(HANDLE thread)
{
    NtWaitForSingleObject(thread, FALSE, NULL);
    NtClose(thread);
}

static void counts(const char *when)
{
    DbgPrint("%s: lock count %d, writers waiting %u, readers waiting %u, readers in %u\n", when, g_rw.LockCount,
             g_rw.WritersWaitingCount, g_rw.ReadersWaitingCount, g_rw.ReadersEntryCount);
}

static void NTAPI writer(PVOID context)
{
    ExAcquireReadWriteLockExclusive(&g_rw);
    counts("writer in");
    ExReleaseReadWriteLock(&g_rw);
}

static void NTAPI reader(PVOID context)
{
    ExAcquireReadWriteLockShared(&g_rw);
    DbgPrint("a reader is in with %u readers\n", g_rw.ReadersEntryCount);
    ExReleaseReadWriteLock(&g_rw);
}

int main(void)
{
    ExInitializeReadWriteLock(&g_rw);
    ExAcquireReadWriteLockShared(&g_rw);
    ExAcquireReadWriteLockShared(&g_rw);
    HANDLE w = start(writer, 9);
    HANDLE r = start(reader, 9);
    counts("two readers, then a writer and a reader wait");
    ExReleaseReadWriteLock(&g_rw);
    ExReleaseReadWriteLock(&g_rw);
    counts("all done");
    finish(w);
    finish(r);

    ExAcquireReadWriteLockExclusive(&g_rw);
    HANDLE readers[3];
    for (int i = 0; i < 3; i++)
        readers[i] = start(reader, 9);
    counts("the writer holds it, three readers wait");
    ExReleaseReadWriteLock(&g_rw);
    for (int i = 0; i < 3; i++)
        finish(readers[i]);
    counts("free again");
    return 0;
}
