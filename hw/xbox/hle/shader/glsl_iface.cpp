// The resource interface of generated shaders.
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/util/ring_records.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(offsetof(Push, vp) == 64 && offsetof(Push, bump3) == 72 && offsetof(Push, tex) == 80 &&
              offsetof(Push, tfactor) == 96 && offsetof(Push, bumpl) == 100 && offsetof(Push, alpha_ref) == 112 &&
              offsetof(Push, flags) == 116 && offsetof(Push, zscale) == 120 && offsetof(Push, fog_color) == 124 &&
              offsetof(Push, fog) == 128 && offsetof(Push, psc) == 144 && offsetof(Push, scr) == 224 &&
              offsetof(Push, bump) == 240);

uint8_t g_hle_push_ssbo;
uint8_t g_hle_glsl_fixed;
uint8_t g_hle_glsl_zclamp;
uint8_t g_hle_glsl_zw;

void hle_glsl_out_init(HleGlslOut *o, char *buf, size_t size) {
    *o = {buf, size, 0, size == 0};
    if (size)
        buf[0] = 0;
}

void hle_glsl_put(HleGlslOut *o, const char *fmt, ...) {
    if (o->overflow)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(o->buf + o->len, o->size - o->len, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= o->size - o->len) {
        o->overflow = true;
        o->len = o->size - 1;
        o->buf[o->len] = 0;
        return;
    }
    o->len += (size_t)n;
}

size_t hle_glsl_out_done(HleGlslOut *o) { return o->overflow ? 0 : o->len; }

void hle_glsl_push_block(HleGlslOut *o) {
    hle_glsl_put(o, "%s",
                 g_hle_push_ssbo == HLE_PUSH_UNIFORM
                     ? "#extension GL_EXT_scalar_block_layout : require\nlayout(set = 3, binding = 0, scalar) uniform Push {\n"
                 : g_hle_push_ssbo ? "layout(set = 3, binding = 0, std430) readonly buffer Push {\n"
                                   : "layout(push_constant, std430) uniform Push {\n");
    hle_glsl_put(o, "  mat4 mvp;\n  vec2 vp;\n  uvec2 bump3;\n  uvec4 tex;\n  uint tfactor;\n  uint bumpl[3];\n"
                    "  float alpha_ref;\n  uint flags;\n  float zscale;\n  uint fog_color;\n  vec4 fog;\n"
                    "  uint psc[20];\n  vec4 scr;\n  uvec4 bump;\n} pc;\n");
}

void hle_glsl_screen_pos(HleGlslOut *o) {
    hle_glsl_put(o, "  scr = (pc.flags & 8192u) != 0u ? scr - 0.03125 : trunc(scr * 16.0) / 16.0;\n"
                    "  { uint rsc = (pc.flags >> 16) & 255u;\n"
                    "    if (rsc > 1u && (pc.flags & 4096u) == 0u)\n"
                    "      scr -= vec2(equal(fract(scr), vec2(0.5))) * (0.5 - 0.5 / float(rsc)); }\n"
                    "  vec2 ndc = scr * pc.vp + vec2(-1.0, 1.0);\n");
}

void hle_glsl_alpha_test(HleGlslOut *o, const char *colour, unsigned func) {
    static const char *const k_cmp[8] = {"false", "a < r", "a == r", "a <= r", "a > r", "a != r", "a >= r", "true"};
    hle_glsl_put(o, "  { float a = floor(clamp(%s.a, 0.0, 1.0) * 255.0 + 0.5), r = floor(pc.alpha_ref * 255.0 + 0.5);\n"
                    "    if (!(%s)) discard; }\n", colour, k_cmp[func & 7]);
}

void hle_glsl_pair_alpha(HleGlslOut *o, const char *colour) {
    // The chip takes the diffuse alpha once per pixel pair, where the pair ends on its right: an alpha
    // test on a rising ramp passes whole pairs, two columns before the pixel centres would. The colour
    // stays the centre's. Fine derivatives step within the pair, which is the 2 x 2 quad's row.
    hle_glsl_put(o, "  { float s = float(max((pc.flags >> 16) & 255u, 1u)), g = floor(gl_FragCoord.x / s);\n"
                    "    float off = (2.0 * floor(g * 0.5) + 2.0) * s - gl_FragCoord.x;\n"
                    "    %s.a = clamp(%s.a + dFdxFine(%s.a) * off, 0.0, 1.0); }\n", colour, colour, colour);
}

void hle_glsl_vertex_colour_steps(HleGlslOut *o, bool back) {
    hle_glsl_put(o, "  vDiffuse = round(vDiffuse * 255.0) / 255.0;\n  vSpecular = round(vSpecular * 255.0) / 255.0;\n");
    if (back)
        hle_glsl_put(o, "  vBack0 = round(vBack0 * 255.0) / 255.0;\n  vBack1 = round(vBack1 * 255.0) / 255.0;\n");
}

