// Cylinder wrapping of texture coordinates, as the chip sets up a triangle: for a coordinate whose
// stage asks for it (the texture address register's wrap bits) and whose address mode repeats, the
// second and third vertices' values are moved by whole texture widths so that each lies within half a
// width of the first one's; the triangle then interpolates the short way round the cylinder. A
// geometry stage does it: the texture plane stage (tie_planes.h) when it runs, else a stage of its own.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/vsh.h"

// The key's mask: bit 2s for stage s's first coordinate, bit 2s + 1 for its second.
#define HLE_CYLWRAP_STAGE(s) (3u << (2 * (s)))

// Stage s's bits of the mask from its address modes (u, v: the register's 4-bit codes) and the
// address register's wrap bits (bit 0 u, bit 1 v): only a repeating mode wraps round.
uint32_t hle_cylwrap_bits(uint32_t s, uint32_t u, uint32_t v, uint32_t wrap);
// In a geometry shader's main, first: the texture coordinates iTex<s>[0..2] the stages in cyl wrap,
// moved as above (their inputs declared by hle_gs_pass_decl with the same mask).
void hle_cylwrap_main(HleGlslOut *o, uint32_t varyings, uint32_t cyl);
// The geometry shader that only wraps: triangles in and out, the varyings set in varyings passed on.
// Its length, 0 on overflow.
size_t hle_cylwrap_glsl(const HleVshKey *k, uint32_t varyings, uint32_t cyl, char *out, size_t size);
