// Pixels for window tests: a colour, its comparison within a tolerance, a window's pixel as the X server
// holds it and a pixel of an automation picture (a 32-bit BMP).
//
// Threads: the test's thread only.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/wait.h"

struct Rgb {
    int r, g, b;
};

inline bool near(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::ostream &operator<<(std::ostream &o, Rgb c)
{
    return o << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// The window's pixel at (x, y) as the X server holds it; -1s when it cannot be read.
inline Rgb x_pixel(Display *d, ::Window w, int x, int y)
{
    XImage *img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img)
        return {-1, -1, -1};
    unsigned long v = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {(int)(v >> 16 & 0xFF), (int)(v >> 8 & 0xFF), (int)(v & 0xFF)};
}

// The window's pixel at (x, y) once it is within tolerance of one of wants (a picture the program is about
// to present), or the last one read when none came before the hang bound.
inline Rgb x_pixel_until(Display *d, ::Window w, int x, int y, const std::vector<Rgb> &wants, int tolerance)
{
    Rgb got = x_pixel(d, w, x, y);
    wait_until(
        [&] {
            got = x_pixel(d, w, x, y);
            for (const Rgb &want : wants)
                if (near(got, want, tolerance))
                    return true;
            return false;
        },
        TEST_HANG_MS, 50000);
    return got;
}

// The BMP's pixel at (x, y): rows of B, G, R, A, top-down when the height is negative; -1s when the file
// is short. Width and height as the header holds them through the pointers (the height negative for
// top-down rows, as the automation writes them).
inline Rgb bmp_pixel(const std::string &path, int x, int y, int *w = nullptr, int *h = nullptr)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 54)
        return {-1, -1, -1};
    int32_t bw, bh;
    uint32_t off;
    memcpy(&off, &b[10], 4);
    memcpy(&bw, &b[18], 4);
    memcpy(&bh, &b[22], 4);
    if (w)
        *w = bw;
    if (h)
        *h = bh;
    int64_t row = bh < 0 ? y : (int64_t)bh - 1 - y;
    uint64_t at = off + ((uint64_t)row * (uint32_t)bw + x) * 4;
    if (row < 0 || bw <= 0 || at + 4 > b.size())
        return {-1, -1, -1};
    return {b[at + 2], b[at + 1], b[at]};
}
