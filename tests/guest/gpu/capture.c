/* Debug captures taken from a running program. Swap 1 shows a blue frame; swap 2 the picture of
 * capture_data.h ("picture"). Then the program draws the same picture swap after swap until the host
 * makes "shot_stop"; when the host makes "shot_retex" the CPU rewrites the texture's texels once, so the
 * texture is defined again; once the host makes "shot_second" every frame first clears a second colour
 * target to red. */
#include "sdk/gpu_draw.h"
#include "gpu/capture_data.h"

static GpuDraw g_d;
static unsigned *g_tex;
static ULONG g_second_pa;   /* a second colour target; 0 until the host asks for it */

/* Offset of texel (x, y) of a square swizzled texture: x in the even bits, y in the odd ones. */
static ULONG swizzle(ULONG x, ULONG y)
{
    ULONG o = 0;
    for (ULONG b = 0; b < 8; b++)
        o |= (x >> b & 1) << (2 * b) | (y >> b & 1) << (2 * b + 1);
    return o;
}

static void texels(unsigned gen)
{
    for (ULONG y = 0; y < CAP_T; y++)
        for (ULONG x = 0; x < CAP_T; x++)
            g_tex[swizzle(x, y)] = cap_texel(x, y, gen);
}

static void picture(void)
{
    if (g_second_pa) {
        gd_m(&g_d, 0x0210, g_second_pa);
        gd_clear(&g_d, CAP_RED);
        gd_m(&g_d, 0x0210, g_d.colour_pa);
    }
    gd_clear(&g_d, CAP_CLEAR);
    gd_m(&g_d, 0x0288, 0x04);   /* the final combiner shows the diffuse colour */
    gd_quad(&g_d, CAP_FLAT_X0, CAP_FLAT_Y0, CAP_FLAT_X1, CAP_FLAT_Y1, 0, 0, 1, 1, CAP_GREEN);
    gd_m(&g_d, 0x0288, 0x08);   /* then texture 0 */
    gd_quad(&g_d, CAP_TEX_X0, CAP_TEX_Y0, CAP_TEX_X1, CAP_TEX_Y1, 0, 0, 1, 1, 0xFFFFFFFFu);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    ULONG pa;
    g_tex = (unsigned *)gd_mem(&g_d, CAP_T * CAP_T * 4, &pa);
    texels(0);
    /* Stage 0: swizzled A8R8G8B8, 8 x 8, one level, nearest; the final combiner's other inputs. */
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x06u << 8 | 1u << 16 | 3u << 20 | 3u << 24, 0x00030303u,
               0x4003FFC0u, 0, 0x01014000u, CAP_T << 16 | CAP_T);
    gd_m(&g_d, 0x1E70, 1);
    gd_m(&g_d, 0x0AC0, 0);
    gd_m(&g_d, 0x1E40, 0);
    gd_m(&g_d, 0x028C, 0x1800);
    gd_m(&g_d, 0x1E60, 1);

    gd_clear(&g_d, CAP_BLUE);
    gd_swap(&g_d);
    picture();
    gd_show(&g_d, "picture");

    DbgPrint("capture: drawing on\n");
    unsigned gen = 0;
    for (ULONG n = 0; n < 6000 && !gd_host_file("stop"); n++) {
        if (!gen && gd_host_file("retex")) {
            gen = 1;
            texels(1);
            DbgPrint("capture: texels rewritten\n");
        }
        if (!g_second_pa && gd_host_file("second") && gpu_alloc(GD_W * GD_H * 4, &g_second_pa))
            DbgPrint("capture: a second target\n");
        picture();
        gd_swap(&g_d);
        gd_sleep_ms(20);
    }
    DbgPrint("capture: done\n");
    return 0;
}
