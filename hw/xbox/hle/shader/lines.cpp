// Lines as the chip draws them.
#include "hw/xbox/hle/shader/lines.h"

#include "hw/xbox/hle/shader/coverage.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/gs_pass.h"

size_t hle_lines_glsl(const HleVshKey *k, uint32_t width8, uint32_t varyings, bool smooth, char *out, size_t size) {
    uint32_t flags = k->lines;
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    bool tris = flags & HLE_LINES_TRIANGLES;
    hle_glsl_put(&o, "#version 450\nlayout(%s) in;\nlayout(triangle_strip, max_vertices = %u) out;\n",
                 tris ? "triangles" : "lines", tris ? 12 : 4);
    hle_gs_pass_decl(&o, k, varyings);
    // Half the width in pixels; the pixel scale in clip units from the vertex shader. The chip puts its
    // lines a 32nd of a pixel (half the step its vertex positions keep) right of the device's: that
    // settles, as it does, the pixels whose centres lie on a line's edge. A smooth line is drawn a pixel
    // wider on every side, for the pixels it partly covers; each corner carries its place across and
    // along the line in pixels, the length and the half width.
    hle_glsl_put(&o, "layout(location = 10) flat in vec2 iPx[];\nconst float half_w = %.6f, pad = %s;\n"
                     "const vec2 nudge = vec2(0.03125, 0.0);\nfloat cover_len = 0.0;\nint fc = 0;\n",
                 (double)width8 / 16.0, smooth ? "1.0" : "0.0");
    if (smooth)
        hle_glsl_put(&o, "layout(location = %u) noperspective out vec4 vCover;\n", HLE_COVER_LOCATION);
    hle_glsl_put(&o, "void corner(int i, vec2 off, vec2 at) {\n"
                     "  vec4 p = gl_in[i].gl_Position;\n"
                     "  gl_Position = vec4(p.xy + (off + nudge * iPx[0]) * p.w, p.zw);\n");
    if (smooth)
        hle_glsl_put(&o, "  vCover = vec4(at, cover_len, half_w);\n");
    // Flat colours are the face's: the vertex at place fc colours it (the first, but for outlines).
    hle_gs_pass_copy(&o, k, varyings, "fc", "i");
    // A rectangle from end to end, as wide as the line across it.
    hle_glsl_put(&o, "  EmitVertex();\n}\n"
                     "void edge(int a, int b) {\n"
                     "  vec4 pa = gl_in[a].gl_Position, pb = gl_in[b].gl_Position;\n"
                     "  if (!(pa.w > 0.0) || !(pb.w > 0.0)) return;\n"
                     "  vec2 px = iPx[0], d = (pb.xy / pb.w - pa.xy / pa.w) / px;\n"
                     "  float len = length(d), w = half_w + pad;\n"
                     "  vec2 u = len > 0.0 ? d / len : vec2(0.0), off = vec2(-u.y, u.x) * w * px, up = u * pad * px;\n"
                     "  cover_len = len;\n"
                     "  corner(a, -off - up, vec2(-w, -pad));\n  corner(a, off - up, vec2(w, -pad));\n"
                     "  corner(b, -off + up, vec2(-w, len + pad));\n  corner(b, off + up, vec2(w, len + pad));\n"
                     "  EndPrimitive();\n}\n"
                     "void main() {\n");
    if (!tris) {
        hle_glsl_put(&o, "  edge(0, 1);\n}\n");
        return hle_glsl_out_done(&o);
    }
    // Facing by the sign of the area in normalised coordinates, y up; a triangle of no area faces as a
    // counter-clockwise one does, as on the chip.
    uint32_t cull = (flags >> HLE_LINES_CULL_SHIFT) & 3;
    if (cull) {
        hle_glsl_put(&o,
                     "  vec2 s0 = gl_in[0].gl_Position.xy / gl_in[0].gl_Position.w;\n"
                     "  vec2 s1 = gl_in[1].gl_Position.xy / gl_in[1].gl_Position.w;\n"
                     "  vec2 s2 = gl_in[2].gl_Position.xy / gl_in[2].gl_Position.w;\n"
                     "  float area = (s1.x - s0.x) * (s2.y - s0.y) - (s2.x - s0.x) * (s1.y - s0.y);\n"
                     "  bool front = %s;\n",
                     flags & HLE_LINES_FRONT_CW ? "area < 0.0" : "area >= 0.0");
        hle_glsl_put(&o, "  if (%s) return;\n", cull == 1 ? "front" : cull == 2 ? "!front" : "true");
    }
    // The chip draws a triangle's second edge first; a fan's triangle comes as (v_k, v_k+1, v_0).
    if (flags & HLE_LINES_FIRST_EDGE)
        hle_glsl_put(&o, "%s  edge(0, 1);\n}\n", k->flat ? "  fc = int[4](0, 1, 2, 2)[gl_PrimitiveIDIn & 3];\n" : "");
    else if (flags & HLE_LINES_FAN)
        hle_glsl_put(&o, "  edge(0, 1);\n  edge(1, 2);\n  edge(2, 0);\n}\n");
    else
        hle_glsl_put(&o, "  edge(1, 2);\n  edge(2, 0);\n  edge(0, 1);\n}\n");
    return hle_glsl_out_done(&o);
}
