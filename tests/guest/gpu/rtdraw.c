/* Render-target coherence with draws: the CPU reads a quad's pixels right after the GPU drew it, and a
 * half-transparent quad drawn over pixels the CPU wrote blends with them; where it does not reach, the
 * CPU's pixels stay. The guest checks the colours itself and prints what it read. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

/* Whether every channel of two ARGB words is within 2 of the other's (alpha blends as the colour does). */
static int near(ULONG a, ULONG b)
{
    for (int s = 0; s < 32; s += 8) {
        int d = (int)(a >> s & 255) - (int)(b >> s & 255);
        if (d > 2 || d < -2)
            return 0;
    }
    return 1;
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);

    gd_quad(&g_d, 0, 0, 64, 64, 0, 0, 1, 1, 0xFF00FF00u);
    int idle = gd_run(&g_d);
    DbgPrint("draw: taken %d, inside %08lx outside %08lx\n", idle, px[32 * GD_W + 32], px[32 * GD_W + 100]);

    for (ULONG y = 100; y < 164; y++)
        for (ULONG x = 0; x < 128; x++)
            px[y * GD_W + x] = 0xFF0000FFu;
    gd_m(&g_d, 0x0304, 1);        /* blending: source alpha over one minus source alpha, added */
    gd_m(&g_d, 0x0344, 0x302);
    gd_m(&g_d, 0x0348, 0x303);
    gd_m(&g_d, 0x0350, 0x8006);
    gd_quad(&g_d, 0, 100, 64, 164, 0, 0, 1, 1, 0x80FF0000u);
    idle = gd_run(&g_d);
    ULONG mixed = px[130 * GD_W + 32], kept = px[130 * GD_W + 100];
    DbgPrint("blend: taken %d, mixed %s, kept %08lx\n", idle, near(mixed, 0xBF80007Fu) ? "yes" : "no", kept);
    if (!near(mixed, 0xBF80007Fu))
        DbgPrint("blend: mixed pixel %08lx\n", mixed);
    return 0;
}
