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
    varyings = hle_gs_pass_decl(&o, k, varyings);
    // Half the width in pixels; the pixel scale in clip units from the vertex shader. The chip measures
    // a line's width against the length it estimates as the longer step plus half the shorter: a sloped
    // line is wider than the width asks, by up to a half at 45 degrees. It puts its lines a 32nd of a
    // pixel (half the step its vertex positions keep) right of the device's: that settles, as it does,
    // the pixels whose centres lie on a line's edge. A smooth line counts points of each pixel instead,
    // so it stays where it is, drawn a pixel wider on every side for the pixels it partly covers; each
    // corner carries its place across and along the line in pixels, the length and the half width.
    hle_glsl_put(&o, "layout(location = 10) flat in vec2 iPx[];\nconst float half_w = %.6f, pad = %s;\n"
                     "const vec2 nudge = vec2(%s, 0.0);\nfloat cover_len = 0.0, cover_hw = 0.0;\nint fc = 0;\n",
                 (double)width8 / 16.0, smooth ? "1.0" : "0.0", smooth ? "0.0" : "0.03125");
    if (smooth)
        hle_glsl_put(&o, "layout(location = %u) noperspective out vec4 vCover;\n", HLE_COVER_LOCATION);
    // A corner at place t along the line (0 at its first end, 1 at its second), moved across it by off
    // (clip units per w): its position and the varyings as the line itself has them there. Past an end
    // that reaches behind the eye (a short line with w far apart) it takes that end's.
    hle_glsl_put(&o, "vec4 pa, pb;\nint ia, ib;\n"
                     "void corner(float t, vec2 off, vec2 at) {\n"
                     "  vec2 s = vec2(1.0 - t, t), m = s / vec2(pa.w, pb.w);\n"
                     "  bool past = !(m.x + m.y > 0.0);\n"
                     "  if (past) { s = vec2(t < 0.5 ? 1.0 : 0.0, t < 0.5 ? 0.0 : 1.0); m = s / vec2(pa.w, pb.w); }\n"
                     "  m /= m.x + m.y;\n"
                     "  vec4 p = m.x * pa + m.y * pb;\n"
                     "  vec2 xy = past ? mix(pa.xy / pa.w, pb.xy / pb.w, t) * p.w : p.xy;\n"
                     "  gl_Position = vec4(xy + off * p.w, p.zw);\n");
    if (smooth)
        hle_glsl_put(&o, "  vCover = vec4(at, cover_len, cover_hw);\n");
    // Flat colours are the face's: the vertex at place fc colours it (the first, but for outlines).
    hle_gs_pass_blend(&o, k, varyings, "fc", "ia", "ib", "m", "s");
    // A rectangle from end to end, as wide as the line across it. The nudge and a smooth line's padding
    // move its corners, not what the line carries: a pixel takes the depth and colours of the place on
    // the line its centre lies across from.
    hle_glsl_put(&o, "  EmitVertex();\n}\n"
                     "void edge(int a, int b) {\n"
                     "  pa = gl_in[a].gl_Position;\n  pb = gl_in[b].gl_Position;\n  ia = a;\n  ib = b;\n"
                     "  if (!(pa.w > 0.0) || !(pb.w > 0.0)) return;\n"
                     "  vec2 px = iPx[0], d = (pb.xy / pb.w - pa.xy / pa.w) / px, ad = abs(d);\n"
                     "  float len = length(d);\n"
                     "  float hw = len > 0.0 ? half_w * (max(ad.x, ad.y) + 0.5 * min(ad.x, ad.y)) / len : half_w;\n"
                     "  float w = hw + pad;\n"
                     "  vec2 u = len > 0.0 ? d / len : vec2(0.0), off = vec2(-u.y, u.x) * w * px;\n"
                     "  float along = dot(nudge, u);\n"
                     "  vec2 side = (nudge - along * u) * px;\n"
                     "  float t0 = len > 0.0 ? (along - pad) / len : 0.0, t1 = len > 0.0 ? 1.0 + (along + pad) / len : 1.0;\n"
                     "  cover_len = len;\n  cover_hw = hw;\n"
                     "  corner(t0, side - off, vec2(-w, -pad));\n  corner(t0, side + off, vec2(w, -pad));\n"
                     "  corner(t1, side - off, vec2(-w, len + pad));\n  corner(t1, side + off, vec2(w, len + pad));\n"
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

size_t hle_smooth_tris_glsl(const HleVshKey *k, uint32_t varyings, char *out, size_t size) {
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    uint32_t n = k->w_depth & 3 ? 10 : 9;
    hle_glsl_put(&o, "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
                     "layout(location = 10) flat in vec2 iPx[];\n"
                     "layout(location = %u) noperspective out vec4 vCover;\n",
                 HLE_COVER_LOCATION);
    varyings = hle_gs_pass_decl(&o, k, varyings);
    bool zr_persp = k->w_depth & HLE_ZR_W;
    // Each corner moves out along both its edges' normals by a pixel (at most 8 pixels along a sharp
    // corner's bisector), so that every pixel a point of which the triangle covers is drawn. The moved
    // corner is a blend of the three in clip space: its weights, the screen barycentrics over w, keep
    // depth and perspective-correct varyings on the triangle's own planes; screen-linear ones take the
    // barycentrics. It carries its distances in pixels inside the three edges for the pixel shader.
    hle_glsl_put(&o, "float cr(vec2 a, vec2 b) { return a.x * b.y - a.y * b.x; }\n"
                     "void main() {\n"
                     "  vec2 px = iPx[0], s[3];\n"
                     "  bool front = true;\n"
                     "  for (int i = 0; i < 3; i++) {\n"
                     "    vec4 p = gl_in[i].gl_Position;\n"
                     "    front = front && p.w > 0.0;\n"
                     "    s[i] = (p.xy / p.w - vec2(-1.0, 1.0)) / px;\n"
                     "  }\n"
                     "  float area = cr(s[1] - s[0], s[2] - s[0]);\n"
                     "  if (!(area != 0.0)) return;\n"
                     "  float sg = area > 0.0 ? 1.0 : -1.0;\n"
                     "  vec2 nin[3];\n"
                     "  for (int j = 0; j < 3; j++) {\n"
                     "    vec2 d = normalize(s[(j + 1) %% 3] - s[j]);\n"
                     "    nin[j] = sg * vec2(-d.y, d.x);\n"
                     "  }\n"
                     "  for (int i = 0; i < 3; i++) {\n"
                     "    vec2 na = -nin[(i + 2) %% 3], nb = -nin[i];\n"
                     "    vec2 q = front ? s[i] + (na + nb) / max(1.0 + dot(na, nb), 0.125) : s[i];\n"
                     "    float b1 = cr(q - s[0], s[2] - s[0]) / area, b2 = cr(s[1] - s[0], q - s[0]) / area;\n"
                     "    vec3 b = vec3(1.0 - b1 - b2, b1, b2);\n"
                     "    vec3 m = front ? b / vec3(gl_in[0].gl_Position.w, gl_in[1].gl_Position.w, gl_in[2].gl_Position.w)\n"
                     "                   : vec3(i == 0, i == 1, i == 2);\n"
                     "    m /= m.x + m.y + m.z;\n"
                     "    gl_Position = m.x * gl_in[0].gl_Position + m.y * gl_in[1].gl_Position + m.z * gl_in[2].gl_Position;\n"
                     "    vCover = front ? vec4(dot(q - s[0], nin[0]), dot(q - s[1], nin[1]), dot(q - s[2], nin[2]), 0.0)\n"
                     "                   : vec4(65536.0);\n");
    for (uint32_t i = 0; i < n; i++)
        if (varyings >> i & 1) {
            if (k->flat && k_hle_gs_varyings[i].shaded)
                hle_glsl_put(&o, "    v%s = i%s[0];\n", k_hle_gs_varyings[i].name, k_hle_gs_varyings[i].name);
            else
                hle_glsl_put(&o, "    v%s = m.x * i%s[0] + m.y * i%s[1] + m.z * i%s[2];\n", k_hle_gs_varyings[i].name,
                             k_hle_gs_varyings[i].name, k_hle_gs_varyings[i].name, k_hle_gs_varyings[i].name);
        }
    for (uint32_t i = 0; i < 2; i++)
        if (k->w_depth & (HLE_ZR_FRAG << i)) {
            const char *nm = i ? "Zside" : "Zr", *wt = i == 0 && zr_persp ? "m" : "b";
            hle_glsl_put(&o, "    v%s = %s.x * i%s[0] + %s.y * i%s[1] + %s.z * i%s[2];\n", nm, wt, nm, wt, nm, wt, nm);
        }
    hle_glsl_put(&o, "    EmitVertex();\n  }\n  EndPrimitive();\n}\n");
    return hle_glsl_out_done(&o);
}
