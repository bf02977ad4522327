/* Events, semaphores and mutants under random use from one thread, against a model of their signal
 * states as the console's kernel keeps them: creation with any counts, set, clear and pulse, releases of
 * none and past the limit, releases of mutants free or owned (the kernel checks no owner), queries, and
 * waits that do not block (a zero time-out) on one object, on any of several and on all of several,
 * which take what they are satisfied by. Each fault is one line; the program ends with
 * "rounds: N, faults: 0". */
#include "sdk/rng.h"
#include "xbox.h"

#define ROUNDS 6000u
#define OBJECTS 10
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102)

NTKERNELAPI NTSTATUS NTAPI NtPulseEvent(HANDLE EventHandle, PLONG PreviousState);

enum { NONE, EVENT, SEMAPHORE, MUTANT };

typedef struct {
    int kind;
    HANDLE h;
    LONG state;     /* event: 0 or 1; semaphore: its count; mutant: its signal state (1 free, below owned) */
    LONG limit;     /* semaphore */
    int sync;       /* event: synchronization (reset by the wait it satisfies) */
    int owned;      /* mutant: this thread is its owner */
} Object;

static Object g_obj[OBJECTS];
static ULONG g_faults, g_round;

static void fault(const char *what, ULONG i, ULONG got, ULONG want)
{
    if (g_faults++ < 20)
        DbgPrint("fault in round %lu, object %lu: %s %lx, want %lx\n", g_round, i, what, got, want);
}

static void check(int ok, const char *what, ULONG i, ULONG got, ULONG want)
{
    if (!ok)
        fault(what, i, got, want);
}

/* A mutant is signalled for the thread that owns it, whatever its state. */
static int signalled(const Object *o)
{
    return o->state > 0 || (o->kind == MUTANT && o->owned);
}

static void take(Object *o)
{
    if (o->kind == EVENT) {
        if (o->sync)
            o->state = 0;
    } else {
        o->state--;
        if (o->kind == MUTANT)
            o->owned = 1;
    }
}

static void create(ULONG i)
{
    Object *o = &g_obj[i];
    if (o->kind)
        NtClose(o->h);
    o->kind = NONE;
    HANDLE h = 0;
    NTSTATUS st;
    switch (pick(3)) {
    case 0: {
        int sync = (int)pick(2), initial = (int)pick(2);
        st = NtCreateEvent(&h, 0, sync ? SynchronizationEvent : NotificationEvent, (BOOLEAN)initial);
        check(st == 0, "create event", i, st, 0);
        if (!st)
            *o = (Object){EVENT, h, initial, 0, sync, 0};
        break;
    }
    case 1: {
        LONG limit = (LONG)pick(6) - 1, count = (LONG)pick(8) - 1;   /* not checked against each other */
        st = NtCreateSemaphore(&h, 0, count, limit);
        check(st == 0, "create semaphore", i, st, (ULONG)count);
        if (!st)
            *o = (Object){SEMAPHORE, h, count, limit, 0, 0};
        break;
    }
    default: {
        int owned = (int)pick(2);
        st = NtCreateMutant(&h, 0, (BOOLEAN)owned);
        check(st == 0, "create mutant", i, st, 0);
        if (!st)
            *o = (Object){MUTANT, h, owned ? 0 : 1, 0, 0, owned};
        break;
    }
    }
}

static void signal(ULONG i)
{
    Object *o = &g_obj[i];
    LONG prev = -7;
    NTSTATUS st;
    switch (o->kind) {
    case EVENT:
        switch (pick(3)) {
        case 0:
            st = NtSetEvent(o->h, &prev);
            check(st == 0 && prev == o->state, "set", i, (ULONG)prev, (ULONG)o->state);
            o->state = 1;
            break;
        case 1:
            st = NtClearEvent(o->h);
            check(st == 0, "clear", i, st, 0);
            o->state = 0;
            break;
        default:
            st = NtPulseEvent(o->h, &prev);
            check(st == 0 && prev == o->state, "pulse", i, (ULONG)prev, (ULONG)o->state);
            o->state = 0;
            break;
        }
        break;
    case SEMAPHORE: {
        LONG n = (LONG)pick(4);
        st = NtReleaseSemaphore(o->h, n, &prev);
        if (n <= 0 || o->state + n > o->limit) {
            check(st == STATUS_SEMAPHORE_LIMIT_EXCEEDED, "release of none or past the limit", i, st, (ULONG)n);
        } else {
            check(st == 0 && prev == o->state, "release", i, st ? st : (ULONG)prev, (ULONG)o->state);
            o->state += n;
        }
        break;
    }
    case MUTANT:
        st = NtReleaseMutant(o->h, &prev);
        check(st == 0 && prev == o->state, "release of a mutant", i, st ? st : (ULONG)prev, (ULONG)o->state);
        if (o->state++ >= 0)
            o->owned = 0;
        break;
    default:
        break;
    }
}

