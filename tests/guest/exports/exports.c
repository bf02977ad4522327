/* Kernel exports that homebrew built with the open SDK calls beyond the common ones: interlocked S-lists,
 * LIST_ENTRY lists and 64-bit counters, Latin-1 <-> UTF-16 conversions and lower case, 64-bit
 * arithmetic, object queries, KeSetEventBoostPriority and stack walks. Each line of debug output is
 * compared with the expected one by the host test; the program ends with a failed assertion, which
 * stops the console. */
#include "thread_start.h"
#include "xbox.h"

/* Preloaded into an output pointer before a call, so that comparing it afterwards tells an output
   the kernel left alone from one it wrote. queries does this with who, inner with at and above. */
#define SENTINEL ((PVOID)0x5A5A5A5A)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005)

/* The debug lines print a 64-bit value as two %08x words, and this supplies the upper one:
   0x1122334455667788 gives 0x11223344. */
static ULONG hi32(LONGLONG v)
{
    return (ULONG)((ULONGLONG)v >> 32);
}

static LARGE_INTEGER quad(LONGLONG v)
{
    LARGE_INTEGER q;
    q.QuadPart = v;
    return q;
}

/* The entries lie on the stack, so the list must not outlive this call. After three pushes the
   chain is e[2], e[1], e[0]; the pop takes e[2] and the flush takes the two that are left. */
static void slists(void)
{
    SLIST_HEADER h;
    SINGLE_LIST_ENTRY e[3];
    /* Clears the link, the depth and the sequence in one store. Without it the first pop would
       follow whatever the stack held. */
    h.Alignment = 0;
    PSINGLE_LIST_ENTRY empty = InterlockedPopEntrySList(&h);
    /* A push returns the entry that was on top before it, so the first one returns null and the
       next two return e[0] and e[1]. */
    PSINGLE_LIST_ENTRY p0 = InterlockedPushEntrySList(&h, &e[0]);
    PSINGLE_LIST_ENTRY p1 = InterlockedPushEntrySList(&h, &e[1]);
    PSINGLE_LIST_ENTRY p2 = InterlockedPushEntrySList(&h, &e[2]);
    DbgPrint("slist: empty pop %p, pushes return %p %d %d, depth %u sequence %u\n", empty, p0, p1 == &e[0],
             p2 == &e[1], h.Depth, h.Sequence);
    PSINGLE_LIST_ENTRY top = InterlockedPopEntrySList(&h);
    DbgPrint("slist: pop %d, depth %u sequence %u\n", top == &e[2], h.Depth, h.Sequence);
    PSINGLE_LIST_ENTRY all = InterlockedFlushSList(&h);
    PSINGLE_LIST_ENTRY again = InterlockedPopEntrySList(&h);
    PSINGLE_LIST_ENTRY flushed = InterlockedFlushSList(&h);
    /* The header is read after the pop and the flush of the emptied list, so its depth and
       sequence also show what those two calls did to it. */
    DbgPrint("slist: flush %d chain %d %p, depth %u sequence %u next %p, then pop %p flush %p\n", all == &e[1],
             all->Next == &e[0], e[0].Next, h.Depth, h.Sequence, h.Next.Next, again, flushed);
}

static void lists(void)
{
    LIST_ENTRY head, a, b, c;
    /* An empty list is a head whose two links point to itself. The inserts follow these links, so
       this has to come first. */
    head.Flink = head.Blink = &head;
    /* Each insert returns the entry that was at that end before, or null for an empty list. a,
       then b at the tail, then c at the head gives the order c, a, b, and both later inserts
       return a. */
    PLIST_ENTRY r1 = ExfInterlockedInsertHeadList(&head, &a);
    PLIST_ENTRY r2 = ExfInterlockedInsertTailList(&head, &b);
    PLIST_ENTRY r3 = ExfInterlockedInsertHeadList(&head, &c);
    /* Follows the ring once forward and once backward; an insert that fixed only one direction
       would print a 0. */
    DbgPrint("list: inserts return %p %d %d, forward %d %d %d %d, back %d %d %d %d\n", r1, r2 == &a, r3 == &a,
             head.Flink == &c, c.Flink == &a, a.Flink == &b, b.Flink == &head, head.Blink == &b, b.Blink == &a,
             a.Blink == &c, c.Blink == &head);
    PLIST_ENTRY x = ExfInterlockedRemoveHeadList(&head);
    PLIST_ENTRY y = ExfInterlockedRemoveHeadList(&head);
    PLIST_ENTRY z = ExfInterlockedRemoveHeadList(&head);
    /* The fourth remove meets an empty list, so it must return null and leave the head linked to
       itself. */
    PLIST_ENTRY none = ExfInterlockedRemoveHeadList(&head);
    DbgPrint("list: removes %d %d %d %p, empty %d %d\n", x == &c, y == &a, z == &b, none, head.Flink == &head,
             head.Blink == &head);
    LIST_ENTRY tail_only;
    head.Flink = head.Blink = &head;
    PLIST_ENTRY last = ExfInterlockedInsertTailList(&head, &tail_only);
    DbgPrint("list: tail into empty %p, head %d %d\n", last, head.Flink == &tail_only, head.Blink == &tail_only);
}

