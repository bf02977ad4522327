/* More kernel exports that homebrew calls: the kernel's printf family, raising a status, capturing a
 * context, references by pointer, the plain thread start, alerts, process priority and statistics, the
 * SMC scratch register, critical sections with a region and buffered port reads. Each line of debug
 * output is compared by the host test; the program ends by continuing a noncontinuable exception, which
 * stops the console. */
#include "thread_start.h"
#include "xbox.h"

#define STATUS_ALERTED ((NTSTATUS)0x00000101)
#define ACPI_TIMER_PORT 0x8008
#define NO_PORT 0x2F8 /* no device answers: reads are all ones */

/* Shared by formats and truncation, which refill it before each call so that text from an earlier
   case cannot pass for a new result. */
static CHAR g_buf[32];

/* Leaves 31 '#' and a zero. A call that writes no terminator then shows as text followed by '#',
   and printing the buffer still ends. */
static void fill(void)
{
    for (int i = 0; i < (int)sizeof g_buf - 1; i++)
        g_buf[i] = '#';
    g_buf[sizeof g_buf - 1] = 0;
}

/* Length is 5 although the text is longer, so %Z must stop after "hello" by the length and not
   look for the terminator. */
static ANSI_STRING g_ansi = {5, 12, "hello world"};

static void formats(void)
{
    /* Up to six argument words each; a 64-bit argument takes two, low first. */
    static const struct {
        const char *format;
        /* A pointer is as wide as an argument word, so one array type holds numbers and strings
           alike. In the 64-bit case 0x540BE400 and 2 join to 0x2540BE400, which is 10000000000.
           Entries not given are null. */
        const void *a[6];
    } cases[] = {
        {"%d|%i|%u", {(void *)-5, (void *)-5, (void *)-5}},
        {"%x %X %#x %#o %o", {(void *)255, (void *)255, (void *)255, (void *)8, (void *)0}},
        {"[%5d][%-5d][%05d]", {(void *)42, (void *)42, (void *)-42}},
        {"[%+d][% d][%+u]", {(void *)7, (void *)7, (void *)7}},
        {"[%*d][%-*d]", {(void *)6, (void *)42, (void *)4, (void *)9}},
        {"[%*d][%.*d]", {(void *)-4, (void *)7, (void *)-1, (void *)3}},
        {"[%.3d][%.0d][%8.3x]", {(void *)5, (void *)0, (void *)10}},
        {"[%s][%.2s][%4s][%-3s]", {"abc", "abc", "ab", "ab"}},
        {"[%s][%.3s]", {NULL, NULL}},
        {"[%c%c][%3c]", {(void *)'h', (void *)'i', (void *)'z'}},
        {"[%p]", {(void *)0x1234ABCD}},
        {"[%hd][%hu][%lx]", {(void *)0xFFFF8000, (void *)0xFFFF8000, (void *)0xABC}},
        {"%I64d|%lld|%I64X", {(void *)0x540BE400, (void *)2, (void *)-1, (void *)-1, (void *)0x23456789,
                             (void *)1}},
        {"[%Z][%.2Z][%Z]", {&g_ansi, &g_ansi, NULL}},
        {"100%%, %y", {0}},
    };
    for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); i++) {
        const void *const *a = cases[i].a;
        fill();
        /* Six words are passed whatever the format uses; the surplus is ignored. The size leaves
           out the last byte, so the zero from fill ends the text even when the output takes all 31
           bytes. */
        int n = RtlSnprintf(g_buf, sizeof g_buf - 1, cases[i].format, a[0], a[1], a[2], a[3], a[4], a[5]);
        DbgPrint("format %d: %d <%s>\n", i, n, g_buf);
    }
}

/* RtlVsnprintf takes a va_list, which only a variadic function can make. The list is spent after
   the call and must be ended here. */
static int vsn(CHAR *buffer, SIZE_T size, const CHAR *format, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, format);
    int n = RtlVsnprintf(buffer, size, format, ap);
    __builtin_va_end(ap);
    return n;
}

/* No size is passed, so the caller must make sure that the text and its terminator fit the buffer. */
static int vs(CHAR *buffer, const CHAR *format, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, format);
    int n = RtlVsprintf(buffer, format, ap);
    __builtin_va_end(ap);
    return n;
}

