/* A GP DSP program as a game's sound start-up loads it: the program goes into the scratch area and a
 * release of the GP's reset register boots it; a mailbox handshake; then blocks of 16-bit samples that
 * the program fetches from scratch by DMA, halves, and sends by DMA into output FIFO 0, which the
 * guest reads behind the FIFO's position as it wraps. Then a program that never ends its frame: the
 * guest's accesses to the block must go on while it spins, and a reset and a reload bring the first
 * program back. */
#include "xbox.h"

typedef short SHORT;

#define APU_BASE 0xFE800000u
#define APU_FECTL 0x1100
#define APU_SECTL 0x2000
#define APU_TOP_2D 0x2054         /* voice list tops */
#define APU_TOP_3D 0x2060
#define APU_TOP_MP 0x206C
#define APU_GP_SCRATCH_SGE 0x2040
#define APU_GP_FIFO_SGE 0x2044
#define APU_GP_OUT_FIFO0 0x3024   /* base, end, cur */
#define APU_GP 0x30000u
#define GP_RESET 0xFFFC

#define SCRATCH_PAGES 3           /* the program (P:0-0x7FF, two pages) and the samples */
#define SAMPLES_AT 0x2000         /* scratch offset of the sample blocks; block k at + 64k */
#define FIFO_END 160              /* bytes: two and a half blocks, so the FIFO wraps */
#define BLOCKS 4

static volatile ULONG *reg(ULONG offset)
{
    return (volatile ULONG *)(APU_BASE + offset);
}

/* X memory of the GP through its block window. */
static volatile ULONG *gp_x(ULONG word)
{
    return reg(APU_GP + 4 * word);
}

/* Mailbox in at X:$10, reply at X:$11. Block k (1 and up) is fetched from scratch by the descriptor at
 * X:$20 into X:$100, halved in a DO loop, and sent by the descriptor at X:$28; a command with bit 15
 * set is only answered. The answer is the command's complement. */
static const ULONG k_gp_program[] = {
    0x56F000, 0x000010,   /* main  move x:$10,a */
    0x200003,             /*       tst a */
    0x0AF0AA, 0x000029,   /*       jeq done */
    0x0ACC2F, 0x000023,   /*       jset #15,a1,reply */
    0x218400,             /*       move a1,x0 */
    0x46F400, 0x000040,   /*       move #>$40,y0 */
    0x2000D8,             /*       mpy x0,y0,b */
    0x20002A,             /*       asr b          ; b0 = 64k, the block's offset */
    0x517000, 0x000024,   /*       move b0,x:$24 */
    0x60F400, 0x000020,   /*       move #>$20,r0 */
    0x08D014,             /*       movep r0,x:$ffffd4 */
    0x61F400, 0x000001,   /*       move #>$1,r1 */
    0x08D116,             /*       movep r1,x:$ffffd6 */
    0x60F400, 0x000100,   /*       move #>$100,r0 */
    0x46F400, 0x400000,   /*       move #>$400000,y0 */
    0x062080, 0x00001C,   /*       do #32,halve */
    0x44E000,             /*       move x:(r0),x0 */
    0x2000D8,             /*       mpy x0,y0,b */
    0x575800,             /*       move b,x:(r0)+ */
    0x60F400, 0x000028,   /* halve move #>$28,r0 */
    0x08D014,             /*       movep r0,x:$ffffd4 */
    0x61F400, 0x000001,   /*       move #>$1,r1 */
    0x08D116,             /*       movep r1,x:$ffffd6 */
    0x200017,             /* reply not a */
    0x547000, 0x000011,   /*       move a1,x:$11 */
    0x200013,             /*       clr a */
    0x567000, 0x000010,   /*       move a,x:$10 */
    0x0A7020, 0xFFFFC4,   /* done  bset #0,x:$ffffc4 */
    0x0AF080, 0x000000,   /*       jmp main */
};

/* Counts in X:$30 for ever and never ends its frame. */
static const ULONG k_spin_program[] = {
    0x200013,             /*      clr a */
    0x44F400, 0x000001,   /*      move #>$1,x0 */
    0x200040,             /* spin add x0,a */
    0x547000, 0x000030,   /*      move a1,x:$30 */
    0x0AF080, 0x000003,   /*      jmp spin */
};

/* The two DMA descriptors: scratch (buffer 15) into X:$100 as 16-bit samples, 32 words at base
 * SAMPLES_AT plus word 4; X:$100 out to FIFO 0 as 16-bit samples. Both end the chain. */
static const ULONG k_desc_in[7] = {0x4000, (1u << 10) | (15u << 5), 32, 0x100, 0, SAMPLES_AT, 0};
static const ULONG k_desc_out[7] = {0x4000, (1u << 10) | (0u << 5) | 2, 32, 0x100, 0, 0, 0};

static volatile UCHAR *g_scratch, *g_fifo;

