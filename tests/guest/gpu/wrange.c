/* Triangles whose vertices carry a tiny or a huge w, read back by the CPU once the GPU went idle. Each
 * vertex's position is its screen position times its w, so every triangle is the one w = 1 draws: the
 * chip's reciprocal of a power of two is exact and the quotient lands on the same 1/16 pixel step.
 * Three ways to the screen: the fixed-function stages (identity matrices, the viewport offset moving
 * the origin to the target's centre), a vertex program dividing by w through RCP, and the pass-through
 * program, which takes screen positions as they are and w only for the interpolation. Back faces are
 * culled and the depth is tested, as a title draws. Each triangle is drawn with one vertex carrying the
 * w (the others w 1) and with all three carrying it. One line a way and a triangle: the pixels the w = 1
 * draw covers, then for w 2^-62, 2^-40, 2^40 and 2^62 the number of pixels whose coverage differs from
 * it. */
#include "sdk/gpu_draw.h"

#define GREEN 0xFF00FF00u

static GpuDraw g_d;
static unsigned char g_cover[GD_W * GD_H / 8];

/* Screen positions relative to the target's centre (320, 240), on 1/16 pixel steps, clockwise: the
 * corner that carries the w first. The second triangle's first corner lies off the target. */
static const float k_tris[3][3][2] = {
    {{-20.0f, -20.0f}, {80.0f, -80.0f}, {-80.0f, 80.0f}},
    {{320.0f, 320.0f}, {-80.0f, 80.0f}, {80.0f, -80.0f}},
    {{-150.4375f, 30.25f}, {100.0625f, -170.5f}, {60.8125f, 190.6875f}},
};

/* RCP R1.x, v0.w / MUL oPos.xy, v0, R1.x / MOV oPos.zw, v0 / MOV oD0, v3 */
static const ULONG k_rcp_words[] = {
    0x00000000u, 0x04000000u, 0x000003FCu, 0x20180000u,
    0x00000000u, 0x0040001Bu, 0x08002800u, 0x0000C800u,
    0x00000000u, 0x0020001Bu, 0x0C000000u, 0x00003800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F819u,
};

enum { WAY_FIXED, WAY_RCP, WAY_PASS };

static void setup(int way)
{
    if (way == WAY_FIXED) {
        gd_fixed_identity(&g_d);
        gd_mf(&g_d, 0x0A20, 320.0f);   /* viewport offset */
        gd_mf(&g_d, 0x0A24, 240.0f);
    } else if (way == WAY_RCP) {
        gd_program(&g_d, k_rcp_words, 4);
    } else {
        gd_pass_program(&g_d);
    }
}

/* The triangle with 2^e as w at its first corner or at all three, positions as four floats. */
static void draw(int way, const float (*t)[2], int e, int all)
{
    union {
        ULONG u;
        float f;
    } w = {(ULONG)(127 + e) << 23};
    gd_clear(&g_d, 0xFF000000u);
    gd_begin(&g_d, GD_TRIANGLES);
    for (ULONG i = 0; i < 3; i++) {
        float vw = i == 0 || all ? w.f : 1.0f;
        float x = t[i][0] + (way == WAY_FIXED ? 0.0f : 320.0f), y = t[i][1] + (way == WAY_FIXED ? 0.0f : 240.0f);
        float s = way == WAY_PASS ? 1.0f : vw;
        gd_m(&g_d, 0x156C, GREEN);
        gd_mfv(&g_d, GD_M_DATA4F, (const float[]){x * s, y * s, 0, vw}, 4);
    }
    gd_end(&g_d);
    gd_run(&g_d);
}

/* Pixels covered (green), and with keep the coverage kept; else the pixels whose coverage differs from
 * the kept one. */
static ULONG coverage(int keep)
{
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | g_d.colour_pa);
    ULONG n = 0;
    for (ULONG i = 0; i < GD_W * GD_H; i++) {
        int on = (px[i] & 0x00FFFFFFu) == 0x00FF00u;
        unsigned char bit = (unsigned char)(1u << (i & 7));
        if (keep) {
            g_cover[i >> 3] = (unsigned char)(on ? g_cover[i >> 3] | bit : g_cover[i >> 3] & ~bit);
            n += on;
        } else {
            n += on != ((g_cover[i >> 3] & bit) != 0);
        }
    }
    return n;
}

int main(void)
{
    static const char *const k_way[3] = {"fixed", "rcp", "pass"};
    static const int k_exp[4] = {-62, -40, 40, 62};
    if (!gd_open(&g_d, 0x10000))
        return 1;
    gd_m(&g_d, 0x0308, 1);       /* back faces culled, clockwise ones in front */
    gd_m(&g_d, 0x039C, 0x405);
    gd_m(&g_d, 0x03A0, 0x900);
    gd_m(&g_d, 0x030C, 1);       /* depth tested (less or equal) and written */
    gd_m(&g_d, 0x0354, 0x203);
    gd_m(&g_d, 0x035C, 1);
    for (int way = 0; way < 3; way++) {
        setup(way);
        for (ULONG t = 0; t < 3; t++) {
            for (int all = 0; all < 2; all++) {
                ULONG diff[4];
                draw(way, k_tris[t], 0, all);
                ULONG n = coverage(1);
                for (int e = 0; e < 4; e++) {
                    draw(way, k_tris[t], k_exp[e], all);
                    diff[e] = coverage(0);
                }
                DbgPrint("%s %lu%s: %lu, %lu %lu %lu %lu\n", k_way[way], t, all ? " all" : "", n, diff[0], diff[1],
                         diff[2], diff[3]);
            }
        }
    }
    return 0;
}
