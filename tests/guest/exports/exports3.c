/* Kernel exports of the queue family and the I/O manager: kernel queues with their limit of active threads,
 * I/O completion ports (a file bound to one among them), device queues, the I/O manager's open with its
 * options, a gathered write read back, file information by file object, share access records and a
 * dismount; then the small ones: thread notify routines, objects by name and by pointer, directories,
 * generic rights, the debugger's calls and the debug kit's memory. Each line of debug output is compared
 * by the host test; main returns 0 at the end. */
#include "thread_start.h"
#include "xbox.h"

#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024)
#define FILE_READ_DATA 0x1
#define FILE_WRITE_DATA 0x2
#define FILE_APPEND_DATA 0x4
#define FILE_EXECUTE 0x20
#define FILE_DIRECTORY_FILE 0x1
#define FILE_NO_INTERMEDIATE_BUFFERING 0x8
#define FILE_OPEN_IF 3
#define FILE_OVERWRITE_IF 5
/* Must remain a string literal, because the paths below are formed by placing another literal next
   to it. */
#define FOLDER "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d03f2"

/* Given to NtSetInformationFile to bind a file to a port. Key then comes back in each packet the
   file sends there and tells the receiver its source. */
typedef struct _FILE_COMPLETION_INFORMATION {
    HANDLE Port;
    PVOID Key;
} FILE_COMPLETION_INFORMATION;

/* A negative time counts from now in units of 100 ns, so ms(5) is -50000. */
static LARGE_INTEGER ms(LONG n)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * n;
    return t;
}

/* Shared by the queue tests. Their links belong to the queue that holds them, so an entry may go
   into another queue only after it has been taken out. */
static LIST_ENTRY g_items[4];

/* Prints entries by index instead of address, which keeps the output the same on each run. A
   pointer outside the array gives -1. */
static LONG item(PLIST_ENTRY e)
{
    return e >= g_items && e < g_items + 4 ? (LONG)(e - g_items) : -1;
}

/* ---- kernel queues */

static KQUEUE g_q, g_limited;
static volatile LONG g_got[2];
static volatile ULONG g_timed_out;
/* PLIST_ENTRY is already a pointer type, so volatile applies to the variable itself and not to the
   entry. Null means the taker has not been served. */
static volatile PLIST_ENTRY g_taken;

/* Takes two entries, waiting for each, then waits 5 ms for a third that never comes. */
static VOID NTAPI worker(PVOID context)
{
    (void)context;
    for (int i = 0; i < 2; i++)
        g_got[i] = item(KeRemoveQueue(&g_q, KernelMode, NULL));
    LARGE_INTEGER t = ms(5);
    /* When the time runs out, the call returns the wait's status in place of an entry, hence the
       cast back to a number. */
    g_timed_out = (ULONG)(ULONG_PTR)KeRemoveQueue(&g_q, KernelMode, &t);
    PsTerminateSystemThread(0);
}

static VOID NTAPI taker(PVOID context)
{
    (void)context;
    g_taken = KeRemoveQueue(&g_limited, KernelMode, NULL);
    PsTerminateSystemThread(0);
}

/* Two threads wait on an empty queue, the first to start first; each records which of them got an entry. */
static KQUEUE g_lifo;
/* The next free slot of g_served. Two threads are started and each adds one result, so the index
   ends at 2. */
static volatile LONG g_served[2], g_nserved;

/* The entry itself does not matter, only the order in which the threads wake. It ends the thread,
   so the two callers never get control back. */
static void serve(LONG who)
{
    KeRemoveQueue(&g_lifo, KernelMode, NULL);
    g_served[g_nserved++] = who;
    PsTerminateSystemThread(0);
}

static VOID NTAPI early_waiter(PVOID context)
{
    (void)context;
    serve(1);
}

static VOID NTAPI late_waiter(PVOID context)
{
    (void)context;
    serve(2);
}

/* The later steps rely on the earlier ones: each finish_thread comes before the thread's results
   are printed, and the entries are free again before the next queue takes them. */
