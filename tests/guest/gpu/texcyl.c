/* Cylinder wrapping of texture coordinates, read back by the CPU once the GPU went idle. A 4 x 4
 * texture whose texel (x, y) has red 0x20 + 0x40 x and green 0x20 + 0x40 y, nearest texel; 64 x 64
 * quads whose coordinate runs from 0.875 at their left (or top) edge to 0.125 at their right (or
 * bottom) one. Wrapped round, the coordinate takes the short way, 0.875 up through 1.0 to 1.125, and
 * the pixel 40 across reads texel 0; otherwise it goes down through 0.5 and reads texel 1. Cases, in
 * order: s repeating with its wrap bit, s repeating without, s clamped with the bit, t repeating with
 * its bit, s mirrored with the bit. Prints "cyl program:" (the pass-through vertex program) and
 * "cyl fixed:" (the fixed-function stage), each followed by the coordinate's texel channel per case. */
#include "sdk/gpu_draw.h"

#define CASES 5u
#define SIDE 64.0f
#define PROBE 40u

static GpuDraw g_d;

static const struct {
    ULONG address;   /* the stage's address word */
    ULONG t;         /* the coordinate runs down t (else across s) */
} k_case[CASES] = {
    {0x00030111u, 0}, {0x00030101u, 0}, {0x00030113u, 0}, {0x00031101u, 1}, {0x00030112u, 0},
};

static ULONG px(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x];
}

/* The cases as a row of quads at row y, printed after "cyl NAME:". */
static void row(ULONG pa, float y, const char *name)
{
    for (ULONG i = 0; i < CASES; i++) {
        gd_texture(&g_d, 0, pa, 0x06u << 8 | 1u << 16 | 2u << 20 | 2u << 24 | 2u << 4 | 8 | 1, k_case[i].address,
                   0x4003FFC0u, 0, 0x01014000u, 0);
        float x = 20.0f + 80.0f * i;
        if (k_case[i].t)
            gd_quad(&g_d, x, y, x + SIDE, y + SIDE, 0.375f, 0.875f, 0.375f, 0.125f, 0xFFFFFFFFu);
        else
            gd_quad(&g_d, x, y, x + SIDE, y + SIDE, 0.875f, 0.375f, 0.125f, 0.375f, 0xFFFFFFFFu);
    }
    gd_run(&g_d);
    ULONG c[CASES];
    for (ULONG i = 0; i < CASES; i++) {
        ULONG x = 20 + 80 * i, yy = (ULONG)y;
        c[i] = k_case[i].t ? px(x + 20, yy + PROBE) >> 8 & 0xFF : px(x + PROBE, yy + 20) >> 16 & 0xFF;
    }
    DbgPrint("cyl %s: %02lx %02lx %02lx %02lx %02lx\n", name, c[0], c[1], c[2], c[3], c[4]);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    ULONG *texels = gd_mem(&g_d, 16 * 4, &pa);
    if (!texels)
        return 1;
    /* Swizzled 4 x 4: x's bits at the even places of the index, y's at the odd ones. */
    for (ULONG i = 0; i < 16; i++) {
        ULONG x = (i & 1) | (i >> 1 & 2), y = (i >> 1 & 1) | (i >> 2 & 2);
        texels[i] = 0xFF000000u | (0x20u + 0x40u * x) << 16 | (0x20u + 0x40u * y) << 8;
    }
    gd_clear(&g_d, 0xFF000000u);
    gd_texture0_out(&g_d);
    gd_pass_program(&g_d);
    row(pa, 20.0f, "program");
    gd_fixed_identity(&g_d);
    row(pa, 120.0f, "fixed");
    return 0;
}
