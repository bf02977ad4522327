/* Memory the scanner should find: a counter of vertical blanks, a run of five rigid matrices 64 bytes
 * apart and a marked word. Prints their addresses, says it is ready, then idles while the host test sends
 * its scanner commands. */
#include "xbox.h"
#include "nv2a/nv2a_regs.h"

static KINTERRUPT g_interrupt;
volatile ULONG g_frames;
volatile ULONG g_magic;
volatile float g_mats[5][16];

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(nv_rd(NV_PMC_INTR) & NV_PMC_INTR_PCRTC))
        return FALSE;
    nv_wr(NV_PCRTC_INTR, 1);
    g_frames++;
    return TRUE;
}

int main(void)
{
    for (int i = 0; i < 5; i++) {
        g_mats[i][0] = g_mats[i][5] = g_mats[i][10] = g_mats[i][15] = 1.0f;
        g_mats[i][12] = 1.0f + i;
        g_mats[i][13] = 2.0f;
        g_mats[i][14] = 3.0f;
    }
    g_magic = 0x5EED0000u + 0xF00Du;
    DbgPrint("memscan: frames %x magic %x matrices %x\n", &g_frames, &g_magic, &g_mats);
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(NV2A_LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    nv_wr(NV_PCRTC_INTR, 1);
    nv_wr(NV_PCRTC_INTR_EN, 1);
    nv_wr(NV_PMC_INTR_EN, 1);
    DbgPrint("memscan: ready\n");
    HANDLE h;
    // Idles until the host test has sent its last command (it leaves a file), a minute at most.
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * 100;
    for (int i = 0; i < 600; i++) {
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        if (xbox_open_file(&h, "\\Device\\Harddisk0\\Partition1\\memscan.done", GENERIC_READ, FILE_OPEN, 0) >= 0) {
            NtClose(h);
            break;
        }
    }
    nv_wr(NV_PMC_INTR_EN, 0);
    KeDisconnectInterrupt(&g_interrupt);
    return 0;
}