static void queues(void)
{
    KeInitializeQueue(&g_q, 0);
    HANDLE th = start_thread(worker, 12); /* more important: it runs at once and waits on the empty queue */
    /* A thread blocked in KeRemoveQueue does not count as active, although it belongs to the
       queue. */
    ULONG waiting = g_q.CurrentCount;
    /* An insert returns the queue's depth before it. The worker is already waiting, so it takes
       entry 0 at once and waits again, then gets entry 1; neither adds to the depth, and head or
       tail makes no difference here. */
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
    /* Taking entry 0 makes this thread the queue's one active thread. That fills the limit of 1
       while entry 1 is still queued. */
    LONG mine = item(KeRemoveQueue(&g_limited, KernelMode, NULL));
    th = start_thread(taker, 12);
    /* Read before this thread blocks. The more important taker has already had its chance to run,
       so null means that the limit held it back. */
    int held = g_taken == NULL;
    LARGE_INTEGER t = ms(1);
    /* Blocking here takes this thread out of the active count, and the queue then hands entry 1 to
       the taker. */
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    finish_thread(th);
    DbgPrint("queue limit: mine %ld, the taker held back %d then took %ld, active %lu, depth %ld\n", mine, held,
             item(g_taken), g_limited.CurrentCount, g_limited.Header.SignalState);

    KeInsertQueue(&g_limited, &g_items[2]);
    KeInsertQueue(&g_limited, &g_items[3]);
    /* Detaches what is still queued and returns the first entry. The queue's head is no longer
       among the links, so entries 2 and 3 point at each other. */
    PLIST_ENTRY first = KeRundownQueue(&g_limited);
    /* The rundown also unlinks the threads tied to the queue, this one included, so the thread
       list's head points to itself. An empty queue returns null. */
    DbgPrint("rundown: first %ld, a ring of two %d, no threads %d, empty rundown %p\n", item(first),
             first->Flink == &g_items[3] && g_items[3].Flink == first,
             g_limited.ThreadListHead.Flink == &g_limited.ThreadListHead, KeRundownQueue(&g_q));

    /* The queue serves the thread that began waiting last first. */
    KeInitializeQueue(&g_lifo, 2);
    /* The threads start one after the other, and each waits before the next is created. The limit
       of 2 lets both be active, so only the order of waiting decides: the first entry goes to
       thread 2, the second to thread 1. */
    HANDLE early = start_thread(early_waiter, 12), late = start_thread(late_waiter, 12);
    KeInsertQueue(&g_lifo, &g_items[0]);
    KeInsertQueue(&g_lifo, &g_items[1]);
    finish_thread(early);
    finish_thread(late);
    DbgPrint("queue waiters served: %ld then %ld\n", g_served[0], g_served[1]);
}

/* ---- I/O completion ports */

static HANDLE g_port;
/* Written by consumer and printed by ports after the thread has ended; g_key, g_context and g_iosb
   are handed over the same way. */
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
    /* Uses locals of its own, so the packet already stored in the shared variables stays as it was
       for printing. */
    g_later = NtRemoveIoCompletion(g_port, &key, &ctx, &iosb, &t);
    PsTerminateSystemThread(0);
}

