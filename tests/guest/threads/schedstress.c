/* Threads that sleep, wait on events and semaphores with time-outs, read a file that blocks them, take
 * APCs (their own, a timer's, an asynchronous read's) at alertable waits, contend for a critical section,
 * start short-lived threads, suspend one another for a moment and make failing and succeeding kernel calls,
 * checking every status, 64-bit result and callee-saved register they get back, while the vertical-blank
 * interrupt (whose DPC sets an event) and a 1 ms timer DPC (which releases a semaphore) keep taking the
 * CPU from them. Every round starts with a sleep followed by a call that fails. The last line is the
 * verdict the host test checks; a failure names the first check that went wrong. */
#include "xbox.h"
#include "nv2a/nv2a_regs.h"

#define WORKERS 4
#define ROUNDS 120
#define OPS 14
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011)
#define READ_BYTES 40960u            /* a synchronous read this large blocks its thread on the reader */
#define XBE_MAGIC 0x48454258u        /* "XBEH" */

typedef struct Worker {
    LONG index;
    HANDLE thread;
    KSEMAPHORE ping;              /* released by the partner thread */
    struct Worker *partner;
    ULONGLONG last_counter;
    HANDLE timer;                 /* an Nt timer whose firing queues an APC to this thread */
    LONG apcs, timer_apcs, read_apcs;
    ULONG read_status, read_bytes;
    LONG checks, errors;
    const char *first_what;       /* the first failed check */
    ULONG first_got, first_want;
    ULONG first_round;
} Worker;

static Worker g_workers[WORKERS];
static KINTERRUPT g_interrupt;
static KDPC g_vblank_dpc, g_tick_dpc;
static KTIMER g_tick;
static KEVENT g_vblank_event;     /* synchronization event: set by the vertical blank's DPC */
static KSEMAPHORE g_tick_sem;     /* released by the timer's DPC every millisecond */
static KEVENT g_never;            /* notification event, never set */
static HANDLE g_never_handle;
static RTL_CRITICAL_SECTION g_lock;
static volatile LONG g_shared, g_increments;
static volatile LONG g_vblanks, g_ticks;
/* Makes the program large enough that a read of READ_BYTES of it leaves the guest CPU's thread; read
 * through a volatile pointer so that the compiler keeps it. */
static const UCHAR g_ballast[64 * 1024] = {1};
static const UCHAR *volatile g_ballast_at = g_ballast;

/* ---- preemption sources */

static BOOLEAN NTAPI vblank_isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(nv_rd(NV_PMC_INTR) & NV_PMC_INTR_PCRTC))
        return FALSE;
    nv_wr(NV_PCRTC_INTR, 1);
    g_vblanks++;
    KeInsertQueueDpc(&g_vblank_dpc, NULL, NULL);
    return TRUE;
}

static VOID NTAPI vblank_dpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    KeSetEvent(&g_vblank_event, 1, FALSE);
}

static VOID NTAPI tick_dpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    g_ticks++;
    KeReleaseSemaphore(&g_tick_sem, 1, 1, FALSE);
}

static VOID NTAPI count_apc(PVOID context, PVOID a1, PVOID a2)
{
    ((Worker *)context)->apcs++;
}

static VOID NTAPI timer_apc(PVOID context, ULONG low, LONG high)
{
    ((Worker *)context)->timer_apcs++;
}

static VOID NTAPI read_done(PVOID context, PIO_STATUS_BLOCK iosb, ULONG reserved)
{
    Worker *w = context;
    w->read_status = (ULONG)iosb->Status;
    w->read_bytes = iosb->Information;
    w->read_apcs++;
}

static VOID NTAPI child(PVOID context)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    PsTerminateSystemThread(0);
}

/* ---- calls through the import with registers set: what comes back besides EAX */

/* fn(a1, a2, a3) as a stdcall with EBX, ESI, EDI and EBP holding patterns and EDX garbage: EAX is the
 * result; out[0] = EDX after the call, out[1] = how many of the four callee-saved registers changed. */
