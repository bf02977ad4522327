// Smoothed lines as the chip draws them: a smooth line weighs each pixel's alpha by the share of eight
// points of the pixel that fall inside the line. The line stage (lines.h) widens the line so that every
// partly covered pixel is drawn, and hands the pixel shader the line's own coordinates at the pixel
// (HLE_COVER_LOCATION); the pixel shader counts the points.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

#include "hw/xbox/hle/shader/glsl_iface.h"

// Bits of the key byte HLE_KEY_SMOOTH.
#define HLE_SMOOTH_LINES 0x01u       // the line stage draws smooth lines
#define HLE_SMOOTH_POLYS 0x02u       // a geometry stage draws smooth filled triangles (lines.h)
#define HLE_SMOOTH_QUADS 0x04u       // filled triangles come two a quad, cut p0 p1 p2 and p0 p2 p3 (tie_planes.h)
#define HLE_SMOOTH_W_APART 0x08u     // no triangle has its three clip w equal: no texture planes (tie_planes.h)

// The varying the geometry stage hands the pixel shader: for lines the place across and along the line in
// pixels, its length and half width; for triangles the distances in pixels inside their three edges.
#define HLE_COVER_LOCATION 11u

// The pixel shader's declarations for the key byte's smooth bits (HLE_SMOOTH_*): the varying and cover(),
// the covered share of the pixel; nothing for 0.
void hle_cover_decl(HleGlslOut *o, uint32_t smooth);
// The pixel shader's first lines for the smooth bits: cov, the covered share, and the discard of a pixel
// with nothing covered; nothing for 0.
void hle_cover_main(HleGlslOut *o, uint32_t smooth);