static void ports(void)
{
    NTSTATUS s = NtCreateIoCompletion(&g_port, 0, NULL, 0);
    HANDLE th = start_thread(consumer, 12);
    /* The four values are only carried along. STATUS_PENDING is the packet's content here and does
       not mean that this call is still at work. */
    NTSTATUS set = NtSetIoCompletion(g_port, (PVOID)0x1111, (PVOID)0x2222, STATUS_PENDING, 4096);
    finish_thread(th);
    DbgPrint("port: %lx %lx, the waiter got %lx key %p context %p status %lx information %lu, then %lx\n", s, set,
             g_removed, g_key, g_context, g_iosb.Status, g_iosb.Information, g_later);

    PVOID object;
    /* IoSetIoCompletion wants the object and not a handle, so a reference is taken and given back
       before the port is closed. */
    ObReferenceObjectByHandle(g_port, NULL, &object);
    /* One packet by handle and one by object, each with its own numbers, so the output shows that
       they leave in the order they came: 1 2 0 3, then 4 5, the timeout status and 6. */
    NtSetIoCompletion(g_port, (PVOID)1, (PVOID)2, 0, 3);
    IoSetIoCompletion(object, (PVOID)4, (PVOID)5, STATUS_TIMEOUT, 6);
    /* Starts at -1 so that a query that writes nothing cannot look like a real depth; two packets
       are waiting. */
    IO_COMPLETION_BASIC_INFORMATION info = {-1};
    NtQueryIoCompletion(g_port, &info);
    PVOID key, ctx;
    IO_STATUS_BLOCK iosb;
    NtRemoveIoCompletion(g_port, &key, &ctx, &iosb, NULL);
    DbgPrint("port: depth %ld, first %p %p %lx %lu\n", info.Depth, key, ctx, iosb.Status, iosb.Information);
    NtRemoveIoCompletion(g_port, &key, &ctx, &iosb, NULL);
    /* A time of zero only looks and never waits, where a null pointer would wait for ever on the
       empty port. */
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
    /* An idle device queue does not keep the entry: it turns busy and returns FALSE, which tells a
       driver to start that request itself. Later inserts do queue and return TRUE. */
    BOOLEAN idle = KeInsertDeviceQueue(&q, &e[0]);
    UCHAR busy = q.Busy;
    /* Inserts by key keep ascending order, so 20 and then 10 gives e[2], e[1]. The plain insert
       below puts e[3] behind them. */
    BOOLEAN k20 = KeInsertByKeyDeviceQueue(&q, &e[1], 20);
    BOOLEAN k10 = KeInsertByKeyDeviceQueue(&q, &e[2], 10);
    BOOLEAN tail = KeInsertDeviceQueue(&q, &e[3]);
    /* Takes the first entry whose key is at least 15: it passes e[2] with 10 and stops at e[1]
       with 20, before it comes to e[3], which was given no key. */
    PKDEVICE_QUEUE_ENTRY by_key = KeRemoveByKeyDeviceQueue(&q, 15);
    BOOLEAN taken = KeRemoveEntryDeviceQueue(&q, &e[3]);
    /* The entry is out already, so a second removal must return FALSE and leave the links alone. */
    BOOLEAN again = KeRemoveEntryDeviceQueue(&q, &e[3]);
    PKDEVICE_QUEUE_ENTRY next = KeRemoveDeviceQueue(&q);
    UCHAR still = q.Busy;
    /* Removing from an empty queue returns null and makes it idle again. The removal before took
       the last entry and left it busy, since that request would still be running. */
    PKDEVICE_QUEUE_ENTRY none = KeRemoveDeviceQueue(&q);
    DbgPrint("device queue: inserts %u %u %u %u busy %u, by key %d, entry %u %u, next %d busy %u, then %p busy %u\n",
             idle, k20, k10, tail, busy, (int)(by_key - e), taken, again, (int)(next - e), still, none, q.Busy);
}

/* ---- files */

static NTSTATUS create(HANDLE *h, const char *path, ACCESS_MASK access, ULONG disposition, ULONG create_options,
                       ULONG options, IO_STATUS_BLOCK *iosb)
{
    /* oa points at this name, so both must last until IoCreateFile returns. The name is filled in
       after oa is built but before it is used. */
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, OBJ_CASE_INSENSITIVE};
    RtlInitAnsiString(&name, path);
    /* Reading and writing are shared, so opens made here do not block each other. The last
       argument is what IoCreateFile has beyond NtCreateFile; it selects the parameter checks or
       opening the target folder. */
    return IoCreateFile(h, access, &oa, iosb, NULL, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        disposition, create_options, options);
}

/* Puts the low byte first and works at any alignment. The last byte is widened before the shift so
   that it cannot reach an int's sign bit. */
static ULONG u32_at(const UCHAR *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (ULONG)p[3] << 24;
}

/* Every byte of n at p is c. */
static int all(const UCHAR *p, ULONG n, UCHAR c)
{
    for (ULONG i = 0; i < n; i++)
        if (p[i] != c)
            return 0;
    return 1;
}

