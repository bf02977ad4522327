/* The 2D line object drawing into render targets, read back by the CPU once the GPU went idle. Each
 * target's memory is first filled grey by the CPU, then cleared blue by the GPU, and in the same push
 * takes lines through a line object bound to a 2D surface object of the older class:
 *   a diagonal (0, 0)-(9, 4), the same slope reversed (9, 14)-(0, 10), a vertical (20, 0)-(20, 15), a
 *   horizontal (30, 5)-(40, 5), a line one pixel long (50, 5)-(51, 5) and one of no length (50, 10),
 *   in the surface's own colour format, and a horizontal (30, 20)-(34, 20) in X1R5G5B5.
 * "32": a 64 x 32 A8R8G8B8 target, white lines, the X1R5G5B5 one red; then a green quad is drawn over
 *   (40, 24)-(64, 32), and the target sampled 1:1 as a texture into the main target at (100, 100).
 * "16": a 64 x 32 R5G6B5 target, red lines, the X1R5G5B5 one green.
 * Each case prints, for a box around each line, the pixels that are not the clear colour (x,y, with
 * =value where not the line's colour), the count of such pixels elsewhere, and what it samples. */
#include "sdk/gpu_draw.h"

#define W 64u
#define H 32u

#define SC_SURF2D 1
#define SC_LINE 2
#define H_SURF2D 0x60000042u
#define H_LINE 0x6000005Cu
#define CLASS_SURF2D_OLD 0x42u
#define CLASS_LINE 0x5Cu

enum { LC_R5G6B5 = 1, LC_X1R5G5B5 = 2, LC_A8R8G8B8 = 3 };

static GpuDraw g_d;

/* A box around a line: (x0, y0)-(x1, y1) inclusive. */
typedef struct Box {
    const char *name;
    ULONG x0, y0, x1, y1;
} Box;

static const Box k_boxes[] = {
    {"diagonal", 0, 0, 10, 5},   {"reversed", 0, 9, 10, 15},  {"vertical", 19, 0, 21, 16},
    {"horizontal", 29, 4, 41, 6}, {"one pixel", 49, 4, 52, 6}, {"no length", 49, 9, 51, 11},
    {"x1r5g5b5", 29, 19, 35, 21},
};
#define BOXES (sizeof k_boxes / sizeof k_boxes[0])

static void line(ULONG format, ULONG colour, ULONG x0, ULONG y0, ULONG x1, ULONG y1)
{
    PbAsm *a = g_d.a;
    pb_begin(a, SC_LINE, 0x300, 2);
    pb_word(a, format);
    pb_word(a, colour);
    pb_begin(a, SC_LINE, 0x400, 2);
    pb_word(a, y0 << 16 | x0);
    pb_word(a, y1 << 16 | x1);
}

/* The lines of the boxes, in the surface's colour format and colour, the last in X1R5G5B5. */
static void lines(ULONG format, ULONG colour, ULONG x1r5g5b5)
{
    line(format, colour, 0, 0, 9, 4);
    line(format, colour, 9, 14, 0, 10);
    line(format, colour, 20, 0, 20, 15);
    line(format, colour, 30, 5, 40, 5);
    line(format, colour, 50, 5, 51, 5);
    line(format, colour, 50, 10, 50, 10);
    line(LC_X1R5G5B5, x1r5g5b5, 30, 20, 34, 20);
}

static ULONG pixel(ULONG pa, ULONG bpp, ULONG x, ULONG y)
{
    ULONG at = 0x80000000u | (pa + y * W * bpp + x * bpp);
    return bpp == 4 ? *(volatile ULONG *)at : *(volatile USHORT *)at;
}

static int in_box(const Box *b, ULONG x, ULONG y)
{
    return x >= b->x0 && x <= b->x1 && y >= b->y0 && y <= b->y1;
}

/* Appends v to text at *n: in decimal, or as 8 hex digits. */
static void put_dec(char *text, int *n, ULONG v)
{
    char d[10];
    int k = 0;
    do
        d[k++] = (char)('0' + v % 10);
    while (v /= 10);
    while (k)
        text[(*n)++] = d[--k];
}

static void put_hex(char *text, int *n, ULONG v)
{
    for (int s = 28; s >= 0; s -= 4)
        text[(*n)++] = "0123456789abcdef"[(v >> s) & 15];
}

/* Prints the pixels of each box that are not bg (value shown where not ink, the last box's ink is
 * ink2), then the count of pixels outside the boxes and the rectangle skip that are not bg. */
