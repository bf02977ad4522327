/* A title in the middle of its work, for savestates: a worker thread fed through a semaphore, a periodic
 * timer whose DPC drives the main thread, an APC queued while its thread waits without alerts, a disc
 * file read a piece per step, a file on a cache drive written a line per step, reserved and committed virtual
 * memory and contiguous memory that every step changes. Only the main thread prints, and every value it
 * prints follows from the steps alone, so a run saved and loaded anywhere prints what an uninterrupted
 * run prints from there on (every value is cumulative, so a line shows any divergence before it). Phases: a quiet wait, steps with blocking waits, then a DPC-heavy phase. */
#include "thread_start.h"
#include "xbox.h"

#define STEPS 150
#define DPC_STEPS 60
#define TICKS_PER_DPC_STEP 4
#define VM_RESERVE 0x100000
#define VM_COMMIT 0x10000
#define CONTIG 0x10000
#define QUIET_MS 200
#define PRINT_EVERY 15   /* the kernel logs at most 20 debug lines a second */
#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3

static KSEMAPHORE g_work;
static KEVENT g_done, g_tick_event;
static KTIMER g_timer;
static KDPC g_dpc;
static volatile LONG g_item, g_result, g_apcs, g_ticks, g_tick_target, g_dpc_sum;
static ULONG *g_vm, *g_contig;

static LARGE_INTEGER ms(LONG n)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * n;
    return t;
}

static VOID NTAPI on_apc(PVOID context, PVOID a1, PVOID a2)
{
    g_apcs += (LONG)context;
}

static VOID NTAPI on_tick(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    LONG t = ++g_ticks;
    g_dpc_sum = g_dpc_sum * 31 + t;
    if (g_tick_target && t >= g_tick_target) {
        g_tick_target = 0;
        KeSetEvent(&g_tick_event, 0, FALSE);
    }
}

/* The worker: waits for an item without alerts (queued APCs stay pending), mixes it into both memories,
 * then lets its APCs run in an alertable delay of 1 ms before it reports. */
static VOID NTAPI worker(PVOID context)
{
    for (;;) {
        KeWaitForSingleObject(&g_work, Executive, KernelMode, FALSE, NULL);
        LONG item = g_item;
        if (item < 0)
            break;
        ULONG h = (ULONG)item * 2654435761u;
        for (ULONG i = 0; i < VM_COMMIT / 4; i += 97) {
            g_vm[i] ^= h + i;
            h = h * 33 + g_vm[i];
        }
        for (ULONG i = 0; i < CONTIG / 4; i += 61) {
            g_contig[i] += h;
            h ^= g_contig[i] >> 3;
        }
        LARGE_INTEGER pause = ms(1);
        KeDelayExecutionThread(KernelMode, TRUE, &pause);
        g_result = (LONG)(h ^ (ULONG)g_apcs);
        KeSetEvent(&g_done, 0, FALSE);
    }
    PsTerminateSystemThread(0);
}

static NTSTATUS open_file(HANDLE *h, const char *path, ACCESS_MASK access, ULONG disposition, ULONG options)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, OBJ_CASE_INSENSITIVE};
    IO_STATUS_BLOCK iosb;
    RtlInitAnsiString(&name, path);
    return NtCreateFile(h, access | SYNCHRONIZE, &oa, &iosb, 0, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT);
}

static ULONG text_len(const char *s)
{
    ULONG n = 0;
    while (s[n])
        n++;
    return n;
}

static ULONG checksum(const ULONG *p, ULONG words)
{
    ULONG h = 0;
    for (ULONG i = 0; i < words; i++)
        h = h * 16777619u ^ p[i];
    return h;
}