static void files(void)
{
    HANDLE dir, h, plain;
    IO_STATUS_BLOCK iosb;
    /* The parent has to exist before the folder below it can be made. FILE_OPEN_IF accepts both a
       first run and a disk that already has them. */
    xbox_open_file(&dir, "\\Device\\Harddisk0\\Partition1\\UDATA", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);
    xbox_open_file(&dir, FOLDER, GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);

    /* Two and a half pages gathered in the segments' order, the second page first; the third segment's
     * address within its page does not count. */
    UCHAR *pages = MmAllocateContiguousMemory(6 * 4096), *back = pages + 3 * 4096;
    for (int i = 0; i < 3; i++)
        memset(pages + 4096 * i, 'a' + i, 4096);
    /* The first page holds 'a', the second 'b' and the third 'c', so the file must read b, a, c.
       Writing the pages in memory order would show at once. */
    FILE_SEGMENT_ELEMENT seg[3] = {{pages + 4096}, {pages}, {pages + 2 * 4096 + 100}};
    /* A gathered write needs a file opened without buffering. The open is synchronous, so iosb is
       final when each call returns. */
    NTSTATUS c = create(&h, FOLDER "\\gather.bin", GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, FILE_OVERWRITE_IF,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING, IO_CHECK_CREATE_PARAMETERS, &iosb);
    /* Copied now because the next request reuses iosb. */
    ULONG action = iosb.Information;
    LARGE_INTEGER at = {{0, 0}};
    /* The length is 8704 bytes: two whole pages and 512 bytes from the third segment. */
    NTSTATUS g = NtWriteFileGather(h, NULL, NULL, NULL, &iosb, seg, 2 * 4096 + 512, &at);
    ULONG wrote = iosb.Information;
    /* A length of 100 is no whole number of sectors, so an unbuffered write must refuse it. */
    NTSTATUS odd = NtWriteFileGather(h, NULL, NULL, NULL, &iosb, seg, 100, &at);
    /* Asks for 12288 bytes of a file that has 8704, so Information tells where the file ended. The
       target begins after the three source pages and cannot overwrite them. */
    NtReadFile(h, NULL, NULL, NULL, &iosb, back, 3 * 4096, &at);
    int order = all(back, 4096, 'b') && all(back + 4096, 4096, 'a') && all(back + 2 * 4096, 512, 'c');
    DbgPrint("gather: create %lx action %lu, write %lx %lu, 100 bytes %lx, read back %lu in order %d\n", c, action, g,
             wrote, odd, iosb.Information, order);

    PVOID file;
    UCHAR info[24];
    ULONG got = 0;
    ObReferenceObjectByHandle(h, NULL, &file);
    /* Class 5 is the standard information, 24 bytes long, with the file's size at offset 8. The
       next calls give too short a buffer and an unknown class. */
    NTSTATUS q = IoQueryFileInformation(file, 5, sizeof info, info, &got);
    NTSTATUS small = IoQueryFileInformation(file, 5, 8, info, NULL);
    NTSTATUS cls = IoQueryFileInformation(file, 99, sizeof info, info, NULL);
    ObfDereferenceObject(file);
    NtClose(h);
    /* The size is taken from info after the two refused calls, so a refusal that wrote into the
       buffer would show here too. */
    DbgPrint("file information: %lx %lu bytes, size %lu, 8 bytes %lx, class 99 %lx\n", q, got, u32_at(info + 8),
             small, cls);

    create(&plain, FOLDER "\\plain.bin", GENERIC_WRITE | SYNCHRONIZE, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT,
           0, &iosb);
    /* The same segments and a whole page, so the buffered open is the only reason to refuse. */
    NTSTATUS buffered = NtWriteFileGather(plain, NULL, NULL, NULL, &iosb, seg, 4096, &at);
    NtClose(plain);
    /* 6 is one above FILE_OVERWRITE_IF, the highest disposition there is. */
    NTSTATUS disposition = create(&h, FOLDER "\\x.bin", GENERIC_WRITE, 6, 0, IO_CHECK_CREATE_PARAMETERS, &iosb);
    NTSTATUS no_sync = create(&h, FOLDER "\\x.bin", GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT,
                              IO_CHECK_CREATE_PARAMETERS, &iosb);
    /* Repeats the open before it without the check flag, which shows that the refusal came from
       the check. It is the open expected to yield a handle, so one close follows. */
    NTSTATUS unchecked = create(&h, FOLDER "\\x.bin", GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT,
                                0, &iosb);
    NtClose(h);
    DbgPrint("checks: buffered gather %lx, disposition 6 %lx, synchronous without SYNCHRONIZE %lx, unchecked %lx\n",
             buffered, disposition, no_sync, unchecked);

    ULONG actions[2];
    UCHAR dir_info[24];
    /* Opens the folder that holds the named file, and Information says whether that last name
       exists. The missing file below therefore opens just as well, with a different action. */
    NTSTATUS t = create(&h, FOLDER "\\gather.bin", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                        IO_OPEN_TARGET_DIRECTORY, &iosb);
    actions[0] = iosb.Information;
    /* Byte 21 of the standard information is the directory flag, which proves that the handle is
       the folder's and not the file's. */
    NtQueryInformationFile(h, &iosb, dir_info, sizeof dir_info, 5);
    NtClose(h);
    create(&h, FOLDER "\\missing.bin", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
           IO_OPEN_TARGET_DIRECTORY, &iosb);
    actions[1] = iosb.Information;
    NtClose(h);
    DbgPrint("target folder: %lx, actions %lu %lu, a folder %u\n", t, actions[0], actions[1], dir_info[21]);

    /* A file bound to a port: requests that name an ApcContext report there. */
    HANDLE port;
    NtCreateIoCompletion(&port, 0, NULL, 0);
    create(&h, FOLDER "\\bound.bin", GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF, 0, 0, &iosb);
    FILE_COMPLETION_INFORMATION bind = {port, (PVOID)0xC0DE};
    /* A file can belong to one port only, so the same request is made twice and the second is
       expected to fail. */
    NTSTATUS b = NtSetInformationFile(h, &iosb, &bind, sizeof bind, 30);
    NTSTATUS twice = NtSetInformationFile(h, &iosb, &bind, sizeof bind, 30);
    IO_STATUS_BLOCK wio, rio;
    NtWriteFile(h, NULL, NULL, (PVOID)0x77, &wio, "bound", 5, &at);
    /* Has no ApcContext, so it must change the file without sending a packet. It turns "bound"
       into "Bound", which the read shows, and no packet is left over at the end. */
    NtWriteFile(h, NULL, NULL, NULL, &wio, "B", 1, &at);
    NtReadFile(h, NULL, NULL, (PVOID)0x78, &rio, back, 5, &at);
    PVOID key[2], ctx[2];
    IO_STATUS_BLOCK done[2];
    /* Limits each wait to 1 second, so a packet that never comes cannot hang the program. */
    LARGE_INTEGER second = ms(1000);
    for (int i = 0; i < 2; i++)
        NtRemoveIoCompletion(port, &key[i], &ctx[i], &done[i], &second);
    IO_COMPLETION_BASIC_INFORMATION left = {-1};
    NtQueryIoCompletion(port, &left);
    NtClose(h);
    NtClose(port);
    /* %.5s stops after the bytes just read; the buffer has no terminator there. */
    DbgPrint("bound: %lx %lx, packets %p %p %lx %lu, %p %p %lx %lu, left %ld, read %.5s\n", b, twice, key[0], ctx[0],
             done[0].Status, done[0].Information, key[1], ctx[1], done[1].Status, done[1].Information, left.Depth,
             back);
}