static void counters(void)
{
    KSPIN_LOCK lock = 0;
    /* The low word is full, so adding 1 must carry: 00000000ffffffff becomes 0000000100000000. The
       call returns the value from before the addition. */
    LARGE_INTEGER v = quad(0xFFFFFFFFLL);
    LARGE_INTEGER old = ExInterlockedAddLargeInteger(&v, quad(1), &lock);
    DbgPrint("add: old %08x%08x now %08x%08x\n", old.HighPart, old.LowPart, v.HighPart, v.LowPart);
    /* The borrow crosses the words the other way: 0x100000000 - 0x100000002 is -2, printed as
       fffffffffffffffe. */
    old = ExInterlockedAddLargeInteger(&v, quad(-0x100000002LL), &lock);
    DbgPrint("add negative: old %08x%08x now %08x%08x\n", old.HighPart, old.LowPart, v.HighPart, v.LowPart);
    v = quad(0x7FFFFFFF80000000LL);
    /* The increment is an unsigned 32-bit number. 0x7fffffff80000000 + 0x80000001 gives
       8000000000000001; taken as signed it would lower the value instead. */
    ExInterlockedAddLargeStatistic(&v, 0x80000001u);
    DbgPrint("statistic: %08x%08x\n", v.HighPart, v.LowPart);

    /* A comperand equal in its low word only must fail: the compare takes all 64 bits. */
    static const struct {
        LONGLONG comperand;
    } cases[] = {{0x1122334455667788LL}, {0x0000000055667788LL}, {0x1122334400000000LL}};
    for (int i = 0; i < 3; i++) {
        /* Set again on each pass, since the matching case replaces it. Case 0 stores the exchange
           value, while cases 1 and 2 must leave the old one in place. */
        volatile LONGLONG dest = 0x1122334455667788LL;
        LONGLONG exchange = 0x0AB0CD00EF000001LL, comperand = cases[i].comperand;
        /* The return value is what dest held before, whether or not the exchange took place; a
           caller knows it succeeded when this equals the comperand. */
        LONGLONG got = ExInterlockedCompareExchange64(&dest, &exchange, &comperand);
        DbgPrint("cmpxchg64 %d: returned %08x%08x dest %08x%08x\n", i, hi32(got), (ULONG)got, hi32(dest),
                 (ULONG)dest);
    }
}

/* Sizes and counts here are in bytes, so one UTF-16 unit counts as 2. Buffers are filled with a
   pattern first, which shows how far a conversion wrote. */
