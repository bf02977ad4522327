// Rasterisation state seen by a guest program that reads its colour target back once the GPU went idle
// (tests/guest/gpu/raster.c): each case prints the pixels at its probe points, compared here with what
// the chip's documented behaviour gives. The validation layer stays quiet.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

// The float nearest d towards zero (d exact: sums and products of two floats fit a double).
static float toward_zero(double d)
{
    float f = (float)d;
    return std::fabs((double)f) > std::fabs(d) ? std::nextafter(f, 0.0f) : f;
}

// A fixed-function point's size from point parameters holding only a constant distance term a: the chip's
// reciprocal square root of a, a step below the rounded one, plus the bias, times the range, plus the
// minimum, each step kept below the exact result; clamped to the minimum and the range above it.
static float attenuated(float a, float range, float bias, float min)
{
    float rs = a == 0.0f ? INFINITY : std::nextafter(1.0f / std::sqrt(a), 0.0f);
    float v = toward_zero((double)toward_zero((double)rs + bias) * range + min);
    return std::fmin(std::fmax(v, min), std::fmin(range + min, 63.875f));
}

// "l,r": the lit pixels left and right of a point's own pixel, its centre on a pixel centre. The size
// counts in whole eighths of a pixel; the square is laid out through the chip's reciprocal of it, exact
// for a power of two (the pixel centres from its left edge up to, not on, its right edge) and a step
// below for any other size, which covers the centres on both edges.
static std::string span(float size)
{
    float e = std::floor(size * 8.0f) / 8.0f, h = e / 2.0f;
    uint32_t bits;
    std::memcpy(&bits, &e, 4);
    int l = (int)std::floor(h), r = (bits & 0x7FFFFFu) == 0 ? (int)std::ceil(h) - 1 : (int)std::floor(h);
    char s[8];
    std::snprintf(s, sizeof s, "%02d,%02d", l, r);
    return s;
}

TEST(RasterGuest, DrawsAsTheChipRasterises)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_RASTER_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             // Named attribute methods: a colour word's bytes are red, green, blue, alpha from the
                             // low one; components a method leaves out are 0, w 1.
                             "attrs: 80102040 99112233 ff445566 402080c0 ff0a0b0c ff123456 04010203 ff214300 "
                             "34313233 ff5aa500 ff770000 ff669900 ff00ff00",
                             // Perspective-correct colours weigh each corner by 1 / w: a corner of w 0 takes the
                             // whole triangle, one of infinite w gives it nothing.
                             "w: ff0000ff ff0000ff",
                             // Clockwise and counter-clockwise triangles: no culling; back faces with clockwise
                             // front faces; front faces; both; back faces with counter-clockwise front faces.
                             "cull: ffffffff ff00ff00 ffffffff ff000000 ff000000 ff00ff00 ff000000 ff000000 "
                             "ff000000 ff00ff00",
                             // The alpha test compares the alpha rounded to 8 bits: 127 is not greater than 127,
                             // 127 not less, 127 equal, 127 not less than 127; 128 is greater.
                             "alpha: ff000000 ff000000 7fffffff 7fffffff 80ffffff",
                             // The alpha of a pixel pair is taken at the pair's right edge: on the rising ramp
                             // x 318 gives 126.75 + 0.5, 127 after rounding, for columns 316-317; the falling
                             // one reaches 127 at x 322, for 320-321, as its centres do.
                             "alpha ramp: 316-317 320-321",
                             // Lines cover the pixels whose centres lie within half their width of them: widths 1,
                             // 3 and 5 (outermost pixel, the next); a diagonal of width 4 by its perpendicular
                             // width; the width counts against the length taken as the longer step plus half the
                             // shorter, so a line of slope 1/2 and width 4 is 4 x 1.25 / 1.118 wide across and
                             // covers a pixel 2.12 from it; width 0 covers none; a width above 0x1FF leaves the
                             // width of 3 before it.
                             "lines: ffffff 000000 ffffff 000000 ffffff 000000 ffffff 000000 ffffff 000000 ffffff",
                             // A smooth line weighs alpha by the share of a pixel's eight points inside it,
                             // point k at (k / 8, 3k / 8 wrapped) of the pixel, a point on an edge counted as if
                             // a hair right of and below it: the line from 400.25 to 401.25 holds six of the
                             // upper row's points and two of the lower row's; the one from x 29.8125 to
                             // 30.8125 one of the left column's and seven of the next; the line of slope 1/2
                             // is as wide as its width times (1 + 1/4) / the length's 1.118 across (its width
                             // is measured against the longer step plus half the shorter), seven and two. A smooth
                             // triangle counts the same points: two of the pixel above its top edge (whose centre
                             // it leaves out), five of the column its left edge crosses, none left of it (the
                             // pixel is not drawn), all inside.
                             "smooth: 000000 bfbfbf 404040 000000 202020 dfdfdf 000000 404040 dfdfdf 000000 404040 "
                             "9f9f9f 000000 ffffff",
                             // On a target anti-aliased two across the points are the guest's pixel's: both
                             // stored pixels of a column hold its one and seven points.
                             "smooth aa: 202020 202020 dfdfdf dfdfdf",
                             // A vertex program's oPts counts only with point parameters on: off, the point
                             // takes the point size register's, never written here (one pixel).
                             "points: ffffff 000000 ffffff ffffff",
                             // Off, the size is the point size register's: 0 draws one pixel, below a pixel
                             // the square holds the one centre about it or none (an eighth about a centre,
                             // a half and seven eighths about a corner), 9/8 and 2 hold a 2 x 2 square about
                             // a corner, 8 an 8 x 8 one and 255/8, a hair over 31.875, 32 x 32.
                             "psizereg: 1 1 0 0 1 4 4 64 1024",
                             // Attenuated sizes: the upper clamp's 24 covers both edges' pixel centres, 16 (a
                             // power of two) only the left one, 40 both; 2 plus a sixteenth counts as 2; 36
                             // over the chip's sqrt(4), a hair above 2, plus 4 falls below 22, to 21.875, and
                             // (1 / sqrt(4) + 0.5) x 14 + 16 below 30, to 29.875.
                             "psize: " + span(attenuated(0, 16, 0, 8)) + " " + span(attenuated(0, 15, 0, 1)) + " " +
                                 span(attenuated(0, 39, 0, 1)) + " " + span(attenuated(4, 0.125f, 0, 2)) + " " +
                                 span(attenuated(4, 36, 0, 4)) + " " + span(attenuated(4, 14, 0.5f, 16)),
                             // A quad drawn as its edges: its edge, not its diagonal nor inside, and its corner;
                             // with culling as a front face, then culled; as its corners only the corner; a flat
                             // triangle as its edges, each in the colour of its first vertex.
                             "fill: 00ff00 000000 000000 00ff00 00ff00 000000 000000 00ff00 000000 000000 000000 "
                             "000000 000000 000000 000000 00ff00 ff0000",
                             // A 16-bit target cleared takes the value's low 16 bits (the top bit of X1R5G5B5 as
                             // its format says); read as 32-bit texels a pair of them is one texel.
                             // A begin while a primitive is open is ignored: both triangles are drawn.
                             "begin2: ff0000 00ff00",
                             // A triangle of no area counts as counter-clockwise: its edges are drawn with
                             // counter-clockwise front faces, culled as a back face with clockwise ones.
                             "zeroarea: 00ff00 000000",
                             // In line mode a vertex whose edge flag is clear starts no edge of a triangle,
                             // quad (culled or not) or polygon; strips ignore the flags. In point mode such
                             // a vertex is not drawn.
                             "edgeflag: ffffff 000000 ffffff 000000 ffffff 000000 ffffff 000000 000000 ffffff "
                             "ffffff 000000 ffffff",
                             // The chip's reciprocal lies a step below the rounded one: edges a program puts at
                             // 100.5625 and 140.5625 by RCP land a hair left, kept to 1/16 at 100.5 and 140.5.
                             // The fixed-function stages divide by w with the same reciprocal.
                             "rcp: 00ff00 000000",
                             "rcp fixed: 00ff00 000000",
                             "clear16: bacaba 341234 bacaba ba4aba",
                             // A flat quad and quad strip are cut as smooth ones are and coloured by their
                             // last vertex (white): the triangle without the textured corner samples texel 0
                             // (white), the other, near that corner, texel 1 (0x40 grey).
                             "quadflat: ffffff 404040 ffffff 404040",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Polygon stipple (tests/guest/gpu/stipple.c), on both pixel paths and at render scales 1 and 2: a quad
