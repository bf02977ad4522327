/* Voices played through the voice processor as a game plays them, one after another with silence
 * between, for the host test to compare with its references:
 *  1. 16-bit PCM, mono, unit pitch, 9600 samples of a known ramp pattern: ends by itself;
 *  2. 16-bit PCM, stereo, one octave up, looping a 1 kHz sine (left) and 500 Hz (right), its volume
 *     lowered by 6 dB half-way, then released with a short release envelope, which ends it;
 *  3. IMA ADPCM, mono, one octave down, a 500 Hz sine of 9600 samples encoded here: ends by itself.
 * Each end raises a notification on the APU's interrupt line; the routine acknowledges it. */
#include "apu_vp.h"

#define LINE 5
#define RAMP_SAMPLES 9600
#define SINE_LOOP 480          /* 10 periods of 48 samples */
#define ADPCM_SAMPLES 9600     /* 150 blocks */
#define WAIT_LIMIT 400         /* 10 ms polls: far beyond any voice here */

static KINTERRUPT g_interrupt;
static volatile LONG g_irqs;
static volatile ULONG g_ists;

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    ULONG ists = *apu_reg(APU_ISTS);
    g_ists |= ists;
    *apu_reg(APU_ISTS) = ists;   /* write one to clear */
    g_irqs++;
    return TRUE;
}

static ULONG wait_inactive(ApuVp *vp, ULONG voice)
{
    ULONG polls = 0;
    while (apu_voice_active(vp, voice) && polls < WAIT_LIMIT) {
        apu_sleep_ms(10);
        polls++;
    }
    return !apu_voice_active(vp, voice);
}

/* Sine by a 48-entry quarter-symmetric table: sin(2 pi i / 48) x 16384. */
static const SHORT k_sine48[48] = {
    0,      2139,   4240,   6270,   8192,   9974,   11585,  12998,  14189,  15137,  15826,  16244,
    16384,  16244,  15826,  15137,  14189,  12998,  11585,  9974,   8192,   6270,   4240,   2139,
    0,      -2139,  -4240,  -6270,  -8192,  -9974,  -11585, -12998, -14189, -15137, -15826, -16244,
    -16384, -16244, -15826, -15137, -14189, -12998, -11585, -9974,  -8192,  -6270,  -4240,  -2139};

