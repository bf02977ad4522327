/* The X bits of X1R5G5B5, X8R8G8B8 and X1A7R8G8B8 targets, read by the CPU. Each format's two kinds (X
 * bits 0 and 1) in turn over one 64 x 64 pitched target: cleared with a value whose top byte is 0x5A, a
 * quad of alpha 0x80 drawn without blending, and a quad of green at alpha 0x40 blended over it and over
 * the cleared pixels beside it (source alpha, one minus source alpha). Prints the top bytes of the cleared
 * pixel, the quad's, the blended one's and the one blended over the clear (X1A7R8G8B8 blends its 7 alpha
 * bits as an 8-bit alpha and stores half the result under the X bit, whatever the clear left there). Then
 * the X8R8G8B8
 * target with X bits 0 read by textures: through A8R8G8B8 its X bits are the alpha, through X8R8G8B8 the
 * alpha is one (the alpha shown as grey in an A8R8G8B8 target). */
#include "sdk/gpu_draw.h"

#define SIDE 64u

static GpuDraw g_d;

static void target(ULONG pa, ULONG format, ULONG bytes)
{
    gd_targets(&g_d, SIDE, SIDE, 0x100u | format, SIDE * bytes, 0, pa, 0);
}

static void blending(int on)
{
    gd_m(&g_d, 0x0304, (ULONG)on);
    gd_m(&g_d, 0x0344, 0x302);
    gd_m(&g_d, 0x0348, 0x303);
    gd_m(&g_d, 0x0350, 0x8006);
}

/* Whether each colour channel of two RGB words is within tolerance of the other's. */
static int near(ULONG a, ULONG b, int tolerance)
{
    for (int sh = 0; sh < 24; sh += 8) {
        int d = (int)((a >> sh) & 0xFF) - (int)((b >> sh) & 0xFF);
        if (d < -tolerance || d > tolerance)
            return 0;
    }
    return 1;
}

/* A 16-bit pixel as 0x80 for its top bit over its colour as 8-bit channels. */
static ULONG widen(ULONG v)
{
    return (v & 0x8000u ? 0x80000000u : 0) | (v >> 10 & 31) << 19 | (v >> 5 & 31) << 11 | (v & 31) << 3;
}

static void kind(ULONG pa, ULONG format, const char *name)
{
    ULONG bytes = format <= 2 ? 2 : 4;
    target(pa, format, bytes);
    blending(0);
    gd_clear_rect(&g_d, 0, 0, SIDE - 1, SIDE - 1, 0x5A123456u);
    gd_quad(&g_d, 0, 0, 32, SIDE, 0, 0, 1, 1, 0x80C04020u);
    blending(1);
    gd_quad(&g_d, 0, 32, 16, SIDE, 0, 0, 1, 1, 0x4000FF00u);
    gd_quad(&g_d, 32, 32, 48, SIDE, 0, 0, 1, 1, 0x4000FF00u);
    blending(0);
    gd_run(&g_d);
    ULONG clear, quad, blend, over;
    if (bytes == 2) {
        volatile USHORT *p = (volatile USHORT *)(0x80000000u | pa);
        clear = widen(p[8 * SIDE + 48]), quad = widen(p[8 * SIDE + 8]), blend = widen(p[48 * SIDE + 8]);
        over = widen(p[48 * SIDE + 40]);
    } else {
        volatile ULONG *p = (volatile ULONG *)(0x80000000u | pa);
        clear = p[8 * SIDE + 48], quad = p[8 * SIDE + 8], blend = p[48 * SIDE + 8], over = p[48 * SIDE + 40];
    }
    /* The blend's colour: green at a quarter over the quad's colour. */
    int mixed = near(blend, 0x00907018u, bytes == 2 ? 8 : 2);
    DbgPrint("%s: clear %02lx quad %02lx blend %02lx over %02lx mixed %s\n", name, clear >> 24, quad >> 24,
             blend >> 24, over >> 24, mixed ? "yes" : "no");
    if (!mixed)
        DbgPrint("%s: blended pixel %08lx\n", name, blend);
}

/* The final combiner shows texture 0's alpha as grey. */
static void show_alpha(ULONG pa, ULONG code)
{
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x0288, 0x18);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | code << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u, SIDE * 4 << 16,
               0x01014000u, SIDE << 16 | SIDE);
    gd_m(&g_d, 0x1E70, 1);
}

static void read_alpha(ULONG pa)
{
    static const ULONG k_code[2] = {0x12, 0x1E};   /* A8R8G8B8, X8R8G8B8 (linear) */
    static const char *const k_name[2] = {"a8r8g8b8", "x8r8g8b8"};
    ULONG out;
    if (!gpu_alloc(SIDE * SIDE * 4, &out))
        return;
    volatile ULONG *p = (volatile ULONG *)(0x80000000u | out);
    for (ULONG i = 0; i < 2; i++) {
        target(pa, 4, 4);
        blending(0);
        gd_clear_rect(&g_d, 0, 0, SIDE - 1, SIDE - 1, 0xFF000000u);
        gd_quad(&g_d, 0, 0, SIDE, SIDE, 0, 0, 1, 1, 0xFFFFFFFFu);
        target(out, 8, 4);
        show_alpha(pa, k_code[i]);
        gd_quad(&g_d, 0, 0, SIDE, SIDE, 0, 0, SIDE, SIDE, 0xFFFFFFFFu);
        gd_m(&g_d, 0x1E70, 0);
        gd_m(&g_d, 0x1E60, 0);
        gd_run(&g_d);
        DbgPrint("texture %s: alpha %02lx\n", k_name[i], p[20 * SIDE + 20] & 0xFF);
    }
}

int main(void)
{
    static const struct {
        ULONG format;
        const char *name;
    } k_kind[] = {
        {1, "x1r5g5b5 zero"}, {2, "x1r5g5b5 one"}, {4, "x8r8g8b8 zero"},
        {5, "x8r8g8b8 one"},  {6, "x1a7r8g8b8 zero"}, {7, "x1a7r8g8b8 one"},
    };
    ULONG pa;
    if (!gd_open(&g_d, 0x10000) || !gpu_alloc(SIDE * SIDE * 4, &pa))
        return 1;
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    for (ULONG i = 0; i < sizeof k_kind / sizeof k_kind[0]; i++)
        kind(pa, k_kind[i].format, k_kind[i].name);
    read_alpha(pa);
    return 0;
}
