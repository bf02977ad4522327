/* Drives the GPU's 2D classes, traps, semaphores, reports and flips through a channel and checks what
 * landed in memory and registers. */
#include "sdk/gpu.h"

#define PB_BYTES 0x10000u
#define BUF_BYTES 0x1000u
#define WAIT_MS 30000u   /* only against a hang: each wait ends as soon as the GPU got there */

/* Subchannels as a graphics library binds them. */
#define SC_KELVIN 0
#define SC_M2MF 1
#define SC_SURF2D 2
#define SC_BLIT 3

/* Handles only name objects within the channel: main creates an object under each, and later
   methods pass the handle, so both places must use the same value. */
#define H_M2MF 0x60000039u
#define H_SURF2D 0x60000062u
#define H_BLIT 0x6000009Fu
#define H_KELVIN 0x60000097u
#define H_SRC 0x50000001u
#define H_DST 0x50000002u
#define H_NOTE 0x50000003u

static GpuChannel g_ch;
static unsigned char *g_src, *g_dst, *g_note;
static KINTERRUPT g_interrupt;
/* Written by isr and read by trap_interrupt once the GPU is idle; volatile makes each access go to
   memory. */
static volatile ULONG g_isr_traps, g_isr_data;

/* Submits what has been assembled and waits; nonzero means GET reached PUT in time. It suits only
   pushes that nothing holds up, so trap and the stall test kick and wait separately. */
static int run(void)
{
    gpu_kick(&g_ch);
    return gpu_wait_idle(&g_ch, WAIT_MS);
}

/* Copies four lines between buffers of different pitch, then checks both the copied bytes and the
   gaps. The gap check expects zeros and nothing here clears g_dst, so this must run before
   anything else writes there. */
static void m2mf(PbAsm *a)
{
    /* The pattern also serves as the source of blit, which does not fill g_src itself. */
    for (ULONG i = 0; i < BUF_BYTES; i++)
        g_src[i] = (unsigned char)(i * 7 + 1);
    pb_begin(a, SC_M2MF, 0x184, 2);
    pb_word(a, H_SRC);
    pb_word(a, H_DST);
    pb_begin(a, SC_M2MF, 0x30C, 8);
    pb_word(a, 0x10);   /* source offset */
    pb_word(a, 0x20);   /* destination offset */
    pb_word(a, 64);     /* source pitch */
    pb_word(a, 128);    /* destination pitch */
    pb_word(a, 48);     /* line length */
    pb_word(a, 4);      /* line count */
    pb_word(a, 0x101);  /* format */
    pb_word(a, 0);      /* go */
    int idle = run();
    int copied = 1, gaps = 1;
    for (ULONG line = 0; line < 4; line++)
        for (ULONG j = 0; j < 128; j++) {
            unsigned char got = g_dst[0x20 + line * 128 + j];
            if (j < 48)
                copied &= got == g_src[0x10 + line * 64 + j];
            else
                gaps &= got == 0;
        }
    DbgPrint("m2mf: GET reaches PUT %d, 4 lines of 48 bytes copied %d, the rest untouched %d\n", idle, copied,
             gaps && g_dst[0x1F] == 0);
}

static void blit(PbAsm *a)
{
    /* Removes what m2mf copied, since pixels outside the rectangle are expected to be zero. */
    for (ULONG i = 0; i < BUF_BYTES; i++)
        g_dst[i] = 0;
    pb_begin(a, SC_SURF2D, 0x184, 2);
    pb_word(a, H_SRC);
    pb_word(a, H_DST);
    pb_begin(a, SC_SURF2D, 0x300, 4);
    pb_word(a, 0xA);                /* 32-bit pixels */
    pb_word(a, 256u << 16 | 128);   /* destination pitch, source pitch */
    pb_word(a, 0);
    pb_word(a, 0x100);              /* destination offset */
    pb_begin(a, SC_BLIT, 0x300, 3);
    pb_word(a, 1u << 16 | 3);       /* from x 3, y 1 */
    pb_word(a, 2u << 16 | 1);       /* to x 1, y 2 */
    pb_word(a, 3u << 16 | 5);       /* 5 x 3 */
    int idle = run();
    int same = 1, around = 1;
    const ULONG *src = (const ULONG *)g_src, *dst = (const ULONG *)(g_dst + 0x100);
    for (ULONG y = 0; y < 6; y++)
        for (ULONG x = 0; x < 8; x++) {
            /* Indices count pixels, so the pitches of 256 and 128 bytes become 64 and 32. The
               first copied pixel, x 1, y 2, is dst[129] and must match src[35], which is x 3, y 1.
               The 8 x 6 window leaves a border on every side to catch a stray write. */
            ULONG got = dst[y * 64 + x];
            if (y >= 2 && y < 5 && x >= 1 && x < 6)
                same &= got == src[(y - 1) * 32 + x + 2];
            else
                around &= got == 0;
        }
    DbgPrint("blit: GET reaches PUT %d, 5x3 pixels copied %d, the rest untouched %d\n", idle, same, around);
}

