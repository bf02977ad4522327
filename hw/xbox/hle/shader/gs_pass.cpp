// What a geometry stage hands on.
#include "hw/xbox/hle/shader/gs_pass.h"

// The varyings of the vertex shaders (glsl_iface.h) by location: type, name, and whether flat shading
// makes them flat.
struct Varying {
    const char *type, *name;
    bool shaded;
};
static const Varying k_varyings[] = {
    {"vec4", "Diffuse", true}, {"vec4", "Specular", true}, {"vec4", "Tex0", false}, {"vec4", "Tex1", false},
    {"vec4", "Tex2", false},   {"vec4", "Tex3", false},    {"float", "Fog", false},  {"vec4", "Back0", true},
    {"vec4", "Back1", true},   {"float", "W", false},
};

// The locations passed on: vW's with w-buffered depth.
static uint32_t passed(const HleVshKey *k, uint32_t varyings)
{
    return k->w_depth & 3 ? varyings | 1u << 9 : varyings & ~(1u << 9);
}

void hle_gs_pass_decl(HleGlslOut *o, const HleVshKey *k, uint32_t varyings)
{
    varyings = passed(k, varyings);
    for (uint32_t i = 0; i < sizeof k_varyings / sizeof k_varyings[0]; i++) {
        if (!(varyings >> i & 1))
            continue;
        const char *flat = k->flat && k_varyings[i].shaded ? "flat " : "";
        hle_glsl_put(o, "layout(location = %u) %sin %s i%s[];\nlayout(location = %u) %sout %s v%s;\n", i, flat,
                     k_varyings[i].type, k_varyings[i].name, i, flat, k_varyings[i].type, k_varyings[i].name);
    }
    for (uint32_t i = 0; i < 2; i++)
        if (k->w_depth & (HLE_ZR_FRAG << i))
            hle_glsl_put(o, "layout(location = %u) %sin vec2 i%s[];\nlayout(location = %u) %sout vec2 v%s;\n", 13 + i,
                         i == 0 && (k->w_depth & HLE_ZR_W) ? "" : "noperspective ", i ? "Zside" : "Zr", 13 + i,
                         i == 0 && (k->w_depth & HLE_ZR_W) ? "" : "noperspective ", i ? "Zside" : "Zr");
}

void hle_gs_pass_copy(HleGlslOut *o, const HleVshKey *k, uint32_t varyings, const char *fc, const char *at)
{
    varyings = passed(k, varyings);
    for (uint32_t i = 0; i < sizeof k_varyings / sizeof k_varyings[0]; i++)
        if (varyings >> i & 1)
            hle_glsl_put(o, "  v%s = i%s[%s];\n", k_varyings[i].name, k_varyings[i].name,
                         k->flat && k_varyings[i].shaded ? fc : at);
    if (k->w_depth & HLE_ZR_FRAG)
        hle_glsl_put(o, "  vZr = iZr[%s];\n", at);
    if (k->w_depth & HLE_ZR_PRIM)
        hle_glsl_put(o, "  vZside = iZside[%s];\n", at);
}
