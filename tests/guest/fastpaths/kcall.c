/* Kernel-call cost for the benchmark: a loop of KeGetCurrentIrql calls (its fast path, or the call gate
 * when the kernel runs without fast paths) and the same loop calling a function of the program's own,
 * each timed in performance-counter ticks. */
#include "xbox.h"

#define CALLS 1000000

/* The program's own function: as small as the export, and never inlined into the loop. */
static __declspec(noinline) KIRQL NTAPI own_function(void)
{
    __asm__ volatile("");
    return 0;
}

static ULONG time_loop(KIRQL(NTAPI *fn)(VOID))
{
    KIRQL sum = 0;
    ULONGLONG t0 = KeQueryPerformanceCounter();
    for (ULONG i = 0; i < CALLS; i++)
        sum += fn();
    ULONGLONG ticks = KeQueryPerformanceCounter() - t0;
    return sum ? 0 : (ULONG)ticks;
}

int main(void)
{
    ULONG export_ticks = time_loop(KeGetCurrentIrql);
    ULONG own_ticks = time_loop(own_function);
    DbgPrint("kcall-ticks: %u calls, export %u, own %u\n", CALLS, export_ticks, own_ticks);
    return 0;
}
