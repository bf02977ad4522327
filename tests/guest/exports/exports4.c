/* Kernel exports of the I/O manager's requests and the calls around them: a driver of our own gets IRPs
 * through IofCallDriver, with completion routines run from the bottom of the stack up, a request left
 * pending and completed by another thread, and one its completion routine keeps; requests to the
 * kernel's own DVD and disk devices; the StartIo packet queue; objects made with ObCreateObject and opened
 * by name; software interrupts; the RSA private-key operation with a key made here. Each line of debug
 * output is compared by the host test; main returns 0 at the end. */
#include "thread_start.h"
#include "xbox.h"

/* With all three bits in Control a completion routine runs whatever status the request ends with;
   with none set, completion passes the routine by. */
#define INVOKE_ALWAYS (SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL)

static char g_trace[16];
static LONG g_traced;

/* Stops at 15 letters and drops the rest, so the last byte stays zero and g_trace can be printed
   with %s. */
static void note(char c)
{
    if (g_traced < (LONG)sizeof g_trace - 1)
        g_trace[g_traced++] = c;
}

static void trace_reset(void)
{
    g_traced = 0;
    memset(g_trace, 0, sizeof g_trace);
}

/* ---- a driver of our own: a lower device that serves reads and leaves writes pending, and a filter
 * above it */

static DRIVER_OBJECT g_driver, g_filter;
static PDEVICE_OBJECT g_lower, g_upper;
/* lower_read stores its device here only if the stack location names the same one, so NULL in
   g_seen_device means a mismatch. The other two hold the device handed to each completion routine. */
static PVOID g_seen_device, g_upper_seen, g_top_seen;
static PIRP g_pending;
static KEVENT g_have_pending;

/* Serves the read on the caller's thread. Status and Information are set before
   IofCompleteRequest, which hands them on to the requester. The return value is a constant because
   the IRP may already be freed by then: keep_done does just that. */
static NTSTATUS NTAPI lower_read(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    g_seen_device = sp->DeviceObject == device ? device : NULL;
    memset(irp->UserBuffer, 'L', sp->Parameters.Read.Length);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = sp->Parameters.Read.Length;
    note('L');
    IofCompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI lower_write(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    /* The order matters: mark the location pending, publish the IRP, then set the event. Once the
       event is set, completer may finish the request at any moment, so the IRP is not touched
       after it. */
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    g_pending = irp;
    KeSetEvent(&g_have_pending, 0, FALSE);
    return STATUS_PENDING;
}

static NTSTATUS NTAPI filter_done(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)irp;
    /* A completion routine is handed the device of the driver that set it. For this one that is
       g_upper, although the routine was stored in the lower driver's stack location. */
    g_upper_seen = device;
    note((char)(ULONG_PTR)context);
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI filter_dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp), next = IoGetNextIrpStackLocation(irp);
    *next = *cur;
    /* The copy above also brought the caller's top_done, 't' and Control. All three are replaced
       here; otherwise top_done would run at this level too, and 'f' would never be noted.
       IofCallDriver itself puts g_lower in the location's DeviceObject. */
    next->CompletionRoutine = filter_done;
    next->Context = (PVOID)'f';
    next->Control = INVOKE_ALWAYS;
    note('F');
    return IofCallDriver(g_lower, irp);
}

static NTSTATUS NTAPI top_done(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)irp;
    g_top_seen = device;
    note((char)(ULONG_PTR)context);
    return STATUS_SUCCESS;
}

static volatile LONG g_kept;
/* Both fields start at 0x5555, since zero would look the same as a written STATUS_SUCCESS. The
   "kept" line shows whether completion stored anything. */
static IO_STATUS_BLOCK g_async_iosb = {{0x5555}, 0x5555};

