// Smoothed edges as the chip draws them.
#include "hw/xbox/hle/shader/coverage.h"

// The eight points of a pixel the chip counts, from its centre, in sixteenths of a pixel (y down).
static const int8_t k_points[8][2] = {{-7, -7}, {-5, -1}, {-3, -5}, {-1, 5}, {1, 1}, {3, -3}, {5, 3}, {7, 7}};

void hle_cover_decl(HleGlslOut *o, uint32_t smooth)
{
    if (!smooth)
        return;
    hle_glsl_put(o, "layout(location = %u) noperspective in vec4 vCover;\nconst vec2 kPoints[8] = vec2[8](",
                 HLE_COVER_LOCATION);
    for (uint32_t i = 0; i < 8; i++)
        hle_glsl_put(o, "vec2(%d.0, %d.0)%s", k_points[i][0], k_points[i][1], i < 7 ? ", " : ");\n");
    // The coordinates are linear across the primitive: their steps per pixel move them to each point.
    hle_glsl_put(o, "float cover() {\n"
                    "  mat2x4 g = mat2x4(dFdx(vCover), dFdy(vCover)) * (1.0 / 16.0);\n"
                    "  float n = 0.0;\n"
                    "  for (int i = 0; i < 8; i++) {\n"
                    "    vec4 c = vCover + g * kPoints[i];\n");
    hle_glsl_put(o, "    n += abs(c.x) < c.w && c.y >= 0.0 && c.y <= c.z ? 1.0 : 0.0;\n"
                    "  }\n  return n / 8.0;\n}\n");
}
