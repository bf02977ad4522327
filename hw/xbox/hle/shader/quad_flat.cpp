// Flat quads as the chip draws them.
#include "hw/xbox/hle/shader/quad_flat.h"

#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/gs_pass.h"

// Builds the shader text in out through one HleGlslOut, unrolling the three corners into
// straight-line GLSL with constant indices; overflow shows only in the final result.
size_t hle_quad_flat_glsl(const HleVshKey *k, uint32_t varyings, char *out, size_t size)
{
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    hle_glsl_put(&o, "#version 450\nlayout(lines_adjacency) in;\nlayout(triangle_strip, max_vertices = 3) out;\n");
    hle_gs_pass_decl(&o, k, varyings);
    hle_glsl_put(&o, "void main() {\n");
    for (int i = 0; i < 3; i++) {
        char at[2] = {(char)('0' + i), 0};   // place i of the input
        hle_glsl_put(&o, "  gl_Position = gl_in[%d].gl_Position;\n", i);
        // EmitVertex leaves outputs undefined, so place 3's flat varyings are written again for
        // each corner.
        hle_gs_pass_copy(&o, k, varyings, "3", at);
        hle_glsl_put(&o, "  EmitVertex();\n");
    }
    hle_glsl_put(&o, "}\n");
    return hle_glsl_out_done(&o);
}