/* The request's owner keeps it: frees it and stops the walk. */
static NTSTATUS NTAPI keep_done(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    (void)context;
    /* The byte count is saved before the IRP is freed. STATUS_MORE_PROCESSING_REQUIRED then makes
       IofCompleteRequest leave the IRP alone; any other return would let it go on using freed
       memory. */
    g_kept = (LONG)irp->IoStatus.Information;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Waits until lower_write has published g_pending, then completes that IRP from this second
   thread. Status 7 is used nowhere else here, so it can be recognised in the "pending" line. */
static VOID NTAPI completer(PVOID context)
{
    (void)context;
    KeWaitForSingleObject(&g_have_pending, Executive, KernelMode, FALSE, NULL);
    g_pending->IoStatus.Status = 0x00000007;
    g_pending->IoStatus.Information = 4;
    IofCompleteRequest(g_pending, 0);
    PsTerminateSystemThread(0);
}

static void drivers(void)
{
    /* Only the entries used by the requests below are filled in, and the filter handles reads
       alone. A new kind of request needs its entry set first. */
    g_driver.MajorFunction[IRP_MJ_READ] = lower_read;
    g_driver.MajorFunction[IRP_MJ_WRITE] = lower_write;
    g_driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = IoInvalidDeviceRequest;
    g_filter.MajorFunction[IRP_MJ_READ] = filter_dispatch;
    NTSTATUS a = IoCreateDevice(&g_driver, 0, NULL, FILE_DEVICE_UNKNOWN, FALSE, &g_lower);
    NTSTATUS b = IoCreateDevice(&g_filter, 0, NULL, FILE_DEVICE_UNKNOWN, FALSE, &g_upper);
    /* An IRP built for g_upper takes its number of stack locations from this field. The filter
       passes the same IRP down, which uses one more location than the lower device needs: with 1
       below, the filter needs 2. */
    g_upper->StackSize = (CHAR)(g_lower->StackSize + 1);

    /* Down through the filter and back up: the lower driver, the filter's routine (with its own
     * device), then the caller's routine at the top (with none). */
    UCHAR buf[16] = {0};
    KEVENT ev;
    IO_STATUS_BLOCK iosb = {{0x5555}, 0x5555};
    LARGE_INTEGER at = {{0, 0}};
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, g_upper, buf, sizeof buf, &at, &ev, &iosb);
    /* These values are copied out now because the IRP is gone once the call below completes it. A
       fresh IRP stands one past its last location, so with 2 locations CurrentLocation is 3. */
    CHAR count = irp->StackCount, location = irp->CurrentLocation;
    /* A new IRP has no current location yet. The caller sets its routine in the next one, which
       becomes g_upper's current location when IofCallDriver steps down. */
    PIO_STACK_LOCATION top = IoGetNextIrpStackLocation(irp);
    UCHAR major = top->MajorFunction;
    top->CompletionRoutine = top_done;
    top->Context = (PVOID)'t';
    top->Control = INVOKE_ALWAYS;
    trace_reset();
    NTSTATUS s = IofCallDriver(g_upper, irp);
    /* The expected trace is FLft: the filter passes the read down (F), the lower driver serves it
       (L), then completion climbs through filter_done (f) and top_done (t). */
    DbgPrint("driver: devices %lx %lx, IRP of %d locations at %d, major %u, called %lx, trace %s\n", a, b, count,
             location, major, s, g_trace);
    DbgPrint("driver: lower saw itself %d, filter routine saw the filter %d, top routine saw %p, event %ld, iosb "
             "%lx %lu, data %c%c\n",
             g_seen_device == g_lower, g_upper_seen == g_upper, g_top_seen, ev.Header.SignalState, iosb.Status,
             iosb.Information, buf[0], buf[15]);

    /* An asynchronous request whose routine keeps it: no status block is written. */
    irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, g_lower, buf, 8, &at, &g_async_iosb);
    /* Context stays unset because keep_done ignores it, and the success bit is enough because
       lower_read completes with STATUS_SUCCESS. After the call irp is a freed pointer, so only
       g_kept and the status block are printed. */
    top = IoGetNextIrpStackLocation(irp);
    top->CompletionRoutine = keep_done;
    top->Control = SL_INVOKE_ON_SUCCESS;
    s = IofCallDriver(g_lower, irp);
    DbgPrint("kept: called %lx, routine saw %ld bytes, status block %lx %lu\n", s, g_kept, g_async_iosb.Status,
             g_async_iosb.Information);

    /* Left pending, completed by another thread while IoSynchronousFsdRequest waits. */
    KeInitializeEvent(&g_have_pending, SynchronizationEvent, FALSE);
    /* The thread must start after g_have_pending is initialised, as it waits on it, and before the
       write is sent, as the write returns only when this thread completes it. */
    HANDLE th = start_thread(completer, 8);
    s = IoSynchronousFsdRequest(IRP_MJ_WRITE, g_lower, buf, 4, &at);
    finish_thread(th);
    DbgPrint("pending: synchronous request %lx\n", s);

    /* A control the driver does not serve. */
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(0x123, g_lower, NULL, 0, buf, 4, FALSE, &ev, &iosb);
    /* Major function and control code are read before the call, because IoInvalidDeviceRequest
       completes the IRP. */
    major = IoGetNextIrpStackLocation(irp)->MajorFunction;
    ULONG code = IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    s = IofCallDriver(g_lower, irp);
    DbgPrint("control: major %u code %lx, called %lx, event %ld, iosb %lx %lu\n", major, code, s,
             ev.Header.SignalState, iosb.Status, iosb.Information);
}

