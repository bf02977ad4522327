/* Reads the disc's 1 MiB data.bin three ways and compares the bytes: synchronously in one call (the thread
 * blocks while the reader thread works), asynchronously with an event, and asynchronously with a completion
 * APC delivered in an alertable delay. Each line is compared with the expected one by the host test. */
#include "xbox.h"

#include "pattern.h"

#define MEM_RESERVE_COMMIT 0x3000

static volatile LONG g_apc_calls;
static volatile ULONG g_apc_context;
static volatile ULONG g_apc_status;

/* Runs on main's own thread, inside its alertable delay, so the plain increment needs no lock. The
   values are stored in globals for main to print once its loop sees the count change. */
static VOID NTAPI on_done(PVOID context, PIO_STATUS_BLOCK iosb, ULONG reserved)
{
    g_apc_context = (ULONG)context;
    g_apc_status = (ULONG)iosb->Status;
    g_apc_calls++;
}

/* A NULL base leaves the choice of address to the kernel. The size goes in by address and may come
   back rounded up to whole pages; only this local copy changes. */
static UCHAR *alloc(SIZE_T size)
{
    PVOID base = NULL;
    if (NtAllocateVirtualMemory(&base, 0, &size, MEM_RESERVE_COMMIT, PAGE_READWRITE) != 0)
        return NULL;
    return base;
}

static int same(const UCHAR *a, const UCHAR *b, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

/* first is the file offset that p[0] was read from: with first 5000, p[0] must equal
   ioread_byte(5000). */
static int pattern_ok(const UCHAR *p, ULONG first, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
        if (p[i] != ioread_byte(first + i))
            return 0;
    return 1;
}

/* The options choose the kind of handle: with FILE_SYNCHRONOUS_IO_NONALERT reads block and a file
   position is kept; without it a read may return while still pending. */
static NTSTATUS open_data(HANDLE *h, ULONG options)
{
    ANSI_STRING name;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK iosb;
    RtlInitAnsiString(&name, "\\??\\D:\\data.bin");
    oa.RootDirectory = NULL;
    oa.ObjectName = &name;
    oa.Attributes = OBJ_CASE_INSENSITIVE;
    return NtOpenFile(h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, FILE_SHARE_READ, options);
}

int main(void)
{
    UCHAR *sync = alloc(IOREAD_DATA_SIZE), *by_event = alloc(IOREAD_DATA_SIZE), *by_apc = alloc(IOREAD_DATA_SIZE);
    if (!sync || !by_event || !by_apc) {
        DbgPrint("ioread: no memory\n");
        return 1;
    }
    HANDLE sh, ah, ev;
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;

    NTSTATUS st = open_data(&sh, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
    NTSTATUS rd = NtReadFile(sh, NULL, NULL, NULL, &iosb, sync, IOREAD_DATA_SIZE, NULL);
    DbgPrint("sync: open %x read %x status %x bytes %x pattern %d sum %08x\n", st, rd, iosb.Status,
             iosb.Information, pattern_ok(sync, 0, IOREAD_DATA_SIZE), ioread_sum(sync, IOREAD_DATA_SIZE));

    UCHAR small[100];
    LARGE_INTEGER at;
    /* Byte 904 of the third 2048-byte sector (2 * 2048 + 904), so the read starts off a sector
       boundary. */
    at.QuadPart = 5000;
    rd = NtReadFile(sh, NULL, NULL, NULL, &iosb, small, sizeof small, &at);
    DbgPrint("small: read %x bytes %x pattern %d\n", rd, iosb.Information, pattern_ok(small, 5000, sizeof small));
    NtClose(sh);

    st = open_data(&ah, FILE_NON_DIRECTORY_FILE);
    NtCreateEvent(&ev, NULL, NotificationEvent, FALSE);
    /* The reads share this block, so the previous read's status is overwritten first; a success
       printed later must come from this read. */
    iosb.Status = -1;
    /* An asynchronous handle keeps no file position, hence the explicit offset of zero. */
    rd = NtReadFile(ah, ev, NULL, NULL, &iosb, by_event, IOREAD_DATA_SIZE, &zero);
    NTSTATUS wt = NtWaitForSingleObject(ev, FALSE, NULL);
    DbgPrint("event: open %x read %x wait %x status %x bytes %x same %d\n", st, rd, wt, iosb.Status,
             iosb.Information, same(sync, by_event, IOREAD_DATA_SIZE));

    iosb.Status = -1;
    rd = NtReadFile(ah, NULL, on_done, (PVOID)0x1234, &iosb, by_apc, IOREAD_DATA_SIZE, &zero);
    LARGE_INTEGER step;
    step.QuadPart = -100000;   /* 10 ms */
    NTSTATUS dl = 0;
    /* TRUE makes the delay alertable, which lets the APC in. The bound of 500 delays, about 5
       seconds, ends the loop with a count of 0 if no completion arrives. */
    for (int i = 0; i < 500 && !g_apc_calls; i++)
        dl = KeDelayExecutionThread(UserMode, TRUE, &step);
    DbgPrint("apc: read %x delay %x calls %d context %x status %x bytes %x same %d\n", rd, dl, g_apc_calls,
             g_apc_context, g_apc_status, iosb.Information, same(sync, by_apc, IOREAD_DATA_SIZE));
    NtClose(ev);
    NtClose(ah);
    return 0;
}
