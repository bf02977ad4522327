// Fixed-function shaders.
#include "hw/xbox/hle/shader/ff_gen.h"

#include <cstddef>
#include <cstdio>

#include "hw/xbox/hle/shader/coverage.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/tie_planes.h"

// Writes the GLSL text of a vertex and a pixel shader that reproduce fixed-function transform,
// lighting and texture stages. Key fields choose which lines are emitted, so most state costs
// nothing at run time; what varies by draw is read from the push block pc and the constant array
// f. The vertex shader works out eye position, colours, fog distance and texture coordinates in
// that order, since each may use the one before. The pixel shader then runs the stages over cur
// and tmp and finishes with fog, tests and blending. Both sides must agree on the varying
// locations: 0 and 1 colours, 2 to 5 coordinates, 6 fog.
static_assert(offsetof(HleFfVsKey, stages) == 0x10 && offsetof(HleFfVsKey, light_kind) == 0x14 &&
              offsetof(HleFfVsKey, material_src) == 0x20 && offsetof(HleFfVsKey, depth_clamp) == 0x2A);
// A field added ahead of these moves them and stops the build, so the key layout cannot shift
// unnoticed.
static_assert(offsetof(HleFfPsKey, stage_count) == 0xA0 && offsetof(HleFfPsKey, fb) == 0xAA);


// two_side (pixel shader): the front colours come in as vDiffuseIn and vSpecularIn beside the back ones;
// renamed: they come in under those names alone (the shader makes its own vDiffuse from them).
static void ff_varyings(HleGlslOut *o, bool flat, const char *dir, bool affine = false, bool two_side = false,
                        bool renamed = false) {
    // flat wins over affine: a flat colour is not interpolated, so how it would be interpolated no
    // longer matters.
    const char *f = flat ? "flat " : affine ? "noperspective " : "";
    const char *in = two_side || renamed ? "In" : "";
    hle_glsl_put(o, "layout(location = 0) %s%s vec4 vDiffuse%s;\nlayout(location = 1) %s%s vec4 vSpecular%s;\n", f,
                 dir, in, f, dir, in);
    // The vertex shader below does not write locations 7 and 8, so a two-sided pixel shader needs
    // another stage in front of it that does.
    if (two_side)
        hle_glsl_put(o, "layout(location = 7) %s%s vec4 vBack0;\nlayout(location = 8) %s%s vec4 vBack1;\n", f, dir, f,
                     dir);
}

// Vertex shader ------------------------------------------------------------------------------------------

static void light(HleGlslOut *o, const HleFfVsKey *k, unsigned i, bool normal) {
    // Each light takes seven slots from f[20]: diffuse, specular and ambient colour, position,
    // direction, then range, falloff and attenuation, and last the quadratic term with the two
    // cone cosines. Light 7 starts at 69 and ends at 75, just below the texture matrices at 76, so
    // neither the stride nor the limit of eight lights can grow without moving those.
    unsigned b = 20 + 7 * i;
    uint8_t kind = k->light_kind[i];
    hle_glsl_put(o, "  { vec3 l; float att;\n");
    if (kind == 3) {
        hle_glsl_put(o, "    l = normalize(-f[%u].xyz); att = 1.0;\n", b + 4);
    } else {
        // Past the range the light gives nothing; within it the attenuation is 1 / (a + b * dist +
        // c * dist * dist). The 1e-6 floors keep a vertex at the light's own position, or all-zero
        // factors, from dividing by zero.
        hle_glsl_put(o,
                     "    vec3 d = f[%u].xyz - ePos; float dist = length(d); l = d / max(dist, 1e-6);\n"
                     "    att = dist > f[%u].x ? 0.0 : 1.0 / max(f[%u].z + f[%u].w * dist + f[%u].x * dist * dist, 1e-6);\n",
                     b + 3, b + 5, b + 5, b + 5, b + 6);
        // The cone is full above the inner cosine ct and dark at or below the outer cosine cp,
        // with a power ramp between. For ct 0.9, cp 0.7 and rho 0.8 the ramp's base is 0.5, raised
        // to the falloff.
        if (kind == 2)
            hle_glsl_put(o,
                         "    float rho = dot(-l, normalize(f[%u].xyz)), ct = f[%u].y, cp = f[%u].z;\n"
                         "    att *= rho > ct ? 1.0 : rho <= cp ? 0.0 :\n"
                         "        pow(clamp((rho - cp) / max(ct - cp, 1e-6), 0.0, 1.0), f[%u].y);\n",
                         b + 4, b + 6, b + 6, b + 5);
    }
    // Without a normal in the vertex format nl is 0, so the light adds its ambient part alone; the
    // specular line below is guarded by nl too.
    hle_glsl_put(o, "    float nl = %s;\n", normal ? "max(dot(eN, l), 0.0)" : "0.0");
    hle_glsl_put(o, "    asum += f[%u].rgb * att;\n    dsum += f[%u].rgb * nl * att;\n", b + 2, b);
    // The guard on nl matters because the half vector can still face the normal when the light
    // itself is behind the surface. V and the three sums must already be declared in main.
    if (k->specular)
        hle_glsl_put(o, "    if (nl > 0.0) ssum += f[%u].rgb * pow(max(dot(eN, normalize(l + V)), 0.0), f[16].x) * att;\n",
                     b + 1);
    hle_glsl_put(o, "  }\n");
}

