/* Draws frames as a game does, one about every vertical blank; after 60 of them the decoder is held in a
 * flip stall for 1.2 s (the vertical-blank routine's next increment comes late), then 30 more frames
 * follow. The host reads the stutter monitor's and the decoder's diagnostics in the log. */
#include "sdk/gpu_draw.h"

#define FIRST_FRAMES 60u
#define LAST_FRAMES 30u
#define FRAME_MS 16u
#define STALL_MS 1200u

static GpuDraw g_d;

static void sleep_ms(ULONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

static void draw(ULONG i)
{
    gd_clear(&g_d, 0xFF000000u | (i * 0x030507u & 0xFFFFFFu));
    gd_quad(&g_d, (float)(40 + i), 40, (float)(200 + i), 200, 0, 0, 1, 1, 0xFF8060FFu);
    gd_m(&g_d, 0x12C, 0);   /* the swap */
}

/* A frame drawn, swapped, and shown by the vertical-blank routine's flip increment. */
static int frame(ULONG i)
{
    draw(i);
    int idle = gd_run(&g_d);
    gpu_wr(GPU_GR_INCREMENT, 2);
    sleep_ms(FRAME_MS);
    return idle;
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    int idle = 1;
    for (ULONG i = 0; i < FIRST_FRAMES; i++)
        idle &= frame(i);
    DbgPrint("hitch: %u frames drawn, GPU idle after each %d\n", FIRST_FRAMES, idle);
    /* Read and write flip indices are equal: the stall holds the decoder until the next increment. */
    gd_m(&g_d, 0x130, 0);
    draw(FIRST_FRAMES);
    gpu_kick(&g_d.ch);
    sleep_ms(STALL_MS);
    gpu_wr(GPU_GR_INCREMENT, 2);
    DbgPrint("hitch: the flip stall released, GPU idle %d\n", gd_run(&g_d));
    gpu_wr(GPU_GR_INCREMENT, 2);
    for (ULONG i = 0; i < LAST_FRAMES; i++)
        idle &= frame(FIRST_FRAMES + 1 + i);
    DbgPrint("hitch: %u more frames drawn, GPU idle after each %d\n", LAST_FRAMES, idle);
    return 0;
}
