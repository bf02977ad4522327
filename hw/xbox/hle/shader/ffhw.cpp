// The fixed-function program record.
#include "hw/xbox/hle/shader/ffhw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/xbox/hle/shader/glsl_iface.h"

#define HLE_FHW_BODY_BYTES (24u * 1024u)

static const char *colour_src(uint8_t s, const char *zero) {
    return s == 0 ? zero : s == 1 ? "v3.rgb" : s == 2 ? "v4.rgb" : "vec3(1.0)";
}

// One side's lit colours: the front (oD0, oD1) from the normal, the material and the lights' colours; the
// back (oB0, oB1) from the reversed normal, the back material and the lights' back colours.
static void lit_side(HleGlslOut *o, const HleFhwProgram *p, bool back, const char *fc) {
    const char *D = colour_src(p->diffuse_src ? p->diffuse_src : 3, "");
    const char *S = colour_src(p->specular_src ? p->specular_src : 3, "");
    const char *out0 = back ? "oB0" : "oD0", *out1 = back ? "oB1" : "oD1";
    unsigned base = back ? 184 : 71, params = back ? 158 : 156;
    char scene[16], alpha[16];
    snprintf(scene, sizeof scene, "%s[%u].rgb", fc, base);
    snprintf(alpha, sizeof alpha, "%s[%u].w", fc, base);
    hle_glsl_put(o, "  { vec3 sN = %stN;\n", back ? "-" : "");
    hle_glsl_put(o, "  %s = vec4(%s * %s[%u].rgb + %s, %s);\n", out0, colour_src(p->ambient_src, scene), fc, base + 1,
                 colour_src(p->emissive_src, scene),
                 p->diffuse_src == 1 ? "v3.a" : p->diffuse_src == 2 ? "v4.a" : alpha);
    hle_glsl_put(o, "  %s = vec4(0.0, 0.0, 0.0, %s);\n", out1, back ? "v8.a" : "v4.a");
    for (unsigned i = 0; i < 8; i++) {
        uint8_t kind = p->light[i];
        if (!kind)
            continue;
        unsigned b = 76 + 10 * i, colours = back ? 160 + 3 * i : b;
        hle_glsl_put(o, "  { /* light %u */ float att = 1.0, nl, nh; bool lit = true;\n", i);
        if (kind == 1) {
            // The direction is used as written: a longer one lights more.
            hle_glsl_put(o, "    vec3 Ld = %s[%u].xyz;\n    nl = max(dot(sN, Ld), 0.0);\n", fc, b + 5);
            if (p->local_viewer)
                hle_glsl_put(o, "    nh = dot(sN, normalize(Ld + eyeV));\n");
            else
                hle_glsl_put(o, "    nh = dot(sN, %s[%u].xyz);\n", fc, b + 4);
        } else {
            hle_glsl_put(o,
                         "    vec3 VP = %s[%u].xyz - tPos.xyz / tPos.w;\n"
                         "    float d = length(VP);\n"
                         "    lit = d <= %s[%u].x;\n"
                         "    VP = normalize(VP);\n"
                         "    vec3 at = %s[%u].xyz;\n"
                         "    att = 1.0 / (at.x + at.y * d + at.z * d * d);\n"
                         "    nl = max(dot(sN, VP), 0.0);\n",
                         fc, b + 8, fc, b + 3, fc, b + 9);
            // Without a local viewer the chip has no viewer direction for a local light: its half
            // vector is the light's own direction, so N.H is N.L before the clamp.
            hle_glsl_put(o, "    nh = %s;\n", p->local_viewer ? "dot(sN, normalize(VP + eyeV))" : "dot(sN, VP)");
            // A spot's cone: none outside, full light inside its inner cone, and between them its ramp
            // value t through the falloff curve of the light's three falloff registers, the same rational
            // curve as the specular one's, (t + f0) / (f1 t + f2), with its rules below its zero and on
            // its pole.
            if (kind == 3)
                hle_glsl_put(o,
                             "    vec4 sd = %s[%u];\n"
                             "    vec3 fo = %s[%u].xyz;\n"
                             "    float inv = 1.0 / length(sd.xyz), cphi = -inv * sd.w, sdv = dot(sd.xyz, VP), rho = inv * sdv;\n"
                             "    if (rho <= cphi) att = 0.0;\n"
                             "    else if (rho <= inv + cphi) {\n"
                             "      float t = sdv + sd.w, den = fo.y * t + fo.z, q = (t + fo.x) / den;\n"
                             "      float sp = !isnan(q) ? clamp(q, -3.0e38, 3.0e38) : 0.0;\n"
                             "      att = mulz(att, sp < 0.0 && den >= 0.0 ? 0.0 : sp);\n    }\n",
                             fc, b + 7, fc, b + 6);
        }
        // The chip has no power function here: its specular is a rational curve, (x + p0) / (p1 x + p2)
        // on a lit face, of three of the six specular parameters (below). Below its zero it
        // adds nothing; past its pole it is negative and takes light off, so a specular that joins the
        // diffuse colour darkens it (the sums are clamped only when they leave the stage). On the pole
        // itself a positive curve saturates and a negative one adds nothing (0/0 adds nothing either).
        // Where the chip works out the half vector itself (a local viewer, or a local light) it does not
        // normalise it: it takes the square of N.H through the last three parameters, the curve the
        // driver fits for half the power. Only a directional light without a local viewer, whose half
        // vector comes written, goes through the first three with N.H itself.
        if (kind != 1 || p->local_viewer)
            hle_glsl_put(o, "    vec3 cp = vec3(%s[%u].w, %s[%u].xy);\n    float x = nh * nh;\n", fc, params, fc,
                         params + 1);
        else
            hle_glsl_put(o, "    vec3 cp = %s[%u].xyz;\n    float x = nh;\n", fc, params);
        // The lighting runs on the vertex engine, whose multiplier gives zero for zero times anything:
        // an attenuation of 1 / 0 saturates the lit colours and leaves their zero components zero.
        hle_glsl_put(o,
                     "    if (lit) {\n"
                     "      float q = (x + cp.x) / (cp.y * x + cp.z);\n"
                     "      float pf = nl > 0.0 && !isnan(q) ? clamp(q, -3.0e38, 3.0e38) : 0.0;\n"
                     "      if (pf < 0.0 && cp.y * x + cp.z >= 0.0) pf = 0.0;\n"
                     "      %s.rgb += mulz(%s[%u].rgb, att);\n"
                     "      %s.rgb += mulz(%s * %s[%u].rgb, mulz(att, nl));\n"
                     "      %s.rgb += mulz(%s * %s[%u].rgb, mulz(att, pf));\n    }\n  }\n",
                     out0, fc, colours, out0, D, fc, colours + 1, out1, S, fc, colours + 2);
    }
    hle_glsl_put(o, "  }\n");
}