// px adds the viewport scale as a flat varying at location 10. Counts in the key are clamped to
// what the locations and constant slots can hold. The result is the length of the text as
// hle_glsl_out_done reports it.
size_t hle_ff_vs_glsl(const HleFfVsKey *k, char *out, size_t size, bool px) {
    HleGlslOut ob;
    HleGlslOut *o = &ob;
    hle_glsl_out_init(o, out, size);
    uint32_t fvf = k->fvf;
    // The whole position field is compared, not bit 4 alone: the codes 6 and 12 contain that bit
    // as well but are not pretransformed.
    bool pretrans = (fvf & 0x0E) == 4;
    bool normal = fvf & 0x10, psize = fvf & 0x20, diffuse = fvf & 0x40, specular = fvf & 0x80;
    unsigned tex_count = (fvf >> 8) & 15;
    if (tex_count > 4)
        tex_count = 4;
    unsigned stages = k->stages > 4 ? 4 : k->stages;
    unsigned weights = k->skin_weights > 4 ? 4 : k->skin_weights;
    unsigned lights = k->light_count > 8 ? 8 : k->light_count;
    bool gen_or_matrix = false;
    for (unsigned i = 0; i < stages; i++)
        gen_or_matrix |= (k->texgen[i] >= 1 && k->texgen[i] <= 4) || (k->tex_matrix[i] & 15);
    // The constant block is needed once something asks for eye space, a texture matrix or point
    // sizes; otherwise pc.mvp is enough. Pretransformed vertices have no eye space, so only point
    // sizes bring it in. Code below may name f[] only where this holds, which both xform and lit
    // imply.
    bool need_ff = pretrans ? k->point_mode != 0
                            : k->lighting || weights || k->point_mode || k->fog_source == 1 || k->fog_source == 2 ||
                                  gen_or_matrix;
    bool xform = need_ff && !pretrans;
    bool lit = k->lighting && xform;

    hle_glsl_put(o, "#version 450\n");
    hle_glsl_push_block(o);
    if (need_ff)
        hle_glsl_put(o, "layout(set = 1, binding = 0, std140) uniform FfConst { vec4 f[%u]; };\n", HLE_FF_CONST_SLOTS);
    hle_glsl_put(o, "layout(location = 0) in vec4 iPos;\n");
    if (normal)
        hle_glsl_put(o, "%s", k->packed_normal ? "layout(location = 1) in uvec2 iNormalP;\n"
                                               : "layout(location = 1) in vec3 iNormal;\n");
    if (diffuse)
        hle_glsl_put(o, "layout(location = 2) in vec4 iDiffuse;\n");
    if (specular)
        hle_glsl_put(o, "layout(location = 3) in vec4 iSpecular;\n");
    for (unsigned i = 0; i < tex_count; i++)
        hle_glsl_put(o, "layout(location = %u) in vec4 iTex%u;\n", 4 + i, i);
    if (xform && weights)
        hle_glsl_put(o, "layout(location = 8) in vec4 iWeight;\n");
    if (k->point_mode && psize)
        hle_glsl_put(o, "layout(location = 9) in float iPSize;\n");
    ff_varyings(o, k->flat, "out");
    for (unsigned i = 0; i < stages; i++)
        hle_glsl_put(o, "layout(location = %u) out vec4 vTex%u;\n", 2 + i, i);
    hle_glsl_put(o, "layout(location = 6) out float vFog;\n");
    if (k->w_depth & 3)
        hle_glsl_put(o, "layout(location = 9) out vec2 vW;\n");
    if (px)
        hle_glsl_put(o, "layout(location = 10) flat out vec2 vPx;\n");
    hle_glsl_z_range_decl(o, k->w_depth, "out");
    if (xform)
        hle_glsl_put(o, "mat4 m4(int i) { return mat4(f[i], f[i + 1], f[i + 2], f[i + 3]); }\n");

    hle_glsl_put(o, "void main() {\n  vec3 ePos, eN;\n");
    const char *n = "vec3(0.0, 0.0, 1.0)";
    if (normal && k->packed_normal) {
        // The two 16-bit halves are joined into a signed int so that bitfieldExtract extends the
        // sign of each 11, 11 and 10-bit field. A first field of 0x3FF gives 1.0, and 0x7FF gives
        // -1/1023.
        hle_glsl_put(o, "  int np = int(iNormalP.x | (iNormalP.y << 16u));\n"
                        "  vec3 nrm = vec3(float(bitfieldExtract(np, 0, 11)) / 1023.0,\n"
                        "                  float(bitfieldExtract(np, 11, 11)) / 1023.0,\n"
                        "                  float(bitfieldExtract(np, 22, 10)) / 511.0);\n");
        n = "nrm";
    } else if (normal) {
        n = "iNormal";
    }
    if (pretrans) {
        // iPos.w is the reciprocal of w, with 0 taken as w = 1. The position is multiplied by w
        // again so that the hardware's divide gives back the screen place while varyings are still
        // interpolated in perspective: 0.5 gives w = 2, and x * 2 / 2 is x.
        hle_glsl_put(o, "  float w = iPos.w == 0.0 ? 1.0 : 1.0 / iPos.w;\n"
                        "  vec2 scr = iPos.xy * pc.scr.xy + pc.scr.zw;\n");
        hle_glsl_screen_pos(o);
        hle_glsl_put(o, "  gl_Position = vec4(ndc * w, iPos.z * w, w);\n"
                        "  ePos = vec3(0.0);\n  eN = vec3(0.0, 0.0, -1.0);\n");
    } else if (!need_ff) {
        // There is no eye space on this path, so clip w stands in for the eye depth; the default
        // fog line below reads it as ePos.z.
        hle_glsl_put(o, "  gl_Position = pc.mvp * vec4(iPos.xyz, 1.0);\n"
                        "  ePos = vec3(0.0, 0.0, gl_Position.w);\n  eN = vec3(0.0, 0.0, -1.0);\n");
    } else {
        hle_glsl_put(o, "  vec4 p = vec4(iPos.xyz, 1.0);\n  vec3 n = %s;\n", n);
        if (!weights) {
            hle_glsl_put(o, "  ePos = (m4(0) * p).xyz;\n  eN = mat3(f[8].xyz, f[9].xyz, f[10].xyz) * n;\n");
        } else {
            // The first blend matrix shares slot 0 with the unskinned one. The others sit after
            // the texture matrices, because slots 4 to 7 hold the projection and 8 to 10 the
            // normal matrix.
            static const unsigned k_mat[4] = {0, 92, 96, 100};
            hle_glsl_put(o, "  float wl = 1.0;\n  vec4 eP4 = vec4(0.0);\n  vec3 en = vec3(0.0);\n");
            for (unsigned j = 0; j < weights; j++) {
                // wl starts at 1 and loses each explicit weight, so the implicit last matrix gets
                // the remainder: after 0.5 and 0.3 it weighs 0.2. Explicit weights are used as
                // given, without scaling them to a sum of 1.
                if (k->last_weight_implicit && j == weights - 1) {
                    hle_glsl_put(o, "  eP4 += wl * (m4(%u) * p);\n  en += wl * (mat3(m4(%u)) * n);\n", k_mat[j],
                                 k_mat[j]);
                } else {
                    hle_glsl_put(o,
                                 "  { float wi = iWeight[%u]; wl -= wi;\n"
                                 "    eP4 += wi * (m4(%u) * p);\n    en += wi * (mat3(m4(%u)) * n); }\n",
                                 j, k_mat[j], k_mat[j]);
                }
            }
            hle_glsl_put(o, "  ePos = eP4.xyz;\n  eN = en;\n");
        }
        if (k->normalize)
            hle_glsl_put(o, "  eN = normalize(eN);\n");
        hle_glsl_put(o, "  gl_Position = m4(4) * vec4(ePos, 1.0);\n");
    }

    if (k->point_mode) {
        // f[104] holds the default size, the minimum, the maximum and the distance scale; f[105]
        // holds the three attenuation factors and a final multiplier.
        hle_glsl_put(o, "  float ps = %s;\n", psize ? "iPSize" : "f[104].x");
        // With factors 0, 0, 1 and a distance of 4 the root term is 1/4, so size falls off with
        // distance. The floor of 1e-12 covers all-zero factors.
        if (k->point_mode == 2 && xform)
            hle_glsl_put(o, "  { float d = length(ePos);\n"
                            "    ps *= f[104].w * inversesqrt(max(f[105].x + f[105].y * d + f[105].z * d * d, 1e-12)); }\n");
        // The limits apply before the render scale from pc.flags, so they stay in unscaled pixels.
        // A scale field of 0 counts as 1.
        hle_glsl_put(o, "  gl_PointSize = clamp(ps, f[104].y, f[104].z) * f[105].w * "
                        "float(max((pc.flags >> 16) & 255u, 1u));\n");
    } else {
        // A key without point sizing can still reach a point draw (a transform program started past the
        // program memory has no program and takes this stage): one pixel, as the device needs a size.
        hle_glsl_put(o, "  gl_PointSize = 1.0;\n");
    }

    if (lit) {
        const char *k_default[4] = {"f[12]", "f[13]", "f[14]", "f[15]"};
        const char *src[4];
        // The order is diffuse, ambient, specular, emissive. A source that names a vertex colour
        // the format lacks falls back to the material constant in f[12] to f[15], so no undeclared
        // input is read.
        for (int s = 0; s < 4; s++) {
            uint8_t m = k->color_material ? k->material_src[s] : 0;
            src[s] = m == 1 && diffuse ? "iDiffuse" : m == 2 && specular ? "iSpecular" : k_default[s];
        }
        hle_glsl_put(o, "  vec4 D = %s, A = %s, S = %s, Em = %s;\n", src[0], src[1], src[2], src[3]);
        hle_glsl_put(o, "  vec3 V = %s;\n", k->local_viewer ? "normalize(-ePos)" : "vec3(0.0, 0.0, -1.0)");
        hle_glsl_put(o, "  vec3 dsum = vec3(0.0), ssum = vec3(0.0), asum = vec3(0.0);\n");
        for (unsigned i = 0; i < lights; i++)
            light(o, k, i, normal);
        // Light sums touch the colour channels only; alpha comes straight from the diffuse
        // material source.
        hle_glsl_put(o, "  vDiffuse = clamp(vec4(Em.rgb + f[11].rgb * A.rgb + asum * A.rgb + dsum * D.rgb, D.a), 0.0, 1.0);\n");
        if (k->specular)
            hle_glsl_put(o, "  vSpecular = clamp(vec4(ssum * S.rgb, S.a), 0.0, 1.0);\n");
        else
            hle_glsl_put(o, "  vSpecular = vec4(0.0);\n");
    } else {
        hle_glsl_put(o, "  vDiffuse = %s;\n  vSpecular = %s;\n", diffuse ? "iDiffuse" : "vec4(1.0)",
                     specular ? "iSpecular" : "vec4(0.0)");
    }

    hle_glsl_vertex_colour_steps(o, false);

    // With no specular colour in the vertex this is 1.0, the value of a vertex without fog.
    const char *spec_a = specular ? "iSpecular.a" : "1.0";
    // Source 3 takes the specular alpha for any vertex. Otherwise a pretransformed vertex uses its
    // w when a source is set, and a transformed one uses the distance from the eye for source 2 or
    // the depth along z. The pixel shader turns this into the fog factor.
    if (k->fog_source == 3)
        hle_glsl_put(o, "  vFog = %s;\n", spec_a);
    else if (pretrans)
        hle_glsl_put(o, "  vFog = %s;\n", k->fog_source ? "w" : spec_a);
    else
        hle_glsl_put(o, "  vFog = %s;\n", k->fog_source == 2 && xform ? "length(ePos)" : "abs(ePos.z)");

    for (unsigned i = 0; i < stages; i++) {
        uint8_t gen = k->texgen[i];
        unsigned src = k->tc_index[i] & 7;
        hle_glsl_put(o, "  { vec4 t;\n");
        // Generated coordinates need eye space. A transformed vertex has it whenever texgen is 1
        // to 4, as gen_or_matrix forces the constants in, so only pretransformed vertices fall
        // through to their own coordinates here.
        if (xform && gen == 1) {
            hle_glsl_put(o, "    t = vec4(eN, 1.0);\n");
        } else if (xform && gen == 2) {
            hle_glsl_put(o, "    t = vec4(ePos, 1.0);\n");
        } else if (xform && gen == 3) {
            hle_glsl_put(o, "    t = vec4(reflect(normalize(ePos), normalize(eN)), 1.0);\n");
        } else if (xform && gen == 4) {
            // Sphere mapping: a reflection of (0, 0, 1) gives m = 4 and lands at the centre, 0.5,
            // 0.5. At r.z = -1 m is 0, hence the floor.
            hle_glsl_put(o, "    vec3 r = reflect(normalize(ePos), normalize(eN));\n"
                            "    float m = 2.0 * sqrt(r.x * r.x + r.y * r.y + (r.z + 1.0) * (r.z + 1.0));\n"
                            "    t = vec4(r.xy / max(m, 1e-6) + 0.5, 0.0, 1.0);\n");
        } else if (src < tex_count) {
            // The vertex format gives each set two bits from bit 16 up, in the order 2, 3, 4 and 1
            // floats. Components that are absent become 0 and w becomes 1.
            static const char *const k_widen[4] = {"vec4(iTex%u.xy, 0.0, 1.0)", "vec4(iTex%u.xyz, 1.0)", "iTex%u",
                                                   "vec4(iTex%u.x, 0.0, 0.0, 1.0)"};
            hle_glsl_put(o, "    t = ");
            hle_glsl_put(o, k_widen[(fvf >> (16 + 2 * src)) & 3], src);
            hle_glsl_put(o, ";\n");
        } else {
            hle_glsl_put(o, "    t = vec4(0.0, 0.0, 0.0, 1.0);\n");
        }
        unsigned count = k->tex_matrix[i] & 15;
        // The low four bits count the matrix's output components and 0x10 asks for projection. The
        // pixel shader divides by w, so a projected count of 3 copies z into w, while an
        // unprojected count of up to 3 sets w to 1 and cancels the divide.
        if (xform && count) {
            hle_glsl_put(o, "    t = m4(%u) * t;\n", 76 + 4 * i);
            if (k->tex_matrix[i] & 0x10) {
                if (count <= 3)
                    hle_glsl_put(o, "    t.w = t.%c;\n", "xyz"[count - 1]);
            } else if (count <= 3) {
                hle_glsl_put(o, "    t.w = 1.0;\n");
            }
        }
        hle_glsl_put(o, "    vTex%u = t; }\n", i);
    }

    // Transformed positions go to screen space, through hle_glsl_screen_pos, and back to clip
    // space; pretransformed ones took that step earlier. A w near 0 cannot be divided by, so such
    // a vertex keeps its unadjusted s.
    if (!pretrans) {
        hle_glsl_put(o, "  { vec4 c = gl_Position;\n"
                        "    vec2 s = c.xy * pc.scr.xy + pc.scr.zw * c.w;\n"
                        "    if (abs(c.w) > 1e-20) {\n"
                        "  vec2 scr = s / c.w;\n");
        hle_glsl_screen_pos(o);
        hle_glsl_put(o, "      s = scr * c.w;\n    }\n"
                        "    gl_Position = vec4(s * pc.vp + vec2(-1.0, 1.0) * c.w, c.z, c.w); }\n");
    }
    hle_glsl_z_fixups(o, k->depth_clamp);
    // These outputs and hle_glsl_z_range_vs read gl_Position.z while it still counts from the near
    // end, so the reversal for HLE_Z_FROM_FAR must stay the last change to it.
    if (k->w_depth & 1)
        hle_glsl_w_output(o, "gl_Position.w");
    else if (k->w_depth & HLE_Z_FROM_FAR)
        hle_glsl_w_output(o, pretrans ? "gl_Position.z * (pc.zscale == uintBitsToFloat(0x33800000u) ? 16777216.0 : 16777215.0)"
                                      : "gl_Position.z * 16777215.0");
    else if (k->w_depth & 2)
        hle_glsl_w_output(o, "gl_Position.z / pc.zscale");
    if (px)
        hle_glsl_put(o, "  vPx = pc.vp;\n");
    hle_glsl_z_range_vs(o, k->w_depth, "gl_Position.z / gl_Position.w");
    // From the far end, in steps of 2^-24 (HLE_Z_FROM_FAR): a transformed depth of 1 is the step 2^24 - 1,
    // a pretransformed one holds the buffer's steps scaled by 2^-24 already.
    if (k->w_depth & HLE_Z_FROM_FAR)
        hle_glsl_put(o, "  gl_Position.z = gl_Position.w - gl_Position.z%s;\n",
                     pretrans ? " * (pc.zscale == uintBitsToFloat(0x33800000u) ? 1.0 : uintBitsToFloat(0x3F7FFFFFu))"
                              : " * uintBitsToFloat(0x3F7FFFFFu)");
    hle_glsl_put(o, "}\n");
    return hle_glsl_out_done(o);
}

