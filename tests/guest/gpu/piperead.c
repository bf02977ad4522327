/* Draws whose pipelines are new, into targets that are read afterwards. Every frame changes the
 * combiners (their unused alpha part), so each frame's first draw needs a pipeline never built before.
 * "frames": the main target, cleared and drawn with a quad of the frame's colour, is read by the CPU
 * once the GPU went idle, then swapped and shown; six frames.
 * "texture": a 64 x 64 target cleared and drawn with a quad of the frame's colour, then sampled by a
 * quad in the main target, which the CPU reads once the GPU went idle; six frames.
 * Prints how many frames read as drawn, and what the first wrong one read. */
#include "sdk/gpu_draw.h"

#define FRAMES 6u
#define SMALL 64u
#define SMALL_PITCH (SMALL * 4u)

static GpuDraw g_d;

/* Stage 0: r0.rgb = diffuse (or texture 0) x 1; its alpha part reads register `alpha_reg` into a
 * discarded output, which changes the pipeline and nothing drawn. The final combiner shows r0 with the
 * diffuse alpha. */
static void combiners(ULONG alpha_reg, int textured)
{
    gd_m(&g_d, 0x0AC0, (textured ? 0x08u : 0x04u) << 24 | 0x20u << 16);
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x0260, alpha_reg << 24 | 0x20u << 16);
    gd_m(&g_d, 0x0AA0, 0);
    gd_m(&g_d, 0x0288, 0x0000000C);
    gd_m(&g_d, 0x028C, 0x00001400);
    gd_m(&g_d, 0x1E60, 1);
}

static ULONG colour_of(ULONG f)
{
    return 0xFF000000u | (0x30u + 0x20u * f) << 16 | 0xA0u << 8 | (0xF0u - 0x20u * f);
}

/* Counts a frame's read; the first wrong one is kept for the report. */
static void check(ULONG f, ULONG got, ULONG *good, ULONG *bad, ULONG *bad_got)
{
    if (got == colour_of(f)) {
        ++*good;
    } else if (*bad == FRAMES) {
        *bad = f;
        *bad_got = got;
    }
}

static void report(const char *what, ULONG good, ULONG bad, ULONG bad_got)
{
    if (good == FRAMES)
        DbgPrint("%s: %lu of %lu read as drawn\n", what, good, FRAMES);
    else
        DbgPrint("%s: %lu of %lu read as drawn (frame %lu read %08lx, drawn %08lx)\n", what, good, FRAMES, bad,
                 bad_got, colour_of(bad));
}

static void frames(void)
{
    ULONG good = 0, bad = FRAMES, bad_got = 0;
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    for (ULONG f = 0; f < FRAMES; f++) {
        gd_clear(&g_d, 0xFF101010u);
        combiners(f, 0);
        gd_quad(&g_d, 300, 200, 400, 300, 0, 0, 1, 1, colour_of(f));
        gd_run(&g_d);
        check(f, px[250 * GD_W + 350], &good, &bad, &bad_got);
        gd_swap(&g_d);
    }
    report("frames", good, bad, bad_got);
}

static void texture(void)
{
    ULONG pa, good = 0, bad = FRAMES, bad_got = 0;
    if (!gpu_alloc(SMALL * SMALL_PITCH, &pa)) {
        DbgPrint("texture: no memory\n");
        return;
    }
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    for (ULONG f = 0; f < FRAMES; f++) {
        gd_pitched_target(&g_d, pa, SMALL, SMALL, SMALL_PITCH);
        gd_m(&g_d, 0x1E70, 0);
        gd_clear_rect(&g_d, 0, 0, SMALL - 1, SMALL - 1, 0xFF101010u);
        combiners(FRAMES + f, 0);
        gd_quad(&g_d, 0, 0, SMALL, SMALL, 0, 0, 1, 1, colour_of(f));
        gd_main_target(&g_d);
        gd_clear(&g_d, 0xFF000000u);
        combiners(0, 1);
        gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u,
                   SMALL_PITCH << 16, 0x01014000u, SMALL << 16 | SMALL);
        gd_m(&g_d, 0x1E70, 1);
        gd_quad(&g_d, 100, 100, 164, 164, 0, 0, SMALL, SMALL, 0xFFFFFFFFu);
        gd_run(&g_d);
        check(f, px[132 * GD_W + 132], &good, &bad, &bad_got);
        gd_swap(&g_d);
    }
    gd_m(&g_d, 0x1E70, 0);
    report("texture", good, bad, bad_got);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    frames();
    texture();
    return 0;
}