// over the whole target keeps the pixels whose bit is set in row (y mod 32) of the pattern, counted from
// the target's top, at bit (31 - x mod 32), the same in every 32 x 32 tile (a render-scale pixel takes its
// guest pixel's bit). A zero pattern drops the whole quad; stipple off draws it whole. Lines, and
// polygons drawn as their edges or their corners, are not stippled.
TEST(RasterGuest, PolygonStippleKeepsThePixelsItsPatternSets)
{
    uint32_t checker[32], triangle[32];
    for (uint32_t i = 0; i < 32; i++) {
        checker[i] = i & 1 ? 0x55555555u : 0xAAAAAAAAu;
        triangle[i] = 0xFFFFFFFFu << (31 - i);
    }
    auto rows = [](uint32_t fill, const uint32_t *p) {
        std::string s;
        char w[12];
        for (uint32_t i = 0; i < 32; i++) {
            std::snprintf(w, sizeof w, "%s%08x", i ? " " : "", p ? p[i] : fill);
            s += w;
        }
        return s + ", off 0";
    };
    const struct {
        const char *name;
        std::string rows;
    } k_quads[] = {{"off", rows(0xFFFFFFFFu, nullptr)},
                   {"zero", rows(0, nullptr)},
                   {"checker", rows(0, checker)},
                   {"triangle", rows(0, triangle)}};
    vk_layer_on();
    for (const char *scale : {"scale=1", "scale=2"}) {
        SCOPED_TRACE(scale);
        GuestConsole run = guest_console(OMBRIX_GUEST_STIPPLE_ISO, false, {scale}, {"MORVO_HLE_MODE=replace"});
        for (const char *path : {"ff", "rc"})
            for (const auto &q : k_quads) {
                std::string prefix = std::string("stipple ") + path + " " + q.name + ":";
                EXPECT_EQ(guest_console_line(run, prefix.c_str()), prefix + " " + q.rows) << run.err;
            }
        // A line, a quad's edges, its corners: the same pixels with stipple on as off.
        for (const char *prefix : {"stipple line:", "stipple edges:", "stipple corners:"}) {
            std::string line = guest_console_line(run, prefix);
            unsigned off = 0, on = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + std::strlen(prefix), "%u %u", &off, &on), 2) << line << run.err;
            EXPECT_GT(off, 0u) << line;
            EXPECT_EQ(on, off) << line;
        }
        EXPECT_EQ(guest_console_line(run, "guest: main returned"), "guest: main returned 0") << run.err;
    }
    EXPECT_EQ(vk_layer_errors(), "");
}
