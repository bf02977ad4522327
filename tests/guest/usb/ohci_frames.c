/* The USB host controller's frame clock as a driver meets it right after the reset: the controller made
 * operational, the frame number must advance a frame a millisecond (the controller runs frames nobody
 * looks at lazily, at the next register read) and the HCCA must follow it; then one start-of-frame
 * interrupt (line 1), which the routine takes and masks again, so it must come exactly once. A savestate
 * taken anywhere, in particular right after the controller became operational, must resume with the
 * clock where it was. */
#include "xbox.h"

#define OHCI 0xFED00000u
#define R_CONTROL 0x04
#define R_CMDSTATUS 0x08
#define R_INTSTATUS 0x0C
#define R_INTENABLE 0x10
#define R_INTDISABLE 0x14
#define R_HCCA 0x18
#define R_FMNUMBER 0x3C
#define IS_SF 0x4u
#define MIE 0x80000000u
#define HCCA_FRAME 0x80
#define LINE 1
#define WAIT_MS 2000

static KINTERRUPT g_interrupt;
static volatile LONG g_sof;

static volatile ULONG *reg(ULONG o) { return (volatile ULONG *)(OHCI + o); }

static void delay_ms(int ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    ULONG st = *reg(R_INTSTATUS);
    if (st & IS_SF) {
        g_sof++;
        *reg(R_INTDISABLE) = IS_SF;   /* once is enough */
    }
    *reg(R_INTSTATUS) = st;
    return TRUE;
}

int main(void)
{
    volatile UCHAR *mem = (volatile UCHAR *)MmAllocateContiguousMemory(4096);
    for (int i = 0; i < 4096; i++)
        mem[i] = 0;
    ULONG base = MmGetPhysicalAddress((PVOID)mem);
    *reg(R_CMDSTATUS) = 1;   /* software reset */
    ULONG frame0 = *reg(R_FMNUMBER);
    DbgPrint("frames: reset, frame %lu\n", frame0);
    *reg(R_HCCA) = base;
    *reg(R_INTSTATUS) = 0xFFFFFFFFu;
    *reg(R_CONTROL) = 0x80;   /* operational, no lists */
    delay_ms(20);
    delay_ms(20);   /* a save may come between the two waits, with the frames so far not yet run */
    ULONG first = *reg(R_FMNUMBER);
    DbgPrint("frames: 40 ms after the start ok=%d\n", first >= 30 && first < 5000);
    delay_ms(100);
    ULONG later = *reg(R_FMNUMBER);
    ULONG hcca = *(volatile ULONG *)(mem + HCCA_FRAME) & 0xFFFF;
    DbgPrint("frames: 100 ms later ok=%d, the HCCA follows %d\n", later - first >= 80 && later - first < 5000,
             hcca == later);

    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    *reg(R_INTENABLE) = MIE | IS_SF;
    for (int i = 0; i < WAIT_MS && !g_sof; i++)
        delay_ms(1);
    delay_ms(50);   /* a second one would come in here */
    DbgPrint("frames: start-of-frame interrupts %ld\n", g_sof);
    KeDisconnectInterrupt(&g_interrupt);
    delay_ms(200);   /* a quiet end: a save asked for near the end still finds the program running */
    return 0;
}
