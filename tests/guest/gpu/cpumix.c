/* Text drawn with the CPU over frames the GPU renders into the same memory, as the homebrew SDK's 3D
 * samples do: the display mode is set over the colour target, the GPU clears it and draws a quad, and the
 * CPU writes a block of "text" pixels into the target before the frame is shown. Three orders: the CPU
 * writes before the swap; after the swap but before the vertical-blank routine's flip; and frame after
 * frame at the display's pace into two buffers in turn (text before each swap). */
#include "sdk/gpu_draw.h"

#define MODE 0x04010101u              /* 640 x 480, 60 Hz */
#define PCRTC_START 0x600800u
#define TEXT 0x00FFFFFFu
#define FRAME_MS 16u
#define PACED_FRAMES 31u

static GpuDraw g_d;
static volatile ULONG *g_px;          /* the colour target, as the CPU sees it */

/* A block of text-coloured rows with gaps, like a line of characters. */
static void text(ULONG x0, ULONG y0)
{
    for (ULONG y = y0; y < y0 + 16; y++)
        for (ULONG x = x0; x < x0 + 96; x++)
            if ((x - x0) % 12 < 8)
                g_px[y * GD_W + x] = TEXT;
}

static void picture(ULONG bg, ULONG quad)
{
    gd_clear(&g_d, bg);
    gd_quad(&g_d, 320, 240, 480, 400, 0, 0, 0, 0, quad);
}

static void flip(void)
{
    gpu_wr(GPU_GR_INCREMENT, 2);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    g_px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    AvSetDisplayMode((PVOID)GPU_REG_BASE, 0, MODE, 0x12, GD_W * 4, g_d.colour_pa);
    gpu_wr(PCRTC_START, g_d.colour_pa);

    picture(0xFF204060u, 0xFFE08020u);
    gd_run(&g_d);
    text(40, 40);
    gd_show(&g_d, "before_swap");

    picture(0xFF402060u, 0xFF20E080u);
    gd_m(&g_d, 0x12C, 0);
    gd_run(&g_d);
    text(40, 100);
    flip();
    DbgPrint("shot: after_swap ready\n");
    gd_wait_taken("after_swap");

    /* Two buffers drawn in turn, each shown by its swap and the flip after it; the last frame's
       background is one no frame before had, so a picture of an earlier frame under the text shows. */
    ULONG pa[2] = {g_d.colour_pa};
    volatile ULONG *px[2] = {g_px, gpu_alloc(GD_W * GD_H * 4, &pa[1])};
    if (!px[1])
        return 1;
    for (ULONG frame = 0; frame <= PACED_FRAMES; frame++) {
        g_px = px[frame & 1];
        gd_pitched_target(&g_d, pa[frame & 1], GD_W, GD_H, GD_W * 4);
        picture(frame == PACED_FRAMES ? 0xFF603020u : 0xFF000000u | frame << 18, 0xFF2080E0u);
        gd_run(&g_d);
        text(40, 160);
        gd_m(&g_d, 0x12C, 0);
        gd_run(&g_d);
        flip();
        gd_sleep_ms(FRAME_MS);
    }
    DbgPrint("shot: paced ready\n");
    gd_wait_taken("paced");
    return 0;
}