/* ---- share access and the dismount */

static void share_access(void)
{
    static const struct {
        ACCESS_MASK first;
        ULONG first_share;
        ACCESS_MASK second;
        ULONG second_share;
    } cases[] = {
        {FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA, FILE_SHARE_READ},
        {FILE_READ_DATA, FILE_SHARE_READ, FILE_WRITE_DATA, FILE_SHARE_READ},
        {FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_WRITE_DATA, FILE_SHARE_READ},
        {FILE_WRITE_DATA, FILE_SHARE_WRITE, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA, 0},
        {DELETE, FILE_SHARE_DELETE, DELETE, FILE_SHARE_DELETE},
        {FILE_READ_DATA, 0, SYNCHRONIZE, 0},
        {SYNCHRONIZE, 0, FILE_WRITE_DATA, 0},
        {FILE_APPEND_DATA, FILE_SHARE_READ, FILE_EXECUTE, FILE_SHARE_WRITE},
    };
    /* Nine statuses of at most 8 digits and a space take 81 bytes, so 128 leaves room. */
    char line[128];
    int n = 0;
    /* Zeroed memory stands in for two file objects. The calls keep the granted access and sharing
       in flag bytes there, and byte 2 is printed below. */
    UCHAR first[0x48], second[0x48];
    SHARE_ACCESS sa;
    for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); i++) {
        memset(first, 0, sizeof first);
        memset(second, 0, sizeof second);
        IoSetShareAccess(cases[i].first, cases[i].first_share, first, &sa);
        /* An open passes when each side shares what the other wants. In the second case the
           newcomer wants to write but the first open shares reading only, so it fails. SYNCHRONIZE
           alone takes no part in sharing, while append counts as writing and execute as reading. */
        NTSTATUS s = IoCheckShareAccess(cases[i].second, cases[i].second_share, second, &sa, TRUE);
        n += RtlSnprintf(line + n, sizeof line - n, " %lx", s);
    }
    DbgPrint("share:%s\n", line);

    /* The third case again: both opens counted, then the second gives its part back. */
    memset(second, 0, sizeof second);
    IoSetShareAccess(FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, first, &sa);
    SHARE_ACCESS before = sa;
    /* FALSE only asks; the copy taken before proves that nothing was counted. The same call with
       TRUE then adds the open: 2 opens, 1 reader, 1 writer, no deleter, shared for reading twice
       and for writing once. */
    IoCheckShareAccess(FILE_WRITE_DATA, FILE_SHARE_READ, second, &sa, FALSE);
    int unchanged = memcmp(&before, &sa, sizeof sa) == 0;
    IoCheckShareAccess(FILE_WRITE_DATA, FILE_SHARE_READ, second, &sa, TRUE);
    DbgPrint("share counts: %u %u %u %u %u %u %u, flags %02x %02x, a check alone changes nothing %d\n", sa.OpenCount,
             sa.Readers, sa.Writers, sa.Deleters, sa.SharedRead, sa.SharedWrite, sa.SharedDelete, first[2], second[2],
             unchanged);
    /* Uses the flags stored in second to know what to subtract, which leaves the first open's
       part: 1 1 0 0 1 1 0. */
    IoRemoveShareAccess(second, &sa);
    DbgPrint("share after a close: %u %u %u %u %u %u %u\n", sa.OpenCount, sa.Readers, sa.Writers, sa.Deleters,
             sa.SharedRead, sa.SharedWrite, sa.SharedDelete);

    OBJECT_STRING name;
    PVOID device, event_object;
    HANDLE ev;
    RtlInitAnsiString(&name, "\\Device\\Harddisk0\\Partition1");
    NTSTATUS found = ObReferenceObjectByName(&name, 0, NULL, NULL, &device);
    NtCreateEvent(&ev, NULL, NotificationEvent, FALSE);
    ObReferenceObjectByHandle(ev, NULL, &event_object);
    /* The event is a real object but no device, so the second dismount must be refused by its
       type. */
    DbgPrint("dismount: %lx %lx, an event %lx\n", found, IoDismountVolume(device), IoDismountVolume(event_object));
    ObfDereferenceObject(event_object);
    NtClose(ev);
}

