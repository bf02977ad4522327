// Texture coordinates by per-triangle planes.
#include "hw/xbox/hle/shader/tie_planes.h"

#include "hw/xbox/hle/shader/cylwrap.h"
#include "hw/xbox/hle/shader/gs_pass.h"

// The depth plane of the triangle (a2 its anchor): z is vW over clip w, x 2^64 as vW.y carries it, where
// a tiny depth's differences stay normal floats; 2^-62 there is the smallest normal float, 2^-126.
static void z_plane(HleGlslOut *o, bool zplane) {
    if (!zplane)
        return;
    hle_glsl_put(o, "  vec4 zp;\n"
                    "  { float z = iW[a2].y / gl_in[a2].gl_Position.w, d1 = iW[a0].y / gl_in[a0].gl_Position.w - z,\n"
                    "          d2 = iW[a1].y / gl_in[a1].gl_Position.w - z;\n"
                    "    bool f1 = d1 != 0.0 && abs(d1) < 2.168404344971009e-19, f2 = d2 != 0.0 && abs(d2) < 2.168404344971009e-19;\n"
                    "    zp = vec4(z, f1 ? 0.0 : d1, f2 ? 0.0 : d2, f1 || f2 ? 1.0 : 0.0); }\n");
}

static void z_plane_put(HleGlslOut *o, bool zplane) {
    if (zplane)
        hle_glsl_put(o, "    vZp = zp; vZb = vec2(i == a0 ? 1.0 : 0.0, i == a1 ? 1.0 : 0.0);\n");
}

size_t hle_tie_planes_glsl(const HleVshKey *k, uint32_t varyings, unsigned stages, bool quads, uint32_t cyl,
                           bool zplane, char *out, size_t size) {
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    hle_glsl_put(&o, "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n");
    varyings = hle_gs_pass_decl(&o, k, varyings, cyl);
    zplane = zplane && (varyings >> 9 & 1);
    if (zplane)
        hle_glsl_put(&o, "layout(location = 29) flat out vec4 vZp;\nlayout(location = 30) noperspective out vec2 vZb;\n");
    if (!stages) {
        // The depth plane alone.
        hle_glsl_put(&o, "void main() {\n");
        hle_cylwrap_main(&o, varyings, cyl);
        hle_glsl_put(&o, "  int a0 = %s, a1 = (a0 + 1) %% 3, a2 = (a0 + 2) %% 3;\n",
                     quads ? "(gl_PrimitiveIDIn & 1) != 0 ? 1 : 0" : "0");
        z_plane(&o, zplane);
        hle_glsl_put(&o, "  for (int i = 0; i < 3; i++) {\n    gl_Position = gl_in[i].gl_Position;\n");
        z_plane_put(&o, zplane);
        hle_gs_pass_copy(&o, k, varyings, "i", "i");
        hle_glsl_put(&o, "    EmitVertex();\n  }\n  EndPrimitive();\n}\n");
        return hle_glsl_out_done(&o);
    }
    hle_glsl_put(&o, "layout(location = 10) flat in vec2 iPx[];\nlayout(location = 28) flat out vec4 vTpAt;\n");
    for (unsigned s = 0; s < 4; s++)
        if (stages >> s & 1)
            hle_glsl_put(&o, "layout(location = %u) flat out vec4 vTp%uA;\nlayout(location = %u) flat out vec4 vTp%uX;\n"
                             "layout(location = %u) flat out vec4 vTp%uY;\n",
                         16 + 3 * s, s, 17 + 3 * s, s, 18 + 3 * s, s);
    // The vertices in target pixels (y down, centres at .5, on the 1/16 pixel the vertex shader kept),
    // turned so that the chip's last one comes third: the planes are anchored at it.
    hle_glsl_put(&o, "void main() {\n");
    hle_cylwrap_main(&o, varyings, cyl);
    hle_glsl_put(&o, "  int a0 = %s, a1 = (a0 + 1) %% 3, a2 = (a0 + 2) %% 3;\n"
                     "  vec4 c0 = gl_in[a0].gl_Position, c1 = gl_in[a1].gl_Position, c2 = gl_in[a2].gl_Position;\n"
                     "  vec2 px = iPx[0];\n"
                     "  vec2 s0 = round((c0.xy / c0.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0,\n"
                     "       s1 = round((c1.xy / c1.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0,\n"
                     "       s2 = round((c2.xy / c2.w - vec2(-1.0, 1.0)) / px * 16.0) / 16.0;\n"
                     "  vec2 e1 = s0 - s2, e2 = s1 - s2;\n"
                     "  float det = e1.x * e2.y - e2.x * e1.y;\n"
                     "  bool on = c0.w > 0.0 && c0.w == c1.w && c0.w == c2.w && det != 0.0;\n"
                     "  vec4 at = vec4(s2, on ? 1.0 : 0.0, 0.0), pa[4], px_[4], py[4];\n",
                     quads ? "(gl_PrimitiveIDIn & 1) != 0 ? 1 : 0" : "0");
    // A stage the vertex stage leaves out gets zero planes (its coordinate is undefined either way).
    for (unsigned s = 0; s < 4; s++) {
        if (!(stages >> s & 1))
            continue;
        if (varyings >> (2 + s) & 1)
            hle_glsl_put(&o,
                         "  { vec4 a = iTex%u[a2], d1 = iTex%u[a0] - a, d2 = iTex%u[a1] - a;\n"
                         "    pa[%u] = a;\n"
                         "    px_[%u] = on ? (d1 * e2.y - d2 * e1.y) / det : vec4(0.0);\n"
                         "    py[%u] = on ? (d2 * e1.x - d1 * e2.x) / det : vec4(0.0); }\n",
                         s, s, s, s, s, s);
        else
            hle_glsl_put(&o, "  pa[%u] = px_[%u] = py[%u] = vec4(0.0);\n", s, s, s);
    }
    z_plane(&o, zplane);
    // Outputs are undefined after each vertex: every one is written again.
    hle_glsl_put(&o, "  for (int i = 0; i < 3; i++) {\n    gl_Position = gl_in[i].gl_Position;\n    vTpAt = at;\n");
    z_plane_put(&o, zplane);
    for (unsigned s = 0; s < 4; s++)
        if (stages >> s & 1)
            hle_glsl_put(&o, "    vTp%uA = pa[%u]; vTp%uX = px_[%u]; vTp%uY = py[%u];\n", s, s, s, s, s, s);
    hle_gs_pass_copy(&o, k, varyings, "i", "i");
    hle_glsl_put(&o, "    EmitVertex();\n  }\n  EndPrimitive();\n}\n");
    return hle_glsl_out_done(&o);
}

