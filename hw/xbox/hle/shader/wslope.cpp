// The per-triangle slope of w-buffered triangles.
#include "hw/xbox/hle/shader/wslope.h"

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/gs_pass.h"

size_t hle_wslope_glsl(const HleVshKey *k, uint32_t varyings, bool wrap, char *out, size_t size) {
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    hle_glsl_put(&o, "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n");
    varyings |= 1u << 9;
    hle_gs_pass_decl(&o, k, varyings);
    hle_glsl_put(&o, "layout(location = 10) flat in vec2 iPx[];\nlayout(location = 15) flat out vec2 vWs;\n");
    // The triangle's place in target pixels (y down, centres at .5, kept to the 1/16 pixel the vertex
    // shader kept) and its plane of 1/w, whose differences come from the w values themselves (a w far
    // from 0 with small steps keeps them); vW is w, 1 over that plane. The pixel the steps are taken
    // from: the one in the third column and row of the 4 x 4 tile holding the top vertex (the leftmost
    // of two), kept on the target and left of and above the triangle's last column and row.
    hle_glsl_put(&o,
                 "void main() {\n"
                 "  vec4 c0 = gl_in[0].gl_Position, c1 = gl_in[1].gl_Position, c2 = gl_in[2].gl_Position;\n"
                 "  float slope = -1.0;\n"
                 "  if (c0.w > 0.0 && c1.w > 0.0 && c2.w > 0.0) {\n"
                 "    vec2 px = iPx[0], size = abs(2.0 / px);\n"
                 "    vec2 s0 = round((c0.xy / c0.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0,\n"
                 "         s1 = round((c1.xy / c1.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0,\n"
                 "         s2 = round((c2.xy / c2.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0;\n"
                 "    float q0 = 1.0 / c0.w;\n"
                 "    vec2 dq = vec2(c0.w - c1.w, c0.w - c2.w) / (c0.w * vec2(c1.w, c2.w));\n"
                 "    vec2 e1 = s1 - s0, e2 = s2 - s0;\n"
                 "    float det = e1.x * e2.y - e2.x * e1.y;\n"
                 "    if (det != 0.0) {\n"
                 "      vec2 qg = vec2(dq.x * e2.y - dq.y * e1.y, dq.y * e1.x - dq.x * e2.x) / det;\n"
                 "      float ymin = min(s0.y, min(s1.y, s2.y));\n"
                 "      vec2 p = s0.y == ymin ? s0 : s1.y == ymin ? s1 : s2;\n"
                 "      if (s1.y == ymin && s1.x < p.x) p = s1;\n"
                 "      if (s2.y == ymin && s2.x < p.x) p = s2;\n"
                 "      vec2 hi = min(floor(max(s0, max(s1, s2)) - 0.5), size - 1.0);\n"
                 "      p = max(min(floor((p - 0.5) / 4.0) * 4.0 + 2.0, hi), vec2(0.0)) + 0.5;\n"
                 "      float qp = q0 + dot(qg, p - s0);\n"
                 "      slope = max(abs(qg.x / (qp * (qp + qg.x))), abs(qg.y / (qp * (qp + qg.y))));\n"
                 "    }\n"
                 "  }\n"
                 "  for (int i = 0; i < 3; i++) {\n"
                 "    gl_Position = gl_in[i].gl_Position;\n"
                 "    vWs = vec2(slope, %s);\n",
                 wrap ? "1.0" : "0.0");
    hle_gs_pass_copy(&o, k, varyings, "i", "i");
    hle_glsl_put(&o, "    EmitVertex();\n  }\n  EndPrimitive();\n}\n");
    return hle_glsl_out_done(&o);
}
