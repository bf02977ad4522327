/* The cost of a frame buffer the CPU draws, as the program pays it: the whole 640 x 480 32-bit buffer is
 * written again and again for two seconds, shown by the display mode when the hard disk's partition 1
 * folder holds the file "shown", else not given to the display at all; prints how many times it was
 * written (the benchmark compares the two). */
#include "sdk/gpu_draw.h"

#define W 640u
#define H 480u
#define RUN_MS 2000u

int main(void)
{
    ULONG pa;
    volatile ULONG *fb = gpu_alloc(W * H * 4, &pa);
    if (!fb)
        return 1;
    ULONG shown = gd_p1_file("shown");
    AvSetDisplayMode((PVOID)GPU_REG_BASE, 0, 0x04010101u, 0x12, W * 4, shown ? pa : 0);
    ULONG t0 = KeTickCount, fills = 0;
    while (KeTickCount - t0 < RUN_MS) {
        for (ULONG i = 0; i < W * H; i++)
            fb[i] = fills * 0x010203u;
        fills++;
    }
    DbgPrint("cpufill: shown %lu, %lu fills in %lu ms\n", shown, fills, KeTickCount - t0);
    return 0;
}