/* ---- thread notify routines */

static char g_trace[32];
/* The next free place in g_trace. The array starts as zeros, so the text has its terminator as
   long as the last byte is not used. */
static volatile LONG g_traced;
/* Starts as 1 and is only ever cleared, so one call from the wrong thread or with the wrong id is
   enough to print 0. */
static volatile LONG g_in_context = 1;

/* The id is compared with the one kept at byte 0x12C of the thread object, word 75. */
static void note(PVOID thread, HANDLE id, char c)
{
    if (g_traced < (LONG)sizeof g_trace - 1)
        g_trace[g_traced++] = c;
    /* Called in the thread itself, with its own id. */
    if (thread != KeGetCurrentThread() || id != ((HANDLE *)thread)[0x12C / 4])
        g_in_context = 0;
}

static VOID NTAPI first_note(PVOID thread, HANDLE id, BOOLEAN create)
{
    /* Capitals mark a thread's start and small letters its end, one letter for each routine.
       Called in the order they were registered, they make a thread's part read "ABwab". */
    note(thread, id, create ? 'A' : 'a');
}

static VOID NTAPI second_note(PVOID thread, HANDLE id, BOOLEAN create)
{
    note(thread, id, create ? 'B' : 'b');
}

/* Ends itself with a status when told to, else returns from its start routine. */
static VOID NTAPI noted(PVOID context)
{
    /* Placed between the two groups of letters, it shows that the create calls are made before the
       start routine runs. */
    g_trace[g_traced++] = 'w';
    if (context)
        PsTerminateSystemThread((NTSTATUS)(ULONG_PTR)context);
}

