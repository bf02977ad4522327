/* Busy-poll cost for the benchmark: loops reading the registers games spin on - the ACPI timer port
 * (short delays), the PTIMER time, the raster position and the NV2A interrupt status through the GPU's
 * window, the AC'97 global status through its window - and a loop reading a word of guest memory, each
 * timed in performance-counter ticks. */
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

/* A MOV of its own per register (the compiler would fold the read into an ADD, which device-access
 * sites don't take): a site must be an instruction of a handled form that only ever reaches a device,
 * or it is retired back to the fault path. The first reads fault and make the MOV a site, which the
 * next kernel call (the counter read) puts into translated code; the timed reads come after that. */
#define DEVICE_LOOP(name, address)                                                                      \
    static __declspec(noinline) ULONG name##_reads(ULONG reads)                                         \
    {                                                                                                   \
        ULONG sum = 0;                                                                                  \
        for (ULONG i = 0; i < reads; i++) {                                                             \
            ULONG v;                                                                                    \
            __asm__ volatile("movl " #address ", %0" : "=r"(v));                                        \
            sum += v;                                                                                   \
        }                                                                                               \
        return sum;                                                                                     \
    }                                                                                                   \
    static ULONG name(void)                                                                             \
    {                                                                                                   \
        name##_reads(16);                                                                               \
        ULONGLONG t0 = KeQueryPerformanceCounter();                                                     \
        ULONG sum = name##_reads(READS);                                                                \
        ULONGLONG ticks = KeQueryPerformanceCounter() - t0;                                             \
        return sum == 1 ? 0 : (ULONG)ticks;                                                             \
    }

DEVICE_LOOP(aci_loop, 0xFEC00130)      /* AC'97 global status */
DEVICE_LOOP(ptimer_loop, 0xFD009400)   /* PTIMER time, low word */
DEVICE_LOOP(raster_loop, 0xFD600808)   /* CRTC raster position */
DEVICE_LOOP(intr_loop, 0xFD000100)     /* PMC interrupt status */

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
    ULONG device = aci_loop();
    ULONG ptimer = ptimer_loop();
    ULONG raster = raster_loop();
    ULONG intr = intr_loop();
    ULONG memory = memory_loop();
    DbgPrint("portpoll-ticks: %u reads, port %lu, device %lu, memory %lu, ptimer %lu, raster %lu, intr %lu\n",
             READS, port, device, memory, ptimer, raster, intr);
    return 0;
}
