// The colour a Gouraud-shaded triangle has at a pixel, as tests of drawn pictures compare it.
//
// Threads: pure; any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>

// The colour (0xRRGGBB) of a triangle with corners p and corner colours col (0xRRGGBB) at the centre of
// pixel (x, y), interpolated linearly in screen space.
inline uint32_t gouraud(const float (*p)[2], const uint32_t *col, int x, int y)
{
    float px = x + 0.5f, py = y + 0.5f;
    float d = (p[1][1] - p[2][1]) * (p[0][0] - p[2][0]) + (p[2][0] - p[1][0]) * (p[0][1] - p[2][1]);
    float l0 = ((p[1][1] - p[2][1]) * (px - p[2][0]) + (p[2][0] - p[1][0]) * (py - p[2][1])) / d;
    float l1 = ((p[2][1] - p[0][1]) * (px - p[2][0]) + (p[0][0] - p[2][0]) * (py - p[2][1])) / d;
    float l[3] = {l0, l1, 1 - l0 - l1};
    uint32_t out = 0;
    for (int sh : {16, 8, 0}) {
        float v = 0;
        for (int k = 0; k < 3; k++)
            v += l[k] * (col[k] >> sh & 255);
        out |= (uint32_t)std::lround(v) << sh;
    }
    return out;
}
