/* Busy-poll cost for the benchmark: a loop reading the ACPI timer port (the register games spin on for
 * short delays), a loop reading a device register through its window (the AC'97 global status), and a
 * loop reading a word of guest memory, each timed in performance-counter ticks. */
#include "xbox.h"

#define READS 200000
#define TIMER_PORT 0x8008

static volatile ULONG g_word;

static ULONG port_loop(void)
{
    ULONG sum = 0;
    ULONGLONG t0 = KeQueryPerformanceCounter();
    for (ULONG i = 0; i < READS; i++) {
        ULONG v;
        __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"((USHORT)TIMER_PORT));
        sum += v;
    }
    ULONGLONG ticks = KeQueryPerformanceCounter() - t0;
    return sum == 1 ? 0 : (ULONG)ticks;
}

/* A MOV of its own (the compiler would fold the read into an ADD, which device-access sites don't take):
 * a site must be an instruction of a handled form that only ever reaches a device, or it is retired
 * back to the fault path. */
static ULONG device_loop(void)
{
    ULONG sum = 0;
    ULONGLONG t0 = KeQueryPerformanceCounter();
    for (ULONG i = 0; i < READS; i++) {
        ULONG v;
        __asm__ volatile("movl 0xFEC00130, %0" : "=r"(v));
        sum += v;
    }
    ULONGLONG ticks = KeQueryPerformanceCounter() - t0;
    return sum == 1 ? 0 : (ULONG)ticks;
}

static ULONG memory_loop(void)
{
    ULONG sum = 0;
    ULONGLONG t0 = KeQueryPerformanceCounter();
    for (ULONG i = 0; i < READS; i++)
        sum += g_word;
    ULONGLONG ticks = KeQueryPerformanceCounter() - t0;
    return sum == 1 ? 0 : (ULONG)ticks;
}

int main(void)
{
    ULONG port = port_loop();
    ULONG device = device_loop();
    ULONG memory = memory_loop();
    DbgPrint("portpoll-ticks: %u reads, port %lu, device %lu, memory %lu\n", READS, port, device, memory);
    return 0;
}