void hle_glsl_z_fixups(HleGlslOut *o, bool depth_clamp) {
    if (depth_clamp && g_hle_glsl_zclamp)
        hle_glsl_put(o, "  if (gl_Position.w > 0.0) gl_Position.z = clamp(gl_Position.z, 0.0, gl_Position.w);\n");
    if (g_hle_glsl_zw)
        hle_glsl_put(o, "  if (gl_Position.z == gl_Position.w) gl_Position.z *= 0.999999;\n");
}

void hle_glsl_fog(HleGlslOut *o, unsigned mode, bool absolute) {
    // The chip's factor is a power of two of (bias - density x coordinate), kept in pc.fog.x and .z
    // with the base folded in; the linear kind runs from 1 at pc.fog.x to 0 at pc.fog.y.
    switch (mode) {
    case 0: hle_glsl_put(o, "  float fogf = 1.0;\n"); return;
    case 1: hle_glsl_put(o, "  float fogf = isnan(vFog) ? 1.0 : clamp(vFog, 0.0, 1.0);\n"); return;
    case 2:
        hle_glsl_put(o, "  float fe = pc.fog.x - vFog * pc.fog.z;\n  float fogf = exp(%s);\n",
                     absolute ? "-abs(fe)" : "fe");
        break;
    case 3: hle_glsl_put(o, "  float fe = pc.fog.x - vFog * pc.fog.z;\n  float fogf = exp(-fe * fe);\n"); break;
    default:
        hle_glsl_put(o, "  float fogf = (pc.fog.y - %s) / (pc.fog.y - pc.fog.x);\n", absolute ? "abs(vFog)" : "vFog");
        break;
    }
    hle_glsl_put(o, "  fogf = isnan(fogf) ? 1.0 : clamp(fogf, 0.0, 1.0);\n");
}

void hle_glsl_w_input(HleGlslOut *o, uint8_t zout, bool zplane) {
    if (zout & (HLE_ZOUT_W | HLE_ZOUT_FLOAT | HLE_ZOUT_F24))
        hle_glsl_put(o, "layout(location = 9) in vec2 vW;\n");
    if (zplane && (zout & HLE_ZOUT_FLOAT) && !(zout & HLE_ZOUT_W))
        hle_glsl_put(o, "layout(location = 29) flat in vec4 vZp;\nlayout(location = 30) noperspective in vec2 vZb;\n");
    if ((zout & HLE_ZOUT_W) && (zout & HLE_W_SLOPE))
        hle_glsl_put(o, "layout(location = 15) flat in vec2 vWs;\n");
}

void hle_glsl_w_output(HleGlslOut *o, const char *value) {
    hle_glsl_put(o, "  vW.x = %s;\n  vW.y = vW.x * 18446744073709551616.0;\n", value);
}

// The float buffer's word of the depth named, moved by the constant bias and the slope bias times its
// larger screen slope, as the fraction the renderer keeps (word x 2^-24 or 2^-16). The word is the
// float's bits above the mantissa bits the buffer drops, rebased for 16 bits, whose depths below 1/64 are
// written as 0; a depth on one of the buffer's steps may come out a few ulps below it, which must not
// drop it to the step below. For a w that allowance is the w's own (own_ulps): an offset added to it is
// kept to the step below, as the chip keeps it. A 24-bit buffer keeps depths down to 2^-126 (and below,
// without their exponent), whose steps across a pixel are below the smallest normal float that the
// device keeps: there the depth scaled by 2^64 (scaled, or null) gives the word, its exponent taken back
// in the bits.
static void float_word(HleGlslOut *o, const char *out, const char *src, const char *scaled, bool tri_slope,
                       bool own_ulps, uint8_t zout) {
    char held[24];
    if (own_ulps) {
        hle_glsl_put(o, "  float %sU = uintBitsToFloat(floatBitsToUint(%s) + 4u);\n", out, src);
        snprintf(held, sizeof held, "%sU", out);
        src = held;
    }
    const char *r = own_ulps ? "0u" : "4u";
    if (tri_slope)
        hle_glsl_put(o, "  float %sF = %s + uintBitsToFloat(pc.psc[18]) + uintBitsToFloat(pc.psc[19]) * wSlope;\n", out, src);
    else
        hle_glsl_put(o, "  float %sF = %s + uintBitsToFloat(pc.psc[18]) +\n"
                        "      uintBitsToFloat(pc.psc[19]) * max(abs(dFdx(%s)), abs(dFdy(%s)));\n",
                     out, src, src, src);
    hle_glsl_put(o, "  %sF = %sF > 0.0 ? %sF : 0.0;\n", out, out, out);
    if (zout & HLE_ZOUT_F24) {
        hle_glsl_put(o, "  uint %sB = floatBitsToUint(%sF);\n", out, out);
        if (scaled)
            hle_glsl_put(o, "  if (%sF < 8.673617379884035e-19) {\n"
                            "    float s = %s + uintBitsToFloat(pc.psc[18]) * 18446744073709551616.0 +\n"
                            "        uintBitsToFloat(pc.psc[19]) * max(abs(dFdx(%s)), abs(dFdy(%s)));\n"
                            "    uint sb = floatBitsToUint(s);\n"
                            "    if (s > 0.0 && s < 16.0)\n"
                            "      %sB = sb >= (65u << 23) ? sb - (64u << 23) : uint(s * 3.8685626227668134e25);\n"
                            "  }\n",
                         out, scaled, scaled, scaled, out);
        hle_glsl_put(o, "  float %s = float(min((%sB + %s) >> 7, 0xFFFFFFu)) * 5.9604644775390625e-8;\n", out, out, r);
    } else {
        hle_glsl_put(o, "  float %s = %sF < 0.015625 ? 0.0 :\n"
                        "      float(min((floatBitsToUint(%sF) + %s - 0x3C000000u) >> 11, 0xFFFFu)) * 1.52587890625e-5;\n",
                     out, out, out, r);
    }
}