/* Sizes around the text's length: the terminator only where it fits, -1 when the text does not. */
static void truncation(void)
{
    static const struct {
        /* With "abcd", size 5 holds text and terminator, size 4 holds the text alone and returns 4
           with '#' following, and size 3 returns -1. At size 0 even an empty text leaves no room
           for a terminator, and nothing may be written. */
        SIZE_T size;
        const char *text;
    } cases[] = {{6, "abcd"}, {5, "abcd"}, {4, "abcd"}, {3, "abcd"}, {0, ""}, {0, "x"}};
    for (int i = 0; i < 6; i++) {
        fill();
        int n = RtlSnprintf(g_buf, cases[i].size, "%s", cases[i].text);
        DbgPrint("snprintf %d: %d <%s>\n", i, n, g_buf);
    }
    fill();
    /* The text "12345-xyz" has 9 characters, so 8 is too small; the next call allows 10, which
       also holds the terminator. */
    int n = vsn(g_buf, 8, "%d-%s", 12345, "xyz");
    DbgPrint("vsnprintf: %d <%s>\n", n, g_buf);
    fill();
    n = vsn(g_buf, 10, "%d-%s", 12345, "xyz");
    DbgPrint("vsnprintf fits: %d <%s>\n", n, g_buf);
    fill();
    n = vs(g_buf, "%s=%u", "key", 99u);
    DbgPrint("vsprintf: %d <%s>\n", n, g_buf);
    fill();
    /* The text is padded on the right to 6 and the number on the left to 3, which with the bar
       makes 10 characters. */
    n = RtlSprintf(g_buf, "%-6s|%3d", "ab", -1);
    DbgPrint("sprintf: %d <%s>\n", n, g_buf);
}

/* A copy, because the record the filter sees is gone once the stack has been unwound and the
   handler body runs. */
static EXCEPTION_RECORD g_seen;

/* Runs as the filter, the only place where the exception pointers may be used, and then chooses
   the handler. */
static int keep(PEXCEPTION_POINTERS p)
{
    g_seen = *p->ExceptionRecord;
    return EXCEPTION_EXECUTE_HANDLER;
}

static void raises(void)
{
    for (int i = 0; i < 3; i++) {
        /* Cleared on each pass, so that a code from the pass before cannot be taken for this one. */
        g_seen.ExceptionCode = 0;
        __try {
            if (i == 0) {
                RtlRaiseStatus(0xC0000017);
            } else if (i == 1) {
                ExRaiseStatus(0xC000009A);
            } else {
                /* The first two calls build their record from a bare status; this one hands over
                   its own. Its address starts as null, so a set address in the output was filled
                   in by the raise. */
                EXCEPTION_RECORD r = {0};
                r.ExceptionCode = 0xE0000010;
                r.NumberParameters = 1;
                r.ExceptionInformation[0] = 77;
                ExRaiseException(&r);
            }
            DbgPrint("raise %d: not reached\n", i);
        } __except (keep(GetExceptionInformation())) {
            DbgPrint("raise %d: caught %08lx flags %lu params %lu address set %d\n", i, g_seen.ExceptionCode,
                     g_seen.ExceptionFlags, g_seen.NumberParameters, g_seen.ExceptionAddress != NULL);
        }
    }
}

static __declspec(noinline) void capture(void)
{
    CONTEXT c;
    /* If the call left Eip alone, the zero would fail the range check below. */
    c.Eip = 0;
    /* Asking for the frame address also makes this function keep EBP as its frame, so there is a
       known value to compare with. */
    ULONG ebp = (ULONG)__builtin_frame_address(0);
    RtlCaptureContext(&c);
    ULONG inside = c.Eip - (ULONG)capture < 0x100;
    /* The stack pointer must lie below the frame, and that is tested first so that the unsigned
       difference cannot wrap. It must also be near the frame and a multiple of 4. */
    DbgPrint("context: flags %lx ebp %d eip inside %d esp below ebp %d\n", c.ContextFlags, c.Ebp == ebp, inside,
             c.Esp < ebp && ebp - c.Esp < 0x400 && (c.Esp & 3) == 0);
}

/* The pointer names the object's body and the header lies just before it, so four words back is
   the header's start. Valid only while the caller still holds a reference. */
static LONG header_count(PVOID object)
{
    return ((LONG *)object)[-4]; /* PointerCount, the first word of the 16-byte object header */
}

