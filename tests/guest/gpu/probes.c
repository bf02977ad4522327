/* A target for the GPU's debugging probes. It prints the address of a function and of a word, calls the
 * function five times (frame number and a marker as arguments), says it is ready and then draws frames as
 * a game does until the host test leaves a file on the hard disk (or 1500 frames passed):
 * each frame two quads through one vertex program, 100 x 100 and 50 x 40 pixels, then the swap. */
#include "sdk/gpu_draw.h"
#include "probes_prog.h"

#define MAX_FRAMES 1500

typedef struct Vtx {
    float x, y, z, w;
} Vtx;

static GpuDraw g_d;
volatile ULONG g_probe_word = 0x600DF00Du;
volatile ULONG g_probe_sum;

__attribute__((noinline)) ULONG probe_target(ULONG frame, ULONG magic)
{
    g_probe_sum += frame ^ magic;
    return g_probe_sum;
}


static void quad(Vtx *v, float x0, float y0, float x1, float y1)
{
    v[0] = (Vtx){x0, y0, 0, 1};
    v[1] = (Vtx){x1, y0, 0, 1};
    v[2] = (Vtx){x1, y1, 0, 1};
    v[3] = (Vtx){x0, y1, 0, 1};
}

int main(void)
{
    DbgPrint("probes: function %08lx word %08lx\n", (ULONG)probe_target, (ULONG)&g_probe_word);
    for (ULONG i = 0; i < 5; i++)
        probe_target(i, PROBES_MAGIC);
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_program(&g_d, (const ULONG *)k_probes_prog, PROBES_PROG_SLOTS);
    ULONG pa;
    Vtx *v = gd_mem(&g_d, 8 * sizeof(Vtx), &pa);
    quad(v, 0, 0, 100, 100);
    quad(v + 4, 200, 200, 250, 240);
    DbgPrint("probes: ready\n");
    ULONG frames = 0;
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * 10;
    while (frames < MAX_FRAMES && !gd_p1_file("probes.done")) {
        gd_clear(&g_d, 0xFF000000u);
        gd_array(&g_d, GD_POS, pa, GD_F, 4, sizeof(Vtx));
        gd_draw_arrays(&g_d, GD_QUADS, 0, 4);
        gd_draw_arrays(&g_d, GD_QUADS, 4, 4);
        gd_m(&g_d, 0x12C, 0);
        gd_run(&g_d);
        gpu_wr(GPU_GR_INCREMENT, 2);
        frames++;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    DbgPrint("probes: %s\n", frames >= 8 ? "drew frames" : "drew too few frames");
    return 0;
}