static ULONG run_noted(PVOID context)
{
    HANDLE th;
    PVOID object;
    PsCreateSystemThreadEx(&th, 0, 0, 0, NULL, noted, context, FALSE, FALSE, NULL);
    /* The exit status is final only once the thread has ended. The open handle keeps the object
       alive until it is read. */
    NtWaitForSingleObject(th, FALSE, NULL);
    ObReferenceObjectByHandle(th, NULL, &object);
    /* The status lies at byte 0x120 of the thread object, word 72. */
    ULONG status = ((ULONG *)object)[0x120 / 4];
    ObfDereferenceObject(object);
    NtClose(th);
    return status;
}

static void notify(void)
{
    NTSTATUS a = PsSetCreateThreadNotifyRoutine(first_note);
    NTSTATUS b = PsSetCreateThreadNotifyRoutine(second_note);
    /* The first thread ends itself with 0x1234; the second gets NULL and returns, which tests the
       status of a plain return. The bar keeps their letters apart. */
    ULONG ended = run_noted((PVOID)0x1234);
    g_trace[g_traced++] = '|';
    ULONG returned = run_noted(NULL);
    DbgPrint("notify: %lx %lx, trace %s, in the thread itself %ld, exit status %lx %lx\n", a, b, g_trace,
             g_in_context, ended, returned);
}

/* ---- objects and directories */

static NTSTATUS by_name(const char *path, PVOID type, HANDLE *h)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, OBJ_CASE_INSENSITIVE};
    RtlInitAnsiString(&name, path);
    *h = NULL;
    /* A null type accepts whatever the name leads to; otherwise an object of another type is
       refused. The handle is cleared first, so it is null if the open fails without writing it. */
    return ObOpenObjectByName(&oa, type, NULL, h);
}

static NTSTATUS make_dir(const char *path, ULONG attributes, HANDLE *h)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, attributes};
    RtlInitAnsiString(&name, path);
    *h = NULL;
    /* With attributes of 0 an existing name is a collision; OBJ_OPENIF turns that into an open of
       the directory that is there. */
    return NtCreateDirectoryObject(h, &oa);
}

static void objects(void)
{
    HANDLE ev, h, dir;
    PVOID event, dir_object;
    NtCreateEvent(&ev, NULL, NotificationEvent, FALSE);
    ObReferenceObjectByHandle(ev, NULL, &event);
    PVOID event_type = ((PVOID *)event)[-2];
    /* Gives a second handle to the same event. Setting the event through it and reading the state
       from the object proves that both name one object. */
    NTSTATUS mine = ObOpenObjectByPointer(event, event_type, &h);
    NtSetEvent(h, NULL);
    NtClose(h);
    /* The thread's type is borrowed from the running thread, so the pointer is good and only the
       type is wrong. */
    NTSTATUS other = ObOpenObjectByPointer(event, ((PVOID *)KeGetCurrentThread())[-2], &h);
    ((ULONG *)event)[-1] |= 2;
    /* The bit set by hand just above marks the object as permanent, which would keep it after its
       last handle closed. The call must clear it, so the print should show 0. */
    ObMakeTemporaryObject(event);
    DbgPrint("by pointer: %lx state %ld, another type %lx, permanent after ObMakeTemporaryObject %lu\n", mine,
             ((KEVENT *)event)->Header.SignalState, other, ((ULONG *)event)[-1] & 2);

    NTSTATUS d = by_name("\\??", NULL, &dir);
    ObReferenceObjectByHandle(dir, NULL, &dir_object);
    /* Any directory will do to learn the directory type, which the next open then asks for. */
    PVOID dir_type = ((PVOID *)dir_object)[-2];
    ObfDereferenceObject(dir_object);
    NtClose(dir);
    NTSTATUS typed = by_name("\\Device", dir_type, &h);
    NtClose(h);
    NTSTATUS link = by_name("\\??\\D:", NULL, &h);
    NtClose(h);
    DbgPrint("by name: \\?? %lx, \\Device as a directory %lx, D: %lx, \\?? as an event %lx, a device %lx, "
             "nothing %lx\n",
             d, typed, link, by_name("\\??", event_type, &h), by_name("\\Device\\CdRom0", NULL, &h),
             by_name("\\Nowhere", NULL, &h));

    NTSTATUS opened = make_dir("\\Device", OBJ_OPENIF, &h);
    /* Kept before h is closed and used again by the calls inside the print. */
    int got = h != NULL;
    NtClose(h);
    DbgPrint("directories: \\Device %lx, opened if there %lx %d, a link's name %lx, a new one %lx\n",
             make_dir("\\Device", 0, &h), opened, got, make_dir("\\??\\D:", 0, &h), make_dir("\\Mine", 0, &h));
    ObfDereferenceObject(event);
    NtClose(ev);
}

