/* Render targets read by the CPU once the GPU went idle, before any swap, as a conformance program reads
 * back what it drew: three frame buffers drawn in turn and swapped (each was shown before it is drawn
 * and read again), a small target still bound, and depth/stencil buffers of every form the chip writes
 * (24-bit with stencil and 16-bit, integer and float, pitched and swizzled): cleared, then drawn over
 * with a quad at a known depth; and a 16-bit depth buffer that a 640-wide and a 1280-wide target share
 * (its rows hold 1280 texels): a clear through the wide target reaches the narrow one's depth; and a
 * window of the main target drawn through its own offset; and an 8-bit target over the main target's
 * memory. Prints what it read. */
#include "sdk/gpu_draw.h"

#define FRAMES 6u
#define SMALL_W 64u
#define SMALL_H 32u
#define SWZ 64u                   /* the swizzled targets' side */
#define QX0 100u                  /* the depth quad covers (QX0, QY0)-(QX1, QY1) */
#define QY0 100u
#define QX1 200u
#define QY1 200u

static GpuDraw g_d;

/* Depth and stencil only, of the whole w x h target. */
static void zclear(ULONG w, ULONG h, ULONG zs)
{
    gd_m(&g_d, 0x1D98, (w - 1) << 16);
    gd_m(&g_d, 0x1D9C, (h - 1) << 16);
    gd_m(&g_d, 0x1D8C, zs);
    gd_m(&g_d, 0x1D94, 0x03);
}

static void swap(void)
{
    gd_m(&g_d, 0x12C, 0);
    gd_run(&g_d);
    gpu_wr(GPU_GR_INCREMENT, 2);   /* the vertical-blank routine's part: the swapped buffer is shown */
}

/* The offset of texel (x, y) in a swizzled square of side n (a power of two): x and y bits interleaved,
   x lowest. */
static ULONG swz_at(ULONG x, ULONG y, ULONG n)
{
    ULONG at = 0, bit = 0;
    for (ULONG m = 1; m < n; m <<= 1) {
        at |= (x & m ? 1u : 0u) << bit++;
        at |= (y & m ? 1u : 0u) << bit++;
    }
    return at;
}

static void frames(void)
{
    static const ULONG k_bg[3] = {0xFF200000u, 0xFF002000u, 0xFF000020u};
    ULONG pa[3] = {g_d.colour_pa, 0, 0};
    for (ULONG i = 1; i < 3; i++)
        if (!gpu_alloc(GD_W * GD_H * 4, &pa[i])) {
            DbgPrint("frames: no memory\n");
            return;
        }
    ULONG good = 0;
    for (ULONG f = 0; f < FRAMES; f++) {
        ULONG quad = 0xFF000000u | (0x30u + 0x20u * f) << 8 | 0xC0u;
        gd_targets(&g_d, GD_W, GD_H, 0x128, GD_W * 4, GD_W * 4, pa[f % 3], g_d.depth_pa);
        gd_clear(&g_d, k_bg[f % 3]);
        gd_quad(&g_d, 300, 200, 400, 300, 0, 0, 1, 1, quad);
        gd_run(&g_d);
        volatile ULONG *px = (volatile ULONG *)(0x80000000u | pa[f % 3]);
        ULONG in = px[250 * GD_W + 350], out = px[50 * GD_W + 50];
        if (in == quad && out == k_bg[f % 3])
            good++;
        else
            DbgPrint("frame %lu: inside %08lx outside %08lx\n", f, in, out);
        swap();
    }
    DbgPrint("frames: %lu of %lu read as drawn\n", good, FRAMES);
}

static void small_target(void)
{
    ULONG pa;
    if (!gpu_alloc(SMALL_W * SMALL_H * 4, &pa))
        return;
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | pa);
    gd_pitched_target(&g_d, pa, SMALL_W, SMALL_H, SMALL_W * 4);
    gd_clear_rect(&g_d, 0, 0, SMALL_W - 1, SMALL_H - 1, 0xFF112233u);
    gd_run(&g_d);
    DbgPrint("small: %08lx %08lx\n", px[0], px[SMALL_W * SMALL_H - 1]);
}

