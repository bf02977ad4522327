#include "hw/xbox/hle/pb/pbline.h"

#include <cstring>

#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/hle/host.h"

// Line object methods.
enum : uint32_t {
    L_CLIP = 0x184,         // context: a clip-rectangle object, 0 for none
    L_COLOR_FORMAT = 0x300,
    L_COLOR = 0x304,
    L_LIN = 0x400,          // 16 lines: point 0, point 1 (x in bits 0-15, y in 16-31, both signed)
    L_LIN32 = 0x480,        // 8 lines: x0, y0, x1, y1
    L_POLYLIN = 0x500,      // 32 points
    L_POLYLIN32 = 0x580,    // 16 points: x, y
    L_CPOLYLIN = 0x600,     // 16 points: colour, point
    L_END = 0x680,
};

// Colour formats of the object's colour.
enum : uint32_t { LC_R5G6B5 = 1, LC_A1R5G5B5 = 2, LC_A8R8G8B8 = 3 };

#define PHYS_MASK 0x7FFFFFFu   // the 2D engine addresses the console's 128 MiB
#define LINE_COORDS 65536      // the 2D engine's reach: a surface's first 65536 columns and rows

// How a 2D surface format stores a pixel.
enum LinePix : uint8_t { LP_NONE, LP_RAW, LP_1555, LP_565, LP_8888 };

struct LineFmt {
    uint8_t bytes, pix;
    uint32_t keep;   // the bits of the converted pixel stored; the rest are written as 0
};

// By the 2D surface format: Y8, X1R5G5B5 (top bit 0), X1R5G5B5, R5G6B5, Y16, X8R8G8B8 (top byte 0),
// X8R8G8B8, X1A7R8G8B8 (top bit 0), X1A7R8G8B8, A8R8G8B8, Y32. The Y formats take the colour's low bits.
static const LineFmt k_line_fmt[16] = {
    {0, LP_NONE, 0},          {1, LP_RAW, 0xFF},        {2, LP_1555, 0x7FFF},    {2, LP_1555, 0xFFFF},
    {2, LP_565, 0xFFFF},      {2, LP_RAW, 0xFFFF},      {4, LP_8888, 0xFFFFFF},  {4, LP_8888, ~0u},
    {4, LP_8888, 0x7FFFFFFF}, {4, LP_8888, ~0u},        {4, LP_8888, ~0u},       {4, LP_RAW, ~0u},
    {0, LP_NONE, 0},          {0, LP_NONE, 0},          {0, LP_NONE, 0},         {0, LP_NONE, 0},
};

// A channel of n bits widened to 8 by repeating its top bits.
static uint32_t widen(uint32_t c, uint32_t n)
{
    return (c << (8 - n) | c >> (2 * n - 8)) & 0xFF;
}

// The colour as A8R8G8B8 (16-bit colours widened; R5G6B5 is opaque).
static uint32_t colour_argb(uint32_t format, uint32_t c)
{
    switch (format) {
    case LC_R5G6B5:
        return 0xFF000000u | widen(c >> 11 & 31, 5) << 16 | widen(c >> 5 & 63, 6) << 8 | widen(c & 31, 5);
    case LC_A1R5G5B5:
        return (c & 0x8000 ? 0xFF000000u : 0) | widen(c >> 10 & 31, 5) << 16 | widen(c >> 5 & 31, 5) << 8 |
               widen(c & 31, 5);
    default:
        return c;
    }
}

// The colour as the surface stores it.
static uint32_t colour_pixel(const LineFmt &f, uint32_t format, uint32_t c)
{
    uint32_t v = colour_argb(format, c);
    uint32_t r = v >> 16 & 0xFF, g = v >> 8 & 0xFF, b = v & 0xFF;
    switch (f.pix) {
    case LP_1555:
        v = (v >> 31) << 15 | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
        break;
    case LP_565:
        v = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
        break;
    case LP_RAW:
        v = c;
        break;
    }
    return v & f.keep;
}