/* IMA ADPCM encoder, one mono block of 64 samples (plus the header's sample) at a time. */
static const SHORT k_steps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static const signed char k_index[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

static ULONG encode_nibble(LONG *pred, LONG *index, LONG sample)
{
    LONG step = k_steps[*index], diff = sample - *pred;
    ULONG n = 0;
    if (diff < 0) {
        n = 8;
        diff = -diff;
    }
    LONG delta = step >> 3;
    if (diff >= step) { n |= 4; diff -= step; delta += step; }
    if (diff >= step >> 1) { n |= 2; diff -= step >> 1; delta += step >> 1; }
    if (diff >= step >> 2) { n |= 1; delta += step >> 2; }
    *pred += (n & 8) ? -delta : delta;
    *pred = *pred < -32768 ? -32768 : (*pred > 32767 ? 32767 : *pred);
    *index += k_index[n & 7];
    *index = *index < 0 ? 0 : (*index > 88 ? 88 : *index);
    return n;
}

static void adpcm_encode(UCHAR *out, const SHORT *in, ULONG blocks)
{
    LONG pred = 0, index = 0;
    for (ULONG b = 0; b < blocks; b++) {
        pred = in[0];
        out[0] = (UCHAR)pred;
        out[1] = (UCHAR)(pred >> 8);
        out[2] = (UCHAR)index;
        out[3] = 0;
        for (ULONG i = 0; i < 32; i++) {
            ULONG lo = encode_nibble(&pred, &index, in[1 + 2 * i]);
            ULONG hi = encode_nibble(&pred, &index, 2 * i + 2 < 64 ? in[2 + 2 * i] : in[63]);
            out[4 + i] = (UCHAR)(lo | hi << 4);
        }
        out += 36;
        in += 64;
    }
}

static void report(ApuVp *vp, const char *name, ULONG voice, ULONG ended)
{
    ULONG n = apu_notifier_take(vp, voice, 2);
    DbgPrint("apu: %s ended %lu, notifier %04lx, interrupts %s, ISTS bits 5-6 seen %lu\n", name, ended, n,
             g_irqs > 0 ? "yes" : "no", (g_ists >> 5) & 3);
    g_irqs = 0;
    g_ists = 0;
}

int main(void)
{
    ApuVp vp;
    apu_vp_init(&vp);
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    DbgPrint("apu: connect %u, window reads %02lx\n", KeConnectInterrupt(&g_interrupt),
             *(volatile ULONG *)(APU_BASE + 0x20010));
    *apu_reg(APU_IEN) = 1 | 0x60;

    SHORT *ramp = (SHORT *)MmAllocateContiguousMemory(RAMP_SAMPLES * 2);
    for (ULONG i = 0; i < RAMP_SAMPLES; i++)
        ramp[i] = (SHORT)(1000 + (i * 37) % 19000 - ((i & 1) ? 21000 : 0));   /* never within 1000 of 0 */
    SHORT *sine = (SHORT *)MmAllocateContiguousMemory(SINE_LOOP * 4);
    for (ULONG i = 0; i < SINE_LOOP; i++) {
        sine[2 * i] = k_sine48[(i + 6) % 48];        /* never 0 where the right is */
        sine[2 * i + 1] = k_sine48[(i / 2) % 48];   /* half the frequency on the right */
    }
    SHORT *pcm = (SHORT *)MmAllocateContiguousMemory(ADPCM_SAMPLES * 2);
    for (ULONG i = 0; i < ADPCM_SAMPLES; i++)
        pcm[i] = k_sine48[(i / 2) % 48] / 2;   /* 500 Hz, half scale */
    UCHAR *adpcm = (UCHAR *)MmAllocateContiguousMemory(ADPCM_SAMPLES / 64 * 36);
    adpcm_encode(adpcm, pcm, ADPCM_SAMPLES / 64);

    apu_sleep_ms(50);
    ApuVoice v = {0};
    v.format = APU_FMT_PCM16;
    v.offset = apu_vp_map(&vp, ramp, RAMP_SAMPLES * 2);
    v.end = RAMP_SAMPLES - 1;
    apu_voice_setup(&vp, 0x80, &v);
    apu_voice_on(0x80, APU_LIST_2D, 0);
    report(&vp, "pcm", 0x80, wait_inactive(&vp, 0x80));
    *apu_reg(APU_TOP_2D) = 0xFFFF;
    apu_sleep_ms(50);

    ApuVoice s = {0};
    s.format = APU_FMT_PCM16 | APU_FMT_STEREO | APU_FMT_LOOP;
    s.offset = apu_vp_map(&vp, sine, SINE_LOOP * 4);
    s.end = SINE_LOOP - 1;
    s.loop_start = 0;
    s.pitch = 4096;
    s.env_release = 4;   /* 64 frames */
    apu_voice_setup(&vp, 0x81, &s);
    apu_voice_on(0x81, APU_LIST_2D, 0);
    apu_sleep_ms(200);
    apu_voice_volume(0x81, 385);   /* 6 dB down */
    apu_sleep_ms(200);
    apu_method(0x2F8, 0x81);
    apu_voice_release(0x81);
    report(&vp, "loop", 0x81, wait_inactive(&vp, 0x81));
    *apu_reg(APU_TOP_2D) = 0xFFFF;
    apu_sleep_ms(50);

    ApuVoice a = {0};
    a.format = APU_FMT_ADPCM;
    a.offset = apu_vp_map(&vp, adpcm, ADPCM_SAMPLES / 64 * 36);
    a.end = ADPCM_SAMPLES - 1;
    a.pitch = -4096;
    apu_voice_setup(&vp, 0x82, &a);
    apu_voice_on(0x82, APU_LIST_2D, 0);
    report(&vp, "adpcm", 0x82, wait_inactive(&vp, 0x82));
    *apu_reg(APU_TOP_2D) = 0xFFFF;
    apu_sleep_ms(500);   /* the output queue plays out before the console stops */
    KeDisconnectInterrupt(&g_interrupt);
    return 0;
}