static void conversions(void)
{
    WCHAR w[8];
    CHAR m[8];
    ULONG n = 99;
    for (int i = 0; i < 8; i++)
        w[i] = 0x5A5A;
    /* A destination of 4 units takes 4 of the 6 bytes; nothing past it is written. */
    NTSTATUS s = RtlMultiByteToUnicodeN(w, 8, &n, "Hell\xE9!", 6);
    DbgPrint("to unicode short: %x %u %x %x %x %x next %x\n", s, n, w[0], w[1], w[2], w[3], w[4]);
    /* The byte E9 must widen to 00e9; as a signed char it would become ffe9. The unit printed as
       next is the 'l' left by the conversion before, not the fill pattern. */
    s = RtlMultiByteToUnicodeN(w, sizeof w, &n, "A\xE9", 2);
    DbgPrint("to unicode: %x %u %x %x next %x\n", s, n, w[0], w[1], w[2]);
    s = RtlMultiByteToUnicodeN(w, sizeof w, NULL, "z", 1);
    DbgPrint("to unicode, no count: %x %x\n", s, w[0]);

    static const WCHAR src[] = {'x', 0xE9, 0x416, 'y'};
    for (int i = 0; i < 8; i++)
        m[i] = '#';
    /* The conversions to bytes add no terminator, so this zero is what ends the text for %s. Any
       '#' still printed marks a byte the call did not write. */
    m[7] = 0;
    /* Both conversions to m yield 3 bytes, for different reasons: here the destination holds only
       3, in the next one 7 source bytes make 3 whole units. 0x416 has no Latin-1 byte, so it tests
       the substitute character. */
    s = RtlUnicodeToMultiByteN(m, 3, &n, src, sizeof src);
    DbgPrint("to bytes short: %x %u %s\n", s, n, m);
    s = RtlUnicodeToMultiByteN(m, sizeof m, &n, src, 7);   /* an odd last byte is no character */
    DbgPrint("to bytes odd: %x %u %s\n", s, n, m);

    ULONG a = 0, b = 0, c = 0;
    RtlMultiByteToUnicodeSize(&a, "abc", 3);
    RtlUnicodeToMultiByteSize(&b, src, 8);
    RtlUnicodeToMultiByteSize(&c, src, 7);
    DbgPrint("sizes: %u %u %u\n", a, b, c);

    /* Picked for the exceptions in case mapping: 'a' is lower case already, D7 is a multiplication
       sign amid capitals, 178 maps down to FF, 100 and 139 are capitals at an even and an odd
       code, and 410 and 401 are Cyrillic letters at different distances from their small forms. */
    static const WCHAR chars[] = {'A', 'a', 0xC9, 0xD7, 0xDE, 0x178, 0x130, 0x100, 0x139, 0x3A3, 0x410, 0x401, 0xFF21};
    DbgPrint("downcase: %x %x %x %x %x %x %x %x %x %x %x %x %x\n", RtlDowncaseUnicodeChar(chars[0]),
             RtlDowncaseUnicodeChar(chars[1]), RtlDowncaseUnicodeChar(chars[2]), RtlDowncaseUnicodeChar(chars[3]),
             RtlDowncaseUnicodeChar(chars[4]), RtlDowncaseUnicodeChar(chars[5]), RtlDowncaseUnicodeChar(chars[6]),
             RtlDowncaseUnicodeChar(chars[7]), RtlDowncaseUnicodeChar(chars[8]), RtlDowncaseUnicodeChar(chars[9]),
             RtlDowncaseUnicodeChar(chars[10]), RtlDowncaseUnicodeChar(chars[11]), RtlDowncaseUnicodeChar(chars[12]));

    static WCHAR text[] = {0xC0, 'B', 'c', 0x416};
    UNICODE_STRING from = {sizeof text, sizeof text, text}, to, small;
    /* TRUE makes the call allocate the buffer of to, which is why to needs no setup and must be
       freed below. */
    s = RtlDowncaseUnicodeString(&to, &from, TRUE);
    DbgPrint("downcase string: %x %u %u %x %x %x %x\n", s, to.Length, to.MaximumLength, to.Buffer[0], to.Buffer[1],
             to.Buffer[2], to.Buffer[3]);
    RtlFreeUnicodeString(&to);
    small.Length = 0;
    small.MaximumLength = 6;
    small.Buffer = w;
    /* With FALSE the caller's buffer is used. The text needs 8 bytes and only 6 are offered, so
       this is the failing case. */
    s = RtlDowncaseUnicodeString(&small, &from, FALSE);
    DbgPrint("downcase into 6 bytes: %x %u\n", s, small.Length);

    static const WCHAR xbox[] = {'X', 'b', 'o', 'x', 0};
    UNICODE_STRING u;
    /* The copy includes the terminator in MaximumLength but not in Length: 8 and 10 for four
       letters. Buffer[4] is that terminator. */
    BOOLEAN ok = RtlCreateUnicodeString(&u, xbox);
    DbgPrint("create: %u %u %u %x%x%x%x end %x\n", ok, u.Length, u.MaximumLength, u.Buffer[0], u.Buffer[1],
             u.Buffer[2], u.Buffer[3], u.Buffer[4]);
    RtlFreeUnicodeString(&u);
    DbgPrint("create freed: %u %p\n", u.Length, u.Buffer);
}

