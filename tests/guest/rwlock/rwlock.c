/* Reader-writer locks across threads: a writer that waits for two readers holds back a later reader,
 * and a writer's release lets every waiting reader in at once. Threads more important than main run as
 * soon as they are resumed and print when they are inside. */
#include "thread_start.h"
#include "xbox.h"

static ERWLOCK g_rw;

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
    HANDLE w = start_thread(writer, 9);
    HANDLE r = start_thread(reader, 9);
    counts("two readers, then a writer and a reader wait");
    ExReleaseReadWriteLock(&g_rw);
    ExReleaseReadWriteLock(&g_rw);
    counts("all done");
    finish_thread(w);
    finish_thread(r);

    ExAcquireReadWriteLockExclusive(&g_rw);
    HANDLE readers[3];
    for (int i = 0; i < 3; i++)
        readers[i] = start_thread(reader, 9);
    counts("the writer holds it, three readers wait");
    ExReleaseReadWriteLock(&g_rw);
    for (int i = 0; i < 3; i++)
        finish_thread(readers[i]);
    counts("free again");
    return 0;
}