/* ---- the rest */

static void small_calls(void)
{
    /* The rights for read, write, execute and all, in that order. The last one contains the
       generic read bit itself, so the result shows whether generic bits are cleared after the
       mapping or before it. */
    GENERIC_MAPPING mapping = {0x1, 0x2, 0x4, 0x80000008};
    /* Asks for generic read, which adds 1, and generic all, which adds 8. 0x100 is an ordinary
       right and must pass through unchanged. */
    ACCESS_MASK mask = GENERIC_READ | 0x10000000 | 0x100;
    RtlMapGenericMask(&mask, &mapping);
    /* Filled beforehand, so that the print shows whether the prompt touched the buffer. */
    CHAR answer[8] = "same";
    ULONG read = DbgPrompt("prompt: anyone there?", answer, sizeof answer);
    DbgBreakPointWithStatus(0x55);
    STRING image;
    RtlInitAnsiString(&image, "title.exe");
    DbgLoadImageSymbols(&image, (PVOID)0x10000, (ULONG_PTR)-1);
    DbgUnLoadImageSymbols(&image, (PVOID)0x10000, (ULONG_PTR)-1);
    DbgPrint("generic mask %08lx, prompt read %lu leaving %s, idle blocks %lx\n", mask, read, answer,
             FscInvalidateIdleBlocks());

    ULONG opaque = 0x5555, unmapped_opaque = 0x5555;
    /* A local variable is certainly writable, so its own address must come back. opaque receives
       what the release needs to undo the check, so the same variable goes to both calls. */
    PVOID here = MmDbgWriteCheck(&mask, &opaque);
    /* Nothing is mapped at this address, so null is expected, and there is nothing to release
       afterwards. */
    PVOID nowhere = MmDbgWriteCheck((PVOID)0x1000, &unmapped_opaque);
    MmDbgReleaseAddress(&mask, &opaque);
    DbgPrint("debug kit: allocate %p, free %lu, pages %lu, write check %d %lx, unmapped %p\n",
             MmDbgAllocateMemory(4096, PAGE_READWRITE), MmDbgFreeMemory(NULL, 4096), MmDbgQueryAvailablePages(),
             here == &mask, opaque, nowhere);

    /* Eight routines at most: two are kept already. */
    ULONG kept = 0;
    NTSTATUS s = 0;
    /* Two places of the eight are taken, so six of these seven succeed and s keeps the last one's
       refusal. The same routine may be registered repeatedly; no thread is started after this, so
       the trace does not grow. */
    for (int i = 0; i < 7; i++)
        if ((s = PsSetCreateThreadNotifyRoutine(first_note)) == STATUS_SUCCESS)
            kept++;
    DbgPrint("notify: %lu more kept, then %lx\n", kept, s);
}

int main(void)
{
    queues();
    ports();
    device_queues();
    files();
    share_access();
    /* Must run before small_calls, which fills the rest of the table and counts on the two
       routines registered here. */
    notify();
    objects();
    small_calls();
    return 0;
}