// zDepth of a 24-bit integer buffer's whole step: the float nearest it, one ulp on where the device's
// conversion would miss it.
static void step24_depth(HleGlslOut *o, const char *step) {
    hle_glsl_put(o, "  zDepth = %s * (1.0 / 16777215.0);\n"
                    "  { precise float back = round(zDepth * 16777215.0);\n"
                    "    if (back != %s) zDepth = uintBitsToFloat(floatBitsToUint(zDepth) + (back < %s ? 1u : 0xFFFFFFFFu)); }\n",
                 step, step, step);
}

void hle_glsl_z_depth(HleGlslOut *o, uint8_t zout, bool zplane) {
    if ((zout & HLE_ZOUT_FLOAT) && zplane) {
        // Where the chip's set-up flushed a difference of the triangle's depths, its plane (x 2^64).
        hle_glsl_put(o, "  bool zpOn = vZp.w != 0.0;\n"
                        "  float zpS = zpOn ? vZp.x + vZb.x * vZp.y + vZb.y * vZp.z : vW.y * gl_FragCoord.w;\n"
                        "  float zpF = zpOn ? zpS * 5.421010862427522e-20 : vW.x * gl_FragCoord.w;\n");
        float_word(o, "zDepth", "zpF", "zpS", false, false, zout);
        return;
    }
    if (zout & HLE_ZOUT_FLOAT) {
        // vW carries z times w, the clip z of a depth in the buffer's units: z times the interpolated 1/w
        // is z interpolated in screen space, as the chip's is, also where the device clipped.
        float_word(o, "zDepth", "(vW.x * gl_FragCoord.w)", "(vW.y * gl_FragCoord.w)", false, false, zout);
        return;
    }
    if (zout & HLE_ZOUT_F24) {
        // The chip interpolates z in the buffer's steps and keeps the whole step below; the constant bias
        // and the slope bias times the larger screen slope come on top as whole steps (the fraction of
        // their sum is dropped). A float keeps fractions of a step only near its own zero: near the near
        // end z itself (vW x gl_FragCoord.w, in steps), near the far end the rasteriser's depth, which is
        // the distance from 2^24 in steps of 2^-24 (HLE_Z_FROM_FAR). The depth written is the float
        // nearest the step kept, one ulp on where the device's conversion would miss it.
        hle_glsl_put(o, "  precise float zF = vW.x * gl_FragCoord.w, zU = gl_FragCoord.z * 16777216.0;\n"
                        "  float zsF = max(abs(dFdx(zF)), abs(dFdy(zF))), zsU = max(abs(dFdx(zU)), abs(dFdy(zU)));\n"
                        "  float zb = uintBitsToFloat(pc.psc[18]), zs = uintBitsToFloat(pc.psc[19]);\n"
                        "  precise float zStep = (zF < 8388608.0 ? floor(zF) : 16777216.0 - ceil(zU)) +\n"
                        "      floor(zb + zs * (zF < 8388608.0 ? zsF : zsU));\n"
                        "  zStep = clamp(zStep, 0.0, 16777215.0);\n"
                        "  precise float zDepth;\n");
        step24_depth(o, "zStep");
        return;
    }
    // A fixed-point buffer keeps the whole steps where a conversion would round: a quarter step above
    // one converts to it. A depth on a whole step may come out a hair below it, so 1/4096 of a step is
    // allowed; no more, since the chip keeps the step below a depth that lies a thousandth of a step
    // under one (a fixed-function floor's rows do).
    hle_glsl_put(o, "  float zDepth = min((floor(clamp(gl_FragCoord.z, 0.0, 1.0) * 65535.0 + 1.0 / 4096.0) + 0.25) / "
                    "65535.0, 1.0);\n");
}

