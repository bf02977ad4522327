/* Drives the GPU's command fetch through a channel: NOP runs, jumps of both kinds over words that are
 * no commands, calls and returns, objects bound to subchannels, and a malformed stream the decoder
 * skips. Each step prints whether GET reached PUT. */
#include "sdk/gpu.h"

#define PB_BYTES 0x10000u
#define SUB_OFFSET 0x8000u   /* the subroutine's place in the push buffer */

static GpuChannel g_ch;

/* Code in sections named as a graphics library's are: title detection records D3D8 and XGRPHICS as
 * graphics code, not the helper library D3DX. */
#pragma code_seg("D3D8")
int d3d8_code(int x) { return x + 1; }
#pragma code_seg("D3DX")
int d3dx_code(int x) { return x + 2; }
#pragma code_seg("XGRPHICS")
int xgrph_code(int x) { return x + 3; }
#pragma code_seg()

static void step(const char *what)
{
    gpu_kick(&g_ch);
    int idle = gpu_wait_idle(&g_ch, 30000);
    DbgPrint("pb: %s: GET reaches PUT %d\n", what, idle);
}

int main(void)
{
    if (!gpu_channel_open(&g_ch, PB_BYTES)) {
        DbgPrint("pb: no memory\n");
        return 1;
    }
    PbAsm *a = &g_ch.a;
    DbgPrint("pb: library code runs %d\n", d3d8_code(0) + d3dx_code(0) + xgrph_code(0));

    for (int i = 0; i < 64; i++)
        pb_m(a, 0, 0x100, 0);
    pb_begin_noninc(a, 0, 0x100, 16);
    for (int i = 0; i < 16; i++)
        pb_word(a, 0);
    step("64 NOPs and a non-incrementing run of 16");

    /* Each jump passes over 8 words that are no commands. */
    pb_jump(a, pb_here(a) + 4 + 32);
    for (int i = 0; i < 8; i++)
        pb_word(a, 0xDEAD0003u);
    pb_m(a, 0, 0x100, 0);
    pb_old_jump(a, pb_here(a) + 4 + 32);
    for (int i = 0; i < 8; i++)
        pb_word(a, 0xDEAD0003u);
    pb_m(a, 0, 0x100, 0);
    step("a jump and an old jump over words that are no commands");

    PbAsm sub;
    pb_asm_init(&sub, g_ch.a.buf + SUB_OFFSET / 4, SUB_OFFSET);
    pb_m(&sub, 0, 0x100, 0);
    pb_m(&sub, 0, 0x100, 0);
    pb_return(&sub);
    for (int i = 0; i < 3; i++) {
        pb_call(a, SUB_OFFSET);
        pb_m(a, 0, 0x100, 0);
    }
    step("three calls of a subroutine");
    DbgPrint("pb: subroutine register after the returns %08x\n", gpu_rd(GPU_DMA_SUB));

    gpu_object(&g_ch, 0x60000039u, GPU_CLASS_M2MF);
    gpu_object(&g_ch, 0x60000062u, GPU_CLASS_SURF2D);
    gpu_object(&g_ch, 0x6000009Fu, GPU_CLASS_BLIT);
    gpu_object(&g_ch, 0x60000097u, GPU_CLASS_KELVIN);
    pb_m(a, 1, 0, 0x60000039u);
    pb_m(a, 2, 0, 0x60000062u);
    pb_m(a, 3, 0, 0x6000009Fu);
    pb_m(a, 0, 0, 0x60000097u);
    pb_m(a, 4, 0, 0x12345678u);   /* no such handle */
    step("objects bound to subchannels 0 to 4");

    pb_m(a, 0, 0x100, 0);
    pb_return(a);                 /* a return outside a call: the decoder skips to PUT */
    pb_m(a, 0, 0x100, 0);
    step("a return outside a call");

    for (int i = 0; i < 4; i++)
        pb_m(a, 0, 0x100, 0);
    step("NOPs after the fault");
    return 0;
}
