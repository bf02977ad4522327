/* Structured exceptions caught by the program: raises, nested handlers, a filter that continues
 * execution, __finally blocks run by unwinding (in the catching function and in a function between),
 * a divide by zero and access violations in guest code. */
#include "xbox.h"

#define NOWHERE ((volatile LONG *)0x7F000000) /* a page the program never maps */

static volatile LONG g_zero, g_result;
static char g_trail[16]; /* the order in which filters, handlers and __finally blocks ran */
static int g_len;
static EXCEPTION_RECORD g_seen;

static int note(char c, int verdict)
{
    if (g_len < (int)sizeof g_trail - 1)
        g_trail[g_len++] = c;
    g_trail[g_len] = 0;
    return verdict;
}

static int keep(PEXCEPTION_POINTERS p, int verdict)
{
    g_seen = *p->ExceptionRecord;
    return verdict;
}

__declspec(noinline) static void raise(NTSTATUS code)
{
    EXCEPTION_RECORD r = {0};
    r.ExceptionCode = code;
    RtlRaiseException(&r);
}

__declspec(noinline) static void divide(LONG a)
{
    g_result = a / g_zero;
}

__declspec(noinline) static void load(volatile LONG *p)
{
    g_result = *p;
}

__declspec(noinline) static void store(volatile LONG *p)
{
    *p = 1;
}

/* A function between the raise and the handler: its __finally runs during the unwind. */
__declspec(noinline) static void between(void)
{
    __try {
        raise(0xE0000003);
        note('x', 0);
    } __finally {
        note('u', 0);
    }
}

int main(void)
{
    __try {
        raise(0xE0000001);
        DbgPrint("seh: not reached\n");
    } __except (keep(GetExceptionInformation(), EXCEPTION_EXECUTE_HANDLER)) {
        DbgPrint("raise: caught %08lx, flags %lu\n", g_seen.ExceptionCode, g_seen.ExceptionFlags);
    }

    __try {
        __try {
            __try {
                raise(0xE0000002);
                note('x', 0);
            } __except (note('f', EXCEPTION_CONTINUE_SEARCH)) {
                note('y', 0);
            }
        } __finally {
            note('u', 0);
        }
    } __except (note('F', EXCEPTION_EXECUTE_HANDLER)) {
        note('H', 0);
    }
    DbgPrint("nested in one function: %s\n", g_trail);

    g_len = 0;
    __try {
        between();
    } __except (note('F', EXCEPTION_EXECUTE_HANDLER)) {
        note('H', 0);
    }
    DbgPrint("through a function with __finally: %s\n", g_trail);

    g_len = 0;
    __try {
        raise(0xE0000004);
        note('c', 0);
    } __except (note('F', EXCEPTION_CONTINUE_EXECUTION)) {
        note('H', 0);
    }
    DbgPrint("continued: %s\n", g_trail);

    __try {
        divide(7);
    } __except (keep(GetExceptionInformation(), EXCEPTION_EXECUTE_HANDLER)) {
        DbgPrint("divide: caught %08lx, %lu parameters\n", g_seen.ExceptionCode, g_seen.NumberParameters);
    }

    __try {
        load(NOWHERE);
    } __except (keep(GetExceptionInformation(), GetExceptionCode() == STATUS_ACCESS_VIOLATION)) {
        DbgPrint("read: caught %08lx, write %lu at %08lx\n", g_seen.ExceptionCode, g_seen.ExceptionInformation[0],
                 g_seen.ExceptionInformation[1]);
    }

    __try {
        store(NOWHERE + 1);
    } __except (keep(GetExceptionInformation(), EXCEPTION_EXECUTE_HANDLER)) {
        DbgPrint("write: caught %08lx, write %lu at %08lx\n", g_seen.ExceptionCode, g_seen.ExceptionInformation[0],
                 g_seen.ExceptionInformation[1]);
    }
    return 0;
}
