/* An audio program whose interrupt routine counts the APU's notifications (line 5): three one-shot voices
 * of 100 ms, played one after another, each ending with a notification, and a fourth voice switched off
 * with the voice-off notification deferred (FE_TRAP_CTL bit 15), as a sound library does. After each the
 * main thread waits for the routine to count the notification and prints the count. Every line follows
 * from the steps alone, so a run saved and loaded anywhere prints what an uninterrupted run prints. */
#include "apu_vp.h"

#define LINE 5
#define SAMPLES 4800           /* 100 ms at 48 kHz */
#define WAIT_POLLS 300         /* 10 ms polls */
#define APU_FE_TRAP_CTL 0x1504

static KINTERRUPT g_interrupt;
static volatile LONG g_irqs, g_spurious;

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    ULONG ists = *apu_reg(APU_ISTS);
    if (ists & 0x60)
        g_irqs++;
    else
        g_spurious++;
    *apu_reg(APU_ISTS) = ists;   /* write one to clear */
    return TRUE;
}

/* Waits until the routine counted want notifications; the count it reached. */
static LONG wait_irqs(LONG want)
{
    for (int i = 0; i < WAIT_POLLS && g_irqs < want; i++)
        apu_sleep_ms(10);
    apu_sleep_ms(30);   /* a second interrupt for the same end would come in here */
    return g_irqs;
}

int main(void)
{
    ApuVp vp;
    apu_vp_init(&vp);
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    *apu_reg(APU_IEN) = 1 | 0x60;

    SHORT *pcm = (SHORT *)MmAllocateContiguousMemory(SAMPLES * 2);
    for (ULONG i = 0; i < SAMPLES; i++)
        pcm[i] = (SHORT)((i % 96) * 300 - 14400);
    ULONG offset = apu_vp_map(&vp, pcm, SAMPLES * 2);
    DbgPrint("irq: set up\n");

    for (ULONG k = 0; k < 3; k++) {
        ULONG voice = 0x40 + k;
        ApuVoice v = {0};
        v.format = APU_FMT_PCM16;
        v.offset = offset;
        v.end = SAMPLES - 1;
        apu_voice_setup(&vp, voice, &v);
        apu_voice_on(voice, APU_LIST_2D, 0);
        LONG n = wait_irqs((LONG)k + 1);
        DbgPrint("irq: voice %lu ended, active %lu, notifier %04lx, interrupts %ld\n", k + 1,
                 apu_voice_active(&vp, voice), apu_notifier_take(&vp, voice, 2), n);
        *apu_reg(APU_TOP_2D) = 0xFFFF;
    }

    /* A looping voice taken off the list and switched off with its notification deferred to the voice
     * processor's next frame. */
    ApuVoice l = {0};
    l.format = APU_FMT_PCM16 | APU_FMT_LOOP;
    l.offset = offset;
    l.end = SAMPLES - 1;
    apu_voice_setup(&vp, 0x50, &l);
    apu_voice_on(0x50, APU_LIST_2D, 0);
    apu_sleep_ms(50);
    *apu_reg(APU_TOP_2D) = 0xFFFF;
    *apu_reg(APU_FE_TRAP_CTL) = 0x8000;
    apu_voice_off(0x50);
    LONG n = wait_irqs(4);
    *apu_reg(APU_FE_TRAP_CTL) = 0;
    DbgPrint("irq: voice 4 off, notifier %04lx, interrupts %ld\n", apu_notifier_take(&vp, 0x50, 2), n);
    DbgPrint("irq: count ok=%d, spurious %ld\n", n == 4, g_spurious);
    KeDisconnectInterrupt(&g_interrupt);
    apu_sleep_ms(200);   /* a quiet end: a save asked for near the end still finds the program running */
    return 0;
}
