/* Depth words the CPU writes into a depth buffer's memory, used by the GPU's next draw. For each form
 * (16-bit and 24-bit integer, 24-bit and 16-bit float): the buffer is cleared to its far plane by the
 * GPU, which then goes idle; the CPU writes a near word into the left half of every row and a farther
 * word into the right half (stencil 0x5A and 0xA5 beside the 24-bit ones); a white quad over both halves
 * between the two depths is drawn with a less-than test and depth writes. Prints, for either half, the
 * colour and the word the buffer holds: the left half stays black with the CPU's word, the right one
 * turns white with the quad's depth and keeps the CPU's stencil. The 16-bit integer form once more in a
 * 256 x 256 swizzled pair of targets, whose texels lie in interleaved order. */
#include "sdk/gpu_draw.h"

static GpuDraw g_d;

struct Form {
    const char *name;
    ULONG format, zbytes, control0, clear, near_word, far_word;
    float z;   /* the quad's depth */
    ULONG swizzled;   /* 0: pitched rows of GD_W; else the square swizzled targets' log2 size */
};

/* The texel's index: pitched rows, or x and y bits interleaved (x in the even bits). */
static ULONG at(const struct Form *f, ULONG x, ULONG y)
{
    if (!f->swizzled)
        return y * GD_W + x;
    ULONG i = 0;
    for (ULONG b = 0; b < f->swizzled; b++)
        i |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return i;
}

static ULONG zword(const struct Form *f, ULONG x, ULONG y)
{
    if (f->zbytes == 2)
        return ((volatile USHORT *)(0x80000000u | g_d.depth_pa))[at(f, x, y)];
    return ((volatile ULONG *)(0x80000000u | g_d.depth_pa))[at(f, x, y)];
}

static void run_form(const struct Form *f)
{
    ULONG w = f->swizzled ? 1u << f->swizzled : GD_W, h = f->swizzled ? w : GD_H;
    gd_targets(&g_d, w, h, f->format, GD_W * 4, GD_W * f->zbytes, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, f->control0);
    gd_clear_zs(&g_d, w, h, f->clear, 0xFF000000u);
    gd_run(&g_d);
    for (ULONG y = 0; y < h; y++)
        for (ULONG x = 0; x < w; x++) {
            ULONG v = x < w / 2 ? f->near_word : f->far_word;
            if (f->zbytes == 2)
                ((volatile USHORT *)(0x80000000u | g_d.depth_pa))[at(f, x, y)] = (USHORT)v;
            else
                ((volatile ULONG *)(0x80000000u | g_d.depth_pa))[at(f, x, y)] = v;
        }
    gd_m(&g_d, GD_M_DEPTH_TEST, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x201);
    gd_m(&g_d, GD_M_DEPTH_MASK, 1);
    gd_quad_z(&g_d, 0.0f, 100.0f, (float)w, 140.0f, gd_f(f->z), 0xFFFFFFFFu);
    gd_m(&g_d, GD_M_DEPTH_TEST, 0);
    gd_run(&g_d);
    volatile ULONG *c = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    ULONG left = w / 2 - 28, right = w - 28;
    DbgPrint("zcpu %s: %lx %lx, %lx %lx\n", f->name, c[at(f, left, 120)], zword(f, left, 120), c[at(f, right, 120)],
             zword(f, right, 120));
}

int main(void)
{
    static const struct Form k_forms[] = {
        {"z16", 0x118, 2, 0x00100000u, 0xFFFFu, 0x1000u, 0xF000u, 32768.0f},
        {"z24s8", 0x128, 4, 0x00100000u, 0xFFFFFF00u, 0x1000005Au, 0xF00000A5u, 8388608.0f},
        /* 1.0 and 2^100 against a quad at 59.0 (0x84D800): the float's bits above its low 7 */
        {"f24s8", 0x128, 4, 0x00101000u, 0xFFFFFF00u, 0x7F00005Au, 0xE30000A5u, 59.0f},
        /* 1.0 and 256 against 59.0 (0xCD80): the float's bits rebased by 0x3C000000 above its low 11 */
        {"f16", 0x118, 2, 0x00101000u, 0xFFFFu, 0x7000u, 0xF000u, 59.0f},
        {"z16 swizzled", 0x08080218u, 2, 0x00100000u, 0xFFFFu, 0x1000u, 0xF000u, 32768.0f, 8},
    };
    if (!gd_open(&g_d, 0x10000))
        return 1;
    for (ULONG i = 0; i < sizeof k_forms / sizeof k_forms[0]; i++)
        run_form(&k_forms[i]);
    gd_m(&g_d, GD_M_CONTROL0, 0x00100000u);
    return 0;
}
