// The fixed-function program record ("FHW1"): the draw layer describes the chip's fixed-function
// transform and lighting in 48 bytes in place of program tokens; this turns it into a vertex-shader body
// over the constant file and the input registers that writes the same outputs a vertex program does,
// wrapped in the vertex-program frame (vsh.h).
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/xbox/hle/shader/vsh.h"

#define HLE_FHW_MAGIC 0x31574846u    // "FHW1"

struct HleFhwProgram {
    uint32_t magic;
    uint8_t skin;                 // 0 none; 1..6: 2, 2, 3, 3, 4, 4 matrices; odd modes: last weight 1 - others
    uint8_t lighting;
    uint8_t normalize;
    uint8_t local_viewer;
    uint8_t separate_specular;
    uint8_t specular_alpha;
    uint8_t specular;
    uint8_t fog;                  // 0 none, 1 v4.a, 2 distance, 3 plane, 4 |plane|, 5+ v5.x
    uint8_t emissive_src;         // 0 c[71], 1 v3, 2 v4, else 1.0
    uint8_t ambient_src;
    uint8_t diffuse_src;          // 1 v3, 2 v4, else 1.0 (alpha c[71].w)
    uint8_t specular_src;
    uint8_t light[8];             // 0 off, 1 directional, 2 point, 3 spot
    uint8_t texgen[4][4];         // per stage and component: 0 pass, 1 eye linear, 2 object linear,
                                  // 3 sphere map, 4 reflection map, 5 normal map
    uint8_t tex_matrix;           // bit n: stage n goes through its matrix
    uint8_t point_atten;
    uint8_t two_side;             // back colours lit from the reversed normal and the back material
    uint8_t unused[5];
};
static_assert(sizeof(HleFhwProgram) == 48);

struct HleGlslOut;

// A vertex program drawn with lighting on: the chip lights it as the fixed-function stage does, from the
// vertex's own position, normal and colours, and the lit colours take the place of the program's (its
// back colours too under two-sided lighting). Emits that block over the record's lighting fields, with
// the fixed-function constant image in the array fc, after the program's own slots.
void hle_ffhw_light_glsl(HleGlslOut *o, const HleFhwProgram *p, const char *fc);

// tokens: the record as u32 words (count at least 3 16-byte tokens, i.e. 12 words are read).
size_t hle_ffhw_glsl(const uint32_t *tokens, uint32_t count, const HleVshKey *k, char *out, size_t size);
