/* A frame buffer drawn by the CPU across a savestate: the program sets a video mode over a buffer, writes
 * four coloured quadrants with the CPU, then naps through a hundred short sleeps (a save lands among
 * them) and asks for one picture, which a loaded run must show as the saving run did. Nothing is ever
 * written to the buffer again. */
#include "sdk/gpu_draw.h"

#define W 640u
#define H 480u
#define MODE 0x04010101u   /* 640 x 480, 60 Hz */

int main(void)
{
    ULONG pa;
    volatile ULONG *fb = gpu_alloc(W * H * 4, &pa);
    if (!fb)
        return 1;
    static const ULONG k_px[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00C08040u};
    for (ULONG y = 0; y < H; y++)
        for (ULONG x = 0; x < W; x++)
            fb[y * W + x] = k_px[(y >= H / 2) * 2 + (x >= W / 2)];
    AvSetDisplayMode((PVOID)GPU_REG_BASE, 0, MODE, 0x1E, W * 4, pa);
    DbgPrint("cpukeep: drawn\n");
    for (ULONG i = 0; i < 100; i++)
        gd_sleep_ms(10);
    DbgPrint("shot: kept ready\n");
    if (!gd_wait_taken("kept"))
        return 2;
    return 0;
}