// Pixel shader -------------------------------------------------------------------------------------------

static void arg(HleGlslOut *o, uint32_t a, unsigned s) {
    char base[48];
    switch (a & 15) {
    case 0: snprintf(base, sizeof base, "vDiffuse"); break;
    case 1: snprintf(base, sizeof base, "%s", s ? "cur" : "vDiffuse"); break;
    case 2: snprintf(base, sizeof base, "t%u", s); break;
    // The packed colour has blue in its lowest byte, which unpackUnorm4x8 puts in x; zyxw restores
    // the order. 0xFF800000 becomes about (0.5, 0, 0, 1).
    case 3: snprintf(base, sizeof base, "unpackUnorm4x8(pc.tfactor).zyxw"); break;
    case 4: snprintf(base, sizeof base, "vSpecular"); break;
    case 5: snprintf(base, sizeof base, "tmp"); break;
    default: snprintf(base, sizeof base, "vec4(0.0)"); break;
    }
    char rep[64];
    // Alpha replication comes before the complement, so an argument with both bits (0x30) is 1 - a
    // in all four channels.
    if (a & 0x20)
        snprintf(rep, sizeof rep, "vec4(%s.a)", base);
    else
        snprintf(rep, sizeof rep, "%s", base);
    // The parentheses are needed because op_expr appends .a or .rgb to the text of an argument.
    if (a & 0x10)
        hle_glsl_put(o, "(vec4(1.0) - %s)", rep);
    else
        hle_glsl_put(o, "%s", rep);
}

