/* Kernel exports of the queue family: kernel queues with their limit of active threads, I/O completion
 * ports and device queues. Each line of debug output is compared by the host test; main returns 0 at the
 * end. */
#include "thread_start.h"
#include "xbox.h"

#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024)

static LARGE_INTEGER ms(LONG n)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * n;
    return t;
}

static LIST_ENTRY g_items[4];

static LONG item(PLIST_ENTRY e)
{
    return e >= g_items && e < g_items + 4 ? (LONG)(e - g_items) : -1;
}

/* ---- kernel queues */

static KQUEUE g_q, g_limited;
static volatile LONG g_got[2];
static volatile ULONG g_timed_out;
static volatile PLIST_ENTRY g_taken;

/* Takes two entries, waiting for each, then waits 5 ms for a third that never comes. */
static VOID NTAPI worker(PVOID context)
{
    (void)context;
    for (int i = 0; i < 2; i++)
        g_got[i] = item(KeRemoveQueue(&g_q, KernelMode, NULL));
    LARGE_INTEGER t = ms(5);
    g_timed_out = (ULONG)(ULONG_PTR)KeRemoveQueue(&g_q, KernelMode, &t);
    PsTerminateSystemThread(0);
}

static VOID NTAPI taker(PVOID context)
{
    (void)context;
    g_taken = KeRemoveQueue(&g_limited, KernelMode, NULL);
    PsTerminateSystemThread(0);
}

static void queues(void)
{
    KeInitializeQueue(&g_q, 0);
    HANDLE th = start_thread(worker, 12); /* more important: it runs at once and waits on the empty queue */
    ULONG waiting = g_q.CurrentCount;
    LONG a = KeInsertQueue(&g_q, &g_items[0]);
    LONG b = KeInsertHeadQueue(&g_q, &g_items[1]);
    finish_thread(th);
    DbgPrint("queue: maximum %lu, active while waiting %lu, inserts %ld %ld, worker took %ld %ld then %lx\n",
             g_q.MaximumCount, waiting, a, b, g_got[0], g_got[1], g_timed_out);

    /* One active thread at most: this one takes an entry, so the taker waits although another is queued,
     * until this one waits for something else. */
    KeInitializeQueue(&g_limited, 1);
    KeInsertQueue(&g_limited, &g_items[0]);
    KeInsertQueue(&g_limited, &g_items[1]);
    LONG mine = item(KeRemoveQueue(&g_limited, KernelMode, NULL));
    th = start_thread(taker, 12);
    int held = g_taken == NULL;
    LARGE_INTEGER t = ms(1);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    finish_thread(th);
    DbgPrint("queue limit: mine %ld, the taker held back %d then took %ld, active %lu, depth %ld\n", mine, held,
             item(g_taken), g_limited.CurrentCount, g_limited.Header.SignalState);

    KeInsertQueue(&g_limited, &g_items[2]);
    KeInsertQueue(&g_limited, &g_items[3]);
    PLIST_ENTRY first = KeRundownQueue(&g_limited);
    DbgPrint("rundown: first %ld, a ring of two %d, no threads %d, empty rundown %p\n", item(first),
             first->Flink == &g_items[3] && g_items[3].Flink == first,
             g_limited.ThreadListHead.Flink == &g_limited.ThreadListHead, KeRundownQueue(&g_q));
}

/* ---- I/O completion ports */

static HANDLE g_port;
static volatile NTSTATUS g_removed, g_later;
static PVOID g_key, g_context;
static IO_STATUS_BLOCK g_iosb;

/* Waits for a packet, then 2 ms for one more that never comes. */
static VOID NTAPI consumer(PVOID context)
{
    (void)context;
    g_removed = NtRemoveIoCompletion(g_port, &g_key, &g_context, &g_iosb, NULL);
    PVOID key, ctx;
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER t = ms(2);
    g_later = NtRemoveIoCompletion(g_port, &key, &ctx, &iosb, &t);
    PsTerminateSystemThread(0);
}

static void ports(void)
{
    NTSTATUS s = NtCreateIoCompletion(&g_port, 0, NULL, 0);
    HANDLE th = start_thread(consumer, 12);
    NTSTATUS set = NtSetIoCompletion(g_port, (PVOID)0x1111, (PVOID)0x2222, STATUS_PENDING, 4096);
    finish_thread(th);
    DbgPrint("port: %lx %lx, the waiter got %lx key %p context %p status %lx information %lu, then %lx\n", s, set,
             g_removed, g_key, g_context, g_iosb.Status, g_iosb.Information, g_later);

    PVOID object;
    ObReferenceObjectByHandle(g_port, NULL, &object);
    NtSetIoCompletion(g_port, (PVOID)1, (PVOID)2, 0, 3);
    IoSetIoCompletion(object, (PVOID)4, (PVOID)5, STATUS_TIMEOUT, 6);
    IO_COMPLETION_BASIC_INFORMATION info = {-1};
    NtQueryIoCompletion(g_port, &info);
    PVOID key, ctx;
    IO_STATUS_BLOCK iosb;
    NtRemoveIoCompletion(g_port, &key, &ctx, &iosb, NULL);
    DbgPrint("port: depth %ld, first %p %p %lx %lu\n", info.Depth, key, ctx, iosb.Status, iosb.Information);
    NtRemoveIoCompletion(g_port, &key, &ctx, &iosb, NULL);
    LARGE_INTEGER zero = {{0, 0}};
    s = NtRemoveIoCompletion(g_port, &key, &ctx, &iosb, &zero);
    DbgPrint("port: second %p %p %lx %lu, empty %lx\n", key, ctx, iosb.Status, iosb.Information, s);

    HANDLE ev;
    NtCreateEvent(&ev, NULL, NotificationEvent, FALSE);
    NTSTATUS wrong = NtSetIoCompletion(ev, 0, 0, 0, 0);
    ObfDereferenceObject(object);
    NtClose(ev);
    NtClose(g_port);
    DbgPrint("port: an event's handle %lx\n", wrong);
}

/* ---- device queues */

static void device_queues(void)
{
    KDEVICE_QUEUE q;
    KDEVICE_QUEUE_ENTRY e[4];
    KeInitializeDeviceQueue(&q);
    BOOLEAN idle = KeInsertDeviceQueue(&q, &e[0]);
    UCHAR busy = q.Busy;
    BOOLEAN k20 = KeInsertByKeyDeviceQueue(&q, &e[1], 20);
    BOOLEAN k10 = KeInsertByKeyDeviceQueue(&q, &e[2], 10);
    BOOLEAN tail = KeInsertDeviceQueue(&q, &e[3]);
    PKDEVICE_QUEUE_ENTRY by_key = KeRemoveByKeyDeviceQueue(&q, 15);
    BOOLEAN taken = KeRemoveEntryDeviceQueue(&q, &e[3]);
    BOOLEAN again = KeRemoveEntryDeviceQueue(&q, &e[3]);
    PKDEVICE_QUEUE_ENTRY next = KeRemoveDeviceQueue(&q);
    UCHAR still = q.Busy;
    PKDEVICE_QUEUE_ENTRY none = KeRemoveDeviceQueue(&q);
    DbgPrint("device queue: inserts %u %u %u %u busy %u, by key %d, entry %u %u, next %d busy %u, then %p busy %u\n",
             idle, k20, k10, tail, busy, (int)(by_key - e), taken, again, (int)(next - e), still, none, q.Busy);
}

int main(void)
{
    queues();
    ports();
    device_queues();
    return 0;
}