/* ---- the kernel's own devices */

static PDEVICE_OBJECT device_named(const char *path)
{
    OBJECT_STRING name;
    PVOID device = NULL;
    RtlInitAnsiString(&name, path);
    ObReferenceObjectByName(&name, 0, NULL, NULL, &device);
    return device;
}

static void kernel_devices(void)
{
    static UCHAR sector[2048], back[512];
    PDEVICE_OBJECT dvd = device_named("\\Device\\CdRom0");
    LARGE_INTEGER at;
    at.QuadPart = 32 * 2048;
    NTSTATUS s = IoSynchronousFsdRequest(IRP_MJ_READ, dvd, sector, sizeof sector, &at);
    /* Ends the text after 20 bytes so that the sector can be printed with %s. */
    sector[20] = 0;
    NTSTATUS w = IoSynchronousFsdRequest(IRP_MJ_WRITE, dvd, sector, sizeof sector, &at);
    DbgPrint("dvd: read %lx \"%s\", write %lx\n", s, (const char *)sector, w);

    PDEVICE_OBJECT p3 = device_named("\\Device\\Harddisk0\\Partition3");
    /* Fills only the first 512 bytes of the larger buffer. Values wrap at a byte: i = 36 gives 255
       and i = 37 gives 6. */
    for (ULONG i = 0; i < sizeof back; i++)
        sector[i] = (UCHAR)(i * 7 + 3);
    /* Offset 8192 is sector 16 at 512 bytes each. The write replaces what partition 3 held there,
       and nothing puts it back. */
    at.QuadPart = 8192;
    NTSTATUS written = IoSynchronousFsdRequest(IRP_MJ_WRITE, p3, sector, 512, &at);
    KEVENT ev;
    IO_STATUS_BLOCK iosb = {{0x5555}, 0x5555};
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, p3, back, sizeof back, &at, &ev, &iosb);
    s = IofCallDriver(p3, irp);
    DbgPrint("partition 3: write %lx, read %lx, event %ld, iosb %lx %lu, same %d\n", written, s,
             ev.Header.SignalState, iosb.Status, iosb.Information, memcmp(sector, back, sizeof back) == 0);

    /* Six words match DISK_GEOMETRY: the 64-bit cylinder count fills words 0 and 1, then come
       media type, tracks per cylinder, sectors per track and, in word 5, bytes per sector. */
    ULONG geometry[6] = {0};
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(0x70000, device_named("\\Device\\Harddisk0\\Partition0"), NULL, 0, geometry,
                                        sizeof geometry, FALSE, &ev, &iosb);
    s = IofCallDriver(device_named("\\Device\\Harddisk0\\Partition0"), irp);
    DbgPrint("geometry: %lx, %lu bytes, %lu bytes a sector\n", s, iosb.Information, geometry[5]);
}

