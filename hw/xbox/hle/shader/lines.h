// Lines drawn as the chip draws them, by a geometry stage between the vertex and pixel shaders: each
// line becomes a rectangle of the chip's width across it (the pixels whose centres it covers are the
// line's, for any width, fractional or below a pixel, and at every sample scale), and a
// triangle drawn as its edges is culled by its facing first, then drawn as the edges its draw asks for
// (all three, or only its first: the outline edges of a quad or polygon cut into triangles).
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/xbox/hle/shader/vsh.h"

// Bits of the line byte of the vertex program key (HleVshKey.lines, key byte HLE_KEY_LINES); the width's
// low 8 bits are the next key byte (HLE_KEY_LINE_WIDTH), in eighths of a pixel.
#define HLE_LINES_ON 0x01u             // a geometry stage draws the draw's lines
#define HLE_LINES_FIRST_EDGE 0x02u     // triangles draw only their first edge; flat ones come in groups
                                       // of four, coloured by their vertices at places 0, 1, 2 and 2
#define HLE_LINES_CULL_SHIFT 2u        // 2 bits: cull 0 none, 1 front, 2 back, 3 both
#define HLE_LINES_FRONT_CW 0x10u       // clockwise triangles face front
#define HLE_LINES_WIDTH_HIGH 0x20u     // bit 8 of the width
#define HLE_LINES_TRIANGLES 0x40u      // the stage takes triangles (else lines)
#define HLE_LINES_FAN 0x80u            // they come as a fan's: (v_k, v_k+1, v_0)

// Locations of the varyings a vertex program writes (the fixed-function vertex stage writes fewer).
#define HLE_LINES_PROGRAM_VARYINGS 0x1FFu   // with vW (location 9) when w-buffered

// The geometry shader for the line byte of k (k->lines) and the width (eighths of a pixel), passing on
// the varyings at the locations set in varyings (bit i: location i); smooth lines are drawn a pixel
// wider all round and carry their own coordinates to the pixel shader (coverage.h). Its length, 0 on
// overflow.
size_t hle_lines_glsl(const HleVshKey *k, uint32_t width8, uint32_t varyings, bool smooth, char *out, size_t size);
// The geometry shader of smooth filled triangles (coverage.h, HLE_SMOOTH_POLYS): each triangle drawn
// grown by a pixel all round, its corners carrying their distances inside its three edges, passing on the
// varyings at the locations set in varyings. Its length, 0 on overflow.
size_t hle_smooth_tris_glsl(const HleVshKey *k, uint32_t varyings, char *out, size_t size);