void hle_glsl_zw_depth(HleGlslOut *o, uint8_t zout, const char *zw) {
    // The depth in the buffer's units from a texture stage: cut to the buffer's steps as z is, without
    // the bias words of the rasteriser's depth, or a float buffer's word of it.
    if (zout & HLE_ZOUT_FLOAT) {
        float_word(o, "zwDepth", zw, nullptr, false, false, zout);
        hle_glsl_put(o, "  zDepth = zwDepth;\n");
    } else if (zout & HLE_ZOUT_F24) {
        hle_glsl_put(o, "  precise float zwStep = clamp(floor(%s), 0.0, 16777215.0);\n", zw);
        step24_depth(o, "zwStep");
    } else {
        hle_glsl_put(o, "  zDepth = min((floor(clamp(%s, 0.0, 65535.0)) + 0.25) / 65535.0, 1.0);\n", zw);
    }
}

void hle_glsl_w_depth(HleGlslOut *o, uint8_t zout) {
    // The slope of w the offset takes: the pixel's own, or the triangle's (one value for all its pixels)
    // where a geometry stage handed it on.
    bool tri = zout & HLE_W_SLOPE;
    if (tri)
        hle_glsl_put(o, "  float wSlope = max(abs(dFdx(vW.x)), abs(dFdy(vW.x)));\n"
                        "  wSlope = vWs.x >= 0.0 ? vWs.x : wSlope;\n");
    if (zout & HLE_ZOUT_FLOAT) {
        float_word(o, "wDepth", "vW.x", nullptr, tri, true, zout);
        return;
    }
    // An integer buffer keeps the whole steps of w: the chip drops the fraction where a conversion to
    // the depth format would round, so the value written lies a quarter step above the step it keeps
    // (a w interpolated to a whole step may come out a hair below it: a few ulps, at most 1/512 of a
    // step, are allowed to the w alone; an offset added to it is kept to the step below). Past the buffer's range the depth
    // saturates, but a vertex program's offset depth in a 24-bit buffer wraps around (vWs.y).
    hle_glsl_put(o, "  bool wInt = pc.zscale == uintBitsToFloat(0x33800000u) || pc.zscale == uintBitsToFloat(0x37800000u);\n"
                    "  float wMax = pc.zscale == uintBitsToFloat(0x33800000u) ? 16777215.0 : 65535.0;\n"
                    "  float wU = wInt ? min(uintBitsToFloat(floatBitsToUint(vW.x) + 4u),\n"
                    "                        vW.x + 1.0 / (512.0 * wMax * (pc.zscale + pc.zscale * pc.zscale))) : vW.x;\n");
    if (tri)
        hle_glsl_put(o, "  float wRaw = wU + uintBitsToFloat(pc.psc[18]) + uintBitsToFloat(pc.psc[19]) * wSlope;\n");
    else
        hle_glsl_put(o, "  float wRaw = wU + uintBitsToFloat(pc.psc[18]) +\n"
                        "      uintBitsToFloat(pc.psc[19]) * max(abs(dFdx(vW.x)), abs(dFdy(vW.x)));\n");
    hle_glsl_put(o, "  precise float wN = wRaw * pc.zscale + wRaw * (wInt ? pc.zscale * pc.zscale : 0.0);\n"
                    "  float wDepth = clamp(wN, 0.0, 1.0);\n"
                    "  if (wInt) {\n"
                    "    wDepth = min((floor(wDepth * wMax) + 0.25) / wMax, 1.0);\n");
    if (tri)
        hle_glsl_put(o, "    if (vWs.y > 0.5 && wMax > 65535.0) {\n"
                        "      float st = floor(wN * wMax);\n"
                        "      wDepth = min((st - 16777216.0 * floor(st / 16777216.0) + 0.25) / wMax, 1.0);\n"
                        "    }\n");
    hle_glsl_put(o, "  }\n");
}

void hle_glsl_z_range_decl(HleGlslOut *o, unsigned bits, const char *dir) {
    // z is interpolated in screen space, w as the perspective gives it.
    if (bits & HLE_ZR_FRAG)
        hle_glsl_put(o, "layout(location = 13) %s%s vec2 vZr;\n", bits & HLE_ZR_W ? "" : "noperspective ", dir);
    if (bits & HLE_ZR_PRIM)
        hle_glsl_put(o, "layout(location = 14) noperspective %s vec2 vZside;\n", dir);
}