/* ---- StartIo */

static DRIVER_OBJECT g_serial;
static PDEVICE_OBJECT g_port;
static char g_started[8];
static LONG g_nstarted;
static KIRQL g_start_irql;

/* Notes the digit carried in UserBuffer, so irp[2] gives '2', and stops at seven to keep g_started
   terminated. It neither completes the IRP nor asks for the next, so the device stays busy until
   packets() moves the queue on. */
static VOID NTAPI start_io(PDEVICE_OBJECT device, PIRP irp)
{
    if (g_nstarted < 7 && device->CurrentIrp == irp)
        g_started[g_nstarted++] = (char)('0' + (ULONG_PTR)irp->UserBuffer);
    g_start_irql = KeGetCurrentIrql();
}

static void packets(void)
{
    g_serial.DriverStartIo = start_io;
    IoCreateDevice(&g_serial, 0, NULL, FILE_DEVICE_UNKNOWN, FALSE, &g_port);
    PIRP irp[4];
    for (ULONG i = 1; i <= 3; i++) {
        irp[i] = IoAllocateIrp(1);
        irp[i]->UserBuffer = (PVOID)i;
    }
    ULONG thirty = 30, ten = 10;
    /* The device is idle, so packet 1 starts at once. Packets 2 and 3 find it busy and are queued
       by key, 3 (key 10) ahead of 2 (key 30). */
    IoStartPacket(g_port, irp[1], NULL);
    KIRQL after = KeGetCurrentIrql();
    IoStartPacket(g_port, irp[2], &thirty);
    IoStartPacket(g_port, irp[3], &ten);
    LONG first = g_nstarted;
    /* Takes the first packet with a key of at least 20, which is packet 2; the next call starts
       packet 3, giving "123". The last call finds the queue empty and leaves the device not busy
       with no current IRP. */
    IoStartNextPacketByKey(g_port, 20);
    IoStartNextPacket(g_port);
    IoStartNextPacket(g_port);
    DbgPrint("packets: started %s (%ld before the next), StartIo at IRQL %u, back at %u, then busy %u current %p\n",
             g_started, first, g_start_irql, after, g_port->DeviceQueue.Busy, g_port->CurrentIrp);
    /* start_io never completes these IRPs, so they are freed here, after the queue that links them
       has been emptied. */
    for (ULONG i = 1; i <= 3; i++)
        IoFreeIrp(irp[i]);
}

/* ---- objects */

static NTSTATUS open_named(const char *path, PVOID type, HANDLE *h)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, 0};
    RtlInitAnsiString(&name, path);
    *h = NULL;
    return ObOpenObjectByName(&oa, type, NULL, h);
}

/* The body is always the size of a KEVENT, so type must be the event type. The event is
   initialised before ObInsertObject makes it reachable by name. If creation fails, h is left
   unwritten. */
static NTSTATUS make_named(PVOID type, const char *path, PVOID *object, HANDLE *h)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, 0};
    RtlInitAnsiString(&name, path);
    *object = NULL;
    NTSTATUS s = ObCreateObject(type, &oa, sizeof(KEVENT), object);
    if (s != STATUS_SUCCESS)
        return s;
    KeInitializeEvent((PKEVENT)*object, NotificationEvent, FALSE);
    return ObInsertObject(*object, &oa, 0, h);
}

