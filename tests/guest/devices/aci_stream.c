/* Streams a signal through both AC'97 outputs for 10 s of guest time, as the homebrew SDK's driver
 * does: PCM out and S/PDIF out play the same 100 ms buffers from two descriptor lists, and a buffer is
 * refilled only once both outputs have played one; at the end the queued buffers play out. Left: a
 * 1 kHz sine; right: a sawtooth of 7919 frames (no buffer holds a whole number of them), so the host
 * test can find every frame of the stream, in order, in the captured output. The routine counts each
 * output's completions and the longest wait between two of them. */
#include "xbox.h"

#define ACI 0xFEC00000u
#define PO 0x110u   /* PCM-out channel */
#define SO 0x170u   /* S/PDIF-out channel */
#define SR_BCIS 0x08
#define SR_INTS 0x1C
#define CR_RUN 0x01
#define CR_RESET 0x02
#define CR_LVBIE 0x04
#define CR_IOCE 0x10
#define LINE 6
#define FRAMES 4800      /* 100 ms at 48 kHz */
#define BUFFERS 4        /* buffers in the ring; BUFFERS - 1 queued at a time */
#define SAW 7919
#define PLAY_S 10

static const short k_sine[48] = {
    0,     1044,  2071,  3061,  4000,  4870,  5657,  6347,  6928,  7391,  7727,  7932,  8000,  7932,  7727,  7391,
    6928,  6347,  5657,  4870,  4000,  3061,  2071,  1044,  0,     -1044, -2071, -3061, -4000, -4870, -5657, -6347,
    -6928, -7391, -7727, -7932, -8000, -7932, -7727, -7391, -6928, -6347, -5657, -4870, -4000, -3061, -2071, -1044,
};

static volatile UCHAR *const g_b = (volatile UCHAR *)ACI;
static volatile USHORT *reg16(ULONG o) { return (volatile USHORT *)(ACI + o); }
static volatile ULONG *reg32(ULONG o) { return (volatile ULONG *)(ACI + o); }

typedef struct {
    ULONG list;              /* channel registers */
    ULONG *bdl;              /* its descriptor list */
    volatile LONG done;      /* buffers completed */
    ULONGLONG last;          /* performance count of the last completion (or of the start) */
    volatile ULONG longest;  /* in performance counts */
} Out;

static KINTERRUPT g_interrupt;
static KDPC g_dpc;
static Out g_out[2];
static short *g_pcm;           /* BUFFERS x FRAMES stereo frames */
static ULONG g_queued;         /* buffers handed to both outputs */
static ULONG g_frame;          /* the signal's next frame */
static volatile LONG g_stop;

static void fill(ULONG slot)
{
    short *p = g_pcm + 2 * FRAMES * slot;
    for (ULONG i = 0; i < FRAMES; i++, g_frame++) {
        p[2 * i] = k_sine[g_frame % 48];
        p[2 * i + 1] = (short)((LONG)(g_frame % SAW) * 4 - 15838);
    }
}

/* The next buffer to both outputs: descriptor g_queued of each list, then each last valid index. */
static void queue_one(void)
{
    ULONG slot = g_queued % BUFFERS, index = g_queued % 32;
    fill(slot);
    for (int o = 0; o < 2; o++) {
        g_out[o].bdl[2 * index] = MmGetPhysicalAddress(g_pcm + 2 * FRAMES * slot);
        g_out[o].bdl[2 * index + 1] = 2 * FRAMES | 0x80000000u;   /* samples, interrupt on completion */
    }
    for (int o = 0; o < 2; o++)
        g_b[g_out[o].list + 5] = (UCHAR)index;
    g_queued++;
}

static VOID NTAPI refill(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    LONG both = g_out[0].done < g_out[1].done ? g_out[0].done : g_out[1].done;
    while (!g_stop && (LONG)g_queued < both + BUFFERS - 1)
        queue_one();
}

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    ULONGLONG now = KeQueryPerformanceCounter();
    for (int o = 0; o < 2; o++) {
        Out *out = &g_out[o];
        USHORT sr = *reg16(out->list + 6);
        if (sr & SR_BCIS) {
            ULONG wait = (ULONG)(now - out->last);
            out->done++;
            if (wait > out->longest)
                out->longest = wait;
            out->last = now;
        }
        *reg16(out->list + 6) = sr & SR_INTS;
    }
    KeInsertQueueDpc(&g_dpc, NULL, NULL);
    return TRUE;
}

int main(void)
{
    g_pcm = (short *)MmAllocateContiguousMemory(BUFFERS * FRAMES * 4);
    g_out[0].list = PO;
    g_out[1].list = SO;
    for (int o = 0; o < 2; o++)
        g_out[o].bdl = (ULONG *)MmAllocateContiguousMemory(32 * 8);

    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(LINE, &irql);
    KeInitializeDpc(&g_dpc, refill, NULL);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);

    for (int o = 0; o < 2; o++) {
        g_b[g_out[o].list + 0xB] = CR_RESET;
        *reg32(g_out[o].list) = MmGetPhysicalAddress(g_out[o].bdl);
    }
    for (int i = 0; i < BUFFERS - 1; i++)
        queue_one();
    ULONG per_ms = (ULONG)KeQueryPerformanceFrequency() / 1000;   /* 32-bit: the SDK has no 64-bit division */
    ULONGLONG start = KeQueryPerformanceCounter();
    for (int o = 0; o < 2; o++) {
        g_out[o].last = start;
        g_b[g_out[o].list + 0xB] = CR_RUN | CR_LVBIE | CR_IOCE;
    }

    LARGE_INTEGER tick;
    tick.QuadPart = -100000;   /* 10 ms */
    while ((ULONG)(KeQueryPerformanceCounter() - start) < PLAY_S * 1000 * per_ms)
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    g_stop = 1;
    /* The buffers still queued play out (3 s at most), then the host's output gets half a second for
     * what it holds: every buffer the outputs completed is heard, however far behind the host ran. */
    for (int i = 0; i < 300 && (g_out[0].done < (LONG)g_queued || g_out[1].done < (LONG)g_queued); i++)
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    LONG pcm = g_out[0].done, spdif = g_out[1].done;
    ULONG wait_pcm = g_out[0].longest / per_ms, wait_spdif = g_out[1].longest / per_ms;
    tick.QuadPart = -5000000;   /* 500 ms */
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    for (int o = 0; o < 2; o++)
        g_b[g_out[o].list + 0xB] = CR_RESET;
    KeDisconnectInterrupt(&g_interrupt);
    DbgPrint("aci: %d s played: pcm out %ld buffers, s/pdif out %ld buffers, longest waits %lu ms and %lu ms\n",
             PLAY_S, pcm, spdif, wait_pcm, wait_spdif);
    return 0;
}
