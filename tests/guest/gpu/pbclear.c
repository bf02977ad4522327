/* Clears a colour and depth target to a sequence of colours, swapping and flipping after each, through a
 * channel as a game's graphics library does; the test reads what the renderer logged. */
#include "sdk/gpu.h"

#define PB_BYTES 0x10000u
#define WAIT_MS 30000u   /* only against a hang: each wait ends as soon as the GPU got there */
#define SC_KELVIN 0
#define H_KELVIN 0x60000097u
#define W 64u
#define H 32u

static GpuChannel g_ch;

static int run(void)
{
    gpu_kick(&g_ch);
    return gpu_wait_idle(&g_ch, WAIT_MS);
}

int main(void)
{
    static const ULONG colours[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    ULONG colour_pa, depth_pa;
    void *colour = gpu_alloc(W * H * 4, &colour_pa);
    void *depth = gpu_alloc(W * H * 4, &depth_pa);
    if (!colour || !depth || !gpu_channel_open(&g_ch, PB_BYTES)) {
        DbgPrint("gpu: no memory\n");
        return 1;
    }
    gpu_object(&g_ch, H_KELVIN, GPU_CLASS_KELVIN);
    PbAsm *a = &g_ch.a;
    pb_m(a, SC_KELVIN, 0, H_KELVIN);
    pb_m(a, SC_KELVIN, 0x128, 2); /* two buffers: modulo 2, read and write 0 */
    pb_m(a, SC_KELVIN, 0x120, 0);
    pb_m(a, SC_KELVIN, 0x124, 0);
    pb_begin(a, SC_KELVIN, 0x200, 6);
    pb_word(a, W << 16);
    pb_word(a, H << 16);
    pb_word(a, 8 | 2 << 4 | 1 << 8); /* A8R8G8B8, Z24S8, pitched */
    pb_word(a, (W * 4) << 16 | W * 4);
    pb_word(a, colour_pa);
    pb_word(a, depth_pa);
    pb_begin(a, SC_KELVIN, 0x1D98, 2);
    pb_word(a, (W - 1) << 16);
    pb_word(a, (H - 1) << 16);
    for (int i = 0; i < 3; i++) {
        pb_begin(a, SC_KELVIN, 0x1D8C, 2);
        pb_word(a, 0xFFFFFF00u | (ULONG)i);
        pb_word(a, colours[i]);
        pb_m(a, SC_KELVIN, 0x1D94, 0xF3);
        pb_m(a, SC_KELVIN, 0x12C, 0);
        int idle = run();
        gpu_wr(GPU_GR_INCREMENT, 2); /* the vertical-blank handler shows the swapped buffer */
        ULONG f = gpu_rd(GPU_GR_FLIP);
        DbgPrint("clear: frame %d cleared and swapped, GET reaches PUT %d, flip read %lu write %lu\n", i, idle,
                 f >> 24 & 7, f >> 20 & 7);
    }
    /* The renderer works on its own thread and a returning guest ends the process: a second's wait lets
       it take the last clears, also on a loaded host. */
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * 1000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    return 0;
}