void hle_tie_planes_decl(HleGlslOut *o, unsigned stages, bool exact) {
    hle_glsl_put(o, "layout(location = 28) flat in vec4 vTpAt;\n");
    for (unsigned s = 0; s < 4; s++)
        if (stages >> s & 1)
            hle_glsl_put(o, "layout(location = %u) flat in vec4 vTp%uA;\nlayout(location = %u) flat in vec4 vTp%uX;\n"
                            "layout(location = %u) flat in vec4 vTp%uY;\n",
                         16 + 3 * s, s, 17 + 3 * s, s, 18 + 3 * s, s);
    // A driver may lower fma() to a multiply and an add, rounding twice, which tips exact ties the other
    // way. A float times a float is exact in a double, and so is the sum with a coordinate of the
    // magnitudes met here: one rounding to float per axis, as a fused multiply-add has. The two differ
    // by a few float steps of the largest term at most, so only a pixel whose s or t lies within 2^-20
    // of that term from a multiple of 1/4096 (a texel boundary of any texture) pays for the doubles.
    hle_glsl_put(o, "vec4 tiePlane(vec4 a, vec4 gx, vec4 gy, vec2 d) {\n"
                    "  vec4 c = fma(gy, vec4(d.y), fma(gx, vec4(d.x), a));\n");
    if (exact)
        hle_glsl_put(o, "  vec2 n = c.xy * 4096.0, m = max(abs(a.xy), max(abs(gx.xy * d.x), abs(gy.xy * d.y)));\n"
                        "  if (any(lessThanEqual(abs(n - round(n)), m * (4096.0 / 1048576.0)))) {\n"
                        "    vec4 x = vec4(dvec4(a) + dvec4(gx) * double(d.x));\n"
                        "    c = vec4(dvec4(x) + dvec4(gy) * double(d.y));\n  }\n");
    hle_glsl_put(o, "  return c;\n}\n");
}

void hle_tie_planes_eval(HleGlslOut *o, unsigned s, const char *name, const char *in) {
    hle_glsl_put(o, "  vec4 %s = %s;\n"
                    "  if (vTpAt.z != 0.0) {\n"
                    "    %s = tiePlane(vTp%uA, vTp%uX, vTp%uY, gl_FragCoord.xy - vTpAt.xy);\n"
                    "    tieGrid = 131072.0;\n  }\n",
                 name, in, name, s, s, s);
}