static void trap(PbAsm *a)
{
    pb_m(a, SC_KELVIN, 0x100, 0x1234);
    /* The two methods that follow put PUT beyond this address; without them GET would stop here
       even if the trap held nothing up. */
    ULONG after = pb_here(a);
    pb_m(a, SC_KELVIN, 0x100, 0);
    pb_m(a, SC_KELVIN, 0x100, 0);
    gpu_kick(&g_ch);
    int trapped = gpu_wait_reg(GPU_GR_INTR, GPU_INTR_TRAP, GPU_INTR_TRAP, WAIT_MS);
    ULONG get = gpu_rd(GPU_USER_GET);
    DbgPrint("trap: raised %d, data %08x, address %08x, GET after the trap word %d\n", trapped,
             gpu_rd(GPU_GR_TRAPPED_DATA), gpu_rd(GPU_GR_TRAPPED_ADDR), get == after);
    gpu_wr(GPU_GR_INTR, GPU_INTR_TRAP);   /* acknowledge: the GPU goes on */
    DbgPrint("trap: cleared, GET reaches PUT %d\n", gpu_wait_idle(&g_ch, WAIT_MS));
}

/* Acknowledges one trap per call. The trap data is read before the acknowledgement, because that
   lets the GPU go on to the next trap, which may replace it. */
static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    /* Returning FALSE tells the kernel that this routine did not handle the interrupt. */
    if (!(gpu_rd(0x000100) & 0x1000u))
        return FALSE;
    g_isr_data = gpu_rd(GPU_GR_TRAPPED_DATA);
    g_isr_traps++;
    gpu_wr(GPU_GR_INTR, GPU_INTR_TRAP);
    return TRUE;
}

/* Nothing here acknowledges the traps, so GET can reach PUT only if isr runs for both 0x55 and
   0x66. */
