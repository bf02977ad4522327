/* The chipset's power-management ports as a title reads them: the ACPI timer at 0x8008 around a known
 * delay, in step with the performance counter (both count 3,375,000 a second), the vertical-blank byte at
 * 0x80C0, and a port no device serves. */
#include "xbox.h"

#define TIMER_PORT 0x8008
#define VBLANK_PORT 0x80C0
#define DELAY_MS 20
#define HZ 3375000

static ULONG in32(USHORT port)
{
    ULONG v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static UCHAR in8(USHORT port)
{
    UCHAR v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

int main(void)
{
    DbgPrint("acpi: performance frequency %lu\n", (ULONG)KeQueryPerformanceFrequency());

    LARGE_INTEGER delay;
    delay.QuadPart = -(LONGLONG)DELAY_MS * 10000;
    ULONGLONG p0 = KeQueryPerformanceCounter();
    ULONG a0 = in32(TIMER_PORT);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    ULONG a1 = in32(TIMER_PORT);
    ULONGLONG p1 = KeQueryPerformanceCounter();
    ULONG ticks = a1 - a0;
    /* At least the delay's worth, and no more than the performance counter saw around it (a tick of
     * rounding at each end). */
    DbgPrint("acpi: %u ms delay: at least %lu ticks %d, within the performance counter's %d\n", DELAY_MS,
             (ULONG)(DELAY_MS * (HZ / 1000)), ticks >= DELAY_MS * (HZ / 1000), ticks <= (ULONG)(p1 - p0) + 2);

    int forward = 1;
    ULONG last = in32(TIMER_PORT);
    for (int i = 0; i < 1000; i++) {
        ULONG now = in32(TIMER_PORT);
        forward &= now - last < 0x80000000u;
        last = now;
    }
    DbgPrint("acpi: 1000 reads never go back %d\n", forward);

    DbgPrint("acpi: port 80c0 byte without bit 5 %02x, port 0061 %02x\n", in8(VBLANK_PORT) & ~0x20, in8(0x61));
    return 0;
}
