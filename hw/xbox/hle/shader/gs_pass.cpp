// What a geometry stage hands on.
#include "hw/xbox/hle/shader/gs_pass.h"

#include "hw/xbox/hle/shader/cylwrap.h"

// Generates the GLSL with which a geometry stage passes vertex values through to the pixel shader.
// The table's index is the varying's location and the bit that selects it in the callers' mask.
// The declarations come first in the shader; inside main, the copy text hands on one input vertex
// unchanged and the blend text makes a new vertex between two. All three settle vW from the same
// key, so the names assigned match those declared.
const HleGsVarying k_hle_gs_varyings[HLE_GS_VARYINGS] = {
    {"vec4", "Diffuse", true}, {"vec4", "Specular", true}, {"vec4", "Tex0", false}, {"vec4", "Tex1", false},
    {"vec4", "Tex2", false},   {"vec4", "Tex3", false},    {"float", "Fog", false},  {"vec4", "Back0", true},
    {"vec4", "Back1", true},   {"vec2", "W", false},
};

// The locations passed on: vW's with w-buffered depth.
static uint32_t passed(const HleVshKey *k, uint32_t varyings)
{
    // Bit 9 is the table's W entry: the key alone decides it, whatever the caller's mask says.
    return k->w_depth & 3 ? varyings | 1u << 9 : varyings & ~(1u << 9);
}

uint32_t hle_gs_pass_decl(HleGlslOut *o, const HleVshKey *k, uint32_t varyings, uint32_t cyl)
{
    varyings = passed(k, varyings);
    for (uint32_t i = 0; i < HLE_GS_VARYINGS; i++) {
        if (!(varyings >> i & 1))
            continue;
        const char *flat = k->flat && k_hle_gs_varyings[i].shaded ? "flat " : "";
        const char *type = k_hle_gs_varyings[i].type, *name = k_hle_gs_varyings[i].name;
        // A cylinder-wrapped stage's input takes another name, and a writable global array takes
        // the usual one: stage 1 (i = 3) gives iTex1In[] and iTex1[3]. The shader must fill that
        // array before the copy or blend text reads it.
        if (i >= 2 && i < 6 && (cyl & HLE_CYLWRAP_STAGE(i - 2)))
            hle_glsl_put(o, "layout(location = %u) in %s i%sIn[];\n%s i%s[3];\n", i, type, name, type, name);
        else
            hle_glsl_put(o, "layout(location = %u) %sin %s i%s[];\n", i, flat, type, name);
        hle_glsl_put(o, "layout(location = %u) %sout %s v%s;\n", i, flat, type, name);
    }
    // Bit 16 gives Zr at location 13, bit 32 Zside at 14. Both are linear on screen, except a Zr
    // holding w-buffered depth.
    for (uint32_t i = 0; i < 2; i++)
        if (k->w_depth & (HLE_ZR_FRAG << i))
            hle_glsl_put(o, "layout(location = %u) %sin vec2 i%s[];\nlayout(location = %u) %sout vec2 v%s;\n", 13 + i,
                         i == 0 && (k->w_depth & HLE_ZR_W) ? "" : "noperspective ", i ? "Zside" : "Zr", 13 + i,
                         i == 0 && (k->w_depth & HLE_ZR_W) ? "" : "noperspective ", i ? "Zside" : "Zr");
    return varyings;
}

// fc and at are GLSL index expressions; flat colours come from fc, so every emitted vertex agrees.
void hle_gs_pass_copy(HleGlslOut *o, const HleVshKey *k, uint32_t varyings, const char *fc, const char *at)
{
    varyings = passed(k, varyings);
    for (uint32_t i = 0; i < HLE_GS_VARYINGS; i++)
        if (varyings >> i & 1)
            hle_glsl_put(o, "  v%s = i%s[%s];\n", k_hle_gs_varyings[i].name, k_hle_gs_varyings[i].name,
                         k->flat && k_hle_gs_varyings[i].shaded ? fc : at);
    if (k->w_depth & HLE_ZR_FRAG)
        hle_glsl_put(o, "  vZr = iZr[%s];\n", at);
    if (k->w_depth & HLE_ZR_PRIM)
        hle_glsl_put(o, "  vZside = iZside[%s];\n", at);
}

void hle_gs_pass_blend(HleGlslOut *o, const HleVshKey *k, uint32_t varyings, const char *fc, const char *a,
                       const char *b, const char *m, const char *s)
{
    varyings = passed(k, varyings);
    for (uint32_t i = 0; i < HLE_GS_VARYINGS; i++) {
        if (!(varyings >> i & 1))
            continue;
        const char *n = k_hle_gs_varyings[i].name;
        if (k->flat && k_hle_gs_varyings[i].shaded)
            hle_glsl_put(o, "  v%s = i%s[%s];\n", n, n, fc);
        else
            hle_glsl_put(o, "  v%s = %s.x * i%s[%s] + %s.y * i%s[%s];\n", n, m, n, a, m, n, b);
    }
    for (uint32_t i = 0; i < 2; i++)
        if (k->w_depth & (HLE_ZR_FRAG << i)) {
            // The weights must follow the declared interpolation: s for noperspective values, m
            // for perspective ones.
            const char *n = i ? "Zside" : "Zr", *wt = i == 0 && (k->w_depth & HLE_ZR_W) ? m : s;
            hle_glsl_put(o, "  v%s = %s.x * i%s[%s] + %s.y * i%s[%s];\n", n, wt, n, a, wt, n, b);
        }
}