static bool reads_tex(uint32_t a) { return (a & 15) == 2; }

// One operation (colour or alpha) of stage s: op and its three arguments.
static void op_expr(HleGlslOut *o, uint32_t op, const uint32_t a[3], unsigned s, bool missing, bool alpha) {
    if (alpha && op == 1) {
        hle_glsl_put(o, "cur");
        return;
    }
    // A stage whose texture is missing would otherwise combine with the white texel the caller
    // substitutes. Operations that depend on it pass cur on instead. Selecting the first argument
    // at stage 0 is the exception and keeps the white texel.
    if (missing) {
        bool t0 = reads_tex(a[0]), t1 = reads_tex(a[1]), t2 = reads_tex(a[2]);
        bool cur = false;
        if (op == 2 || op == 17)
            cur = (s >= 1 && t1) || (op == 17 && s == 0);
        else if (op == 3)
            cur = t2;
        else if (op == 14 || op == 16)
            cur = true;
        else if (op == 23 || op == 24)
            cur = t0 || t1 || t2;
        else if (op >= 4 && op <= 22)
            cur = t1 || t2;
        if (cur) {
            // The operation's own scale or bias still applies to cur: with a missing texture, op 5
            // turns 0.3 into 0.6 and op 8 subtracts 0.5.
            const char *f = op == 5 ? "(2.0 * %s)" : op == 6 ? "(4.0 * %s)" : op == 8 ? "(%s - 0.5)"
                          : op == 9 ? "(2.0 * (%s - 0.5))" : "%s";
            hle_glsl_put(o, f, "cur");
            return;
        }
    }
#define A0 arg(o, a[0], s)
#define A1 arg(o, a[1], s)
#define A2 arg(o, a[2], s)
#define P(text) hle_glsl_put(o, "%s", text)
    // Results may leave 0 to 1 here; the caller clamps once after both channels. Argument 0 is
    // used by ops 23 and 24 only. Op 11 is a + b * (1 - a), so 0.5 and 0.5 give 0.75, and op 22
    // reads its arguments as vectors centred on 0.5.
    switch (op) {
    case 2: case 17: A1; break;
    case 3: A2; break;
    case 4: P("("); A1; P(" * "); A2; P(")"); break;
    case 5: P("(2.0 * "); A1; P(" * "); A2; P(")"); break;
    case 6: P("(4.0 * "); A1; P(" * "); A2; P(")"); break;
    case 7: P("("); A1; P(" + "); A2; P(")"); break;
    case 8: P("("); A1; P(" + "); A2; P(" - 0.5)"); break;
    case 9: P("(2.0 * ("); A1; P(" + "); A2; P(" - 0.5))"); break;
    case 10: P("("); A1; P(" - "); A2; P(")"); break;
    case 11: P("("); A1; P(" + "); A2; P(" * (vec4(1.0) - "); A1; P("))"); break;
    case 12: P("mix("); A2; P(", "); A1; P(", vDiffuse.a)"); break;
    case 13: P("mix("); A2; P(", "); A1; P(", cur.a)"); break;
    case 14: P("mix("); A2; P(", "); A1; hle_glsl_put(o, ", t%u.a)", s); break;
    case 15: P("mix("); A2; P(", "); A1; P(", unpackUnorm4x8(pc.tfactor).w)"); break;
    case 16: P("("); A1; P(" + "); A2; hle_glsl_put(o, " * (1.0 - t%u.a))", s); break;
    case 18: P("("); A1; P(" + "); A1; P(".a * "); A2; P(")"); break;
    case 19: P("("); A1; P(" * "); A2; P(" + "); A1; P(".a)"); break;
    case 20: P("("); A1; P(" + (1.0 - "); A1; P(".a) * "); A2; P(")"); break;
    case 21: P("((vec4(1.0) - "); A1; P(") * "); A2; P(" + "); A1; P(".a)"); break;
    case 22: P("vec4(clamp(4.0 * dot(("); A1; P(").rgb - 0.5, ("); A2; P(").rgb - 0.5), 0.0, 1.0))"); break;
    case 23: P("("); A0; P(" + "); A1; P(" * "); A2; P(")"); break;
    case 24: P("mix("); A2; P(", "); A1; P(", "); A0; P(")"); break;
    default: P("cur"); break;
    }
#undef A0
#undef A1
#undef A2
#undef P
}