void hle_glsl_z_range_vs(HleGlslOut *o, unsigned bits, const char *zq) {
    if (!(bits & (HLE_ZR_FRAG | HLE_ZR_PRIM)))
        return;
    hle_glsl_put(o, "  { vec2 zr = uintBitsToFloat(pc.bump3);\n    float zq = %s;\n", zq);
    if (bits & HLE_ZR_W)
        hle_glsl_put(o, "    bool wInt = pc.zscale == uintBitsToFloat(0x33800000u) || pc.zscale == uintBitsToFloat(0x37800000u);\n"
                        "    float zw = gl_Position.w * pc.zscale + gl_Position.w * (wInt ? pc.zscale * pc.zscale : 0.0);\n");
    if (bits & HLE_ZR_FRAG)
        hle_glsl_put(o, "    vZr = vec2(%s - zr.x, zr.y - %s);\n", bits & HLE_ZR_W ? "zw" : "zq", bits & HLE_ZR_W ? "zw" : "zq");
    // A vertex's side: 1 below or above, else 0; a primitive is wholly on a side where its interpolation
    // stays 1.
    if (bits & HLE_ZR_PRIM)
        hle_glsl_put(o, "    vZside = vec2(zq < zr.x ? 1.0 : 0.0, zq > zr.y ? 1.0 : 0.0);\n");
    hle_glsl_put(o, "  }\n");
}

void hle_glsl_z_range_fs(HleGlslOut *o, unsigned bits) {
    if (bits & HLE_ZR_FRAG)
        hle_glsl_put(o, "  if (vZr.x < 0.0 || vZr.y < 0.0) discard;\n");
    // A primitive with a vertex on the other side has a slope in it even where a pixel centre lies on
    // the edge joining the two vertices that are outside.
    if (bits & HLE_ZR_PRIM)
        hle_glsl_put(o, "  { vec2 zf = fwidth(vZside);\n"
                        "    if ((vZside.x > 0.99999 && zf.x < 1e-6) || (vZside.y > 0.99999 && zf.y < 1e-6)) discard; }\n");
}

// One access function: head is its signature, call a format with the sampler expression for %s.
static void tex_fn(HleGlslOut *o, const char *head, const char *kind, const char *array, const char *call,
                   bool any_sampler) {
    char smp[160];
    hle_glsl_put(o, "%s {\n", head);
    if (g_hle_glsl_fixed) {
        // The per-draw set holds the shared sampler first, then stage s's at place s + 1.
        for (unsigned s = 0; s < 4; s++) {
            snprintf(smp, sizeof smp, "%s(%s[%u], uSmp[%u])", kind, array, s, any_sampler ? 0 : s + 1);
            hle_glsl_put(o, "  if (s == %uu) return ", s);
            hle_glsl_put(o, call, smp);
            hle_glsl_put(o, ";\n");
        }
        snprintf(smp, sizeof smp, "%s(%s[0], uSmp[0])", kind, array);
    } else {
        snprintf(smp, sizeof smp, "%s(%s[nonuniformEXT(pc.tex[s] & 0xFFFFu)], uSmp[%s])", kind, array,
                 any_sampler ? "0" : "nonuniformEXT(pc.tex[s] >> 16)");
    }
    hle_glsl_put(o, "  return ");
    hle_glsl_put(o, call, smp);
    hle_glsl_put(o, ";\n}\n");
}

void hle_glsl_tex_fns(HleGlslOut *o, unsigned kinds) {
    if (kinds & HLE_GLSL_TEX_2D) {
        tex_fn(o, "ivec2 size2(uint s)", "sampler2D", "uTex2D", "textureSize(%s, 0)", true);
        tex_fn(o, "vec4 tex2f(uint s, vec2 uv)", "sampler2D", "uTex2D", "texture(%s, uv)", false);
        // The chip addresses texels in fixed point, to 1/512 of a texel: a coordinate on a texel boundary,
        // as one interpolated along an edge whose corners hold it, picks the texel its exact value gives,
        // where the float interpolation's last bits could tip it to the neighbour (or wrap it around).
        // Coordinates from exact per-triangle planes (tie_planes.h) keep the chip's finer step.
        hle_glsl_put(o, "float tieGrid = 512.0;\n"
                        "vec4 tex2(uint s, vec2 uv) {\n"
                        "  vec2 n = vec2(size2(s)) * tieGrid;\n"
                        "  return tex2f(s, round(uv * n) / n);\n}\n");
        tex_fn(o, "vec4 gath(uint s, vec2 uv)", "sampler2D", "uTex2D", "textureGather(%s, uv)", false);
        if (kinds & HLE_GLSL_TEX_KEYED) {
            tex_fn(o, "vec2 lodq2(uint s, vec2 uv)", "sampler2D", "uTex2D", "textureQueryLod(%s, uv)", false);
            tex_fn(o, "ivec2 size2l(uint s, int l)", "sampler2D", "uTex2D", "textureSize(%s, l)", true);
            tex_fn(o, "vec4 tex2l(uint s, vec2 uv, float l)", "sampler2D", "uTex2D", "textureLod(%s, uv, l)", false);
        }
    }
    if (kinds & HLE_GLSL_TEX_CUBE)
        tex_fn(o, "vec4 texc(uint s, vec3 d)", "samplerCube", "uTexCube", "texture(%s, d)", false);
    if (kinds & HLE_GLSL_TEX_3D)
        tex_fn(o, "vec4 tex3(uint s, vec3 uvw)", "sampler3D", "uTex3D", "texture(%s, uvw)", false);
    if ((kinds & HLE_GLSL_TEX_RING) && (kinds & HLE_GLSL_TEX_3D))
        tex_fn(o, "ivec3 size3(uint s)", "sampler3D", "uTex3D", "textureSize(%s, 0)", true);
    // Past the ring the outermost border texels repeat; the clamp keeps a filter off the sampler's own
    // border colour.
    if (kinds & HLE_GLSL_TEX_RING)
        hle_glsl_put(o, "vec2 ring(vec2 uv, vec2 n) { return clamp((uv * (n - 8.0) + 4.0) / n, 0.5 / n, 1.0 - 0.5 / n); }\n"
                        "vec3 ring(vec3 uv, vec3 n) { return clamp((uv * (n - 8.0) + 4.0) / n, 0.5 / n, 1.0 - 0.5 / n); }\n");
}