// The eye-space position and normal (tPos, tN) of the vertex's own, through the matrices of the image in
// the constant array fc; XF stays defined for the caller.
static void eye_space(HleGlslOut *o, const HleFhwProgram *p, const char *fc) {
    hle_glsl_put(o, "#define XF(v, b) vec4(dot((v), %s[(b)]), dot((v), %s[(b) + 1]), dot((v), %s[(b) + 2]), "
                    "dot((v), %s[(b) + 3]))\n"
                    "  vec4 pos = v0, n4 = vec4(v2.xyz, 0.0);\n  vec4 tPos;\n  vec3 tN;\n",
                 fc, fc, fc, fc);
    unsigned skin = p->skin <= 6 ? p->skin : 0;
    if (!skin) {
        hle_glsl_put(o, "  tPos = XF(pos, 4);\n  tN = XF(n4, 20).xyz;\n");
    } else {
        unsigned mats = (skin + 3) / 2;    // 1, 2: 2; 3, 4: 3; 5, 6: 4
        bool odd = skin & 1;
        hle_glsl_put(o, "  tPos = vec4(0.0);\n  tN = vec3(0.0);\n  float wn = 1.0;\n");
        for (unsigned j = 0; j < mats; j++) {
            if (odd && j == mats - 1)
                hle_glsl_put(o, "  { float wi = wn;\n");
            else if (odd)
                hle_glsl_put(o, "  { float wi = v1.%c; wn -= wi;\n", "xyzw"[j]);
            else
                hle_glsl_put(o, "  { float wi = v1.%c;\n", "xyzw"[j]);
            hle_glsl_put(o, "    tPos += XF(pos, %u) * wi;\n    tN += XF(n4, %u).xyz * wi; }\n", 4 + 4 * j, 20 + 4 * j);
        }
    }
    if (p->normalize)
        hle_glsl_put(o, "  tN = normalize(tN);\n");
}

