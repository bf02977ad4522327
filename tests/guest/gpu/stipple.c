/* Polygon stipple read back by the CPU once the GPU went idle. A quad over the whole 640 x 480 target is
 * drawn over black under four settings: stipple off (with a checker in the rows), on with a zero pattern,
 * on with a pixel checker, and on with a triangle (row i keeps its first i + 1 pixels, so a pattern read
 * with its rows or its bits the other way round gives another triangle). Each as
 *   "stipple PATH NAME: r0 r1 ... r31, off N"
 * with PATH "ff" (no combiners: the fixed-function pixel stages) and then "rc" (the register combiners):
 * the 32 rows of the target's top-left 32 x 32 pixels as words (bit 31 - x set where pixel x shows the
 * quad), and N the pixels of the whole target that are neither the quad's colour nor black or differ
 * from that tile repeated every 32 pixels across and down.
 * Then, with the zero pattern, what stipple leaves alone: a line, a quad drawn as its edges and a quad
 * drawn as its corners, each as "stipple KIND: A B", the pixels that are not black with stipple off (A)
 * and on (B). */
#include "sdk/gpu_draw.h"

#define COLOUR 0xFF20C040u
#define BLACK 0xFF000000u
#define M_STIPPLE 0x147Cu         /* on; the 32 rows follow from 0x1480 */

static GpuDraw g_d;

static ULONG px(ULONG x, ULONG y)
{
    return ((volatile ULONG *)(0x80000000u | g_d.colour_pa))[y * GD_W + x];
}

static void pattern(ULONG on, const ULONG rows[32])
{
    gd_m(&g_d, M_STIPPLE, on);
    for (ULONG i = 0; i < 32; i++)
        gd_m(&g_d, M_STIPPLE + 4 + 4 * i, rows[i]);
}

static void quad_case(const char *path, const char *name, ULONG on, const ULONG rows[32])
{
    ULONG tile[32] = {0}, off = 0;
    pattern(on, rows);
    gd_clear(&g_d, BLACK);
    gd_quad(&g_d, 0, 0, GD_W, GD_H, 0, 0, 0, 0, COLOUR);
    gd_run(&g_d);
    for (ULONG y = 0; y < 32; y++)
        for (ULONG x = 0; x < 32; x++)
            if (px(x, y) == COLOUR)
                tile[y] |= 0x80000000u >> x;
    for (ULONG y = 0; y < GD_H; y++)
        for (ULONG x = 0; x < GD_W; x++) {
            ULONG p = px(x, y);
            int shown = ((tile[y & 31] << (x & 31)) & 0x80000000u) != 0;
            off += (p != COLOUR && p != BLACK) || (p == COLOUR) != shown;
        }
    DbgPrint("stipple %s %s: %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx "
             "%08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx "
             "%08lx %08lx, off %lu\n",
             path, name, tile[0], tile[1], tile[2], tile[3], tile[4], tile[5], tile[6], tile[7], tile[8], tile[9],
             tile[10], tile[11], tile[12], tile[13], tile[14], tile[15], tile[16], tile[17], tile[18], tile[19],
             tile[20], tile[21], tile[22], tile[23], tile[24], tile[25], tile[26], tile[27], tile[28], tile[29],
             tile[30], tile[31], off);
}

static void quads(const char *path)
{
    static ULONG zero[32], checker[32], triangle[32];
    for (ULONG i = 0; i < 32; i++) {
        checker[i] = i & 1 ? 0x55555555u : 0xAAAAAAAAu;
        triangle[i] = 0xFFFFFFFFu << (31 - i);
    }
    quad_case(path, "off", 0, checker);
    quad_case(path, "zero", 1, zero);
    quad_case(path, "checker", 1, checker);
    quad_case(path, "triangle", 1, triangle);
}

static ULONG shown(void)
{
    ULONG n = 0;
    for (ULONG y = 0; y < GD_H; y++)
        for (ULONG x = 0; x < GD_W; x++)
            n += px(x, y) != BLACK;
    return n;
}

/* A line 64 pixels long (mode 0), or a quad in polygon mode mode (0x1B00 its corners, 0x1B01 its edges). */
static void whole_case(const char *name, ULONG mode)
{
    static const ULONG zero[32];
    ULONG count[2];
    gd_m(&g_d, 0x038C, mode ? mode : 0x1B02);
    gd_m(&g_d, 0x0390, mode ? mode : 0x1B02);
    for (ULONG on = 0; on < 2; on++) {
        pattern(on, zero);
        gd_clear(&g_d, BLACK);
        if (mode) {
            gd_quad(&g_d, 100.5f, 300.5f, 200.5f, 400.5f, 0, 0, 0, 0, COLOUR);
        } else {
            gd_begin(&g_d, GD_LINES);
            for (ULONG i = 0; i < 2; i++) {
                gd_m(&g_d, 0x156C, COLOUR);
                gd_mfv(&g_d, GD_M_VERTEX4F, (const float[]){16.0f + 64 * i, 200.5f, 0, 1}, 4);
            }
            gd_end(&g_d);
        }
        gd_run(&g_d);
        count[on] = shown();
    }
    gd_m(&g_d, 0x038C, 0x1B02);
    gd_m(&g_d, 0x0390, 0x1B02);
    DbgPrint("stipple %s: %lu %lu\n", name, count[0], count[1]);
}

int main(void)
{
    if (!gd_open(&g_d, 0x10000))
        return 1;
    quads("ff");
    whole_case("line", 0);
    whole_case("edges", 0x1B01);
    whole_case("corners", 0x1B00);
    /* The combiners: the final combiner shows r0 = v0 x 1. */
    gd_m(&g_d, 0x0AC0, 0x04200000);
    gd_m(&g_d, 0x0260, 0x14300000);
    gd_m(&g_d, 0x1E40, 12u << 4);
    gd_m(&g_d, 0x0AA0, 12u << 4);
    gd_m(&g_d, 0x1E60, 1);
    gd_m(&g_d, 0x0288, 0x0C);
    gd_m(&g_d, 0x028C, 0x1C00);
    gd_m(&g_d, 0x1E70, 0);
    quads("rc");
    return 0;
}
