/* A linear texture over the first rows of a larger target's memory, read with the target's pitch: the
 * chip addresses the texture's rectangle, not the target around it. A 256 x 256 pitched target is
 * cleared magenta and its top-left 64 x 48 in quarters: red, green above, blue, yellow below (the split
 * at texel 32 across and 24 down). Stage 0 reads that 64 x 48 as a linear A8R8G8B8 texture, nearest
 * texel, and one quad per address mode (the same in both directions) shows texels (0, 0)-(128, 128) 1:1
 * on the main target: clamped, the rectangle's last texel lies beyond it; wrapped, it repeats every 64 x
 * 48 texels; mirrored, every 128 x 96; with a border, the border colour (cyan) lies beyond it. The
 * target's magenta beyond the rectangle never shows. Then the same texture clamped with half the
 * target's pitch reads the target's memory as it lies: texel row y is the second half of target row
 * y / 2 when y is odd (magenta). Last, stage 3 alone reads the rectangle, wrapped, as stage 0 did.
 * Read back by the CPU once the GPU went idle: "rect MODE:" and the colours at texels (10, 10),
 * (70, 10), (100, 10), (10, 60), (10, 80) and (100, 80).
 * "rect grown": rows 128-159 of the target hold green in columns 0-15 and blue in 16-63; a linear
 * texture 128 rows in, first 16 x 16 and then 48 x 32 at the same address, each shown 1:1: the colours
 * at texel (8, 8) of each and at texel (40, 20) of the larger. */
#include "sdk/gpu_draw.h"

#define BIG 256u
#define RECT_W 64u
#define RECT_H 48u
#define SPAN 128.0f              /* texels a quad shows, one a pixel */
#define PROBES 6u

static GpuDraw g_d;

static const struct Mode {
    const char *name;            /* the line's prefix */
    ULONG code;                  /* address mode: 1 wrap, 2 mirror, 3 clamp to the edge, 4 border */
    ULONG pitch;                 /* the texture's bytes a row */
    float x, y;                  /* the quad's top left */
    ULONG stage;                 /* the stage that reads it (0, or 3 last) */
} k_modes[] = {{"rect clamp", 3, BIG * 4, 40, 100, 0},       {"rect wrap", 1, BIG * 4, 220, 100, 0},
               {"rect mirror", 2, BIG * 4, 400, 100, 0},     {"rect border", 4, BIG * 4, 40, 300, 0},
               {"rect half pitch", 3, BIG * 2, 220, 300, 0}, {"rect stage 3 wrap", 1, BIG * 4, 400, 300, 3}};

/* MOV oPos, v0 / MOV oD0, v3 / MOV oT3, v9: the quad's coordinates go to stage 3. */
static const ULONG k_to_t3[] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F818u,
    0x00000000u, 0x0020121Bu, 0x08000000u, 0x0000F861u,
};

static void grown(ULONG pa)
{
    static const ULONG k_at[3][2] = {{568, 108}, {568, 148}, {600, 160}};
    static const ULONG k_size[2][2] = {{16, 16}, {48, 32}};
    gd_pass_program(&g_d);
    gd_texture0_out(&g_d);
    for (ULONG i = 0; i < 2; i++) {
        ULONG w = k_size[i][0], h = k_size[i][1];
        gd_texture(&g_d, 0, pa + 128 * BIG * 4, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u,
                   BIG * 4 << 16, 0x01014000u, w << 16 | h);
        gd_quad(&g_d, 560, 100.0f + 40 * i, 560.0f + w, 100.0f + 40 * i + h, 0, 0, (float)w, (float)h, 0xFFFFFFFFu);
    }
    gd_run(&g_d);
    gd_print_probes(&g_d, "rect grown", k_at, 3);
}

int main(void)
{
    static const ULONG k_texel[PROBES][2] = {{10, 10}, {70, 10}, {100, 10}, {10, 60}, {10, 80}, {100, 80}};
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    if (!gpu_alloc(BIG * BIG * 4, &pa))
        return 1;
    gd_pitched_target(&g_d, pa, BIG, BIG, BIG * 4);
    gd_clear_rect(&g_d, 0, 0, BIG - 1, BIG - 1, 0xFFFF00FFu);
    gd_clear_rect(&g_d, 0, 0, RECT_W / 2 - 1, RECT_H / 2 - 1, 0xFFFF0000u);
    gd_clear_rect(&g_d, RECT_W / 2, 0, RECT_W - 1, RECT_H / 2 - 1, 0xFF00FF00u);
    gd_clear_rect(&g_d, 0, RECT_H / 2, RECT_W / 2 - 1, RECT_H - 1, 0xFF0000FFu);
    gd_clear_rect(&g_d, RECT_W / 2, RECT_H / 2, RECT_W - 1, RECT_H - 1, 0xFFFFFF00u);
    gd_clear_rect(&g_d, 0, 128, 15, 159, 0xFF00FF00u);
    gd_clear_rect(&g_d, 16, 128, 63, 159, 0xFF0000FFu);
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_texture0_out(&g_d);
    gd_m(&g_d, 0x1B24, 0xFF00FFFFu);   /* stage 0's border colour: cyan */
    for (ULONG i = 0; i < sizeof k_modes / sizeof k_modes[0]; i++) {
        const struct Mode *m = &k_modes[i];
        if (m->stage) {
            gd_program(&g_d, k_to_t3, 3);
            gd_m(&g_d, 0x0288, 0x08 + m->stage);   /* the final combiner's D: that stage's texel */
            gd_m(&g_d, 0x1E70, 1u << 5 * m->stage);  /* only that stage reads a 2D texture */
        }
        /* Linear A8R8G8B8 (0x12), 2D, one level; pitch and rectangle in control-1 and the image rect. */
        gd_texture(&g_d, m->stage, pa, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, m->code | m->code << 8 | 3u << 16,
                   0x4003FFC0u, m->pitch << 16, 0x01014000u, RECT_W << 16 | RECT_H);
        gd_quad(&g_d, m->x, m->y, m->x + SPAN, m->y + SPAN, 0, 0, SPAN, SPAN, 0xFFFFFFFFu);
    }
    gd_run(&g_d);
    for (ULONG i = 0; i < sizeof k_modes / sizeof k_modes[0]; i++) {
        ULONG at[PROBES][2];
        for (ULONG k = 0; k < PROBES; k++) {
            at[k][0] = (ULONG)k_modes[i].x + k_texel[k][0];
            at[k][1] = (ULONG)k_modes[i].y + k_texel[k][1];
        }
        gd_print_probes(&g_d, k_modes[i].name, (const ULONG(*)[2])at, PROBES);
    }
    grown(pa);
    return 0;
}