__attribute__((naked)) static ULONG __stdcall call3(PVOID fn, ULONG a1, ULONG a2, ULONG a3, ULONG *out)
{
    __asm__("pushl %ebx\n\tpushl %esi\n\tpushl %edi\n\tpushl %ebp\n\t"
            "pushl 32(%esp)\n\t"          /* a3 */
            "pushl 32(%esp)\n\t"          /* a2 */
            "pushl 32(%esp)\n\t"          /* a1 */
            "movl 32(%esp), %eax\n\t"     /* fn */
            "movl $0x11111111, %ebx\n\tmovl $0x22222222, %esi\n\tmovl $0x33333333, %edi\n\t"
            "movl $0x44444444, %ebp\n\tmovl $0x5A5A5A5A, %edx\n\t"
            "call *%eax\n\t"
            "movl 36(%esp), %ecx\n\t"     /* out */
            "movl %edx, (%ecx)\n\t"
            "xorl %edx, %edx\n\t"
            "cmpl $0x11111111, %ebx\n\tje 1f\n\tincl %edx\n1:\t"
            "cmpl $0x22222222, %esi\n\tje 2f\n\tincl %edx\n2:\t"
            "cmpl $0x33333333, %edi\n\tje 3f\n\tincl %edx\n3:\t"
            "cmpl $0x44444444, %ebp\n\tje 4f\n\tincl %edx\n4:\t"
            "movl %edx, 4(%ecx)\n\t"
            "popl %ebp\n\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\t"
            "ret $20");
}

/* ---- checks */

static void check(Worker *w, ULONG round, const char *what, ULONG got, ULONG want)
{
    w->checks++;
    if (got == want)
        return;
    if (!w->errors++) {
        w->first_what = what;
        w->first_got = got;
        w->first_want = want;
        w->first_round = round;
    }
}

/* A call made through call3: its status, EDX 0 and every callee-saved register kept. */
static void check_call(Worker *w, ULONG round, const char *what, ULONG got, ULONG want, const ULONG *out)
{
    check(w, round, what, got, want);
    check(w, round, "EDX after a call", out[0], 0);
    check(w, round, "callee-saved registers changed", out[1], 0);
}

static LARGE_INTEGER ms(LONG n)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * n;
    return t;
}

static void sleep_then_fail(Worker *w, ULONG r)
{
    ULONG out[2];
    LARGE_INTEGER t = ms(1);
    check_call(w, r, "sleep", call3((PVOID)KeDelayExecutionThread, KernelMode, FALSE, (ULONG)&t, out), 0, out);
    HANDLE h = 0;
    check(w, r, "open of a missing file after a sleep",
          xbox_open_file(&h, "\\Device\\CdRom0\\missing.bin", GENERIC_READ, FILE_OPEN, 0),
          STATUS_OBJECT_NAME_NOT_FOUND);
    check_call(w, r, "release through a bad handle", call3((PVOID)NtReleaseSemaphore, 0x7FF0, 1, 0, out),
               STATUS_INVALID_HANDLE, out);
}

static void read_program(Worker *w, ULONG r, UCHAR *buffer)
{
    HANDLE h = 0;
    IO_STATUS_BLOCK iosb;
    check(w, r, "open of the program", xbox_open_file(&h, "\\Device\\CdRom0\\default.xbe", GENERIC_READ, FILE_OPEN, 0),
          0);
    LARGE_INTEGER at;
    at.QuadPart = 0;
    check(w, r, "read that blocks", NtReadFile(h, NULL, NULL, NULL, &iosb, buffer, READ_BYTES, &at), 0);
    check(w, r, "bytes read", iosb.Information, READ_BYTES);
    check(w, r, "first bytes read", *(ULONG *)buffer, XBE_MAGIC);
    at.QuadPart = 0x10000000;
    check(w, r, "read past the end", NtReadFile(h, NULL, NULL, NULL, &iosb, buffer, 16, &at), STATUS_END_OF_FILE);
    check(w, r, "close", NtClose(h), 0);
}

/* The program opened for asynchronous reads: completion comes later, through an APC. */
static NTSTATUS open_async(HANDLE *h)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, OBJ_CASE_INSENSITIVE};
    IO_STATUS_BLOCK iosb;
    RtlInitAnsiString(&name, "\\Device\\CdRom0\\default.xbe");
    return NtOpenFile(h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE);
}