int main(void)
{
    /* A reservation of 1 MiB with its first 64 KiB committed, and a contiguous block. */
    PVOID base = NULL;
    SIZE_T size = VM_RESERVE;
    NTSTATUS r = NtAllocateVirtualMemory(&base, 0, &size, MEM_RESERVE, PAGE_READWRITE);
    size = VM_COMMIT;
    NTSTATUS c = NtAllocateVirtualMemory(&base, 0, &size, MEM_COMMIT, PAGE_READWRITE);
    g_vm = base;
    g_contig = MmAllocateContiguousMemory(CONTIG);
    HANDLE book, log, dir;
    NTSTATUS ob = open_file(&book, "\\Device\\CdRom0\\book.txt", GENERIC_READ, FILE_OPEN, 0);
    open_file(&dir, "\\Device\\Harddisk0\\Partition3\\logs", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);
    NTSTATUS ol = open_file(&log, "\\Device\\Harddisk0\\Partition3\\logs\\state_log.txt",
                            GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF, 0);
    DbgPrint("000 start: reserve %x commit %x contiguous %d book %x log %x\n", r, c, g_contig != NULL, ob, ol);
    if (!g_vm || !g_contig || ob || ol)
        return 1;
    for (ULONG i = 0; i < CONTIG / 4; i++)
        g_contig[i] = i * 7;
    /* A quiet phase: one thread, no timer, a long wait in which the whole guest stands still. */
    LARGE_INTEGER quiet = ms(QUIET_MS);
    KeDelayExecutionThread(KernelMode, FALSE, &quiet);

    KeInitializeSemaphore(&g_work, 0, 1000);
    KeInitializeEvent(&g_done, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g_tick_event, SynchronizationEvent, FALSE);
    HANDLE thread = start_thread(worker, 8);
    KeInitializeTimerEx(&g_timer, SynchronizationTimer);
    KeInitializeDpc(&g_dpc, on_tick, NULL);
    KeSetTimerEx(&g_timer, ms(1), 1, &g_dpc);

    IO_STATUS_BLOCK iosb;
    char piece[33], line[96];
    for (LONG step = 1; step <= STEPS + DPC_STEPS; step++) {
        if (step <= STEPS) {
            /* An APC that stays pending while the worker waits without alerts, then the item. */
            NtQueueApcThread(thread, on_apc, (PVOID)step, NULL, NULL);
            g_item = step;
            KeReleaseSemaphore(&g_work, 0, 1, FALSE);
            KeWaitForSingleObject(&g_done, Executive, KernelMode, FALSE, NULL);
        } else {
            /* The DPC-heavy phase: the main thread waits for the timer's DPC to count its ticks. */
            g_tick_target = g_ticks + TICKS_PER_DPC_STEP;
            KeWaitForSingleObject(&g_tick_event, Executive, KernelMode, FALSE, NULL);
            g_result = (LONG)checksum(g_vm, VM_COMMIT / 4) + step;
        }
        NtReadFile(book, NULL, NULL, NULL, &iosb, piece, 32, NULL);
        piece[iosb.Information < 32 ? iosb.Information : 32] = 0;
        for (ULONG i = 0; piece[i]; i++)
            if (piece[i] == '\n')
                piece[i] = '|';
        ULONG sum = checksum(g_vm, VM_COMMIT / 4) ^ checksum(g_contig, CONTIG / 4);
        ULONG n = 0;
        line[0] = 0;
        /* "%03d %08x\n" by hand: the SDK has no sprintf. */
        const char *hex = "0123456789abcdef";
        line[n++] = '0' + step / 100 % 10;
        line[n++] = '0' + step / 10 % 10;
        line[n++] = '0' + step % 10;
        line[n++] = ' ';
        for (int s = 28; s >= 0; s -= 4)
            line[n++] = hex[(sum >> s) & 15];
        line[n++] = '\n';
        line[n] = 0;
        NtWriteFile(log, NULL, NULL, NULL, &iosb, line, text_len(line), NULL);
        if (step % PRINT_EVERY == 0)
            DbgPrint("%03d result %08x apcs %d memory %08x book [%s]\n", step, g_result, g_apcs, sum, piece);
    }
    KeCancelTimer(&g_timer);
    g_item = -1;
    KeReleaseSemaphore(&g_work, 0, 1, FALSE);
    finish_thread(thread);

    /* The hard-disk file as a whole, through a second handle. */
    HANDLE again;
    static char all[8192];
    open_file(&again, "\\Device\\Harddisk0\\Partition3\\logs\\state_log.txt", GENERIC_READ, FILE_OPEN, 0);
    NtReadFile(again, NULL, NULL, NULL, &iosb, all, sizeof all, NULL);
    DbgPrint("999 log: %u bytes, sum %08x\n", (ULONG)iosb.Information, checksum((const ULONG *)all, sizeof all / 4));
    NtClose(again);
    NtClose(log);
    NtClose(book);
    return 0;
}
