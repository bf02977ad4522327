/* A homebrew title's video start-up: the TV encoder's AV answer, a display mode over a contiguous frame
 * buffer, the display start at the PCRTC, the vertical-blank interrupt, a palette upload, and a wait for
 * the vertical blank through an interrupt object whose DPC sets an event. Then what the registers read. */
#include "xbox.h"
#include "nv2a_regs.h"

#define PAGE_WRITECOMBINE 0x400
#define AV_QUERY_AV_CAPABILITIES 6
#define WIDTH 640
#define HEIGHT 480

static KINTERRUPT g_interrupt;
static KDPC g_dpc;
static KEVENT g_vblank;
static volatile LONG g_isr_runs;

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(nv_rd(NV_PCRTC_INTR) & 1))
        return FALSE;
    nv_wr(NV_PCRTC_INTR, 1);
    g_isr_runs++;
    KeInsertQueueDpc(&g_dpc, NULL, NULL);
    return TRUE;
}

static VOID NTAPI dpc(PKDPC d, PVOID context, PVOID arg1, PVOID arg2)
{
    KeSetEvent(&g_vblank, 1, FALSE);
}

int main(void)
{
    DbgPrint("video: boot %08lx, memory %08lx\n", nv_rd(NV_PMC_BOOT), nv_rd(NV_PFB_SIZE));
    ULONG caps = 0;
    AvSendTVEncoderOption((PVOID)NV2A_BASE, AV_QUERY_AV_CAPABILITIES, 0, &caps);

    PVOID fb = MmAllocateContiguousMemoryEx(WIDTH * HEIGHT * 4, 0, 0x03FFB000, 0x1000,
                                            PAGE_READWRITE | PAGE_WRITECOMBINE);
    ULONG fb_pa = MmGetPhysicalAddress(fb);
    AvSetDisplayMode((PVOID)NV2A_BASE, 0, 0x04010101u, 0x12, WIDTH * 4, fb_pa);
    nv_wr(NV_PCRTC_START, fb_pa);
    DbgPrint("video: frame buffer %u, display start %u\n", fb != NULL, nv_rd(NV_PCRTC_START) == fb_pa);

    nv_wr8(NV_PRMDIO_INDEX, 0);
    for (ULONG i = 0; i < 768; i++)
        nv_wr8(NV_PRMDIO_DATA, (UCHAR)(i * 7));
    DbgPrint("video: palette data %02x\n", nv_rd8(NV_PRMDIO_DATA));

    KeInitializeEvent(&g_vblank, SynchronizationEvent, FALSE);
    KeInitializeDpc(&g_dpc, dpc, NULL);
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(NV2A_LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    nv_wr(NV_PCRTC_INTR, 1);
    nv_wr(NV_PCRTC_INTR_EN, 1);
    nv_wr(NV_PMC_INTR_EN, 1);

    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000000LL;   /* 1 s */
    NTSTATUS waited = KeWaitForSingleObject(&g_vblank, Executive, KernelMode, FALSE, &timeout);
    DbgPrint("video: vertical blank wait %s, interrupts %u\n", waited == STATUS_SUCCESS ? "ended" : "timed out",
             g_isr_runs >= 1);

    /* With the interrupt masked at the PCRTC, the next vertical blank shows in the status words only. */
    nv_wr(NV_PCRTC_INTR_EN, 0);
    LONG runs = g_isr_runs;
    /* Watched for up to two seconds of guest time: a loaded host, or a process that has just loaded a
     * state, may take a while to raise the next blank. */
    timeout.QuadPart = -10000LL * 10;
    for (ULONG t = 0; t < 200 && !(nv_rd(NV_PCRTC_INTR) & 1); t++)
        KeDelayExecutionThread(KernelMode, FALSE, &timeout);
    DbgPrint("video: masked: pcrtc %lx, pmc %08lx, more interrupts %u\n", nv_rd(NV_PCRTC_INTR), nv_rd(NV_PMC_INTR),
             g_isr_runs != runs);
    nv_wr(NV_PCRTC_INTR_EN, 1);
    DbgPrint("video: unmasked: pmc %08lx\n", nv_rd(NV_PMC_INTR));

    DbgPrint("video: raster below 525 %u, FIFO status %02lx\n", nv_rd(NV_PCRTC_RASTER) < 525, nv_rd(NV_PFIFO_RUNOUT));
    nv_wr(NV_PMC_INTR_EN, 0);
    KeDisconnectInterrupt(&g_interrupt);
    return 0;
}