// The colour outputs: lit, or the vertex's own without lighting, then the specular output's rules. Over a
// program (program set) the back colours stay the program's unless two-sided lighting lights them.
static void colours(HleGlslOut *o, const HleFhwProgram *p, const char *fc, bool program) {
    if (!p->lighting) {
        hle_glsl_put(o, "  oD0 = v3;\n  oD1 = v4;\n  oB0 = v7;\n  oB1 = v8;\n");
    } else {
        if (p->local_viewer)
            hle_glsl_put(o, "  vec3 eyeV = normalize(%s[70].xyz / %s[70].w - tPos.xyz / tPos.w);\n", fc, fc);
        lit_side(o, p, false, fc);
        if (p->two_side)
            lit_side(o, p, true, fc);
        else if (!program)
            hle_glsl_put(o, "  oB0 = v7;\n  oB1 = v8;\n");
    }

    // Without the specular output the lit specular joins the diffuse colour, separate or not.
    if (p->lighting && (!p->separate_specular || !p->specular))
        hle_glsl_put(o, "  oD0.rgb += oD1.rgb;\n%s", p->two_side ? "  oB0.rgb += oB1.rgb;\n" : "");
    if (!p->specular) {
        hle_glsl_put(o, "  oD1 = vec4(0.0, 0.0, 0.0, 1.0);\n  oB1 = vec4(0.0, 0.0, 0.0, 1.0);\n");
    } else {
        if (!p->separate_specular)
            hle_glsl_put(o, "  oD1 = v4;\n%s", p->lighting && p->two_side ? "  oB1 = v8;\n" : "");
        if (!p->specular_alpha)
            hle_glsl_put(o, "  oD1.a = 1.0;\n  oB1.a = 1.0;\n");
    }
}