void hle_glsl_target_copy_fn(HleGlslOut *o) {
    tex_fn(o, "vec4 rtcopy(uint s)", "sampler2D", "uTex2D", "texelFetch(%s, ivec2(gl_FragCoord.xy), 0)", true);
}

void hle_glsl_stipple_decl(HleGlslOut *o) {
    hle_glsl_put(o, "layout(set = %u, binding = 0, std140) uniform Stipple { uvec4 stip[8]; };\n", HLE_STIPPLE_SET);
}

void hle_glsl_stipple_fs(HleGlslOut *o) {
    hle_glsl_put(o, "  { uvec2 sp = uvec2(gl_FragCoord.xy) / max((pc.flags >> 16) & 255u, 1u) & 31u;\n"
                    "    if (((stip[sp.y >> 2][sp.y & 3u] << sp.x) & 0x80000000u) == 0u) discard; }\n");
}

// The target's value at the fragment: a copy of it (mode bits 2-4), else frame-buffer fetch.
static void target_read(char *dst, size_t n, unsigned mode) {
    if (HLE_FB_BLEND_COPY(mode))
        snprintf(dst, n, "rtcopy(%uu)", HLE_FB_BLEND_COPY(mode) - 1);
    else
        snprintf(dst, n, "subpassLoad(uFb)");
}

static void signed_blend(HleGlslOut *o, const char *colour, unsigned mode) {
    char dst[32];
    target_read(dst, sizeof dst, mode);
    hle_glsl_put(o,
                 "  { ivec4 s8 = ivec4(floor(clamp(%s, 0.0, 1.0) * 255.0 + 0.5));\n"
                 "    ivec4 d8 = ivec4(floor(clamp(%s, 0.0, 1.0) * 255.0 + 0.5));\n"
                 "    s8 -= ivec4(greaterThanEqual(s8, ivec4(128))) * 256;\n"
                 "    %s = vec4(clamp(d8 %c s8, 0, 255)) / 255.0; }\n",
                 colour, dst, colour, (mode & 3) == 1 ? '+' : '-');
}

// A blend factor over the source s and the target d (its 7 alpha bits widened to 8).
static const char *x_factor(uint32_t gl) {
    switch (gl) {
    case 0: return "vec4(0.0)";
    case 0x300: return "s";
    case 0x301: return "(vec4(1.0) - s)";
    case 0x302: return "vec4(s.a)";
    case 0x303: return "vec4(1.0 - s.a)";
    case 0x304: return "vec4(d.a)";
    case 0x305: return "vec4(1.0 - d.a)";
    case 0x306: return "d";
    case 0x307: return "(vec4(1.0) - d)";
    case 0x308: return "vec4(vec3(min(s.a, 1.0 - d.a)), 1.0)";
    default: return "vec4(1.0)";
    }
}

