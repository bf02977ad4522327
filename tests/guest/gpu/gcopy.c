/* Copies between memory and a render target made by the GPU's copy classes while the target holds a
 * picture the GPU has not yet written to memory: memory-to-memory from the target, an image blit from it,
 * and memory-to-memory into part of it; then a partial clear shows that the GPU's picture took the copied
 * rows. Prints the pixels it read. */
#include "sdk/gpu.h"

#define PB_BYTES 0x10000u
#define WAIT_MS 30000u   /* only against a hang: each wait ends as soon as the GPU got there */
#define W 128u
#define H 64u
#define PITCH (W * 4)
#define BUF_BYTES 0x20000u
#define BLIT_AT 0x8000u   /* byte offsets in the buffer */
#define ROWS_AT 0x10000u

#define SC_KELVIN 0
#define SC_M2MF 1
#define SC_SURF2D 2
#define SC_BLIT 3
#define H_KELVIN 0x60000097u
#define H_M2MF 0x60000039u
#define H_SURF2D 0x60000062u
#define H_BLIT 0x6000009Fu
#define H_RT 0x50000011u
#define H_BUF 0x50000012u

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

static void m2mf(ULONG from, ULONG to, ULONG src_off, ULONG dst_off, ULONG rows)
{
    PbAsm *a = &g_ch.a;
    pb_begin(a, SC_M2MF, 0x184, 2);
    pb_word(a, from);
    pb_word(a, to);
    pb_begin(a, SC_M2MF, 0x30C, 8);
    pb_word(a, src_off);
    pb_word(a, dst_off);
    pb_word(a, PITCH);
    pb_word(a, PITCH);
    pb_word(a, PITCH);   /* line length: whole rows */
    pb_word(a, rows);
    pb_word(a, 0x101);
    pb_word(a, 0);       /* go */
}

int main(void)
{
    ULONG rt_pa, buf_pa;
    volatile ULONG *px = gpu_alloc(W * H * 4, &rt_pa);
    volatile ULONG *buf = gpu_alloc(BUF_BYTES, &buf_pa);
    if (!px || !buf || !gpu_channel_open(&g_ch, PB_BYTES)) {
        DbgPrint("gpu: no memory\n");
        return 1;
    }
    for (ULONG i = 0; i < W * H; i++)
        px[i] = 0xEEEEEEEEu;
    for (ULONG i = 0; i < BUF_BYTES / 4; i++)
        buf[i] = 0;
    gpu_dma_object(&g_ch, H_RT, rt_pa, W * H * 4 - 1);
    gpu_dma_object(&g_ch, H_BUF, buf_pa, BUF_BYTES - 1);
    gpu_object(&g_ch, H_KELVIN, GPU_CLASS_KELVIN);
    gpu_object(&g_ch, H_M2MF, GPU_CLASS_M2MF);
    gpu_object(&g_ch, H_SURF2D, GPU_CLASS_SURF2D);
    gpu_object(&g_ch, H_BLIT, GPU_CLASS_BLIT);
    PbAsm *a = &g_ch.a;
    pb_m(a, SC_KELVIN, 0, H_KELVIN);
    pb_m(a, SC_M2MF, 0, H_M2MF);
    pb_m(a, SC_SURF2D, 0, H_SURF2D);
    pb_m(a, SC_BLIT, 0, H_BLIT);
    pb_begin(a, SC_KELVIN, 0x200, 5);
    pb_word(a, W << 16);
    pb_word(a, H << 16);
    pb_word(a, 8 | 1 << 8); /* A8R8G8B8, no depth, pitched */
    pb_word(a, PITCH);
    pb_word(a, rt_pa);

    /* The target cleared blue, copied whole into the buffer in the same push. */
    clear(0xFF0000FFu, 0, 0, W - 1, H - 1);
    m2mf(H_RT, H_BUF, 0, 0, H);
    int idle = run();
    DbgPrint("from target: GET reaches PUT %d, copied %08lx %08lx\n", idle, buf[10 * W + 10], buf[63 * W + 127]);

    /* Its left half cleared red, then 8 x 4 pixels across the middle blitted into the buffer. */
    clear(0xFFFF0000u, 0, 0, W / 2 - 1, H - 1);
    pb_begin(a, SC_SURF2D, 0x184, 2);
    pb_word(a, H_RT);
    pb_word(a, H_BUF);
    pb_begin(a, SC_SURF2D, 0x300, 4);
    pb_word(a, 0xA);                   /* 32-bit pixels */
    pb_word(a, PITCH << 16 | PITCH);   /* destination pitch, source pitch */
    pb_word(a, 0);
    pb_word(a, BLIT_AT);
    pb_begin(a, SC_BLIT, 0x300, 3);
    pb_word(a, 10u << 16 | (W / 2 - 4)); /* from x 60, y 10 */
    pb_word(a, 0);                       /* to 0, 0 */
    pb_word(a, 4u << 16 | 8);            /* 8 x 4 */
    idle = run();
    DbgPrint("blit: GET reaches PUT %d, copied %08lx %08lx, beside %08lx\n", idle, buf[BLIT_AT / 4],
             buf[BLIT_AT / 4 + 3 * W + 7], buf[BLIT_AT / 4 + 8]);

    /* The target cleared white, and green rows from memory copied over its bottom quarter. */
    for (ULONG i = 0; i < W * 16; i++)
        buf[ROWS_AT / 4 + i] = 0xFF00FF00u;
    clear(0xFFFFFFFFu, 0, 0, W - 1, H - 1);
    m2mf(H_BUF, H_RT, ROWS_AT, 48 * PITCH, 16);
    idle = run();
    DbgPrint("into target: GET reaches PUT %d, top %08lx bottom %08lx\n", idle, px[10 * W + 10], px[56 * W + 10]);

    /* A partial clear: the GPU's picture holds the copied rows. */
    clear(0xFF804020u, 0, 0, W / 2 - 1, H / 2 - 1);
    idle = run();
    DbgPrint("after: GET reaches PUT %d, cleared %08lx, white %08lx, copied %08lx\n", idle, px[10 * W + 10],
             px[10 * W + 100], px[56 * W + 10]);
    return 0;
}
