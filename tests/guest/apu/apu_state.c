/* A looping voice saved mid-sound: it plays while the program waits half a second in 10 ms steps (the
 * savestate is taken in there), then it is released and its end notified. */
#include "apu_vp.h"

static const SHORT k_sine48[48] = {
    0,      2139,   4240,   6270,   8192,   9974,   11585,  12998,  14189,  15137,  15826,  16244,
    16384,  16244,  15826,  15137,  14189,  12998,  11585,  9974,   8192,   6270,   4240,   2139,
    0,      -2139,  -4240,  -6270,  -8192,  -9974,  -11585, -12998, -14189, -15137, -15826, -16244,
    -16384, -16244, -15826, -15137, -14189, -12998, -11585, -9974,  -8192,  -6270,  -4240,  -2139};

int main(void)
{
    ApuVp vp;
    apu_vp_init(&vp);
    SHORT *sine = (SHORT *)MmAllocateContiguousMemory(480 * 2);
    for (ULONG i = 0; i < 480; i++)
        sine[i] = k_sine48[(i + 6) % 48];
    ApuVoice s = {0};
    s.format = APU_FMT_PCM16 | APU_FMT_LOOP;
    s.offset = apu_vp_map(&vp, sine, 480 * 2);
    s.end = 479;
    s.env_release = 4;
    apu_voice_setup(&vp, 0x90, &s);
    apu_voice_on(0x90, APU_LIST_2D, 0);
    DbgPrint("apu: looping\n");
    LARGE_INTEGER t;
    t.QuadPart = -100000;   /* 10 ms */
    for (int i = 0; i < 50; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    DbgPrint("apu: still active %lu\n", apu_voice_active(&vp, 0x90));
    apu_voice_release(0x90);
    for (int i = 0; i < 100 && apu_voice_active(&vp, 0x90); i++)
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    DbgPrint("apu: released, active %lu, notifier %04lx\n", apu_voice_active(&vp, 0x90),
             apu_notifier_take(&vp, 0x90, 2));
    t.QuadPart = -3000000;   /* the output plays out */
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    return 0;
}