static void objects(void)
{
    HANDLE ev, h, h2, h3;
    PVOID event, mine, other, found = NULL;
    NtCreateEvent(&ev, NULL, NotificationEvent, FALSE);
    ObReferenceObjectByHandle(ev, NULL, &event);
    /* The object header lies just before the body: pointer count at word -4, handle count at -3,
       type at -2. The type is read while the event is still held, since closing it may free that
       header. */
    PVOID event_type = ((PVOID *)event)[-2];
    ObfDereferenceObject(event);
    NtClose(ev);

    NTSTATUS made = make_named(event_type, "\\OmbrixEvent", &mine, &h);
    NTSTATUS opened = open_named("\\ombrixevent", event_type, &h2);
    /* Set through the second handle and read back through mine, which shows that both lead to one
       object. */
    NtSetEvent(h2, NULL);
    OBJECT_STRING name;
    RtlInitAnsiString(&name, "\\OmbrixEvent");
    NTSTATUS ref = ObReferenceObjectByName(&name, 0, NULL, NULL, &found);
    DbgPrint("named: made %lx, opened %lx another handle %d, set through it %ld, by name %lx the same %d, "
             "pointers %ld handles %ld\n",
             made, opened, h2 != h && h2 != NULL, ((KEVENT *)mine)->Header.SignalState, ref, found == mine,
             ((LONG *)mine)[-4], ((LONG *)mine)[-3]);
    ObfDereferenceObject(found);

    NTSTATUS twice = make_named(event_type, "\\OMBRIXEVENT", &other, &h3);
    NTSTATUS nowhere = make_named(event_type, "\\Nowhere\\Event", &other, &h3);
    /* Word -2 before the thread object is the thread type, so this asks for an existing event
       under the wrong type. */
    NTSTATUS as_thread = open_named("\\OmbrixEvent", ((PVOID *)KeGetCurrentThread())[-2], &h3);
    NtClose(h);
    NtClose(h2);
    NTSTATUS gone = open_named("\\OmbrixEvent", NULL, &h3);
    DbgPrint("named: the name again %lx, under no directory %lx, as a thread %lx, after the last close %lx\n",
             twice, nowhere, as_thread, gone);
}

/* ---- software interrupts */

static volatile LONG g_dpc_ran, g_apc_ran;

static VOID NTAPI dpc_routine(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    (void)dpc;
    (void)a1;
    (void)a2;
    g_dpc_ran = (LONG)(ULONG_PTR)context;
}

static VOID NTAPI apc_kernel_routine(PKAPC apc, PKNORMAL_ROUTINE *normal, PVOID *context, PVOID *a1, PVOID *a2)
{
    (void)apc;
    (void)normal;
    (void)context;
    (void)a1;
    (void)a2;
    g_apc_ran++;
}

static void soft_interrupts(void)
{
    KDPC dpc;
    KeInitializeDpc(&dpc, dpc_routine, (PVOID)5);
    /* At DISPATCH_LEVEL the queued DPC cannot run, so held should be 0. KiUnlockDispatcherDatabase
       lowers the IRQL to old and lets it run, storing 5. It must run before this function returns,
       as dpc is on the stack. */
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeInsertQueueDpc(&dpc, NULL, NULL);
    HalRequestSoftwareInterrupt(2);
    LONG held = g_dpc_ran;
    KiUnlockDispatcherDatabase(old);
    DbgPrint("dispatch: held at DISPATCH_LEVEL %ld, after the unlock %ld at IRQL %u\n", held, g_dpc_ran,
             KeGetCurrentIrql());

    KAPC apc;
    /* With no normal routine only apc_kernel_routine runs. A single APC is inserted, so the
       counter may rise once; the later requests must not raise it again. */
    KeInitializeApc(&apc, KeGetCurrentThread(), apc_kernel_routine, NULL, NULL, KernelMode, NULL);
    KeInsertQueueApc(&apc, NULL, NULL, 0);
    LONG queued = g_apc_ran;
    KfRaiseIrql(1);
    HalRequestSoftwareInterrupt(1);
    LONG at_apc_level = g_apc_ran;
    /* Withdraws the request held back at APC_LEVEL before the IRQL drops, as lowering it would
       deliver a pending one. */
    HalClearSoftwareInterrupt(1);
    KfLowerIrql(0);
    LONG cleared = g_apc_ran;
    HalRequestSoftwareInterrupt(1);
    DbgPrint("apc: queued %ld, requested at APC_LEVEL %ld, cleared %ld, requested at PASSIVE_LEVEL %ld\n", queued,
             at_apc_level, cleared, g_apc_ran);
}

/* ---- RSA with a key made here: two primes below 2^31, so the modulus takes two words */

