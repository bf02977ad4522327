/* Register-poll cost for the benchmark: loops that read the PTIMER time, the raster position and a word
 * of RAM, as games busy-wait on them, each timed in performance-counter ticks. The first read of each
 * register faults and makes its instruction a device-access site; the timed loops run after that. */
#include "xbox.h"
#include "nv2a_regs.h"

#define READS 1000000

static volatile ULONG g_ram_word;

static __declspec(noinline) ULONG poll(volatile ULONG *at, ULONG reads)
{
    ULONG sum = 0;
    for (ULONG i = 0; i < reads; i++)
        sum += *at;
    return sum;
}

static ULONG time_polls(volatile ULONG *at)
{
    poll(at, 16);
    ULONGLONG t0 = KeQueryPerformanceCounter();
    ULONG sum = poll(at, READS);
    ULONGLONG ticks = KeQueryPerformanceCounter() - t0;
    return (ULONG)ticks + (sum & 0);
}

int main(void)
{
    ULONG ptimer = time_polls((volatile ULONG *)(NV2A_BASE + NV_PTIMER_TIME_LO));
    ULONG raster = time_polls((volatile ULONG *)(NV2A_BASE + NV_PCRTC_RASTER));
    ULONG ram = time_polls(&g_ram_word);
    DbgPrint("regpoll-ticks: %u reads, ptimer %u, raster %u, ram %u\n", READS, ptimer, raster, ram);
    return 0;
}