static void arithmetic(void)
{
    /* A signed product that crosses the words: 0x100000005 * -3 is -0x30000000f, printed as
       fffffffcfffffff1. */
    LARGE_INTEGER p = RtlExtendedIntegerMultiply(quad(0x100000005LL), -3);
    DbgPrint("multiply: %08x%08x\n", p.HighPart, p.LowPart);
    ULONG rem = 0;
    /* The remainder comes back through the pointer and is 5 here. The next call passes NULL for
       it. */
    LARGE_INTEGER q = RtlExtendedLargeIntegerDivide(quad(0x123456789ABCDEF0LL), 7, &rem);
    DbgPrint("divide: %08x%08x rem %u\n", q.HighPart, q.LowPart, rem);
    /* Dividing by 16 shifts the ones right to 0fffffffffffffff; a signed division of -1 would give
       0. */
    q = RtlExtendedLargeIntegerDivide(quad(-1LL), 0x10, NULL);   /* unsigned: 2^64 - 1 */
    DbgPrint("divide unsigned: %08x%08x\n", q.HighPart, q.LowPart);

    /* Division by 10 through its reciprocal 0xCCCCCCCCCCCCCCCD and a shift of 3. */
    static const LONGLONG dividends[] = {1234567890123LL, -1234567890123LL, 9, -10};
    /* The constant is 2^67 / 10 rounded up, so the upper 64 bits of the product shifted right by 3
       are the quotient. The sign is handled apart and rounding goes toward zero: 9 gives 0 and -10
       gives -1. */
    LARGE_INTEGER magic = quad((LONGLONG)0xCCCCCCCCCCCCCCCDULL);
    for (int i = 0; i < 4; i++) {
        q = RtlExtendedMagicDivide(quad(dividends[i]), magic, 3);
        DbgPrint("magic %d: %08x%08x\n", i, q.HighPart, q.LowPart);
    }
}

static KEVENT g_boost;
/* Stored by the waiter before it blocks, so that queries can compare it with the thread the kernel
   names. */
static PVOID g_waiter;
static LONG g_woken;

static VOID NTAPI waiter(PVOID context)
{
    g_waiter = KeGetCurrentThread();
    KeWaitForSingleObject(&g_boost, Executive, KernelMode, FALSE, NULL);
    g_woken = 1;
    PsTerminateSystemThread(0);
}

static void queries(void)
{
    HANDLE ev, sem, mut;
    EVENT_BASIC_INFORMATION ei;
    SEMAPHORE_BASIC_INFORMATION si;
    MUTANT_BASIC_INFORMATION mi;
    LONG prev;

    /* Created set. Querying an event does not use up its signal, so the state reads 1 until
       NtClearEvent. */
    NtCreateEvent(&ev, NULL, SynchronizationEvent, TRUE);
    NTSTATUS s = NtQueryEvent(ev, &ei);
    DbgPrint("event: %x type %d state %d\n", s, ei.EventType, ei.EventState);
    NtClearEvent(ev);
    NtQueryEvent(ev, &ei);
    DbgPrint("event cleared: state %d\n", ei.EventState);

    NtCreateSemaphore(&sem, NULL, 2, 5);
    /* The count goes from 2 to 4, still under the limit of 5; a release past the limit would be
       refused. */
    NtReleaseSemaphore(sem, 2, &prev);
    s = NtQuerySemaphore(sem, &si);
    DbgPrint("semaphore: %x %d of %d\n", s, si.CurrentCount, si.MaximumCount);

    /* TRUE makes this thread the owner. A mutant's count is 0 while it is held once and 1 when it
       is free. */
    NtCreateMutant(&mut, NULL, TRUE);
    s = NtQueryMutant(mut, &mi);
    DbgPrint("mutant owned: %x count %d owned %u abandoned %u\n", s, mi.CurrentCount, mi.OwnedByCaller,
             mi.AbandonedState);
    NtReleaseMutant(mut, &prev);
    NtQueryMutant(mut, &mi);
    DbgPrint("mutant released: count %d owned %u\n", mi.CurrentCount, mi.OwnedByCaller);

    /* Two live handles of the wrong kind and one value that no create call here returned. This
       must run before the closes, or the first two would test dead handles as well. */
    DbgPrint("query refused: %x %x %x\n", NtQueryEvent(sem, &ei), NtQuerySemaphore(mut, &si),
             NtQueryMutant((HANDLE)0x7FFC, &mi));
    NtClose(ev);
    NtClose(sem);
    NtClose(mut);

    /* No waiter: the event stays set and Thread is left alone; a waiter takes it and is named. */
    PVOID who = SENTINEL;
    KeInitializeEvent(&g_boost, SynchronizationEvent, FALSE);
    KeSetEventBoostPriority(&g_boost, &who);
    DbgPrint("boost, no waiter: state %d thread untouched %d\n", g_boost.Header.SignalState, who == SENTINEL);
    /* Takes back the signal left by the case without a waiter; otherwise the new thread's wait
       would end at once and nobody would be waiting. */
    KeResetEvent(&g_boost);
    HANDLE th = start_thread(waiter, 12);   /* more important: it runs at once and blocks */
    KeSetEventBoostPriority(&g_boost, &who);
    LONG state = g_boost.Header.SignalState;
    finish_thread(th);
    DbgPrint("boost, a waiter: state %d thread is the waiter %d, woken %d\n", state, who == g_waiter, g_woken);
}