static ULONGLONG mod64(ULONGLONG a, ULONGLONG b, ULONGLONG *quotient)
{
    /* Long division by shift and subtract, one bit of a at a time. For 13 by 5, r goes 1, 3, 6
       less 5 = 1, 3, giving quotient 2 and remainder 3. b must not be zero, nor above 2^63, or the
       shift could lose r's top bit. */
    ULONGLONG q = 0, r = 0;
    for (int i = 63; i >= 0; i--) {
        r = r << 1 | (a >> i & 1);
        if (r >= b) {
            r -= b;
            q |= 1ULL << i;
        }
    }
    if (quotient)
        *quotient = q;
    return r;
}

/* The inverse of e modulo m by the extended Euclidean algorithm. */
static ULONGLONG inverse(ULONGLONG e, ULONGLONG m)
{
    /* Throughout, t * e equals r and nt * e equals nr, modulo m. e and m must share no factor, so
       that r ends at 1. For e = 3, m = 10, t ends at -3 and 7 is returned: 3 * 7 = 21. */
    LONGLONG t = 0, nt = 1;
    ULONGLONG r = m, nr = e;
    while (nr) {
        ULONGLONG q, rem = mod64(r, nr, &q);
        LONGLONG next = t - (LONGLONG)q * nt;
        t = nt;
        nt = next;
        r = nr;
        nr = rem;
    }
    return t < 0 ? (ULONGLONG)(t + (LONGLONG)m) : (ULONGLONG)t;
}

static void put32(UCHAR *p, ULONG v)
{
    memcpy(p, &v, 4);
}

static void rsa(void)
{
    const ULONG p = 2147483647u, q = 2147483629u, e = 65537;
    ULONGLONG n = (ULONGLONG)p * q, phi = (ULONGLONG)(p - 1) * (q - 1), d = inverse(e, phi);
    /* The public blob is a 20-byte header and the 8-byte modulus. The private one adds five words
       at offsets 28 to 44 and the 8-byte exponent d at 48, 56 bytes in all. */
    UCHAR pub[20 + 8], prv[20 + 8 + 5 * 4 + 8];
    put32(pub, 0x31415352);   /* "RSA1" */
    put32(pub + 4, 8);
    put32(pub + 8, 64);
    put32(pub + 12, 0);
    put32(pub + 16, e);
    memcpy(pub + 20, &n, 8);
    memcpy(prv, pub, sizeof pub);
    put32(prv, 0x32415352);   /* "RSA2" */
    put32(prv + 28, p);
    put32(prv + 32, q);
    /* The private exponent reduced modulo p - 1 and q - 1, as used when decrypting separately by
       each prime. */
    put32(prv + 36, (ULONG)mod64(d, p - 1, NULL));
    put32(prv + 40, (ULONG)mod64(d, q - 1, NULL));
    put32(prv + 44, 0);       /* the coefficient: not used */
    memcpy(prv + 48, &d, 8);

    /* The message must be below n, here just under 2^62, or it would come back reduced modulo n.
       refused starts at 0x5555 to show whether the call with the public blob writes any output. */
    ULONGLONG message = 0x0123456789ABCDEFull, sealed = 0, opened = 0, refused = 0x5555;
    ULONG enc = XcPKEncPublic(pub, (const UCHAR *)&message, (UCHAR *)&sealed);
    ULONG dec = XcPKDecPrivate(prv, (const UCHAR *)&sealed, (UCHAR *)&opened);
    ULONG wrong = XcPKDecPrivate(pub, (const UCHAR *)&sealed, (UCHAR *)&refused);
    DbgPrint("rsa: d %08lx%08lx, sealed %d, opened %lu %08lx%08lx, a public blob %lu %lx\n", (ULONG)(d >> 32),
             (ULONG)d, sealed != message, dec, (ULONG)(opened >> 32), (ULONG)opened, wrong, (ULONG)refused);
    (void)enc;
}

int main(void)
{
    drivers();
    kernel_devices();
    packets();
    objects();
    soft_interrupts();
    rsa();
    return 0;
}