static void trap_interrupt(PbAsm *a)
{
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(3, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    /* Enabled only once the routine is connected, and disabled again below before it is
       disconnected, so no interrupt arrives without a handler. */
    gpu_wr(GPU_GR_INTR_EN, GPU_INTR_TRAP);
    gpu_wr(0x000140, 1);
    pb_m(a, SC_KELVIN, 0x100, 0x55);
    pb_m(a, SC_KELVIN, 0x100, 0x66);
    pb_m(a, SC_KELVIN, 0x100, 0);
    int idle = run();
    DbgPrint("trap: through the interrupt routine: GET reaches PUT %d, traps %lu, last %08lx\n", idle, g_isr_traps,
             g_isr_data);
    gpu_wr(0x000140, 0);
    gpu_wr(GPU_GR_INTR_EN, 0);
    KeDisconnectInterrupt(&g_interrupt);
}

/* Has the GPU write a semaphore value at 0x40 and a 16-byte report at 0x100 of the same buffer,
   and reads them after the wait. */
static void semaphore_report(PbAsm *a)
{
    pb_m(a, SC_KELVIN, 0x1A4, H_NOTE);
    pb_m(a, SC_KELVIN, 0x1D6C, 0x40);
    pb_m(a, SC_KELVIN, 0x1D70, 0xCAFE0001u);
    pb_m(a, SC_KELVIN, 0x1A8, H_NOTE);
    pb_m(a, SC_KELVIN, 0x17D0, 1u << 24 | 0x100);
    int idle = run();
    const ULONG *note = (const ULONG *)g_note;
    DbgPrint("semaphore: GET reaches PUT %d, value %08lx\n", idle, note[0x40 / 4]);
    DbgPrint("report: time set %d, result %08lx, last word %08lx\n", note[0x100 / 4] || note[0x104 / 4],
             note[0x108 / 4], note[0x10C / 4]);
}

static void flip_line(const char *what)
{
    /* Shifts bind tighter than &, so each field is shifted down and then cut to three bits. */
    ULONG f = gpu_rd(GPU_GR_FLIP);
    DbgPrint("flip: %s: read %lu write %lu modulo %lu\n", what, f >> 24 & 7, f >> 20 & 7, f >> 28 & 7);
}

/* With modulo 3 and both counters at 0, two increments take write to 2 and the third brings it
   back to 0, equal to read, which is the state the stall below needs. */
static void flips(PbAsm *a)
{
    pb_m(a, SC_KELVIN, 0x128, 3);
    pb_m(a, SC_KELVIN, 0x120, 0);
    pb_m(a, SC_KELVIN, 0x124, 0);
    pb_m(a, SC_KELVIN, 0x12C, 0);
    pb_m(a, SC_KELVIN, 0x12C, 0);
    run();
    flip_line("two increments");
    pb_m(a, SC_KELVIN, 0x12C, 0);
    run();
    flip_line("a third wraps");

    pb_m(a, SC_KELVIN, 0x130, 0);   /* read 0 = write 0: the GPU stalls here */
    /* The method after this address keeps PUT ahead of GET, so resting here shows a stall and not
       the end of the push. */
    ULONG after = pb_here(a);
    pb_m(a, SC_KELVIN, 0x100, 0);
    gpu_kick(&g_ch);
    /* GET comes to the stall word's end and rests there. */
    int reached = gpu_wait_reg(GPU_USER_GET, 0xFFFFFFFFu, after, WAIT_MS);
    LARGE_INTEGER delay;
    /* Negative means relative, in units of 100 ns: 50 ms, long enough to see whether GET moves on
       after first arriving. */
    delay.QuadPart = -10000LL * 50;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    DbgPrint("flip: stall holds GET after the stall word %d\n", reached && gpu_rd(GPU_USER_GET) == after);
    gpu_wr(GPU_GR_INCREMENT, 2);   /* the vertical-blank handler shows the next buffer */
    DbgPrint("flip: read advanced, GET reaches PUT %d\n", gpu_wait_idle(&g_ch, WAIT_MS));
    flip_line("after the stall");
    pb_m(a, SC_KELVIN, 0x130, 0);   /* read 1, write 0: no stall */
    pb_m(a, SC_KELVIN, 0x100, 0);
    DbgPrint("flip: a stall with read and write apart passes, GET reaches PUT %d\n", run());
}

int main(void)
{
    ULONG src_pa, dst_pa, note_pa;
    g_src = gpu_alloc(BUF_BYTES, &src_pa);
    g_dst = gpu_alloc(BUF_BYTES, &dst_pa);
    g_note = gpu_alloc(BUF_BYTES, &note_pa);
    if (!g_src || !g_dst || !g_note || !gpu_channel_open(&g_ch, PB_BYTES)) {
        DbgPrint("gpu: no memory\n");
        return 1;
    }
    /* The last argument is the highest valid offset, 0xFFF, not the size. */
    gpu_dma_object(&g_ch, H_SRC, src_pa, BUF_BYTES - 1);
    gpu_dma_object(&g_ch, H_DST, dst_pa, BUF_BYTES - 1);
    gpu_dma_object(&g_ch, H_NOTE, note_pa, BUF_BYTES - 1);
    gpu_object(&g_ch, H_M2MF, GPU_CLASS_M2MF);
    gpu_object(&g_ch, H_SURF2D, GPU_CLASS_SURF2D);
    gpu_object(&g_ch, H_BLIT, GPU_CLASS_BLIT);
    gpu_object(&g_ch, H_KELVIN, GPU_CLASS_KELVIN);
    PbAsm *a = &g_ch.a;
    /* Method 0 binds an object to a subchannel, so the objects must exist by now and these must
       precede any other method on them. */
    pb_m(a, SC_KELVIN, 0, H_KELVIN);
    pb_m(a, SC_M2MF, 0, H_M2MF);
    pb_m(a, SC_SURF2D, 0, H_SURF2D);
    pb_m(a, SC_BLIT, 0, H_BLIT);
    DbgPrint("gpu: objects bound, GET reaches PUT %d\n", run());

    /* The order matters: m2mf needs the untouched destination and fills the source for blit, and
       trap polls for its trap before trap_interrupt connects a routine that would acknowledge it
       first. */
    m2mf(a);
    blit(a);
    trap(a);
    trap_interrupt(a);
    semaphore_report(a);
    flips(a);
    return 0;
}
