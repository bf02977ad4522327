/* Draws without end, as a game does, for savestates taken while it draws: frame c (the frame counter,
 * kept in guest memory) first renders a 64 x 64 picture into an off-screen pitched target, then clears
 * the main target, samples the off-screen target's memory as a texture on a large quad, draws a
 * triangle from vertices the CPU wrote for this frame, writes c in binary as a row of twelve squares
 * (white for a set bit, bit 0 leftmost), swaps and stalls on the flip; the vertical-blank routine
 * flips. Every picture depends on c alone. State that never changes (the vertex program, the texture
 * stage's format, filter and size, the flip buffers) is sent once at the start.
 *
 * Frame c is held for the host when the hard disk's partition 1 holds the file "dense" or "mark_C"
 * (C in decimal): "shot: fC ready", then the handshake of sdk/gpu_draw.h. Every 30th frame prints
 * "pbsave: frame C". */
#include "sdk/gpu_draw.h"

#define OFF_W 64u
#define OFF_PITCH (OFF_W * 4u)
#define FRAME_WORDS 2048u             /* more than one frame takes in the push buffer */
#define PB_END 0x80000u               /* the SDK's push buffer */
#define BITS 12u
#define PMC_INTR 0x000100u
#define PMC_INTR_EN 0x000140u
#define PCRTC_INTR 0x600100u
#define PCRTC_INTR_EN 0x600140u

static GpuDraw g_d;
static ULONG g_off_pa;                /* the off-screen target, sampled as a texture */
static float *g_tri;                  /* the triangle's vertices: x, y, z, w, colour */
static ULONG g_tri_pa;
static volatile ULONG g_frame;        /* the frame counter */
static KINTERRUPT g_interrupt;

/* A finished frame between the shown and the drawn buffer is shown at the next vertical blank. */
static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(gpu_rd(PMC_INTR) & 0x01000000u))
        return FALSE;
    gpu_wr(PCRTC_INTR, 1);
    ULONG f = gpu_rd(GPU_GR_FLIP), mod = f >> 28 & 7;
    if (mod && ((f >> 24 & 7) + 1) % mod != (f >> 20 & 7))
        gpu_wr(GPU_GR_INCREMENT, 2);
    return TRUE;
}

static void sleep_ms(LONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

static void decimal(char *out, ULONG v)
{
    char t[12];
    ULONG n = 0;
    do
        t[n++] = (char)('0' + v % 10);
    while (v /= 10);
    while (n)
        *out++ = t[--n];
    *out = 0;
}

static void clear(ULONG w, ULONG h, ULONG argb)
{
    gd_m(&g_d, 0x1D98, (w - 1) << 16);
    gd_m(&g_d, 0x1D9C, (h - 1) << 16);
    gd_m(&g_d, 0x1D8C, 0xFFFFFF00u);
    gd_m(&g_d, 0x1D90, argb);
    gd_m(&g_d, 0x1D94, 0xF3);
}

/* The combiners pass the diffuse colour, or texture 0 times it. */
static void combine(int texture)
{
    gd_m(&g_d, 0x1B0C, texture ? 0x4003FFC0u : 0);
    gd_m(&g_d, 0x1E70, texture ? 1 : 0);
    gd_m(&g_d, 0x0AC0, texture ? 0x08040000u : 0x04200000u);
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x1E60, 1);
}

static ULONG argb(ULONG r, ULONG g, ULONG b)
{
    return 0xFF000000u | (r & 255) << 16 | (g & 255) << 8 | (b & 255);
}

static void frame(ULONG c)
{
    /* Off the end of the push buffer: back to its start (the GPU is idle between frames). */
    if (pb_here(g_d.a) + 4 * FRAME_WORDS > PB_END) {
        pb_jump(g_d.a, 0);
        g_d.a->n = 0;
    }
    gd_targets(&g_d, OFF_W, OFF_W, 0x108, OFF_PITCH, OFF_PITCH, g_off_pa, g_d.depth_pa);
    clear(OFF_W, OFF_W, argb(c * 37, c * 91, 255 - c * 13));
    combine(0);
    float x = (float)(c % 48);
    gd_quad(&g_d, x, 8, x + 16, 56, 0, 0, 1, 1, argb(255 - c * 5, c * 3, c * 29));
    gpu_kick(&g_d.ch);
    gpu_wait_idle(&g_d.ch, 30000);

    /* The triangle's vertices for this frame, written while the GPU may still draw the last one. */
    for (ULONG i = 0; i < 3; i++) {
        float *v = g_tri + 5 * i;
        v[0] = (float)(400 + (c * 3 + i * 80) % 200);
        v[1] = (float)(120 + i * 90 + c % 40);
        v[2] = 0;
        v[3] = 1;
        ((ULONG *)v)[4] = argb(c * 17 + i * 90, 200 - c * 7, c * 11);
    }
    gd_targets(&g_d, GD_W, GD_H, 0x128, GD_W * 4, GD_W * 4, g_d.colour_pa, g_d.depth_pa);
    clear(GD_W, GD_H, argb(c * 3, 40, 255 - c * 2));
    combine(1);
    float qx = (float)(40 + (c * 7) % 200);
    gd_quad(&g_d, qx, 80, qx + 256, 336, 0, 0, OFF_W, OFF_W, 0xFFFFFFFFu);
    combine(0);
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, g_tri_pa, GD_F, 4, 20);
    gd_array(&g_d, GD_DIFFUSE, g_tri_pa + 16, GD_UB_D3D, 4, 20);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 3);
    for (ULONG b = 0; b < BITS; b++) {
        float bx = (float)(8 + 24 * b);
        gd_quad(&g_d, bx, 8, bx + 16, 24, 0, 0, 1, 1, (c >> b & 1) ? 0xFFFFFFFFu : 0xFF202020u);
    }
    gd_m(&g_d, 0x12C, 0);
    gd_m(&g_d, 0x130, 0);
    gpu_kick(&g_d.ch);
    gpu_wait_idle(&g_d.ch, 30000);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000) || !gpu_alloc(OFF_W * OFF_PITCH, &g_off_pa))
        return 1;
    g_tri = gd_mem(&g_d, 3 * 20, &g_tri_pa);
    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(3, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    gpu_wr(PCRTC_INTR, 1);
    gpu_wr(PCRTC_INTR_EN, 1);
    gpu_wr(PMC_INTR_EN, 1);
    gd_m(&g_d, 0x128, 3);             /* three buffers: 0 shown, 1 drawn */
    gd_m(&g_d, 0x120, 0);
    gd_m(&g_d, 0x124, 1);
    /* Stage 0 samples the off-screen target as a linear A8R8G8B8 texture in texel coordinates. */
    gd_texture(&g_d, 0, g_off_pa, 1u << 16 | 0x12u << 8 | 2u << 4 | 1, 0x00030303u, 0, OFF_PITCH << 16,
               0x01014000u, OFF_W << 16 | OFF_W);
    gd_run(&g_d);
    DbgPrint("pbsave: set up\n");

    for (;;) {
        ULONG c = g_frame;
        frame(c);
        char mark[16] = "mark_", taken[16] = "shot_f";
        decimal(mark + 5, c);
        decimal(taken + 6, c);
        if (gd_p1_file("dense") || gd_p1_file(mark)) {
            sleep_ms(100);   /* a few vertical blanks: the frame is on screen */
            DbgPrint("shot: %s ready\n", taken + 5);
            while (!gd_p1_file(taken))
                sleep_ms(20);
        }
        if (c % 30 == 0)
            DbgPrint("pbsave: frame %lu\n", c);
        g_frame = c + 1;
    }
}