// A window of pixels, [x0, x1) x [y0, y1).
struct LineWin {
    int64_t x0, y0, x1, y1;
};

// Calls f(x, y) for every pixel of the line from (x0, y0) to (x1, y1) inside the window: one per step
// along the longer axis, the first point's included and the last point's not (a line of no length has
// none); on the shorter axis the nearest pixel, a half-way one rounded away from the first point. Only
// the steps in the window are walked, so a line of any length costs at most the window's width.
template <class F> static void line_walk(int64_t x0, int64_t y0, int64_t x1, int64_t y1, const LineWin &w, F f)
{
    int64_t dx = x1 - x0, dy = y1 - y0, ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
    bool xmajor = ax >= ay;
    int64_t n = xmajor ? ax : ay, k = xmajor ? ay : ax;
    int64_t major0 = xmajor ? x0 : y0, minor0 = xmajor ? y0 : x0;
    int64_t step = (xmajor ? dx : dy) < 0 ? -1 : 1, side = (xmajor ? dy : dx) < 0 ? -1 : 1;
    int64_t lo = xmajor ? w.x0 : w.y0, hi = xmajor ? w.x1 : w.y1;
    if (n == 0 || lo >= hi)
        return;
    int64_t i0 = step > 0 ? lo - major0 : major0 - hi + 1, i1 = step > 0 ? hi - major0 : major0 - lo + 1;
    i0 = i0 > 0 ? i0 : 0;
    i1 = i1 < n ? i1 : n;
    if (i0 >= i1)
        return;
    // Step i lies round(i k / n) off the first point on the shorter axis: q and r are the quotient and
    // remainder of (2 i k + n) / 2n, kept from step to step.
    unsigned __int128 num = (unsigned __int128)2 * (uint64_t)i0 * (uint64_t)k + (uint64_t)n;
    int64_t q = (int64_t)(num / (2 * (uint64_t)n)), r = (int64_t)(num % (2 * (uint64_t)n));
    for (int64_t i = i0; i < i1; i++) {
        int64_t a = major0 + step * i, b = minor0 + side * q;
        int64_t x = xmajor ? a : b, y = xmajor ? b : a;
        if (x >= w.x0 && x < w.x1 && y >= w.y0 && y < w.y1)
            f(x, y);
        r += 2 * k;
        if (r >= 2 * n) {
            r -= 2 * n;
            q++;
        }
    }
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static int64_t max64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

// Draws the line from (x0, y0) to (x1, y1) of the object on subchannel s in the colour c.
static void line_draw(uint32_t s, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t c)
{
    const uint32_t *s2d = g_pb.s2d, *r = g_pb.sub_r[s];
    const LineFmt &f = k_line_fmt[s2d[0x300 / 4] & 0xF];
    uint32_t pitch = s2d[0x304 / 4] >> 16;
    if (!f.bytes || !pitch) {
        pb_bump(g_pb.copies_skipped);
        return;
    }
    uint64_t base = (hle_pb_dma_base(s2d[0x188 / 4]) + s2d[0x30C / 4]) & PHYS_MASK, ram = hle_ram_size();
    if (base >= ram)
        return;
    // The surface's columns end at its pitch (a pixel past it would fall in the next row), its rows at
    // the end of guest RAM.
    int64_t columns = pitch / f.bytes, rows_in_ram = (int64_t)((ram - base + pitch - 1) / pitch);
    LineWin w = {0, 0, min64(columns, LINE_COORDS), min64(rows_in_ram, LINE_COORDS)};
    if (r[L_CLIP / 4]) {
        int64_t cx = g_pb.clip_point & 0xFFFF, cy = g_pb.clip_point >> 16;
        w = {max64(w.x0, cx), max64(w.y0, cy), min64(w.x1, cx + (g_pb.clip_size & 0xFFFF)),
             min64(w.y1, cy + (g_pb.clip_size >> 16))};
    }
    int64_t bx0 = INT64_MAX, by0 = INT64_MAX, bx1 = -1, by1 = -1;
    line_walk(x0, y0, x1, y1, w, [&](int64_t x, int64_t y) {
        bx0 = min64(bx0, x), by0 = min64(by0, y), bx1 = max64(bx1, x), by1 = max64(by1, y);
    });
    pb_bump(g_pb.line_count);
    if (bx1 < 0)
        return;
    // The line writes only some of its rectangle's pixels: as for a blit that reads its destination,
    // every GPU image under the rectangle lands first, the decoder draws, and the target there takes the
    // rectangle into its image.
    uint32_t dst = (uint32_t)(base + (uint64_t)by0 * pitch + (uint64_t)bx0 * f.bytes);
    uint32_t row = (uint32_t)(bx1 - bx0 + 1) * f.bytes, rows = (uint32_t)(by1 - by0 + 1);
    hle_pbd_copy_begin(dst, pitch, dst, pitch, row, rows, (uint32_t)base, true);
    uint32_t v = colour_pixel(f, r[L_COLOR_FORMAT / 4], c);
    line_walk(x0, y0, x1, y1, w, [&](int64_t x, int64_t y) {
        uint64_t at = base + (uint64_t)y * pitch + (uint64_t)x * f.bytes;
        if (uint8_t *p = at + f.bytes <= ram ? hle_pa_ptr((uint32_t)at, f.bytes) : nullptr) {
            memcpy(p, &v, f.bytes);
            hle_host_mem_set_dirty((uint32_t)at, f.bytes);
        }
    });
    hle_pbd_copy_done(dst, pitch, row, rows, 0);
    hle_pbd_blit((uint32_t)base, pitch, f.bytes, (uint32_t)bx0, (uint32_t)by0, (uint32_t)(bx1 - bx0 + 1), rows, 0);
}

static int32_t lo16(uint32_t v)
{
    return (int16_t)(v & 0xFFFF);
}

static int32_t hi16(uint32_t v)
{
    return (int16_t)(v >> 16);
}

// A polyline point: a line from the last one, unless it is the first.
static void poly_point(uint32_t s, int32_t x, int32_t y, uint32_t c)
{
    if (g_pb.line_poly)
        line_draw(s, g_pb.line_x, g_pb.line_y, x, y, c);
    g_pb.line_x = x;
    g_pb.line_y = y;
    g_pb.line_poly = 1;
}

void pb_line_method(uint32_t s, uint32_t m, uint32_t v)
{
    uint32_t colour = g_pb.sub_r[s][L_COLOR / 4];
    // A polyline goes on while its points come; any other method ends it.
    if (m < L_POLYLIN || m >= L_END)
        g_pb.line_poly = 0;
    if (m >= L_LIN && m < L_LIN32) {
        if ((m & 4) == 0) {
            g_pb.line_x = lo16(v);
            g_pb.line_y = hi16(v);
        } else {
            line_draw(s, g_pb.line_x, g_pb.line_y, lo16(v), hi16(v), colour);
        }
    } else if (m >= L_LIN32 && m < L_POLYLIN) {
        switch (m & 0xC) {
        case 0x0: g_pb.line_x = (int32_t)v; break;
        case 0x4: g_pb.line_y = (int32_t)v; break;
        case 0x8: g_pb.line_x1 = (int32_t)v; break;
        default: line_draw(s, g_pb.line_x, g_pb.line_y, g_pb.line_x1, (int32_t)v, colour); break;
        }
    } else if (m >= L_POLYLIN && m < L_POLYLIN32) {
        poly_point(s, lo16(v), hi16(v), colour);
    } else if (m >= L_POLYLIN32 && m < L_CPOLYLIN) {
        if ((m & 4) == 0)
            g_pb.line_x1 = (int32_t)v;
        else
            poly_point(s, g_pb.line_x1, (int32_t)v, colour);
    } else if (m >= L_CPOLYLIN && m < L_END) {
        if ((m & 4) == 0)
            g_pb.line_colour = v;
        else
            poly_point(s, lo16(v), hi16(v), g_pb.line_colour);
    }
}
