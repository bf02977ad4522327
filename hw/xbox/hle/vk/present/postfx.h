// The presenter's post-processing programs, as GLSL 450 texts: one vertex program shared by every pass
// (a 4-vertex strip over a rectangle, turned by a quarter-turn matrix), a fragment head with the push
// block, the source sampler and the game's gamma table, and six fragment bodies. A fragment program is
// the head followed by one body.
//
// Push block (48 bytes, vertex and fragment): vec4 rect (two opposite corners in normalised device
// coordinates), vec4 extra (per pass), vec4 rot (x' = rot.x*x + rot.y*y, y' = rot.z*x + rot.w*y).
// Set 0: binding 0 the source image, binding 1 the 768-byte gamma table (red, green, blue; 256 each)
// read as 48 uvec4: byte i is at bits (i % 4) * 8 of word [i / 16][(i / 4) % 4], so the tables go into
// the buffer as they are.
//
// Threads: constant texts, read from any thread.
#pragma once

#include <cstdint>

enum HlePostPass : uint32_t {
    HLE_POST_BILINEAR = 0,   // extra unused
    HLE_POST_AREA = 1,       // extra.xy: source texels per target pixel; box averaging for scaling down
    HLE_POST_SGSR = 2,       // extra: (1/width, 1/height, width, height) of the source; edge-aware upscaling
    HLE_POST_CRT = 3,        // extra.x: mode 1..3, extra.y: render scale
    HLE_POST_OSD = 4,        // extra.x: frames per second; four seven-segment digits, no gamma
    HLE_POST_FXAA = 5,       // extra unused; colour with alpha 1, no gamma
    HLE_POST_PASSES = 6,
};

#define HLE_POST_PUSH_BYTES 48u
#define HLE_POST_LUT_BYTES 768u

extern const char k_vs[];
extern const char k_fs_head[];
extern const char k_fs_bilinear[];
extern const char k_fs_area[];
extern const char k_fs_sgsr[];
extern const char k_fs_crt[];
extern const char k_fs_osd[];
extern const char k_fs_fxaa[];

// The body of a pass (null outside the table).
const char *hle_post_body(uint32_t pass);
// The pass's name for log lines ("bilinear", "averaging", "SGSR", "CRT", "digits", "FXAA").
const char *hle_post_name(uint32_t pass);
// Head and body of a pass into out; the length, or 0 when it does not fit.
uint32_t hle_post_fragment(uint32_t pass, char *out, uint32_t size);