size_t hle_ff_ps_glsl(const HleFfPsKey *k, char *out, size_t size, uint32_t smooth, uint32_t ckey,
                      const uint32_t *blend) {
    bool planes = (smooth & HLE_TIE_PLANES) != 0, exact = (smooth & HLE_TIE_EXACT) != 0;
    bool stipple = (smooth & HLE_GLSL_STIPPLE) != 0, zplane = (smooth & HLE_Z_PLANE) != 0;
    // The extra flags share this word with the coverage bits. Left in, they would make a stippled
    // or plane-evaluated draw count as smoothed, since the coverage code and the alpha scaling
    // below test for any bit.
    smooth &= ~(HLE_TIE_BITS | HLE_GLSL_STIPPLE);
    HleGlslOut ob;
    HleGlslOut *o = &ob;
    hle_glsl_out_init(o, out, size);
    unsigned count = k->stage_count > 4 ? 4 : k->stage_count;
    hle_glsl_put(o, "#version 450\n#extension GL_EXT_nonuniform_qualifier : require\n");
    hle_glsl_push_block(o);
    hle_glsl_put(o, "layout(set = 0, binding = 0) uniform texture2D uTex2D[];\n"
                    "layout(set = 0, binding = 1) uniform sampler uSmp[];\n");
    const char *lin = k->affine ? "noperspective " : "";
    // GLSL inputs are read-only. Unless the colours are flat they come in under other names, so
    // that main can make writable vDiffuse and vSpecular from them.
    ff_varyings(o, k->flat & 1, "in", k->affine, k->flat & 2, !(k->flat & 1));
    // A stage without a texture declares no coordinate. With planes the input gets the suffix i,
    // which leaves the plain name free for the value hle_tie_planes_eval makes in main.
    for (unsigned i = 0; i < count; i++)
        if (k->stage[i].has_texture)
            hle_glsl_put(o, "layout(location = %u) %sin vec4 vTex%u%s;\n", 2 + i, lin, i,
                         planes ? "i" : "");
    if (k->fog_mode)
        hle_glsl_put(o, "layout(location = 6) %sin float vFog;\n", lin);
    hle_glsl_w_input(o, k->w_depth, zplane);
    hle_glsl_z_range_decl(o, k->w_depth, "in");
    // The attachments are declared only when the text will read them. In fb, bits 0 to 3 make that
    // stage take the colour target as its texture, and 0x20 and 0x40 ask for the depth comparison
    // near the end.
    if ((k->fb & 0x9F) || (k->fb_blend && !HLE_FB_BLEND_COPY(k->fb_blend)))
        hle_glsl_put(o, "layout(input_attachment_index = 0, set = 2, binding = 0) uniform subpassInput uFb;\n");
    if (k->fb & 0x60)
        hle_glsl_put(o, "layout(input_attachment_index = 7, set = 2, binding = 1) uniform subpassInput uZ;\n");
    hle_glsl_put(o, "layout(location = 0) out vec4 oColor;\n");
    if (k->bgra & 0x10)
        hle_glsl_put(o, "layout(location = 0, index = 1) out vec4 oSrc1;\n");
    // A projection by q = 0 reaches past every edge, but no further than texel positions the sampler
    // still holds in 32 bits (beyond, a clamped lookup wraps round to the first texel).
    hle_glsl_put(o, "vec4 nvproj(vec4 t) {\n"
                    "  float q = abs(t.w) > 1.0e-30 ? 1.0 / t.w : 3.0e38;\n"
                    "  float m = abs(t.w) > 1.0e-30 ? 1.0e7 : 1024.0;\n"
                    "  return clamp(t * q, -m, m);\n}\n");
    bool ring = false;
    for (unsigned i = 0; i < count; i++)
        ring |= (k->stage[i].has_texture & 2) != 0;
    hle_glsl_tex_fns(o, HLE_GLSL_TEX_2D | (ckey & 0xCCCC ? HLE_GLSL_TEX_KEYED : 0) | (ring ? HLE_GLSL_TEX_RING : 0));
    hle_glsl_ckey_fns(o, ckey, "pc.psc[s]");
    const char *tex2 = ckey & 0xFFFF ? "tex2k" : "tex2";
    if (HLE_FB_BLEND_COPY(k->fb_blend))
        hle_glsl_target_copy_fn(o);
    unsigned textured = 0;
    for (unsigned i = 0; i < count; i++)
        textured |= (k->stage[i].has_texture ? 1u : 0u) << i;
    if (planes)
        hle_tie_planes_decl(o, textured, exact);
    hle_cover_decl(o, smooth);
    if (stipple)
        hle_glsl_stipple_decl(o);
    hle_glsl_put(o, "void main() {\n");
    for (unsigned i = 0; i < count && planes; i++) {
        char name[8], in[8];
        snprintf(name, sizeof name, "vTex%u", i);
        snprintf(in, sizeof in, "vTex%ui", i);
        if (textured >> i & 1)
            hle_tie_planes_eval(o, i, name, in);
    }
    if (k->flat & 2)
        hle_glsl_put(o, "  vec4 vDiffuse = gl_FrontFacing ? vDiffuseIn : vBack0;\n"
                        "  vec4 vSpecular = gl_FrontFacing ? vSpecularIn : vBack1;\n");
    else if (!(k->flat & 1))
        hle_glsl_put(o, "  vec4 vDiffuse = vDiffuseIn, vSpecular = vSpecularIn;\n");
    if (!(k->flat & 1))
        hle_glsl_pair_alpha(o, "vDiffuse");
    // Starting cur at the diffuse colour makes a shader with no stages output it unchanged, and
    // gives stage 0 its current value.
    hle_glsl_put(o, "  vec4 cur = vDiffuse, tmp = vec4(0.0), r;\n");
    hle_cover_main(o, smooth);
    hle_glsl_z_range_fs(o, k->w_depth);
    if (k->w_depth & 1)
        hle_glsl_w_depth(o, k->w_depth);
    else if (k->w_depth & 2)
        hle_glsl_z_depth(o, k->w_depth, zplane);
    for (unsigned i = 0; i < count; i++) {
        const HleFfPsStage *st = &k->stage[i];
        if (!st->has_texture) {
            hle_glsl_put(o, "  vec4 t%u = vec4(1.0);\n", i);
        } else if (k->fb & (1u << i)) {
            hle_glsl_put(o, "  vec4 t%u = subpassLoad(uFb)%s;\n", i, k->bgra & 1 ? ".bgra" : "");
        } else if (i == 0 && k->point_sprite) {
            hle_glsl_put(o, "  vec4 t0 = %s(0u, gl_PointCoord);\n", tex2);
        } else {
            // Flag bit i marks coordinates given in texels, which are divided by the texture's
            // size; bit 8 + i says the stored image is enlarged by the scale in the top byte.
            // Coordinate 320 of a 640-wide texture gives 0.5, and so does the same one stored at
            // 1280 with scale 2.
            hle_glsl_put(o,
                         "  vec2 uv%u = nvproj(vTex%u).xy;\n"
                         "  if ((pc.flags & %uu) != 0u)\n"
                         "    uv%u /= vec2(size2(%uu)) / ((pc.flags & %uu) != 0u ? float(pc.flags >> 24) : 1.0);\n",
                         i, i, 1u << i, i, i, 256u << i);
            if (st->has_texture & 2)
                hle_glsl_put(o, "  uv%u = ring(uv%u, vec2(size2(%uu)));\n", i, i, i);
            hle_glsl_put(o, "  vec4 t%u = %s(%uu, uv%u);\n", i, tex2, i, i);
        }
        if (st->has_texture)
            hle_glsl_signed_texel(o, i, st->signed_channels);
        if (st->has_texture && st->alpha_kill)
            hle_glsl_put(o, "  if (t%u.a == 0.0) discard;\n", i);
        // Words 0 to 3 are the colour operation and its arguments, 4 to 7 the alpha ones, and 8
        // the destination. Both halves go into r first, so the alpha operation still sees the
        // previous cur and tmp. The clamp after each stage means an overbright result does not
        // carry into the next.
        hle_glsl_put(o, "  r.rgb = (");
        op_expr(o, st->words[0], st->words + 1, i, st->missing, false);
        hle_glsl_put(o, ").rgb;\n  r.a = (");
        op_expr(o, st->words[4], st->words + 5, i, st->missing, true);
        hle_glsl_put(o, ").a;\n  r = clamp(r, 0.0, 1.0);\n  %s = r;\n", (st->words[8] & 15) == 5 ? "tmp" : "cur");
    }
    if (k->specular_add)
        hle_glsl_put(o, "  cur.rgb = clamp(cur.rgb + vSpecular.rgb, 0.0, 1.0);\n");
    if (k->fog_mode) {
        hle_glsl_fog(o, k->fog_mode & 7, (k->fog_mode & 8) != 0);
        // fogf is the share of the pixel's own colour: 1 leaves it, 0 gives the fog colour. Alpha
        // is left out, so the alpha test below does not depend on fog.
        hle_glsl_put(o, "  cur.rgb = mix(unpackUnorm4x8(pc.fog_color).zyx, cur.rgb, fogf);\n");
    }
    // After the sampling: a pixel dropped early would leave its quad's derivatives undefined.
    if (stipple)
        hle_glsl_stipple_fs(o);
    // The test sees the alpha before coverage scales it, so a partly covered edge pixel is not
    // rejected for its coverage.
    if (k->alpha_test && k->alpha_func <= 7)
        hle_glsl_alpha_test(o, "cur", k->alpha_func);
    const char *z = k->w_depth & 2 ? "zDepth" : "gl_FragCoord.z";
    // A pixel is dropped when its depth lies below the stored one by more than a small tolerance:
    // two 16-bit steps here, four 24-bit steps in the other case.
    if (k->fb & 0x40)
        hle_glsl_put(o, "  if (%s < subpassLoad(uZ).r - 2.0 / 65535.0) discard;\n", z);
    else if (k->fb & 0x20)
        hle_glsl_put(o, "  if (%s < subpassLoad(uZ).r - 4.0 / 16777215.0) discard;\n", z);
    // The channel swap waits until here so that all stages work in RGBA order; a stage that reads
    // the target swaps it back on loading.
    hle_glsl_put(o, "  oColor = %s;\n", k->bgra & 1 ? "cur.bgra" : "cur");
    if (smooth)
        hle_glsl_put(o, "  oColor.a *= cov;\n");
    // Coverage has already scaled the alpha, so blending in the shader weighs an edge pixel by its
    // covered share.
    hle_glsl_fb_blend(o, "oColor", k->fb_blend, blend);
    // The second blend source is copied after the shader's blending but before hle_glsl_xbits
    // works on oColor.
    if (k->bgra & 0x10)
        hle_glsl_put(o, "  oSrc1 = oColor;\n");
    hle_glsl_xbits(o, "oColor", (k->bgra >> 1) & 7);
    if (k->w_depth & 1)
        hle_glsl_put(o, "  gl_FragDepth = wDepth;\n");
    else if (k->w_depth & 2)
        hle_glsl_put(o, "  gl_FragDepth = zDepth;\n");
    hle_glsl_put(o, "}\n");
    size_t len = hle_glsl_out_done(o);
    // The rewrite happens in the caller's buffer and can change the length, so its result replaces
    // len. Text that failed to build is skipped.
    if (len && g_hle_glsl_fixed)
        len = hle_glsl_fixed_slots(out, size);
    return len;
}