static void x_blend(HleGlslOut *o, const char *colour, unsigned mode, const uint32_t blend[3]) {
    char dst[32], eq[96];
    target_read(dst, sizeof dst, mode);
    const char *fs = x_factor(blend[0]), *fd = x_factor(blend[1]);
    // The source term: the colour itself, or (16-bit target) q, the colour cut to the target's steps.
    const char *t = mode & HLE_FB_BLEND_16 ? "q" : "s";
    switch (blend[2]) {
    case 0x8007: snprintf(eq, sizeof eq, "min(%s, d)", t); break;
    case 0x8008: snprintf(eq, sizeof eq, "max(%s, d)", t); break;
    case 0x800A: snprintf(eq, sizeof eq, "%s * %s - d * %s", t, fs, fd); break;
    case 0x800B: snprintf(eq, sizeof eq, "d * %s - %s * %s", fd, t, fs); break;
    default: snprintf(eq, sizeof eq, "%s * %s + d * %s", t, fs, fd); break;
    }
    if (mode & HLE_FB_BLEND_16) {
        // The chip cuts the source's 8 bits to the target's 5 (6) and blends in those steps; the sum goes
        // to the step below unless it lies within 1/16 of the next. The factors take the source's 8 bits;
        // the target's alpha reads as one (an X bit or none).
        hle_glsl_put(o,
                     "  { const vec3 k_steps = vec3(31.0, %s, 31.0);\n"
                     "    vec4 s8 = floor(clamp(%s, 0.0, 1.0) * 255.0 + 0.5), s = s8 / 255.0;\n"
                     "    vec4 q = vec4(floor(s8.rgb * (k_steps + 1.0) / 256.0) / k_steps, s.a);\n"
                     "    vec4 d = vec4(%s.rgb, 1.0);\n"
                     "    vec4 r = clamp(%s, 0.0, 1.0);\n"
                     "    %s = vec4(floor(r.rgb * k_steps + 1.0 / 16.0) / k_steps, r.a); }\n",
                     mode & HLE_FB_BLEND_G6 ? "63.0" : "31.0", colour, dst, eq, colour);
        return;
    }
    hle_glsl_put(o,
                 "  { vec4 s = floor(clamp(%s, 0.0, 1.0) * 255.0 + 0.5) / 255.0;\n"
                 "    ivec4 d8 = ivec4(floor(clamp(%s, 0.0, 1.0) * 255.0 + 0.5));\n"
                 "    d8.a = (d8.a & 127) << 1 | (d8.a & 127) >> 6;\n"
                 "    vec4 d = vec4(d8) / 255.0;\n"
                 "    vec4 r = floor(clamp(%s, 0.0, 1.0) * 255.0 + 0.5);\n"
                 "    %s = vec4(r.rgb, floor(r.a / 2.0) + %s) / 255.0; }\n",
                 colour, dst, eq, colour, mode & HLE_FB_BLEND_X_ONE ? "128.0" : "0.0");
}

void hle_glsl_fb_blend(HleGlslOut *o, const char *colour, unsigned mode, const uint32_t *blend) {
    static const uint32_t k_none[3] = {1, 0, 0x8006};
    if ((mode & 3) == HLE_FB_BLEND_X)
        x_blend(o, colour, mode, blend ? blend : k_none);
    else if (mode)
        signed_blend(o, colour, mode);
}

void hle_glsl_xbits(HleGlslOut *o, const char *colour, unsigned kind) {
    if (kind == HLE_XBITS_ZERO || kind == HLE_XBITS_ONE)
        hle_glsl_put(o, "  %s.a = %s;\n", colour, kind == HLE_XBITS_ONE ? "1.0" : "0.0");
    else if (kind == HLE_XBITS_TOP_ZERO || kind == HLE_XBITS_TOP_ONE)
        // The alpha byte's top 7 bits move down one under the X bit.
        hle_glsl_put(o, "  %s.a = (floor(floor(clamp(%s.a, 0.0, 1.0) * 255.0 + 0.5) / 2.0)%s) / 255.0;\n", colour,
                     colour, kind == HLE_XBITS_TOP_ONE ? " + 128.0" : "");
}

