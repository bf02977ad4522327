/* Render-target coherence seen from the CPU: a target the GPU just cleared is read by the CPU right after
 * GET reaches PUT; the CPU writes into that target and the GPU's next partial clear keeps the CPU's
 * pixels; the frame shown by a flip is written by the CPU and shown as written. Prints what it read. */
#include "sdk/gpu.h"

#define PB_BYTES 0x10000u
#define WAIT_MS 30000u   /* only against a hang: each wait ends as soon as the GPU got there */
#define SC_KELVIN 0
#define H_KELVIN 0x60000097u
#define W 128u
#define H 64u

static GpuChannel g_ch;

static int run(void)
{
    gpu_kick(&g_ch);
    return gpu_wait_idle(&g_ch, WAIT_MS);
}

static void clear(ULONG argb, ULONG x0, ULONG y0, ULONG x1, ULONG y1)
{
    PbAsm *a = &g_ch.a;
    pb_begin(a, SC_KELVIN, 0x1D98, 2);
    pb_word(a, x1 << 16 | x0);
    pb_word(a, y1 << 16 | y0);
    pb_m(a, SC_KELVIN, 0x1D90, argb);
    pb_m(a, SC_KELVIN, 0x1D94, 0xF0);
}

static void sleep_ms(LONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

int main(void)
{
    ULONG pa;
    volatile ULONG *px = gpu_alloc(W * H * 4, &pa);
    if (!px || !gpu_channel_open(&g_ch, PB_BYTES)) {
        DbgPrint("gpu: no memory\n");
        return 1;
    }
    for (ULONG i = 0; i < W * H; i++)
        px[i] = 0xEEEEEEEEu;
    gpu_object(&g_ch, H_KELVIN, GPU_CLASS_KELVIN);
    PbAsm *a = &g_ch.a;
    pb_m(a, SC_KELVIN, 0, H_KELVIN);
    pb_m(a, SC_KELVIN, 0x128, 2); /* two buffers: modulo 2, read and write 0 */
    pb_m(a, SC_KELVIN, 0x120, 0);
    pb_m(a, SC_KELVIN, 0x124, 0);
    pb_begin(a, SC_KELVIN, 0x200, 5);
    pb_word(a, W << 16);
    pb_word(a, H << 16);
    pb_word(a, 8 | 1 << 8); /* A8R8G8B8, no depth, pitched */
    pb_word(a, W * 4);
    pb_word(a, pa);
    clear(0xFF0000FFu, 0, 0, W - 1, H - 1);
    clear(0xFFFF0000u, 0, 0, W / 2 - 1, H - 1);
    int idle = run();
    DbgPrint("read: GET reaches PUT %d, left %08lx right %08lx\n", idle, px[10 * W + 10], px[50 * W + 100]);

    for (ULONG y = 0; y < H; y++)
        for (ULONG x = W / 2; x < W; x++)
            px[y * W + x] = 0xFF00FF00u;
    clear(0xFFFFFFFFu, 0, 0, W / 2 - 1, H - 1);
    idle = run();
    DbgPrint("write: GET reaches PUT %d, left %08lx right %08lx\n", idle, px[10 * W + 10], px[50 * W + 100]);

    pb_m(a, SC_KELVIN, 0x12C, 0); /* swap */
    idle = run();
    gpu_wr(GPU_GR_INCREMENT, 2); /* the vertical-blank handler shows the swapped buffer */
    for (ULONG y = 0; y < H / 2; y++)
        for (ULONG x = 0; x < W; x++)
            px[y * W + x] = 0xFF804020u;
    DbgPrint("front: GET reaches PUT %d, top %08lx bottom left %08lx\n", idle, px[10 * W + 10], px[50 * W + 10]);
    /* The picture is shown again once no frame came for a while; it stays on screen for a picture of the
       window to be taken before the program ends. */
    sleep_ms(3000);
    return 0;
}