static void references(void)
{
    HANDLE ev;
    PVOID obj;
    NtCreateEvent(&ev, NULL, NotificationEvent, FALSE);
    /* This adds a reference of its own, so base already counts it together with the handle's. */
    ObReferenceObjectByHandle(ev, NULL, &obj);
    LONG base = header_count(obj);
    ObfReferenceObject(obj);
    LONG one = header_count(obj);
    /* The type pointer is two words before the body in any object, so the running thread lends a
       type that cannot match an event. */
    PVOID event_type = ((PVOID *)obj)[-2], thread_type = ((PVOID *)KeGetCurrentThread())[-2];
    NTSTATUS any = ObReferenceObjectByPointer(obj, NULL);
    NTSTATUS same = ObReferenceObjectByPointer(obj, event_type);
    /* A refused reference must not be counted. ObfReferenceObject and the two accepted calls make
       +3, which the three dereferences below take back. */
    NTSTATUS other = ObReferenceObjectByPointer(obj, thread_type);
    LONG three = header_count(obj);
    ObfDereferenceObject(obj);
    ObfDereferenceObject(obj);
    ObfDereferenceObject(obj);
    DbgPrint("references: +%ld, by pointer %lx %lx %lx, +%ld, back %d\n", one - base, any, same, other, three - base,
             header_count(obj) == base);
    /* Gives back the reference from the handle lookup. It comes after the print, which still reads
       the header. */
    ObfDereferenceObject(obj);
    NtClose(ev);
}

static LONG g_ran;
static PVOID g_context;
static NTSTATUS g_alert_status;

static VOID NTAPI plain(PVOID context)
{
    g_context = context;
    g_ran++;
    PsTerminateSystemThread(0);
}

/* The time is negative, hence relative, in units of 100 ns: 60 seconds. An alert should end the
   sleep long before that. */
static VOID NTAPI sleeper(PVOID context)
{
    LARGE_INTEGER forever;
    forever.QuadPart = -10000000LL * 60;
    g_alert_status = KeDelayExecutionThread(KernelMode, TRUE, &forever);
    PsTerminateSystemThread(0);
}

/* Started suspended and alerted before it first runs: its alertable sleep ends at once. */
static VOID NTAPI late_sleeper(PVOID context)
{
    LARGE_INTEGER second;
    second.QuadPart = -10000000LL;
    g_alert_status = KeDelayExecutionThread(KernelMode, TRUE, &second);
    PsTerminateSystemThread(0);
}

/* An alert that finds its thread outside an alertable wait is kept for the next one. */
static void kept_alerts(void)
{
    HANDLE th;
    PVOID obj;
    /* A marker that is replaced only once the sleeper's wait has returned. */
    g_alert_status = -1;
    /* The first TRUE creates the thread suspended, so the alert below is sure to reach it before
       its first instruction. */
    PsCreateSystemThreadEx(&th, 0, 0, 0, NULL, late_sleeper, NULL, TRUE, FALSE, NULL);
    ObReferenceObjectByHandle(th, NULL, &obj);
    KeAlertResumeThread(obj);
    finish_thread(th);
    ObfDereferenceObject(obj);

    PVOID self = KeGetCurrentThread();
    LARGE_INTEGER ms;
    ms.QuadPart = -10000LL;
    /* Each call returns whether an alert was pending before, so the first tells of none and the
       second finds the first one's. */
    BOOLEAN first = KeAlertThread(self, KernelMode), second = KeAlertThread(self, KernelMode);
    /* Testing also clears the alert, so only the first of the two reports it. */
    BOOLEAN test = KeTestAlertThread(KernelMode), again = KeTestAlertThread(KernelMode);
    /* The three sleeps of 1 ms depend on their order: the one that is not alertable leaves the
       alert pending, the next takes it and ends early, and the last finds none and runs its full
       time. */
    KeAlertThread(self, UserMode);
    NTSTATUS plain = KeDelayExecutionThread(UserMode, FALSE, &ms);
    NTSTATUS taken = KeDelayExecutionThread(UserMode, TRUE, &ms);
    NTSTATUS after = KeDelayExecutionThread(UserMode, TRUE, &ms);
    DbgPrint("kept alerts: resumed sleeper %lx, self %u %u, test %u %u, waits %lx %lx %lx\n", g_alert_status, first,
             second, test, again, plain, taken, after);
}

