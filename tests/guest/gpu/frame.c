/* Shows frames as a game does: the colour target is cleared, the swap method ends the frame in the push
 * buffer, and the vertical-blank routine advances the flip read index, which puts the frame on screen.
 * First a sequence of colours, each held for the host to look at; then a gamma ramp loaded through the
 * palette registers; then a frame at every vertical blank for eleven seconds (as long as the vertical
 * blanks keep the display's pace), timed. */
#include "sdk/gpu.h"

#define W 640u
#define H 480u
#define PB_BYTES 0x40000u
#define HOLD_MS 6000
#define PACED_FRAMES 660
#define SC 0
#define H_KELVIN 0x60000097u
#define H_FB 0x50000001u
#define PMC_INTR 0x000100u
#define PMC_INTR_EN 0x000140u
#define PCRTC_INTR 0x600100u
#define PCRTC_INTR_EN 0x600140u
#define PRMDIO_INDEX 0x6813C8u
#define PRMDIO_DATA 0x6813C9u

static GpuChannel g_ch;
static KINTERRUPT g_interrupt;
static volatile LONG g_vblanks, g_flips;

/* Three buffers: read is the one shown, write the one drawn; a finished frame between them is shown at
 * the next vertical blank. */
static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(gpu_rd(PMC_INTR) & 0x01000000u))
        return FALSE;
    gpu_wr(PCRTC_INTR, 1);
    g_vblanks++;
    ULONG f = gpu_rd(GPU_GR_FLIP), mod = f >> 28 & 7;
    if (mod && ((f >> 24 & 7) + 1) % mod != (f >> 20 & 7)) {
        gpu_wr(GPU_GR_INCREMENT, 2);
        g_flips++;
    }
    return TRUE;
}

static void hold(LONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

/* A clear of the whole target to argb, the swap, and a stall while the next buffer is still shown. */
static void frame(PbAsm *a, ULONG argb)
{
    pb_m(a, SC, 0x1D90, argb);
    pb_m(a, SC, 0x1D98, (W - 1) << 16);
    pb_m(a, SC, 0x1D9C, (H - 1) << 16);
    pb_m(a, SC, 0x1D94, 0xF0);
    pb_m(a, SC, 0x12C, 0);
    pb_m(a, SC, 0x130, 0);
}

static void show(PbAsm *a, ULONG argb, const char *name)
{
    frame(a, argb);
    gpu_kick(&g_ch);
    /* The first frame starts the renderer and the first gamma frame builds its pass: on a loaded host
       either can take seconds. */
    int idle = gpu_wait_idle(&g_ch, 30000);
    hold(100);
    DbgPrint("frame: %s shown %d\n", name, idle);
    hold(HOLD_MS);
}

int main(void)
{
    ULONG fb_pa;
    unsigned char *fb = gpu_alloc(W * H * 8, &fb_pa);
    if (!fb || !gpu_channel_open(&g_ch, PB_BYTES)) {
        DbgPrint("frame: no memory\n");
        return 1;
    }
    gpu_dma_object(&g_ch, H_FB, fb_pa, W * H * 8 - 1);
    gpu_object(&g_ch, H_KELVIN, GPU_CLASS_KELVIN);
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(3, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    gpu_wr(PCRTC_INTR, 1);
    gpu_wr(PCRTC_INTR_EN, 1);
    gpu_wr(PMC_INTR_EN, 1);

    PbAsm *a = &g_ch.a;
    pb_m(a, SC, 0, H_KELVIN);
    pb_m(a, SC, 0x194, H_FB);         /* colour DMA */
    pb_m(a, SC, 0x198, H_FB);         /* depth DMA */
    pb_m(a, SC, 0x200, W << 16);      /* clip: x 0, width */
    pb_m(a, SC, 0x204, H << 16);      /* clip: y 0, height */
    pb_m(a, SC, 0x208, 0x128);        /* pitched, Z24S8, A8R8G8B8 */
    pb_m(a, SC, 0x20C, (W * 4) << 16 | W * 4);
    pb_m(a, SC, 0x210, 0);            /* colour at the start */
    pb_m(a, SC, 0x214, W * H * 4);    /* depth after it */
    pb_m(a, SC, 0x128, 3);            /* flip modulo: three buffers */
    pb_m(a, SC, 0x120, 0);            /* buffer 0 shown */
    pb_m(a, SC, 0x124, 1);            /* buffer 1 drawn */
    gpu_kick(&g_ch);
    DbgPrint("frame: set up %d\n", gpu_wait_idle(&g_ch, 30000));

    show(a, 0xFFFF0000u, "red");
    show(a, 0xFF00FF00u, "green");
    show(a, 0xFF0000FFu, "blue");

    /* Red inverted, green halved, blue unchanged. */
    *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_INDEX) = 0;
    for (ULONG i = 0; i < 256; i++) {
        *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_DATA) = (UCHAR)(255 - i);
        *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_DATA) = (UCHAR)(i / 2);
        *(volatile UCHAR *)(GPU_REG_BASE + PRMDIO_DATA) = (UCHAR)i;
    }
    show(a, 0xFFC86432u, "gamma");

    LONG vblanks = g_vblanks, flips = g_flips;
    ULONG t0 = KeTickCount;
    for (int i = 0; i < PACED_FRAMES; i++)
        frame(a, (i & 1) ? 0xFF202020u : 0xFF404040u);
    gpu_kick(&g_ch);
    int idle = gpu_wait_idle(&g_ch, 30000);
    ULONG ms = KeTickCount - t0;
    hold(50);
    vblanks = g_vblanks - vblanks;
    flips = g_flips - flips;
    DbgPrint("frame: paced %d, %ld flips over %ld vertical blanks in %lu ms\n", idle, flips, vblanks, ms);
    hold(HOLD_MS);
    return 0;
}
