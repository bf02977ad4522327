// Cylinder wrapping of texture coordinates.
#include "hw/xbox/hle/shader/cylwrap.h"

#include "hw/xbox/hle/shader/gs_pass.h"

// Builds the GLSL that keeps texture coordinates on the short way round a cylinder.
// hle_cylwrap_bits makes one stage's share of the mask, and hle_cylwrap_main turns the mask into
// statements that move vertices 1 and 2. hle_cylwrap_glsl puts those statements in a pass-through
// geometry shader, ahead of the copies they affect.
#define MODE_WRAP 1u   // the address register's repeating mode

uint32_t hle_cylwrap_bits(uint32_t s, uint32_t u, uint32_t v, uint32_t wrap)
{
    // Stage 2 with both wrap bits set but only u repeating gives 1, shifted to 0x10.
    uint32_t bits = (u == MODE_WRAP && (wrap & 1) ? 1u : 0u) | (v == MODE_WRAP && (wrap & 2) ? 2u : 0u);
    return bits << (2 * s);
}

void hle_cylwrap_main(HleGlslOut *o, uint32_t varyings, uint32_t cyl)
{
    static const char k_axis[2] = {'x', 'y'};
    for (uint32_t s = 0; s < 4; s++) {
        if (!(cyl & HLE_CYLWRAP_STAGE(s)) || !(varyings >> (2 + s) & 1))
            continue;
        hle_glsl_put(o, "  for (int i = 0; i < 3; i++) iTex%u[i] = iTex%uIn[i];\n", s, s);
        for (uint32_t a = 0; a < 2; a++) {
            if (!(cyl >> (2 * s + a) & 1))
                continue;
            // Vertex 0 is the reference and stays put. With 0.1 there and 0.9 here, d is 0.8,
            // floor(1.3) is 1 and 0.9 becomes -0.1.
            for (int v = 1; v < 3; v++)
                hle_glsl_put(o, "  { float d = iTex%u[%d].%c - iTex%u[0].%c; iTex%u[%d].%c -= abs(d) > 0.5 ? "
                                "floor(d + 0.5) : 0.0; }\n",
                             s, v, k_axis[a], s, k_axis[a], s, v, k_axis[a]);
        }
    }
}

size_t hle_cylwrap_glsl(const HleVshKey *k, uint32_t varyings, uint32_t cyl, char *out, size_t size)
{
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    hle_glsl_put(&o, "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n");
    varyings = hle_gs_pass_decl(&o, k, varyings, cyl);
    hle_glsl_put(&o, "void main() {\n");
    hle_cylwrap_main(&o, varyings, cyl);
    hle_glsl_put(&o, "  for (int i = 0; i < 3; i++) {\n    gl_Position = gl_in[i].gl_Position;\n");
    hle_gs_pass_copy(&o, k, varyings, "i", "i");
    hle_glsl_put(&o, "    EmitVertex();\n  }\n  EndPrimitive();\n}\n");
    return hle_glsl_out_done(&o);
}