static void read_with_apc(Worker *w, ULONG r, UCHAR *buffer)
{
    HANDLE h = 0;
    IO_STATUS_BLOCK iosb;
    check(w, r, "asynchronous open", open_async(&h), 0);
    LARGE_INTEGER at, t = ms(1000);
    at.QuadPart = 0;
    LONG before = w->read_apcs;
    check(w, r, "asynchronous read", NtReadFile(h, NULL, read_done, w, &iosb, buffer, READ_BYTES, &at),
          STATUS_PENDING);
    check(w, r, "alertable delay for the read", KeDelayExecutionThread(KernelMode, TRUE, &t), STATUS_USER_APC);
    check(w, r, "read APC ran once", (ULONG)(w->read_apcs - before), 1);
    check(w, r, "read APC status", w->read_status, 0);
    check(w, r, "read APC bytes", w->read_bytes, READ_BYTES);
    check(w, r, "close", NtClose(h), 0);
}

static void one_op(Worker *w, ULONG r, UCHAR *buffer)
{
    ULONG out[2];
    LARGE_INTEGER t;
    switch ((r + w->index) % OPS) {
    case 0:
        t = ms(1);
        check(w, r, "wait on a never-set event", KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, &t),
              STATUS_TIMEOUT);
        break;
    case 1:
        t = ms(1);
        check_call(w, r, "handle wait on a never-set event",
                   call3((PVOID)NtWaitForSingleObject, (ULONG)g_never_handle, FALSE, (ULONG)&t, out), STATUS_TIMEOUT,
                   out);
        break;
    case 2:
        t = ms(2000);
        check(w, r, "wait on the timer DPC's semaphore",
              KeWaitForSingleObject(&g_tick_sem, Executive, KernelMode, FALSE, &t), 0);
        break;
    case 3: {
        t = ms(2000);
        PVOID objects[2] = {&g_never, &g_vblank_event};
        check(w, r, "wait-any for the vertical blank",
              KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &t, NULL), 1);
        break;
    }
    case 4:
        read_program(w, r, buffer);
        break;
    case 5: {
        LONG before = w->apcs;
        check(w, r, "APC queued", NtQueueApcThread((HANDLE)-2, count_apc, w, NULL, NULL), 0);
        t = ms(1000);
        check(w, r, "alertable delay", KeDelayExecutionThread(KernelMode, TRUE, &t), STATUS_USER_APC);
        check(w, r, "APC ran once", (ULONG)(w->apcs - before), 1);
        break;
    }
    case 6: {
        check(w, r, "release of the partner's semaphore", KeReleaseSemaphore(&w->partner->ping, 1, 1, FALSE) >= 0, 1);
        t = ms(2000);
        check(w, r, "wait for the partner", KeWaitForSingleObject(&w->ping, Executive, KernelMode, FALSE, &t), 0);
        break;
    }
    case 7: {
        RtlEnterCriticalSection(&g_lock);
        LONG v = g_shared;
        NtYieldExecution();
        t = ms(1);
        KeDelayExecutionThread(KernelMode, FALSE, &t);   /* others contend meanwhile */
        g_shared = v + 1;
        g_increments++;
        RtlLeaveCriticalSection(&g_lock);
        break;
    }
    case 8: {
        ULONGLONG c = KeQueryPerformanceCounter();
        check(w, r, "performance counter moves forward", c >= w->last_counter, 1);
        w->last_counter = c;
        check(w, r, "yield", NtYieldExecution(), 0);
        break;
    }
    case 9:
        check(w, r, "ballast", g_ballast_at[0] + g_ballast_at[1], 1);
        check(w, r, "close of a bad handle", NtClose((HANDLE)0x7FF4), STATUS_INVALID_HANDLE);
        break;
    case 10:
        read_with_apc(w, r, buffer);
        break;
    case 11: {
        LONG before = w->timer_apcs;
        t = ms(2);
        check(w, r, "timer set", NtSetTimerEx(w->timer, &t, timer_apc, KernelMode, w, FALSE, 0, NULL), 0);
        t = ms(1000);
        check(w, r, "alertable delay for the timer", KeDelayExecutionThread(KernelMode, TRUE, &t), STATUS_USER_APC);
        check(w, r, "timer APC ran once", (ULONG)(w->timer_apcs - before), 1);
        break;
    }
    case 12: {
        HANDLE h = 0;
        check(w, r, "thread start", PsCreateSystemThreadEx(&h, 0, 0, 0, NULL, child, w, FALSE, FALSE, NULL), 0);
        t = ms(2000);
        check_call(w, r, "wait for the thread's end", call3((PVOID)NtWaitForSingleObject, (ULONG)h, FALSE, (ULONG)&t, out),
                   0, out);
        check(w, r, "close of the thread", NtClose(h), 0);
        break;
    }
    case 13: {
        /* The partner may have finished its rounds: only the resume's status is certain. */
        NtSuspendThread(w->partner->thread, NULL);
        t = ms(1);
        check(w, r, "delay with the partner suspended", KeDelayExecutionThread(KernelMode, FALSE, &t), 0);
        check(w, r, "resume of the partner", NtResumeThread(w->partner->thread, NULL), 0);
        break;
    }
    }
}