static void body(HleGlslOut *o, const HleFhwProgram *p) {
    eye_space(o, p, "c");

    for (unsigned n = 0; n < 4; n++) {
        hle_glsl_put(o, "  oT%u = v%u;\n", n, 9 + n);
        for (unsigned k = 0; k < 4; k++) {
            uint8_t g = p->texgen[n][k];
            char c = "xyzw"[k];
            unsigned plane = 52 + 4 * n + k;
            if (g == 1)
                hle_glsl_put(o, "  oT%u.%c = dot(c[%u], tPos);\n", n, c, plane);
            else if (g == 2)
                hle_glsl_put(o, "  oT%u.%c = dot(c[%u], pos);\n", n, c, plane);
            else if (g == 3 && k < 2)
                hle_glsl_put(o, "  { vec3 r = reflect(normalize(tPos.xyz), tN);\n"
                                "    oT%u.%c = r.%c / (2.0 * length(r + vec3(0.0, 0.0, 1.0))) + 0.5; }\n",
                             n, c, c);
            else if (g == 4 && k < 3)
                hle_glsl_put(o, "  oT%u.%c = reflect(normalize(tPos.xyz), tN).%c;\n", n, c, c);
            else if (g == 5 && k < 3)
                hle_glsl_put(o, "  oT%u.%c = tN.%c;\n", n, c, c);
        }
        if (p->tex_matrix & (1u << n))
            hle_glsl_put(o, "  oT%u = XF(oT%u, %u);\n", n, n, 36 + 4 * n);
    }

    colours(o, p, "c", false);

    static const char *const k_fog[] = {
        nullptr, "clamp(v4.a, 0.0, 1.0)", "length(tPos.xyz)", "dot(c[69].xyz, tPos.xyz) + c[69].w",
        "abs(dot(c[69].xyz, tPos.xyz) + c[69].w)", "v5.x",
    };
    if (p->fog)
        hle_glsl_put(o, "  oFog = vec4(%s);\n", k_fog[p->fog < 5 ? p->fog : 5]);

    // The attenuation's reciprocal square root lies a step below the rounded one, 4's too, and the sum
    // with the bias and the multiply-add by the range and minimum keep the step below the exact result
    // where it is not a float: (sqrt(1/4) + 0.5) x 14 + 16 comes out a hair under 30 (where rounding would
    // give 30 again), and the size's eighths (point_px) drop to 29.875. Each step's rounding error is
    // found exactly (the two-sum and the fused product's remainder) and a result above the exact one
    // moves a step towards zero.
    if (p->point_atten)
        hle_glsl_put(o, "  { float de = length(tPos.xyz), q = c[74].x + c[74].y * de + c[74].z * de * de;\n"
                        "    float rs = inversesqrt(q);\n"
                        "    if (q > 0.0 && !isinf(rs)) rs = uintBitsToFloat(floatBitsToUint(rs) - 1u);\n"
                        "    precise float a = rs + c[75].z, ab = a - rs;\n"
                        "    precise float ae = (rs - (a - ab)) + (c[75].z - ab);\n"
                        "    if (ae != 0.0 && a != 0.0 && (ae < 0.0) == (a > 0.0)) a = uintBitsToFloat(floatBitsToUint(a) - 1u);\n"
                        "    precise float m = a * c[74].w, me = fma(a, c[74].w, -m);\n"
                        "    precise float sz = m + c[75].w, sb = sz - m;\n"
                        "    precise float se = (m - (sz - sb)) + (c[75].w - sb) + me;\n"
                        "    if (se != 0.0 && sz != 0.0 && (se < 0.0) == (sz > 0.0)) sz = uintBitsToFloat(floatBitsToUint(sz) - 1u);\n"
                        "    float pmin = min(c[75].w, 63.875), pmax = min(c[74].w + pmin, 63.875);\n"
                        "    oPts.x = clamp(sz, pmin, pmax); }\n");
    else
        hle_glsl_put(o, "  oPts.x = max(c[73].z, 1.0);\n");

    // The perspective divide is the chip's reciprocal of w, a step below the rounded quotient, times the
    // position, as a program's: corners a division would put on a 1/16 pixel step land a hair before
    // it, and a deep floor's depth is a step or two shallower.
    hle_glsl_put(o, "  { vec4 sp = XF(%s, 0);\n"
                    "    float aw = clamp(abs(sp.w), 5.421011e-20, 1.8446744e19);\n"
                    "    float sw = sp.w < 0.0 ? -aw : aw;\n"
                    "    oPos = vec4(sp.xyz * rcp4(sw).x + c[68].xyz, sw); }\n"
                    "#undef XF\n",
                 p->skin && p->skin <= 6 ? "tPos" : "pos");
}

void hle_ffhw_light_glsl(HleGlslOut *o, const HleFhwProgram *p, const char *fc) {
    hle_glsl_put(o, "  {\n");
    eye_space(o, p, fc);
    colours(o, p, fc, true);
    hle_glsl_put(o, "#undef XF\n  }\n");
}

size_t hle_ffhw_glsl(const uint32_t *tokens, uint32_t count, const HleVshKey *k, char *out, size_t size) {
    if (!tokens || count < 3 || tokens[0] != HLE_FHW_MAGIC)
        return 0;
    HleFhwProgram p;
    memcpy(&p, tokens, sizeof p);
    char *scratch = (char *)malloc(HLE_FHW_BODY_BYTES);
    if (!scratch)
        return 0;
    HleGlslOut o;
    hle_glsl_out_init(&o, scratch, HLE_FHW_BODY_BYTES);
    body(&o, &p);
    size_t n = hle_glsl_out_done(&o) ? hle_vsh_glsl_wrap(k, scratch, p.fog != 0, out, size) : 0;
    free(scratch);
    return n;
}