/* The chain of EBP frames: main -> outer -> inner. g_into_main is outer's return address. The SDK builds
 * without frame pointers; a function that takes its frame address keeps EBP as its frame, as a walk of
 * the chain needs. */
static PVOID g_into_main;
/* Nothing reads it. The volatile store keeps the compiler from dropping the frame address as
   unused, and with it the frame. */
static PVOID volatile g_frame;

static __declspec(noinline) void inner(void)
{
    PVOID callers[8], trace[4], at = SENTINEL, above = SENTINEL;
    ULONG hash = 0;
    g_frame = __builtin_frame_address(0);
    /* The first entry is the return address of this very call, inside inner; the second lies in
       outer and the third in main. */
    ULONG n = RtlWalkFrameChain(callers, 8, 0);
    /* The subtraction is unsigned, so an address below inner wraps to a huge number and one
       comparison checks both bounds. */
    ULONG inside = (ULONG)callers[0] - (ULONG)inner < 0x400;
    DbgPrint("walk: at least 3 %d, inner %d outer %d main %d\n", n >= 3, inside,
             callers[1] == __builtin_return_address(0), callers[2] == g_into_main);
    DbgPrint("walk of 1: %u\n", RtlWalkFrameChain(callers, 1, 0));
    /* Skipping one frame drops inner's own address, so outer comes first. The hash is the sum of
       the addresses captured. */
    USHORT got = RtlCaptureStackBackTrace(1, 2, trace, &hash);
    DbgPrint("capture: %u outer %d main %d hash %d\n", got, trace[0] == __builtin_return_address(0),
             trace[1] == g_into_main, hash == (ULONG)trace[0] + (ULONG)trace[1]);
    /* Skip and count add up to 63, one more than the 62 frames allowed. */
    DbgPrint("capture past 62: %u\n", RtlCaptureStackBackTrace(10, 53, trace, NULL));
    RtlGetCallersAddress(&at, &above);
    DbgPrint("callers: outer %d main %d\n", at == __builtin_return_address(0), above == g_into_main);
}

static __declspec(noinline) void outer(void)
{
    /* Only outer can see this address as its own return address, so it is stored before inner
       compares against it. */
    g_into_main = __builtin_return_address(0);
    g_frame = __builtin_frame_address(0);
    inner();
    __asm__ volatile("" ::: "memory");   /* not a tail call: outer keeps its frame */
}

int main(void)
{
    slists();
    lists();
    counters();
    conversions();
    arithmetic();
    queries();
    outer();
    /* Has to stay last: whatever follows runs only if the assertion returns, and the extra line
       would then show up in the output. */
    RtlAssert("x == 1", "exports.c", 42, "checked");
    DbgPrint("not reached\n");
    return 0;
}
