/* Model-specific registers as a title's start-up reads them: the clock ratio (as a homebrew C runtime
 * works out the CPU clock), the platform id, the APIC base, the microcode revision and the MTRRs; a
 * write that the processor keeps; the time-stamp counter against RDTSC; and a register the processor
 * does not have, which faults into the program's own handler. */
#include "xbox.h"

static ULONGLONG rdmsr(ULONG index)
{
    ULONG lo, hi;
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
    return (ULONGLONG)hi << 32 | lo;
}

static void wrmsr(ULONG index, ULONGLONG value)
{
    __asm__ volatile("wrmsr" : : "c"(index), "a"((ULONG)value), "d"((ULONG)(value >> 32)));
}

static ULONGLONG rdtsc(void)
{
    ULONG lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (ULONGLONG)hi << 32 | lo;
}

static void show(const char *name, ULONG index)
{
    ULONGLONG v = rdmsr(index);
    DbgPrint("msr %s %08lx%08lx\n", name, (ULONG)(v >> 32), (ULONG)v);
}

static volatile ULONG g_code;

static int seen(PEXCEPTION_POINTERS p)
{
    g_code = p->ExceptionRecord->ExceptionCode;
    return EXCEPTION_EXECUTE_HANDLER;
}

int main(void)
{
    show("platform", 0x17);
    show("apic", 0x1B);
    show("poweron", 0x2A);
    show("microcode", 0x8B);
    show("mtrrcap", 0xFE);
    show("mtrr0", 0x200);
    show("mtrr0mask", 0x201);
    show("mtrrdef", 0x2FF);

    /* The clock as a C runtime computes it: the 133.3 MHz bus (400 / 3) times the ratio that bits 25:22
     * encode, here in halves. */
    static const ULONG twice_ratio[16] = {10, 6, 8, 0, 11, 7, 9, 0, 10, 14, 16, 12, 0, 15, 0, 13};
    ULONG code = (ULONG)(rdmsr(0x2A) >> 22) & 15;
    DbgPrint("msr clock %lu MHz\n", 400 * twice_ratio[code] / 6);

    wrmsr(0x202, 0xF0000001ull);
    wrmsr(0x203, 0xFF8000800ull);
    show("mtrr1", 0x202);
    show("mtrr1mask", 0x203);

    ULONGLONG a = rdtsc(), b = rdmsr(0x10), c = rdtsc();
    DbgPrint("msr tsc %s\n", a <= b && b <= c ? "between two rdtsc" : "out of step");

    __try {
        rdmsr(0x1A0);
        DbgPrint("msr 1a0 answered\n");
    } __except (seen(GetExceptionInformation())) {
        DbgPrint("msr 1a0 faults %08lx\n", g_code);
    }
    __try {
        wrmsr(0x2A, 0);
        DbgPrint("msr write 2a taken\n");
    } __except (seen(GetExceptionInformation())) {
        DbgPrint("msr write 2a faults %08lx\n", g_code);
    }
    return 0;
}