void hle_glsl_ckey_fns(HleGlslOut *o, unsigned ckey, const char *word) {
    unsigned modes = ckey & 0xFFFF, steps = ckey >> 16;
    if (!modes)
        return;
    // The texel's channels in their own steps: the sampled value times the steps, rounded, whether the
    // device converts the channel exactly or widens it to 8 bits first.
    static const char *const k_steps[4] = {"vec4(255.0)", "vec4(31.0, 63.0, 31.0, 255.0)", "vec4(31.0, 31.0, 31.0, 1.0)",
                                           "vec4(255.0)"};
    hle_glsl_put(o, "vec4 ckeySteps(uint s) {\n");
    for (unsigned s = 0; s < 4; s++)
        if ((modes >> (4 * s)) & HLE_CKEY_OP)
            hle_glsl_put(o, "  if (s == %uu) return %s;\n", s, k_steps[(steps >> (2 * s)) & 3]);
    hle_glsl_put(o, "  return vec4(255.0);\n}\n");
    // A texel matches when its channels in their steps are the key word's; a killing match counts only for
    // a texel the filter weighs in.
    hle_glsl_put(o,
                 "vec4 ckeyOp(uint s, vec4 t, float w, inout bool kill) {\n"
                 "  uint k = %s, op = (%uu >> (4u * s)) & 3u;\n"
                 "  if (op == 0u ||\n"
                 "      uvec4(round(clamp(t, 0.0, 1.0) * ckeySteps(s))) != uvec4((k >> 16) & 255u, (k >> 8) & 255u, k & 255u, k >> 24))\n"
                 "    return t;\n"
                 "  if (op == 3u) { kill = kill || w > 0.0; return t; }\n"
                 "  return op == 1u ? vec4(t.rgb, 0.0) : vec4(0.0);\n}\n"
                 "vec4 ckeyPt(uint s, vec4 t) {\n"
                 "  bool kill = false;\n  t = ckeyOp(s, t, 1.0, kill);\n"
                 "  if (kill) discard;\n  return t;\n}\n",
                 word, modes);
    hle_glsl_put(o, "vec4 tex2k(uint s, vec2 uv) {\n  uint m = (%uu >> (4u * s)) & 15u;\n", modes);
    if (!(modes & 0xCCCC)) {
        hle_glsl_put(o, "  return m == 0u ? tex2(s, uv) : ckeyPt(s, tex2(s, uv));\n}\n");
        return;
    }
    // A filtering stage keys the four texels of its footprint on the level nearest its LOD, then weighs
    // them. Each is read at its centre, where the filter gives it alone, so the sampler's addressing
    // (wrap, mirror, clamp, border) picks the neighbours past an edge.
    hle_glsl_put(o, "  if (m == 0u) return tex2(s, uv);\n"
                    "  vec2 lq = lodq2(s, uv);\n"
                    "  bool lin = (m & 12u) == 12u || ((m & 12u) != 0u && (lq.y <= 0.0) == ((m & 4u) != 0u));\n"
                    "  if (!lin) return ckeyPt(s, tex2(s, uv));\n"
                    "  float l = round(lq.x);\n"
                    "  vec2 sz = vec2(size2l(s, int(l))), n = sz * tieGrid;\n"
                    "  vec2 p = round(uv * n) / n * sz - 0.5, i = floor(p) + 0.5, f = p - floor(p);\n"
                    "  bool kill = false;\n"
                    "  vec4 t00 = ckeyOp(s, tex2l(s, i / sz, l), (1.0 - f.x) * (1.0 - f.y), kill);\n"
                    "  vec4 t10 = ckeyOp(s, tex2l(s, (i + vec2(1.0, 0.0)) / sz, l), f.x * (1.0 - f.y), kill);\n"
                    "  vec4 t01 = ckeyOp(s, tex2l(s, (i + vec2(0.0, 1.0)) / sz, l), (1.0 - f.x) * f.y, kill);\n"
                    "  vec4 t11 = ckeyOp(s, tex2l(s, (i + 1.0) / sz, l), f.x * f.y, kill);\n"
                    "  if (kill) discard;\n"
                    "  return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);\n}\n");
}

size_t hle_glsl_fixed_slots(char *text, size_t size) {
    static const struct { const char *from, *to; } k_rules[] = {
        {"#extension GL_EXT_nonuniform_qualifier : require\n", ""},
        {"nonuniformEXT(", "("},
        {"uTex2D[];", "uTex2D[4];"},
        {"uTexCube[];", "uTexCube[4];"},
        {"uTex3D[];", "uTex3D[4];"},
        {"uSmp[];", "uSmp[5];"},
    };
    size_t len = strlen(text);
    // Only the array sizes grow the text: one byte for at least seven matched.
    char *tmp = (char *)malloc(len + len / 7 + 2);
    if (!tmp)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        bool hit = false;
        for (const auto &r : k_rules) {
            size_t fl = strlen(r.from);
            if (strncmp(text + i, r.from, fl) == 0) {
                size_t tl = strlen(r.to);
                memcpy(tmp + n, r.to, tl);
                n += tl;
                i += fl;
                hit = true;
                break;
            }
        }
        if (!hit)
            tmp[n++] = text[i++];
    }
    if (n + 1 > size) {
        free(tmp);
        return 0;
    }
    memcpy(text, tmp, n);
    text[n] = 0;
    free(tmp);
    return n;
}

void hle_glsl_signed_texel(HleGlslOut *o, unsigned s, unsigned mask)
{
    if (!(mask & 15))
        return;
    auto on = [&](unsigned bit) { return (mask >> bit) & 1 ? "true" : "false"; };
    hle_glsl_put(o,
                 "  { vec4 b = floor(t%u * 255.0 + 0.5);\n"
                 "    t%u = mix(t%u, (b - vec4(greaterThanEqual(b, vec4(128.0))) * 256.0) / 127.0,\n"
                 "              bvec4(%s, %s, %s, %s)); }\n",
                 s, s, s, on(1), on(2), on(3), on(0));
}
