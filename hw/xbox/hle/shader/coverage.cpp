// Smoothed edges as the chip draws them.
#include "hw/xbox/hle/shader/coverage.h"

void hle_cover_decl(HleGlslOut *o, uint32_t smooth)
{
    if (!smooth)
        return;
    hle_glsl_put(o, "layout(location = %u) noperspective in vec4 vCover;\n", HLE_COVER_LOCATION);
    // The eight points of a pixel the chip counts: point k at (k / 8, 3k / 8 wrapped) of the pixel from
    // its top-left corner (y down), one in each eighth of its width and of its height. They are the
    // target's own pixels: an anti-aliased target and the render scale store each in several, which all
    // count the pixel's points. A point on an edge counts as if a hair right of and below where it is
    // (points and vertices both sit on a sixteenth-pixel grid, so ties are common). The coordinates are
    // linear across the primitive: their steps per stored pixel move them to each point.
    hle_glsl_put(o, "float cover() {\n"
                    "  vec2 hs = vec2((pc.flags & %uu) != 0u ? 2.0 : 1.0, (pc.flags & %uu) != 0u ? 2.0 : 1.0) *\n"
                    "            float(max((pc.flags >> 16) & 255u, 1u));\n"
                    "  vec2 corner = floor(gl_FragCoord.xy / hs);\n"
                    "  mat2x4 g = mat2x4(dFdx(vCover), dFdy(vCover));\n"
                    "  float n = 0.0;\n"
                    "  for (int i = 0; i < 8; i++) {\n"
                    "    vec2 p = corner + vec2(float(i), float((3 * i) & 7)) / 8.0 + 1.0 / 1024.0;\n"
                    "    vec4 c = vCover + g * (p * hs - gl_FragCoord.xy);\n",
                 HLE_PUSH_AA_X, HLE_PUSH_AA_Y);
    hle_glsl_put(o, "    n += %s ? 1.0 : 0.0;\n  }\n  return n / 8.0;\n}\n",
                 smooth & HLE_SMOOTH_POLYS ? "min(min(c.x, c.y), c.z) > 0.0"
                                           : "abs(c.x) < c.w && c.y >= 0.0 && c.y <= c.z");
}

void hle_cover_main(HleGlslOut *o, uint32_t smooth)
{
    // A pixel none of whose points is covered is not drawn at all: neither colour nor depth.
    if (smooth)
        hle_glsl_put(o, "  float cov = cover();\n  if (cov == 0.0) discard;\n");
}