/* One depth form: cleared (its far value, then zs), read; a quad at depth z, read inside and beside. */
struct ZCase {
    const char *name;
    ULONG zeta;                   /* surface format bits 4-7: 1 16-bit, 2 24-bit with stencil */
    ULONG is_float;
    ULONG far, zs, z;
};

static ULONG zread(volatile const void *p, ULONG index, ULONG bytes)
{
    return bytes == 2 ? ((volatile const USHORT *)p)[index] : ((volatile const ULONG *)p)[index];
}

static void depth_case(const struct ZCase *c)
{
    ULONG bytes = c->zeta == 1 ? 2 : 4;
    volatile unsigned char *z = (volatile unsigned char *)(0x80000000u | g_d.depth_pa);
    gd_targets(&g_d, GD_W, GD_H, 0x108 | c->zeta << 4, GD_W * 4, GD_W * bytes, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, c->is_float << 12 | 1);
    zclear(GD_W, GD_H, c->far);
    gd_run(&g_d);
    ULONG far = zread(z, 7 * GD_W + 9, bytes);
    zclear(GD_W, GD_H, c->zs);
    gd_run(&g_d);
    ULONG cleared = zread(z, GD_W * GD_H - 1, bytes);
    gd_quad_z(&g_d, QX0, QY0, QX1, QY1, c->z, 0xFFFFFFFFu);
    gd_run(&g_d);
    ULONG in = zread(z, 150 * GD_W + 150, bytes), beside = zread(z, 150 * GD_W + 250, bytes);
    DbgPrint("%s: far %lx clear %lx quad %lx beside %lx\n", c->name, far, cleared, in, beside);
}

static void depth_swizzled(void)
{
    ULONG cpa, zpa;
    if (!gpu_alloc(SWZ * SWZ * 4, &cpa) || !gpu_alloc(SWZ * SWZ * 4, &zpa))
        return;
    volatile ULONG *z = (volatile ULONG *)(0x80000000u | zpa);
    gd_targets(&g_d, SWZ, SWZ, 0x06060228u, 0, 0, cpa, zpa);   /* A8R8G8B8 and Z24S8, swizzled 64 x 64 */
    gd_m(&g_d, GD_M_CONTROL0, 1);
    zclear(SWZ, SWZ, 0x12345678u);
    gd_quad_z(&g_d, 0, 0, SWZ / 2, SWZ, gd_f(4194304.0f), 0xFFFFFFFFu);
    gd_run(&g_d);
    DbgPrint("z24s8 swizzled: left %lx right %lx bottom right %lx\n", z[swz_at(5, 3, SWZ)], z[swz_at(60, 3, SWZ)],
             z[swz_at(63, 63, SWZ)]);
}

/* The main target's 16-bit depth rows have room for 1280 texels: a 1280-wide target over the same rows
   clears them, and a quad behind the one drawn before the clear passes the depth test. */
static void depth_shared(void)
{
    ULONG wide;
    if (!gpu_alloc(2 * GD_W * GD_H * 4, &wide))
        return;
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    volatile USHORT *z = (volatile USHORT *)(0x80000000u | g_d.depth_pa);
    gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 4, g_d.colour_pa, g_d.depth_pa);
    gd_m(&g_d, GD_M_CONTROL0, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x201);   /* less */
    zclear(GD_W, GD_H, 0xFFFF);
    gd_clear_rect(&g_d, 0, 0, GD_W - 1, GD_H - 1, 0xFF000000u);
    gd_quad_z(&g_d, QX0, QY0, QX1, QY1, gd_f(8192.0f), 0xFFFF0000u);
    gd_targets(&g_d, 2 * GD_W, GD_H, 0x118, 2 * GD_W * 4, GD_W * 4, wide, g_d.depth_pa);
    zclear(2 * GD_W, GD_H, 0xFFFF);
    gd_targets(&g_d, GD_W, GD_H, 0x118, GD_W * 4, GD_W * 4, g_d.colour_pa, g_d.depth_pa);
    gd_quad_z(&g_d, QX0, QY0, QX1, QY1, gd_f(16384.0f), 0xFF00FF00u);
    gd_run(&g_d);
    ULONG at = 150 * GD_W + 150;
    DbgPrint("z16 shared: colour %08lx depth %lx\n", px[at], (ULONG)z[150 * 2 * GD_W + 150]);
}