static void threads(void)
{
    HANDLE th, id = NULL;
    NTSTATUS s = PsCreateSystemThread(&th, &id, plain, (PVOID)0x1234, FALSE);
    /* g_ran and g_context are set by the new thread, so they are read only after it has ended. */
    NtWaitForSingleObject(th, FALSE, NULL);
    NtClose(th);
    DbgPrint("plain thread: %lx ran %ld context %p id set %d\n", s, g_ran, g_context, id != NULL);

    PVOID obj;
    th = start_thread(sleeper, 12); /* more important: it runs at once and sleeps alertably */
    ObReferenceObjectByHandle(th, NULL, &obj);
    BOOLEAN was = KeAlertThread(obj, KernelMode);
    finish_thread(th);
    DbgPrint("alert: was %u, the sleeper's wait ended %lx\n", was, g_alert_status);
    ObfDereferenceObject(obj);

    g_ran = 0;
    PsCreateSystemThreadEx(&th, 0, 0, 0, NULL, plain, NULL, TRUE, FALSE, NULL);
    ObReferenceObjectByHandle(th, NULL, &obj);
    /* Read while the thread is still suspended, so a 0 here and a 1 later prove that the resume
       set it going. */
    LONG before = g_ran;
    ULONG count = KeAlertResumeThread(obj);
    finish_thread(th);
    DbgPrint("alert resume: suspend count was %lu, ran %ld then %ld\n", count, before, g_ran);
    ObfDereferenceObject(obj);
    kept_alerts();

    /* Reads the process pointer from byte 0x44 of the thread object, as word 17. */
    PVOID process = ((PVOID *)KeGetCurrentThread())[0x44 / 4];
    KPRIORITY old = KeSetPriorityProcess(process, 10);
    /* Puts the old priority back and at the same time returns the one just set, so now should be
       10. */
    KPRIORITY now = KeSetPriorityProcess(process, old);
    DbgPrint("process priority: %ld then %ld\n", old, now);

    /* The first member is the structure's length: three words, 12 bytes. The call goes by it and
       refuses the 8 given below. */
    PS_STATISTICS st = {12, 0, 0};
    s = PsQueryStatistics(&st);
    HANDLE ev;
    /* Exactly one handle is opened between the two queries, so their handle counts differ by 1.
       The 0x55 marks in bad show whether a refused query wrote anything. */
    NtCreateEvent(&ev, NULL, NotificationEvent, FALSE);
    PS_STATISTICS more = {12, 0, 0}, bad = {8, 0x55, 0x55};
    PsQueryStatistics(&more);
    NTSTATUS refused = PsQueryStatistics(&bad);
    NtClose(ev);
    DbgPrint("statistics: %lx threads %d handles +%lu, length 8 %lx %lx %lx\n", s, st.ThreadCount >= 1,
             more.HandleCount - st.HandleCount, refused, bad.ThreadCount, bad.HandleCount);
}

static void hal(void)
{
    ULONG v = 0, w = 0;
    HalWriteSMCScratchRegister(0x5A);
    HalReadSMBusValue(0x21, 0x0E, FALSE, &v);
    /* Wider than a byte on purpose; the value is read back as a byte, so only 34 can return. */
    HalWriteSMCScratchRegister(0x1234);
    HalReadSMBusValue(0x21, 0x0E, FALSE, &w);
    DbgPrint("smc scratch: %02lx %02lx\n", v, w);

    RTL_CRITICAL_SECTION cs;
    RtlInitializeCriticalSection(&cs);
    RtlEnterCriticalSectionAndRegion(&cs);
    RtlEnterCriticalSectionAndRegion(&cs);
    /* Taken while the section is held twice. After the same number of leaves the lock count is
       back at -1 and there is no owner. */
    LONG rec = cs.RecursionCount;
    int mine = cs.OwningThread == KeGetCurrentThread();
    RtlLeaveCriticalSectionAndRegion(&cs);
    RtlLeaveCriticalSectionAndRegion(&cs);
    DbgPrint("critical section and region: recursion %ld mine %d, then lock %ld owner %p\n", rec, mine,
             cs.LockCount, cs.OwningThread);

    /* The fifth element, like the last of u, is a guard just past the words to be read and must
       keep its value. */
    ULONG t[5] = {0, 0, 0, 0, 0x77777777};
    USHORT u[4] = {0, 0, 0, 0x7777};
    /* The port number is passed as a pointer but is never dereferenced. The call reads the same
       port four times into successive elements; equal neighbours are accepted below, since two
       reads can fall within one tick. */
    READ_PORT_BUFFER_ULONG((PULONG)ACPI_TIMER_PORT, t, 4);
    READ_PORT_BUFFER_USHORT((PUSHORT)NO_PORT, u, 3);
    /* A count of 0 must read nothing, even with the guard as its target. */
    READ_PORT_BUFFER_USHORT((PUSHORT)NO_PORT, u + 3, 0);
    DbgPrint("ports: timer rises %d after %lx, none %x %x %x after %x\n", t[0] <= t[1] && t[1] <= t[2] && t[2] <= t[3],
             t[4], u[0], u[1], u[2], u[3]);
}

int main(void)
{
    formats();
    truncation();
    raises();
    capture();
    references();
    threads();
    hal();
    __try {
        /* A raised status is marked noncontinuable, so the filter's answer to carry on cannot be
           met. This has to be the last test. */
        RtlRaiseStatus(0xC000001D);
    } __except (EXCEPTION_CONTINUE_EXECUTION) {
    }
    DbgPrint("not reached\n");
    return 0;
}