static VOID NTAPI worker(PVOID context)
{
    Worker *w = context;
    static const LONG k_priorities[WORKERS] = {8, 8, 9, 10};
    KeSetPriorityThread(KeGetCurrentThread(), k_priorities[w->index]);
    SIZE_T size = READ_BYTES;
    PVOID buffer = NULL;
    if (NtAllocateVirtualMemory(&buffer, 0, &size, 0x3000, PAGE_READWRITE) != 0)
        PsTerminateSystemThread(1);
    if (NtCreateTimer(&w->timer, NULL, NotificationTimer) != 0)
        PsTerminateSystemThread(2);
    for (ULONG r = 0; r < ROUNDS; r++) {
        sleep_then_fail(w, r);
        one_op(w, r, buffer);
    }
    NtClose(w->timer);
    PsTerminateSystemThread(0);
}

int main(void)
{
    KeInitializeEvent(&g_never, NotificationEvent, FALSE);
    KeInitializeEvent(&g_vblank_event, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&g_tick_sem, 0, 0x7FFFFFFF);
    RtlInitializeCriticalSection(&g_lock);
    if (NtCreateEvent(&g_never_handle, NULL, NotificationEvent, FALSE) != 0)
        return 1;

    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(NV2A_LINE, &irql);
    KeInitializeDpc(&g_vblank_dpc, vblank_dpc, NULL);
    KeInitializeInterrupt(&g_interrupt, vblank_isr, NULL, vector, irql, LevelSensitive, FALSE);
    if (!KeConnectInterrupt(&g_interrupt))
        return 2;
    nv_wr(NV_PCRTC_INTR, 1);
    nv_wr(NV_PCRTC_INTR_EN, 1);
    nv_wr(NV_PMC_INTR_EN, 1);
    KeInitializeDpc(&g_tick_dpc, tick_dpc, NULL);
    KeInitializeTimerEx(&g_tick, NotificationTimer);
    LARGE_INTEGER first = ms(1);
    KeSetTimerEx(&g_tick, first, 1, &g_tick_dpc);

    for (LONG i = 0; i < WORKERS; i++) {
        Worker *w = &g_workers[i];
        w->index = i;
        w->partner = &g_workers[i ^ 1];
        KeInitializeSemaphore(&w->ping, 0, 0x7FFFFFFF);
    }
    for (LONG i = 0; i < WORKERS; i++)
        if (PsCreateSystemThreadEx(&g_workers[i].thread, 0, 0, 0, NULL, worker, &g_workers[i], FALSE, FALSE, NULL) != 0)
            return 3;
    for (LONG i = 0; i < WORKERS; i++)
        NtWaitForSingleObject(g_workers[i].thread, FALSE, NULL);

    KeCancelTimer(&g_tick);
    nv_wr(NV_PMC_INTR_EN, 0);
    KeDisconnectInterrupt(&g_interrupt);

    LONG checks = 0, errors = 0;
    for (LONG i = 0; i < WORKERS; i++) {
        checks += g_workers[i].checks;
        errors += g_workers[i].errors;
    }
    DbgPrint("schedstress: %d threads x %d rounds, %ld checks\n", WORKERS, ROUNDS, checks);
    DbgPrint("schedstress: preempted by vertical blanks %s and timer DPCs %s\n", g_vblanks ? "yes" : "no",
             g_ticks ? "yes" : "no");
    DbgPrint("schedstress: critical section count %ld of %ld\n", g_shared, g_increments);
    if (!errors) {
        DbgPrint("schedstress: verdict ok\n");
        return 0;
    }
    for (LONG i = 0; i < WORKERS; i++) {
        const Worker *w = &g_workers[i];
        if (w->errors)
            DbgPrint("schedstress: thread %ld: %ld errors, first in round %lu: %s got %08lx want %08lx\n", i,
                     w->errors, w->first_round, w->first_what, w->first_got, w->first_want);
    }
    DbgPrint("schedstress: verdict FAIL (%ld errors)\n", errors);
    return 0;
}
