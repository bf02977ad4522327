/* APCs as a title uses them: two queued to the running thread run in order at its alertable wait, which
 * returns STATUS_USER_APC; a KAPC whose kernel routine edits or clears its normal routine; a worker that
 * keeps an APC queued through a plain wait and runs it at its alertable wait, then gets one while blocked
 * in an alertable wait; and an APC routine that itself waits alertably. */
#include "xbox.h"

#define CURRENT_THREAD ((HANDLE)-2)

static KEVENT g_never, g_go;
static KAPC g_apc;
static char g_ran[16];
static volatile LONG g_n;
static volatile NTSTATUS g_inner;

static void ran_reset(void)
{
    g_n = 0;
    g_ran[0] = 0;
}

static VOID NTAPI note(PVOID context, PVOID a1, PVOID a2)
{
    g_ran[g_n++] = (char)(ULONG)context;
    g_ran[g_n] = 0;
}

static VOID NTAPI kernel_routine(PKAPC apc, PKNORMAL_ROUTINE *normal, PVOID *context, PVOID *a1, PVOID *a2)
{
    note((PVOID)'K', 0, 0);
    if (*a1)
        *context = (PVOID)'m';
    else
        *normal = NULL;
}

static VOID NTAPI outer(PVOID context, PVOID a1, PVOID a2)
{
    note(context, 0, 0);
    g_inner = KeWaitForSingleObject(&g_never, Executive, UserMode, TRUE, NULL);
}

static LARGE_INTEGER ms(LONG n)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * n;
    return t;
}

static VOID NTAPI worker(PVOID context)
{
    NTSTATUS s = KeWaitForSingleObject(&g_go, Executive, KernelMode, FALSE, NULL);
    DbgPrint("worker: plain wait %x with %d run\n", s, g_n);
    s = KeWaitForSingleObject(&g_never, Executive, UserMode, TRUE, NULL);
    DbgPrint("worker: alertable wait %x, ran %s\n", s, g_ran);
    ran_reset();
    s = KeWaitForSingleObject(&g_never, Executive, UserMode, TRUE, NULL);
    DbgPrint("worker: blocked alertable wait %x, ran %s\n", s, g_ran);
    PsTerminateSystemThread(0);
}

int main(void)
{
    KeInitializeEvent(&g_never, NotificationEvent, FALSE);
    KeInitializeEvent(&g_go, NotificationEvent, FALSE);

    NtQueueApcThread(CURRENT_THREAD, note, (PVOID)'a', NULL, NULL);
    NtQueueApcThread(CURRENT_THREAD, note, (PVOID)'b', NULL, NULL);
    LONG before = g_n;
    NTSTATUS s = KeWaitForSingleObject(&g_never, Executive, UserMode, TRUE, NULL);
    DbgPrint("queued to myself: %d run before the wait, wait %x, ran %s, event %d, test alert %d\n", before, s, g_ran,
             g_never.Header.SignalState, KeTestAlertThread(UserMode));

    ran_reset();
    KeInitializeApc(&g_apc, KeGetCurrentThread(), kernel_routine, NULL, note, UserMode, (PVOID)'n');
    BOOLEAN i1 = KeInsertQueueApc(&g_apc, (PVOID)1, NULL, 0), i2 = KeInsertQueueApc(&g_apc, (PVOID)1, NULL, 0);
    LARGE_INTEGER t = ms(1);
    s = KeWaitForSingleObject(&g_never, Executive, UserMode, TRUE, &t);
    DbgPrint("kapc: insert %d %d, wait %x, ran %s, inserted after %d\n", i1, i2, s, g_ran, g_apc.Inserted);
    ran_reset();
    KeInsertQueueApc(&g_apc, NULL, NULL, 0);
    s = KeDelayExecutionThread(UserMode, TRUE, &t);
    DbgPrint("kapc without its normal routine: delay %x, ran %s\n", s, g_ran);

    ran_reset();
    HANDLE h;
    PsCreateSystemThreadEx(&h, 0, 0, 0, NULL, worker, NULL, FALSE, FALSE, NULL);
    KeDelayExecutionThread(KernelMode, FALSE, &t);   /* the worker blocks in its plain wait */
    NtQueueApcThread(h, note, (PVOID)'w', NULL, NULL);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    KeSetEvent(&g_go, 0, FALSE);
    KeDelayExecutionThread(KernelMode, FALSE, &t);   /* now blocked in its second alertable wait */
    NtQueueApcThread(h, note, (PVOID)'x', NULL, NULL);
    NtWaitForSingleObject(h, FALSE, NULL);
    NtClose(h);

    ran_reset();
    NtQueueApcThread(CURRENT_THREAD, outer, (PVOID)'o', NULL, NULL);
    NtQueueApcThread(CURRENT_THREAD, note, (PVOID)'p', NULL, NULL);
    s = KeWaitForSingleObject(&g_never, Executive, UserMode, TRUE, NULL);
    DbgPrint("nested: inner wait %x, outer wait %x, ran %s\n", g_inner, s, g_ran);
    return 0;
}
