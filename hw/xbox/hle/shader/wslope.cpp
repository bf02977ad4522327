// The per-triangle slope of w-buffered triangles.
#include "hw/xbox/hle/shader/wslope.h"

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/gs_pass.h"

size_t hle_wslope_glsl(const HleVshKey *k, uint32_t varyings, bool wrap, bool clip, bool f64, char *out, size_t size) {
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    hle_glsl_put(&o, "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
                     "#define R %s\n#define R2 %s\n", f64 ? "double" : "float", f64 ? "dvec2" : "vec2");
    if (clip)
        hle_glsl_push_block(&o);
    varyings |= 1u << 9;
    hle_gs_pass_decl(&o, k, varyings);
    hle_glsl_put(&o, "layout(location = 10) flat in vec2 iPx[];\nlayout(location = 15) flat out vec2 vWs;\n");
    // The triangle's place in target pixels (y down, centres at .5, kept to the 1/16 pixel the vertex
    // shader kept) and its plane of 1/w, whose differences come from the w values themselves (a w far
    // from 0 with small steps keeps them); vW is w, 1 over that plane. The pixel the steps are taken
    // from: for the top vertex (the leftmost of two) of the triangle cut to the drawing rectangle's
    // columns (pc.bump.z: the first and the past-last one; its rows do not cut), the even column of the
    // pair holding its first pixel and the third row of the 4-row band holding it, no higher than the
    // third row of the band holding the rectangle's first row where that is below the target's top
    // (pc.bump.w); kept on the target and left of and above the cut triangle's last column and row.
    hle_glsl_put(&o,
                 "void main() {\n"
                 "  vec4 c0 = gl_in[0].gl_Position, c1 = gl_in[1].gl_Position, c2 = gl_in[2].gl_Position;\n"
                 "  float slope = -1.0;\n"
                 "  if (c0.w > 0.0 && c1.w > 0.0 && c2.w > 0.0) {\n"
                 "    vec2 px = iPx[0], size = abs(2.0 / px);\n"
                 "    vec2 s0 = round((c0.xy / c0.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0,\n"
                 "         s1 = round((c1.xy / c1.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0,\n"
                 "         s2 = round((c2.xy / c2.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0;\n"
                 "    R q0 = R(1.0) / R(c0.w);\n"
                 "    R2 dq = R2(R(c0.w) - R(c1.w), R(c0.w) - R(c2.w)) / (R(c0.w) * R2(c1.w, c2.w));\n"
                 "    R2 e1 = R2(s1 - s0), e2 = R2(s2 - s0);\n"
                 "    R det = e1.x * e2.y - e2.x * e1.y;\n"
                 "    if (det != R(0.0)) {\n"
                 "      R2 qg = R2(dq.x * e2.y - dq.y * e1.y, dq.y * e1.x - dq.x * e2.x) / det;\n"
                 "      vec2 cols = %s;\n"
                 "      float row0 = %s;\n"
                 "      vec2 cut[5], nxt[5];\n"
                 "      cut[0] = s0; cut[1] = s1; cut[2] = s2;\n"
                 "      int n = 3;\n"
                 "      for (int e = 0; e < 2; e++) {\n"
                 "        int m = 0;\n"
                 "        for (int i = 0; i < n; i++) {\n"
                 "          vec2 a = cut[i], b = cut[(i + 1) %% n];\n"
                 "          float da = e == 0 ? a.x - cols.x : cols.y - a.x, db = e == 0 ? b.x - cols.x : cols.y - b.x;\n"
                 "          if (da >= 0.0) { nxt[m] = a; m++; }\n"
                 "          if ((da >= 0.0) != (db >= 0.0)) { nxt[m] = a + (b - a) * (da / (da - db)); m++; }\n"
                 "        }\n"
                 "        n = m;\n"
                 "        for (int i = 0; i < n; i++) cut[i] = nxt[i];\n"
                 "      }\n"
                 "      if (n == 0) { cut[0] = s0; cut[1] = s1; cut[2] = s2; n = 3; }\n"
                 "      vec2 p = cut[0], bot = cut[0];\n"
                 "      for (int i = 1; i < n; i++) {\n"
                 "        if (cut[i].y < p.y || (cut[i].y == p.y && cut[i].x < p.x)) p = cut[i];\n"
                 "        bot = max(bot, cut[i]);\n"
                 "      }\n"
                 "      vec2 hi = min(floor(bot - 0.5), size - 1.0);\n"
                 "      vec2 t = vec2(floor(ceil(p.x - 0.5) / 2.0) * 2.0, floor((p.y - 0.5) / 4.0) * 4.0 + 2.0);\n"
                 "      if (row0 > 0.0) t.y = max(t.y, floor(row0 / 4.0) * 4.0 + 2.0);\n"
                 "      p = max(min(t, hi), vec2(0.0)) + 0.5;\n"
                 "      R qp = q0 + dot(qg, R2(p - s0));\n"
                 "      slope = float(max(abs(qg.x / (qp * (qp + qg.x))), abs(qg.y / (qp * (qp + qg.y)))));\n"
                 "    }\n"
                 "  }\n"
                 "  for (int i = 0; i < 3; i++) {\n"
                 "    gl_Position = gl_in[i].gl_Position;\n"
                 "    vWs = vec2(slope, %s);\n",
                 clip ? "vec2(pc.bump.z & 0xFFFFu, pc.bump.z >> 16)" : "vec2(0.0, size.x)",
                 clip ? "float(pc.bump.w)" : "0.0", wrap ? "1.0" : "0.0");
    hle_gs_pass_copy(&o, k, varyings, "i", "i");
    hle_glsl_put(&o, "    EmitVertex();\n  }\n  EndPrimitive();\n}\n");
    return hle_glsl_out_done(&o);
}