static void query(ULONG i)
{
    Object *o = &g_obj[i];
    NTSTATUS st;
    switch (o->kind) {
    case EVENT: {
        EVENT_BASIC_INFORMATION info;
        st = NtQueryEvent(o->h, &info);
        check(st == 0 && info.EventState == o->state && (info.EventType == SynchronizationEvent) == o->sync,
              "query event", i, (ULONG)info.EventState, (ULONG)o->state);
        break;
    }
    case SEMAPHORE: {
        SEMAPHORE_BASIC_INFORMATION info;
        st = NtQuerySemaphore(o->h, &info);
        check(st == 0 && info.CurrentCount == o->state && info.MaximumCount == o->limit, "query semaphore", i,
              (ULONG)info.CurrentCount, (ULONG)o->state);
        break;
    }
    case MUTANT: {
        MUTANT_BASIC_INFORMATION info;
        st = NtQueryMutant(o->h, &info);
        check(st == 0 && info.CurrentCount == o->state && info.OwnedByCaller == o->owned &&
                  !info.AbandonedState,
              "query mutant", i, (ULONG)info.CurrentCount, (ULONG)o->state);
        break;
    }
    default:
        break;
    }
}

static void wait_one(ULONG i)
{
    Object *o = &g_obj[i];
    if (!o->kind)
        return;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    NTSTATUS st = NtWaitForSingleObjectEx(o->h, 1, FALSE, &zero);
    NTSTATUS want = signalled(o) ? 0 : STATUS_TIMEOUT;
    check(st == want, "a wait", i, st, want);
    if (st == 0)
        take(o);
}

static void wait_several(void)
{
    ULONG index[4], n = 2 + pick(3), got = 0;
    while (got < n) {
        ULONG i = pick(OBJECTS), dup = 0;
        if (!g_obj[i].kind)
            continue;
        for (ULONG k = 0; k < got; k++)
            dup |= index[k] == i;
        if (dup) {
            if (pick(4) == 0)
                break;   /* fewer objects alive than asked for */
            continue;
        }
        index[got++] = i;
    }
    if (got < 2)
        return;
    HANDLE handles[4];
    for (ULONG k = 0; k < got; k++)
        handles[k] = g_obj[index[k]].h;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    int all = (int)pick(2);
    NTSTATUS st = NtWaitForMultipleObjectsEx(got, handles, all ? WaitAll : WaitAny, 1, FALSE, &zero);
    if (all) {
        int ready = 1;
        for (ULONG k = 0; k < got; k++)
            ready &= signalled(&g_obj[index[k]]);
        check(st == (ready ? 0 : STATUS_TIMEOUT), "a wait for all", index[0], st, ready);
        if (st == 0)
            for (ULONG k = 0; k < got; k++)
                take(&g_obj[index[k]]);
        return;
    }
    NTSTATUS want = STATUS_TIMEOUT;
    for (ULONG k = 0; k < got && want == STATUS_TIMEOUT; k++)
        if (signalled(&g_obj[index[k]]))
            want = (NTSTATUS)k;
    check(st == want, "a wait for any", index[0], st, want);
    if (st >= 0 && (ULONG)st < got)
        take(&g_obj[index[st]]);
}

int main(void)
{
    g_rng = 0x6F626A73u;
    for (ULONG i = 0; i < OBJECTS; i++)
        create(i);
    for (g_round = 0; g_round < ROUNDS; g_round++) {
        ULONG i = pick(OBJECTS);
        switch (pick(10)) {
        case 0: create(i); break;
        case 1: case 2: case 3: signal(i); break;
        case 4: case 5: query(i); break;
        case 6: case 7: wait_one(i); break;
        default: wait_several(); break;
        }
    }
    for (ULONG i = 0; i < OBJECTS; i++)
        if (g_obj[i].kind)
            NtClose(g_obj[i].h);
    DbgPrint("rounds: %lu, faults: %lu\n", g_round, g_faults);
    return 0;
}