/* A window of the main target drawn through its own offset (64 rows and 64 texels in, the same pitch):
   the main target is cleared, a quad drawn into the window, then a quad into the main target elsewhere.
   On the console both are one memory: the window's quad and the clear around it read back as drawn. */
static void window(void)
{
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    ULONG at = 64 * GD_W * 4 + 64 * 4;
    gd_targets(&g_d, GD_W, GD_H, 0x108, GD_W * 4, GD_W * 4, g_d.colour_pa, 0);
    gd_clear_rect(&g_d, 0, 0, GD_W - 1, GD_H - 1, 0xFF111111u);
    gd_targets(&g_d, GD_W, 128, 0x108, GD_W * 4, GD_W * 4, g_d.colour_pa + at, 0);
    gd_quad(&g_d, 0, 0, 128, 128, 0, 0, 1, 1, 0xFF00C000u);
    gd_targets(&g_d, GD_W, GD_H, 0x108, GD_W * 4, GD_W * 4, g_d.colour_pa, 0);
    gd_quad(&g_d, 400, 400, 410, 410, 0, 0, 1, 1, 0xFFC00000u);
    gd_run(&g_d);
    DbgPrint("window: quad %08lx beside %08lx below %08lx main %08lx\n", px[100 * GD_W + 100], px[100 * GD_W + 300],
             px[300 * GD_W + 100], px[405 * GD_W + 405]);
}

/* A target of other texel size over the frame's memory: the frame cleared, an 8-bit target on its pitch
   (2560 one-byte pixels a row) cleared to 0x5A in (0, 0)-(99, 9), then the frame again with a small
   clear elsewhere. On the console both are one memory: the frame's words hold four 0x5A bytes where the
   8-bit clear reached and their own clear beyond it. */
static void sizes(void)
{
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    gd_targets(&g_d, GD_W, GD_H, 0x108, GD_W * 4, GD_W * 4, g_d.colour_pa, 0);
    gd_clear_rect(&g_d, 0, 0, GD_W - 1, GD_H - 1, 0xFF111111u);
    gd_targets(&g_d, GD_W, GD_H, 0x109, GD_W * 4, GD_W * 4, g_d.colour_pa, 0);
    gd_clear_rect(&g_d, 0, 0, 99, 9, 0xFF00005Au);   /* one channel: blue */
    gd_targets(&g_d, GD_W, GD_H, 0x108, GD_W * 4, GD_W * 4, g_d.colour_pa, 0);
    gd_clear_rect(&g_d, 400, 400, 409, 409, 0xFFC00000u);
    gd_run(&g_d);
    DbgPrint("sizes: 8-bit %08lx %08lx beside %08lx below %08lx frame %08lx\n", px[0], px[24], px[25],
             px[10 * GD_W], px[405 * GD_W + 405]);
}

int main(void)
{
    static const struct ZCase k_z[] = {
        /* Integer forms: the value itself; the quad's z is in the buffer's range. */
        {"z24s8", 2, 0, 0xFFFFFF00u, 0x12345678u, 0x4A800000u /* 4194304.0 */},
        {"z16", 1, 0, 0xFFFFu, 0xABCDu, 0x46800000u /* 16384.0 */},
        /* Float forms: the float's bits less the low 7 (24-bit) or rebased by 0x3C000000 less the low 11
           (16-bit); the quads' floats lie in the middle of their steps. */
        {"z24s8 float", 2, 1, 0xFFFFFF00u, 0x7F000033u, 0x40000040u /* 2.0000076 */},
        {"z16 float", 1, 1, 0xFFFFu, 0x1234u, 0x3E000400u /* 0.12500191 */},
    };
    if (!gd_open(&g_d, 0x10000))
        return 1;
    frames();
    small_target();
    gd_m(&g_d, GD_M_DEPTH_TEST, 1);
    gd_m(&g_d, GD_M_DEPTH_FUNC, 0x207);   /* always: every quad pixel writes its depth */
    gd_m(&g_d, GD_M_DEPTH_MASK, 1);
    for (ULONG i = 0; i < sizeof k_z / sizeof k_z[0]; i++)
        depth_case(&k_z[i]);
    depth_swizzled();
    depth_shared();
    gd_m(&g_d, GD_M_DEPTH_TEST, 0);
    window();
    sizes();
    return 0;
}