static void report(const char *name, ULONG pa, ULONG bpp, ULONG bg, ULONG ink, ULONG ink2, const Box *skip)
{
    for (ULONG i = 0; i < BOXES; i++) {
        const Box *b = &k_boxes[i];
        char text[400];
        int n = 0;
        for (ULONG y = b->y0; y <= b->y1; y++)
            for (ULONG x = b->x0; x <= b->x1; x++) {
                ULONG v = pixel(pa, bpp, x, y);
                if (v == bg || n > 340)
                    continue;
                text[n++] = ' ';
                put_dec(text, &n, x);
                text[n++] = ',';
                put_dec(text, &n, y);
                if (v != (i + 1 == BOXES ? ink2 : ink)) {
                    text[n++] = '=';
                    put_hex(text, &n, v);
                }
            }
        text[n] = 0;
        DbgPrint("%s %s:%s\n", name, b->name, text);
    }
    ULONG other = 0, first = 0;
    for (ULONG y = 0; y < H; y++)
        for (ULONG x = 0; x < W; x++) {
            int boxed = skip && in_box(skip, x, y);
            for (ULONG i = 0; i < BOXES; i++)
                boxed |= in_box(&k_boxes[i], x, y);
            ULONG v = pixel(pa, bpp, x, y);
            if (!boxed && v != bg && !other++)
                first = v;
        }
    DbgPrint("%s elsewhere: %lu (first %08lx)\n", name, other, first);
}

static void case32(void)
{
    static const Box quad = {"quad", 40, 24, 63, 31};
    ULONG pa;
    unsigned *m = (unsigned *)gpu_alloc(W * H * 4, &pa);
    if (!m) {
        DbgPrint("32: no memory\n");
        return;
    }
    gd_fill32(m, W * H, 0xFF808080u);
    gd_pitched_target(&g_d, pa, W, H, W * 4);
    gd_clear_rect(&g_d, 0, 0, W - 1, H - 1, 0xFF0000FFu);
    gd_surf2d(&g_d, SC_SURF2D, 0xA, (W * 4) << 16 | W * 4, 0, pa);
    lines(LC_A8R8G8B8, 0xFFFFFFFFu, 0xFC00);
    gd_quad(&g_d, 40, 24, 64, 32, 0, 0, 1, 1, 0xFF00FF00u);
    /* The target as a linear A8R8G8B8 texture, 1:1 into the main target. */
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u, (W * 4) << 16,
               0x01014000u, W << 16 | H);
    gd_m(&g_d, 0x1E70, 1);
    gd_m(&g_d, 0x0AC0, 0x08200000);
    gd_quad(&g_d, 100, 100, 100 + W, 100 + H, 0, 0, W, H, 0xFFFFFFFFu);
    gd_diffuse_out(&g_d);
    int idle = gd_run(&g_d);
    DbgPrint("32: idle %d, quad %08lx\n", idle, pixel(pa, 4, 50, 28));
    report("32", pa, 4, 0xFF0000FFu, 0xFFFFFFFFu, 0xFFFF0000u, &quad);
    volatile ULONG *f = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    DbgPrint("32 texture: vertical %08lx, beside %08lx, x1r5g5b5 %08lx, quad %08lx\n", f[103 * GD_W + 120],
             f[103 * GD_W + 121], f[120 * GD_W + 132], f[128 * GD_W + 150]);
}

static void case16(void)
{
    ULONG pa;
    unsigned *m = (unsigned *)gpu_alloc(W * H * 2, &pa);
    if (!m) {
        DbgPrint("16: no memory\n");
        return;
    }
    gd_fill32(m, W * H / 2, 0x84108410u);
    gd_targets(&g_d, W, H, 0x103, W * 2, W * 2, pa, 0);   /* R5G6B5, no depth, pitched */
    gd_clear_rect(&g_d, 0, 0, W - 1, H - 1, 0x001Fu);
    gd_surf2d(&g_d, SC_SURF2D, 0x4, (W * 2) << 16 | W * 2, 0, pa);
    lines(LC_R5G6B5, 0xF800u, 0x83E0u);
    int idle = gd_run(&g_d);
    DbgPrint("16: idle %d\n", idle);
    report("16", pa, 2, 0x001Fu, 0xF800u, 0x07E0u, 0);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gpu_object(&g_d.ch, H_SURF2D, CLASS_SURF2D_OLD);
    gpu_object(&g_d.ch, H_LINE, CLASS_LINE);
    pb_m(g_d.a, SC_SURF2D, 0, H_SURF2D);
    pb_m(g_d.a, SC_LINE, 0, H_LINE);
    pb_m(g_d.a, SC_LINE, 0x198, H_SURF2D);
    pb_m(g_d.a, SC_LINE, 0x2FC, 3);   /* source copy */
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    gd_diffuse_out(&g_d);
    case32();
    case16();
    return 0;
}
