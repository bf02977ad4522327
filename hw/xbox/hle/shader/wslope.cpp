// The per-triangle slope of w-buffered triangles.
#include "hw/xbox/hle/shader/wslope.h"

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/lines.h"

size_t hle_wslope_glsl(const HleVshKey *k, uint32_t varyings, bool wrap, char *out, size_t size) {
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    hle_glsl_put(&o, "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n");
    varyings |= 1u << 9;
    hle_lines_pass_decl(&o, k, varyings);
    hle_glsl_put(&o, "layout(location = 10) flat in vec2 iPx[];\nlayout(location = 15) flat out vec2 vWs;\n");
    // The triangle's place in target pixels (y down, centres at .5, kept to the 1/16 pixel the vertex
    // shader kept) and its plane of 1/w, whose differences come from the w values themselves (a w far
    // from 0 with small steps keeps them). vW is w: 1 over that plane. The rows on the target are
    // walked from the top until one holds a pixel centre (a centre on a left or top edge is the
    // triangle's, on a right or bottom one is not).
    hle_glsl_put(&o,
                 "float at_row(vec2 a, vec2 b, float y, inout float xr) {\n"
                 "  if (a.y == b.y) { if (a.y == y) xr = max(xr, max(a.x, b.x)); return a.y == y ? min(a.x, b.x) : 1e30; }\n"
                 "  if (y < min(a.y, b.y) || y > max(a.y, b.y)) return 1e30;\n"
                 "  float x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);\n"
                 "  xr = max(xr, x);\n"
                 "  return x;\n"
                 "}\n"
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
                 "      float ymin = min(s0.y, min(s1.y, s2.y)), ymax = min(max(s0.y, max(s1.y, s2.y)), size.y);\n"
                 "      vec2 p = s0.y == ymin ? s0 : s1.y == ymin ? s1 : s2;\n"
                 "      float y = ceil(max(ymin, 0.0) - 0.5) + 0.5;\n"
                 "      for (int r = 0; r < 4096 && y < ymax; r++, y += 1.0) {\n"
                 "        float xr = -1e30;\n"
                 "        float xl = min(at_row(s0, s1, y, xr), min(at_row(s1, s2, y, xr), at_row(s2, s0, y, xr)));\n"
                 "        float x = ceil(max(xl, 0.0) - 0.5) + 0.5;\n"
                 "        if (x < min(xr, size.x)) { p = vec2(x, y); break; }\n"
                 "      }\n"
                 "      p = floor(p / 4.0) * 4.0 + 2.5;\n"
                 "      float qp = q0 + dot(qg, p - s0);\n"
                 "      slope = max(abs(qg.x / (qp * (qp + qg.x))), abs(qg.y / (qp * (qp + qg.y))));\n"
                 "    }\n"
                 "  }\n"
                 "  for (int i = 0; i < 3; i++) {\n"
                 "    gl_Position = gl_in[i].gl_Position;\n"
                 "    vWs = vec2(slope, %s);\n",
                 wrap ? "1.0" : "0.0");
    for (uint32_t i = 0; i < HLE_GS_VARYINGS; i++)
        if (varyings >> i & 1)
            hle_glsl_put(&o, "    v%s = i%s[i];\n", k_hle_gs_varyings[i].name, k_hle_gs_varyings[i].name);
    if (k->w_depth & HLE_ZR_FRAG)
        hle_glsl_put(&o, "    vZr = iZr[i];\n");
    if (k->w_depth & HLE_ZR_PRIM)
        hle_glsl_put(&o, "    vZside = iZside[i];\n");
    hle_glsl_put(&o, "    EmitVertex();\n  }\n  EndPrimitive();\n}\n");
    return hle_glsl_out_done(&o);
}