static void delay_ms(LONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

/* Holds the GP in reset, places the program at the start of scratch and releases it (the release
 * loads P:0-0x7FF from there). */
static void gp_boot(const ULONG *prog, ULONG words)
{
    *reg(APU_GP + GP_RESET) = 1;
    volatile ULONG *p = (volatile ULONG *)g_scratch;
    for (ULONG i = 0; i < 2048; i++)
        p[i] = i < words ? prog[i] : 0;
    *reg(APU_GP + GP_RESET) = 3;
}

/* Posts a command and waits up to two seconds for the program's answer; returns it (0 on time-out). */
static ULONG gp_call(ULONG command)
{
    *gp_x(0x11) = 0;
    *gp_x(0x10) = command;
    for (int i = 0; i < 2000; i++) {
        ULONG answer = *gp_x(0x11);
        if (answer)
            return answer;
        delay_ms(1);
    }
    return 0;
}

static SHORT sample(ULONG block, ULONG i)
{
    return (SHORT)((LONG)(block * 7919 + i * 1237) % 65536 - 32768 + (LONG)(i & 1));
}

int main(void)
{
    g_scratch = (volatile UCHAR *)MmAllocateContiguousMemory(SCRATCH_PAGES * 4096);
    g_fifo = (volatile UCHAR *)MmAllocateContiguousMemory(4096);
    /* The page-table registers keep 24 bits: the tables go below 16 MiB. */
    ULONG *tables = (ULONG *)MmAllocateContiguousMemoryEx(4096, 0, 0xFFFFFF, 0, PAGE_READWRITE);
    for (ULONG k = 0; k < SCRATCH_PAGES; k++) {
        tables[2 * k] = MmGetPhysicalAddress((PVOID)(g_scratch + 4096 * k));
        tables[2 * k + 1] = 0;
    }
    tables[64] = MmGetPhysicalAddress((PVOID)g_fifo);
    tables[65] = 0;
    *reg(APU_GP_SCRATCH_SGE) = MmGetPhysicalAddress(tables);
    *reg(APU_GP_FIFO_SGE) = MmGetPhysicalAddress(tables + 64);
    *reg(APU_GP_OUT_FIFO0) = 0;
    *reg(APU_GP_OUT_FIFO0 + 4) = FIFO_END;
    *reg(APU_GP_OUT_FIFO0 + 8) = 0;
    *reg(APU_TOP_2D) = 0xFFFF; /* no voices */
    *reg(APU_TOP_3D) = 0xFFFF;
    *reg(APU_TOP_MP) = 0xFFFF;
    *reg(APU_FECTL) = 0;      /* the frames run */
    *reg(APU_SECTL) = 0x10;

    gp_boot(k_gp_program, sizeof k_gp_program / 4);
    for (ULONG i = 0; i < 7; i++) {
        *gp_x(0x20 + i) = k_desc_in[i];
        *gp_x(0x28 + i) = k_desc_out[i];
    }
    DbgPrint("dsp: handshake %06lx\n", gp_call(0x00ABCD));

    ULONG wrong = 0, answered = 0, rp = 0;
    for (ULONG k = 1; k <= BLOCKS; k++) {
        volatile SHORT *in = (volatile SHORT *)(g_scratch + SAMPLES_AT + 64 * k);
        for (ULONG i = 0; i < 32; i++)
            in[i] = sample(k, i);
        answered += gp_call(k) == (~k & 0xFFFFFF);
        for (ULONG i = 0; i < 32; i++) {
            SHORT got = *(volatile SHORT *)(g_fifo + rp);
            wrong += got != (SHORT)(sample(k, i) >> 1);
            rp = (rp + 2) % FIFO_END;
        }
    }
    DbgPrint("dsp: %lu blocks answered, %lu samples wrong, FIFO at %lu\n", answered, wrong,
             *reg(APU_GP_OUT_FIFO0 + 8) & 0xFFFFFF);

    /* A program that never ends its frame: the block stays usable while it spins. */
    gp_boot(k_spin_program, sizeof k_spin_program / 4);
    delay_ms(30);
    ULONG before = *gp_x(0x30);
    ULONG back = 0;
    for (ULONG i = 0; i < 64; i++) {
        *gp_x(0x200 + i) = 0x5A0000 + i;
        back += *gp_x(0x200 + i) == 0x5A0000 + i;
    }
    /* The DSP runs beside this CPU: on a loaded host (or right after a state was loaded) 30 ms may pass
     * before it gets its turn, so the count is watched for up to two seconds of guest time. */
    ULONG after = before;
    for (ULONG t = 0; t < 200 && after == before; t++) {
        delay_ms(10);
        after = *gp_x(0x30);
    }
    DbgPrint("dsp: spinning program counts %s, %lu of 64 writes read back\n", after != before ? "on" : "not",
             back);
    gp_boot(k_gp_program, sizeof k_gp_program / 4);
    DbgPrint("dsp: after a reset, handshake %06lx\n", gp_call(0x00F00D));
    return 0;
}
