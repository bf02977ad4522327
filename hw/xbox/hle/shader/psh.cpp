// Register combiners to GLSL.
#include "hw/xbox/hle/shader/psh.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "hw/xbox/hle/shader/coverage.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/tie_planes.h"
#include "hw/xbox/hle/util/ring_records.h"

// Turns a register-combiner key into the text of a GLSL fragment shader, and builds most of that
// key from the draw-state words. hle_psh_glsl emits the shader in order: prologue, texture stages
// 0 to 3, up to eight combiner blocks, the final combiner, then tests and outputs. PshGen carries
// the output and the shader-wide choices between these steps, and the order matters because later
// text uses names declared by earlier text. The offsets tie HlePshKey to the pipeline key's bytes:
// 276 + 0x9C is 432 (HLE_KEY_PSH_ALPHA_TEST), 276 + 0xAB is 447 (HLE_KEY_PSH_FB_BLEND).
static_assert(offsetof(HlePshKey, final0) == 0x80 && offsetof(HlePshKey, clip_cmp) == 0x98 &&
              offsetof(HlePshKey, alpha_test) == 0x9C && offsetof(HlePshKey, fb_blend) == 0xAB);

// Indexed by the low four bits of an input selector. The names are GLSL variables that must be in
// scope where the selector is used: C0 and C1 are declared anew in each combiner block, v1r0 and
// efp only inside the final combiner's.
static const char *const k_reg[16] = {
    "vec4(0.0)", "C0", "C1", "fogr", "v0", "v1", "vec4(0.0)", "vec4(0.0)",
    "t0", "t1", "t2", "t3", "r0", "r1", "v1r0", "efp",
};
// The comparison takes the stored depth first and the reference second, so entry 1 passes where
// the stored depth is the smaller. Functions 0 and 7 never reach the table, because stage() turns
// them into constants.
static const char *const k_op[7] = {"", "lessThan", "equal", "lessThanEqual", "greaterThan", "notEqual",
                                    "greaterThanEqual"};
// Indexed by a stage's two bits of shadow_fmt; the upper bound of the reference in the buffer's
// units. 511.9375 is the largest value of the 16-bit float layout with 4 exponent bits biased by 7
// and 12 mantissa bits: 2^(15-7) * (2 - 2^-12).
static const char *const k_depth_range[4] = {"1.0", "16777215.0", "65535.0", "511.9375"};

// State of one generation, passed to every emitting step. All of it is fixed before the prologue
// except zw, which stage() may set and hle_psh_glsl reads once the four stages are out.
struct PshGen {
    HleGlslOut *o;
    const HlePshKey *k;
    const char *h;    // half bias
    uint32_t ckey;    // the stages' colour key (HLE_CKEY_WORD)
    bool zw;          // a stage's z / w replaces the depth (dotzw)
    bool zplane;      // a float buffer's z from the triangle's plane (tie_planes.h)
};

// An input selector as an expression; rgb: a vec3 (else a float); final: registers 14 and 15 exist and
// the mapping is only bit 5 (inverted).
static void sel(PshGen *g, uint32_t s, bool rgb, bool final) {
    // Bits 0-3 pick the register, bit 4 its alpha, bits 5-7 the mapping. Selector 0x20 is register
    // 0 under mapping 1, 1.0 - clamp(0.0), which is how a constant one is written.
    uint32_t reg = s & 15, map = (s >> 5) & (final ? 1 : 7);
    bool alpha = s & 16;
    char x[48];
    // Outside the final combiner v1r0 and efp are not declared, so naming them would keep the
    // shader from compiling; they read as zero there.
    const char *name = (reg >= 14 && !final) ? "vec4(0.0)" : k_reg[reg];
    // A scalar input without the alpha bit takes the register's blue, not its red.
    snprintf(x, sizeof x, "%s.%s", name, rgb ? (alpha ? "aaa" : "rgb") : (alpha ? "a" : "b"));
    // Mappings 0 to 5 cut negative values to zero first; only 6 and 7 let a signed register
    // through. Mapping 2 expands 0..1 to -1..1, so 0.75 gives 0.5 and anything at or below zero
    // gives -1.
    switch (map) {
    case 0: hle_glsl_put(g->o, "max(%s, 0.0)", x); break;
    case 1: hle_glsl_put(g->o, "(1.0 - clamp(%s, 0.0, 1.0))", x); break;
    case 2: hle_glsl_put(g->o, "(2.0 * max(%s, 0.0) - 1.0)", x); break;
    case 3: hle_glsl_put(g->o, "(-2.0 * max(%s, 0.0) + 1.0)", x); break;
    case 4: hle_glsl_put(g->o, "(max(%s, 0.0) - %s)", x, g->h); break;
    case 5: hle_glsl_put(g->o, "(-max(%s, 0.0) + %s)", x, g->h); break;
    case 6: hle_glsl_put(g->o, "(%s)", x); break;
    default: hle_glsl_put(g->o, "(-(%s))", x); break;
    }
}

// Wraps the named result in the output scale and bias; the caller adds the clamp to -1..1 around
// it. With a half of 0.5, code 3 turns 0.75 into (0.75 - 0.5) * 2 = 0.5. Codes 0, 5 and 7 leave
// the value as it is.
static void out_map(PshGen *g, uint32_t m, const char *y) {
    switch (m) {
    case 1: hle_glsl_put(g->o, "(%s - %s)", y, g->h); break;
    case 2: hle_glsl_put(g->o, "(%s * 2.0)", y); break;
    case 3: hle_glsl_put(g->o, "((%s - %s) * 2.0)", y, g->h); break;
    case 4: hle_glsl_put(g->o, "(%s * 4.0)", y); break;
    case 6: hle_glsl_put(g->o, "(%s * 0.5)", y); break;
    default: hle_glsl_put(g->o, "(%s)", y); break;
    }
}

// Output codes use the same numbering as k_reg, limited to the registers a stage may write. Codes
// for zero, the constants and fog give null, so callers must test the result before printing it.
static const char *dest(uint32_t code) {
    switch (code) {
    case 4: return "v0";
    case 5: return "v1";
    case 8: return "t0";
    case 9: return "t1";
    case 10: return "t2";
    case 11: return "t3";
    case 12: return "r0";
    case 13: return "r1";
    default: return nullptr;    // discarded
    }
}

// Emits everything ahead of main. GLSL needs a function declared before it is called, so the order
// is fixed: nvrect and the texture functions come before samp, and samp before sampc. With rect,
// samp also applies the rectangle addressing packed in pc.fog.w.
static void prologue(PshGen *g, bool rect) {
    HleGlslOut *o = g->o;
    const HlePshKey *k = g->k;
    const char *lin = k->tex_flags & 0x20 ? "noperspective " : "";
    // Flat shading touches only the colours and wins over screen-space interpolation; texture
    // coordinates and fog follow bit 5 of tex_flags alone.
    const char *flat = k->flat & 1 ? "flat " : lin;
    hle_glsl_put(o, "#version 450\n#extension GL_EXT_nonuniform_qualifier : require\n");
    hle_glsl_push_block(o);
    hle_glsl_put(o,
                 "layout(set = 0, binding = 0) uniform texture2D uTex2D[];\n"
                 "layout(set = 0, binding = 1) uniform sampler uSmp[];\n"
                 "layout(set = 0, binding = 2) uniform textureCube uTexCube[];\n"
                 "layout(set = 0, binding = 3) uniform texture3D uTex3D[];\n"
                 "layout(location = 0) %sin vec4 vDiffuse;\n"
                 "layout(location = 1) %sin vec4 vSpecular;\n"
                 "layout(location = 2) %sin vec4 vTex0i;\n"
                 "layout(location = 3) %sin vec4 vTex1i;\n"
                 "layout(location = 4) %sin vec4 vTex2i;\n"
                 "layout(location = 5) %sin vec4 vTex3i;\n"
                 "layout(location = 6) %sin float vFog;\n",
                 flat, flat, lin, lin, lin, lin, lin);
    if (k->flat & 2)
        hle_glsl_put(o, "layout(location = 7) %sin vec4 vBack0;\nlayout(location = 8) %sin vec4 vBack1;\n", flat, flat);
    hle_glsl_w_input(o, k->w_depth, g->zplane);
    hle_glsl_z_range_decl(o, k->w_depth, "in");
    // The colour attachment is needed when a stage reads the target as its texel (fb bits 0-3) or
    // when the shader blends by reading the target directly. A blend with a copy stage set samples
    // that copy instead.
    if ((k->fb & 0x9F) || (k->fb_blend && !HLE_FB_BLEND_COPY(k->fb_blend)))
        hle_glsl_put(o, "layout(input_attachment_index = 0, set = 2, binding = 0) uniform subpassInput uFb;\n");
    // Bits 5 and 6 ask for the comparison with the stored depth near the end of main, the place
    // where uZ is read.
    if (k->fb & 0x60)
        hle_glsl_put(o, "layout(input_attachment_index = 7, set = 2, binding = 1) uniform subpassInput uZ;\n");
    hle_glsl_put(o, "layout(location = 0) out vec4 oColor;\n");
    if (k->bgra & 0x10)
        hle_glsl_put(o, "layout(location = 0, index = 1) out vec4 oSrc1;\n");
    // A projection by q = 0 reaches past every edge, but no further than texel positions the sampler
    // still holds in 32 bits (beyond, a clamped lookup wraps round to the first texel).
    hle_glsl_put(o, "vec4 col(uint c) { return unpackUnorm4x8(c).zyxw; }\n"
                    "vec4 nvproj(vec4 t) {\n"
                    "  float q = abs(t.w) > 1.0e-30 ? 1.0 / t.w : 3.0e38;\n"
                    "  float m = abs(t.w) > 1.0e-30 ? 1.0e7 : 1024.0;\n"
                    "  return clamp(t * q, -m, m);\n}\n"
                    // A comparison's reference is a depth, up to 2^24: only the buffer's range bounds it.
                    "float nvref(vec4 t, float m) {\n"
                    "  return clamp(t.z * (abs(t.w) > 1.0e-30 ? 1.0 / t.w : 3.0e38), 0.0, m);\n}\n");
    // Rectangle addressing: a border coordinate outside the rectangle goes far outside the surface too,
    // where the sampler gives the border colour; every other one stays within the rectangle's texels.
    if (rect)
        hle_glsl_put(o, "float nvaxis(float u, float n, uint m, float e) {\n"
                        "  if (m == 1u && (u < 0.0 || u > n)) return -65536.0;\n"
                        "  if (m == 2u) u = mod(u, n);\n"
                        "  else if (m == 3u) { u = mod(u, 2.0 * n); if (u > n) u = 2.0 * n - u; }\n"
                        "  return clamp(u, e, n - e);\n}\n"
                        "vec2 nvrect(vec2 uv, float e) {\n"
                        "  uint r = floatBitsToUint(pc.fog.w);\n"
                        "  return vec2(nvaxis(uv.x, float((r & 0xFFFu) + 1u), (r >> 24) & 3u, e),\n"
                        "              nvaxis(uv.y, float(((r >> 12) & 0xFFFu) + 1u), (r >> 26) & 3u, e));\n}\n");
    // One bit a stage, written into the shader as a constant. A ring on stage 2 alone is bit 30 of
    // tex_modes, so ring is 4 and the emitted test 4 >> s & 1 holds only for s = 2.
    uint32_t ring = k->tex_modes >> 28 & 15;
    hle_glsl_tex_fns(o, HLE_GLSL_TEX_2D | HLE_GLSL_TEX_CUBE | HLE_GLSL_TEX_3D |
                            (g->ckey & 0xCCCC ? HLE_GLSL_TEX_KEYED : 0) | (ring ? HLE_GLSL_TEX_RING : 0));
    // The key words sit in Push scr, which only the vertex stage of a draw without a program reads.
    hle_glsl_ckey_fns(o, g->ckey, "floatBitsToUint(pc.scr[s])");
    // One keyed stage switches the shared sampling functions to their keyed forms for all stages;
    // the stage number goes along as an argument to tell them apart.
    bool keyed = (g->ckey & 0xFFFF) != 0;
    if (HLE_FB_BLEND_COPY(k->fb_blend))
        hle_glsl_target_copy_fn(o);
    // Texel coordinates are divided by the size, a scaled surface's size first by the render scale.
    hle_glsl_put(o, "vec2 texel_div(uint s, vec2 uv) {\n"
                    "  if ((pc.flags & (1u << s)) != 0u)\n"
                    "    uv /= vec2(size2(s)) /\n"
                    "          ((pc.flags & (256u << s)) != 0u ? float(pc.flags >> 24) : 1.0);\n"
                    "  return uv;\n}\n"
                    "vec4 samp(uint s, vec2 uv) {\n");
    // Ring and rectangle addressing both work on the coordinate as it came in, so they must stay
    // ahead of texel_div, which divides it by the surface size.
    if (ring)
        hle_glsl_put(o, "  if ((%uu >> s & 1u) != 0u) uv = ring(uv, vec2(size2(s)));\n", ring);
    // pc.fog.w packs width - 1 and height - 1 in 12 bits each, two bits of address mode per axis,
    // and the stage in bits 28 (low) and 31 (high). The edge inset is half a texel of the real
    // image: 0.5 normally, 0.125 on a surface rendered at scale 4.
    if (rect)
        hle_glsl_put(o, "  uint r = floatBitsToUint(pc.fog.w);\n"
                        "  if (r != 0u && ((r >> 28) & 1u) + 2u * (r >> 31) == s)\n"
                        "    uv = nvrect(uv, (pc.flags & (256u << s)) != 0u ? 0.5 / float(pc.flags >> 24) : 0.5);\n");
    hle_glsl_put(o, "  return %s(s, texel_div(s, uv));\n}\n", keyed ? "tex2k" : "tex2");
    if (ring)
        hle_glsl_put(o, "vec4 samp3(uint s, vec3 uvw) {\n"
                        "  if ((%uu >> s & 1u) != 0u) uvw = ring(uvw, vec3(size3(s)));\n"
                        "  return %s;\n}\n",
                     ring, keyed ? "ckeyPt(s, tex3(s, uvw))" : "tex3(s, uvw)");
    else
        hle_glsl_put(o, keyed ? "vec4 samp3(uint s, vec3 uvw) { return ckeyPt(s, tex3(s, uvw)); }\n"
                              : "vec4 samp3(uint s, vec3 uvw) { return tex3(s, uvw); }\n");
    // For a stage whose image is 2D, the largest component of the direction picks the face: (1,
    // 0.5, 0) gives f = (0, -0.5, 1) and samples at (0, 0.5).
    hle_glsl_put(o, "vec4 sampc(uint s, vec3 d) {\n");
    // A 2D texture under a cube lookup: the direction's face coordinates in -1..1 (t pointing up, as a
    // cube under the 2D lookup takes them) read the image itself; only a cube's format makes them 0..1
    // and picks its face.
    if (k->tex_modes >> 24 & 15)
        hle_glsl_put(o, "  if ((%uu >> s & 1u) != 0u) {\n"
                        "    vec3 a = abs(d);\n"
                        "    vec3 f = a.x >= a.y && a.x >= a.z ? vec3(d.x > 0.0 ? -d.z : d.z, -d.y, a.x)\n"
                        "           : a.y >= a.z ? vec3(d.x, d.y > 0.0 ? d.z : -d.z, a.y)\n"
                        "           : vec3(d.z > 0.0 ? d.x : -d.x, -d.y, a.z);\n"
                        "    return samp(s, vec2(f.x, -f.y) / f.z);\n  }\n",
                     k->tex_modes >> 24 & 15);
    hle_glsl_put(o, keyed ? "  return ckeyPt(s, texc(s, d));\n}\n" : "  return texc(s, d);\n}\n");
    // A cube under a 2D or 3D lookup: (s, t) as its first face's coordinates in -1..1, t pointing up.
    if (k->tex_modes >> 20 & 15)
        hle_glsl_put(o, "vec2 face0(vec2 st) { return (st * vec2(1.0, -1.0) + 1.0) * 0.5; }\n");
    // dot_map has four bits for each of stages 1 to 3, the low three being the mapping. The branch
    // for mapping 4 is emitted only if some stage uses it.
    bool map4 = ((k->dot_map & 7) == 4) || (((k->dot_map >> 4) & 7) == 4) || (((k->dot_map >> 8) & 7) == 4);
    // Converts a texel to the vector a dot product takes. Mapping 0 uses the colour as it is, 3
    // reads each byte as two's complement over 127 (byte 255 gives -1/127), and 1 and 2 expand
    // 0..1 to -1..1.
    hle_glsl_put(o, "vec3 dmap(uint m, vec4 c) {\n"
                    "  if (m == 0u) return c.rgb;\n"
                    "  if (m == 3u) {\n"
                    "    vec3 b = floor(c.rgb * 255.0 + 0.5);\n"
                    "    return (b - vec3(greaterThanEqual(b, vec3(128.0))) * 256.0) / 127.0;\n  }\n");
    // Mapping 4 joins bytes into two unsigned 16-bit numbers, alpha over red and green over blue,
    // with a third component of 1. This text has to precede the m >= 4 test, which would otherwise
    // catch it.
    if (map4)
        hle_glsl_put(o, "  if (m == 4u) {\n"
                        "    vec4 b = floor(c * 255.0 + 0.5);\n"
                        "    return vec3(b.a * 256.0 + b.r, b.g * 256.0 + b.b, 65535.0) / 65535.0;\n  }\n");
    // Two signed components are stored and the third completes a unit vector: red 0.8 and green
    // 0.5 give (0.6, 0.0) and a third of 0.8. The max keeps the root defined when the stored pair
    // is longer than one.
    hle_glsl_put(o, "  if (m >= 4u) {\n"
                    "    vec2 h = c.rg * 2.0 - 1.0;\n"
                    "    return vec3(h, m == 4u ? 1.0 : sqrt(max(1.0 - dot(h, h), 0.0)));\n  }\n"
                    "  return c.rgb * 2.0 - 1.0;\n}\n"
                    "vec2 sgn8(vec2 c) {\n"
                    "  vec2 b = floor(c * 255.0 + 0.5);\n"
                    "  return (b - vec2(greaterThanEqual(b, vec2(128.0))) * 256.0) / 127.0;\n}\n");
    // A float depth buffer holds its words as fractions (psh.h): the 24-bit word is a float's top 24
    // bits; the 16-bit one has 4 exponent bits biased by 7 and 12 mantissa bits, denormal at exponent 0.
    bool float_shadow = false, int24_shadow = false;
    // The conversion helpers are emitted only for ranges that a comparing stage uses. The 16-bit
    // integer range needs none, as stage() converts it inline.
    for (unsigned s = 0; s < 4; s++) {
        float_shadow |= (k->shadow >> s & 1) && ((k->shadow_fmt >> (2 * s)) & 3) == 3;
        int24_shadow |= (k->shadow >> s & 1) && ((k->shadow_fmt >> (2 * s)) & 3) == 1;
    }
    // A 24-bit unorm image reads back through the device's scale of 1/(2^24 - 1) in single precision,
    // which lies a hair above 2^-24: near the far end the nearest step of the texel times the range is a
    // step or two high. The word is the one whose scaled value is the texel read (one at most: the
    // scaled words lie further apart than the floats there).
    if (int24_shadow)
        hle_glsl_put(o, "vec4 zunorm24(uint s, vec4 g) {\n"
                        "  vec4 k = floor(g * 16777215.0 + 0.5);\n"
                        "  if ((pc.flags & (%uu << s)) == 0u)\n"
                        "    return k;\n"
                        "  vec4 w = k;\n"
                        "  for (int i = -2; i <= 2; i++) {\n"
                        "    precise vec4 c = k + float(i), v = c * (1.0 / 16777215.0);\n"
                        "    w = mix(w, c, vec4(equal(v, g)));\n"
                        "  }\n"
                        "  return w;\n}\n",
                     HLE_PUSH_DEPTH_UNORM24(0));
    // Shifting a 16-bit word by 11 puts its exponent in a float's exponent field, and adding
    // 0x3C000000 (120 << 23) changes the bias from 7 to 127: 0x7000 becomes 0x3F800000, 1.0. Words
    // below 0x1000 are denormal, in steps of 2^-18. zword_cut switches at 0.015625, 2^-6, the
    // smallest normal value, so both functions agree on where the formats meet.
    if (float_shadow)
        hle_glsl_put(o, "vec4 zword_value(uint s, vec4 g) {\n"
                        "  if ((pc.flags & (%uu << s)) != 0u)\n"
                        "    return uintBitsToFloat(uvec4(g * 16777216.0 + 0.5) << 7u);\n"
                        "  uvec4 w = uvec4(g * 65536.0 + 0.5);\n"
                        "  return mix(vec4(w) * 3.814697265625e-6, uintBitsToFloat((w << 11u) + 0x3C000000u),\n"
                        "             greaterThanEqual(w, uvec4(0x1000u)));\n}\n"
                        // A value cut to the word below it: the bits a stored depth keeps.
                        "float zword_cut(uint s, float r) {\n"
                        "  uint b = floatBitsToUint(r);\n"
                        "  if ((pc.flags & (%uu << s)) != 0u)\n"
                        "    return uintBitsToFloat(b & ~0x7Fu);\n"
                        "  return r < 0.015625 ? floor(r * 262144.0) * 3.814697265625e-6 : uintBitsToFloat(b & ~0x7FFu);\n}\n",
                     HLE_PUSH_DEPTH_F24(0), HLE_PUSH_DEPTH_F24(0));
}

// The stage whose texel stage s reads (dot products, bump environment, dependent reads).
static unsigned stage_in(const HlePshKey *k, unsigned s) {
    // Bit 16 of stage_input chooses between stages 0 and 1 for stage 2, and bits 20-21 name stage
    // 3's source. Stage 1 can only read stage 0.
    if (s == 2)
        return (k->stage_input >> 16) & 1 ? 1 : 0;
    if (s == 3) {
        // The field can name stage 3 itself, which has no texel yet: the last stage before it instead.
        unsigned v = (k->stage_input >> 20) & 3;
        return v < 3 ? v : 2;
    }
    return 0;
}

// The modes for which a stage works out a dot product of its texture coordinate and an earlier
// texel. Some only leave it for a later stage, others sample with it at once.
static bool is_dot_mode(uint32_t m) { return (m >= 9 && m <= 14) || m == 17 || m == 18; }

// Emits the code of texture stage s. Each path must declare t<s> exactly once, since later stages
// and the combiners name it whatever the mode. The first match wins: target read, depth
// comparison, z / w depth, stage 0's fallback, then the mode switch. A bit is set in approx for
// each mode replaced by a plain projected lookup.
static void stage(PshGen *g, unsigned s, uint32_t *approx) {
    HleGlslOut *o = g->o;
    const HlePshKey *k = g->k;
    // Five bits a stage: a tex_modes of 0x21 puts stages 0 and 1 both in mode 1.
    uint32_t M = (k->tex_modes >> (5 * s)) & 31;
    unsigned in = stage_in(k, s);
    bool three_d = k->tex_flags & (1u << s);
    // Emitted ahead of the lookup because modes such as 9 and 12 sample with this stage's own
    // product. Stage 0 has no earlier texel to multiply with. The variables start at 0.0 in main,
    // so a product no stage computes reads as zero.
    if (s >= 1 && is_dot_mode(M)) {
        hle_glsl_put(o, "  dot%u = dot(vTex%u.xyz, dmap(%uu, t%u));\n", s, s, (k->dot_map >> (4 * (s - 1))) & 7, in);
        // Mode 11 samples at stage 2 with all three products, before stage 3 has had its turn, so
        // dot3 is worked out early. If stage 3 is itself a dot mode it assigns dot3 again.
        if (s == 2 && M == 11) {
            // Stage 3's input texel, unless that is this stage's own, not sampled yet.
            unsigned in3 = stage_in(k, 3) < 2 ? stage_in(k, 3) : in;
            hle_glsl_put(o, "  dot3 = dot(vTex3.xyz, dmap(%uu, t%u));\n", (k->dot_map >> 8) & 7, in3);
        }
    }
    // The target holds red and blue swapped when bit 0 of bgra is set, as the end of main writes
    // them, so reading it swaps them back.
    if (k->fb & (1u << s)) {
        hle_glsl_put(o, "  vec4 t%u = subpassLoad(uFb)%s;\n", s, k->bgra & 1 ? ".bgra" : "");
    } else if ((k->shadow & (1u << s)) && (M == 1 || M == 2)) {
        uint32_t cmp = (k->shadow >> 4) & 7, range = (k->shadow_fmt >> (2 * s)) & 3;
        // Never and always need no texel, so the result is a constant and nothing is sampled.
        if (cmp == 0 || cmp == 7) {
            hle_glsl_put(o, "  vec4 t%u = vec4(%s);\n", s, cmp ? "1.0" : "0.0");
        } else {
            // The stored depth in the buffer's units: an integer buffer's texel is a whole step, which the
            // normalised read times the range gives only to within a fraction of one; a float buffer's
            // texel is its word (over 2^24, or 2^16 for 16 bits), taken back to the float it stands for.
            // The reference is cut to the buffer's own steps (whole steps, or the float words' bits), as a
            // depth is when stored, so a reference made from the depth a primitive wrote compares equal to it.
            char depth[48], ref[48];
            // All variants share one argument list, since snprintf ignores arguments beyond those
            // its format uses. Mode 1 has no third coordinate to compare, so its reference is
            // zero.
            snprintf(ref, sizeof ref,
                     M != 2                   ? "0.0"
                     : range == 1 || range == 2 ? "floor(nvref(vTex%u, m))"
                     : range == 3             ? "zword_cut(%uu, nvref(vTex%u, m))"
                                              : "nvref(vTex%u, m)",
                     s, s);
            snprintf(depth, sizeof depth,
                     range == 1               ? "zunorm24(%uu, gath(%uu, uv))"
                     : range == 2             ? "floor(gath(%uu, uv) * m + 0.5)"
                     : range == 3             ? "zword_value(%uu, gath(%uu, uv))"
                                              : "gath(%uu, uv) * m",
                     s, s);
            // The four gathered texels are compared first and the results filtered, not the
            // depths. Gather order makes w and z the upper pair and x and y the lower. At uv *
            // size = 10.75 the weight f.x is fract(10.25) = 0.25, so the right-hand texels count
            // for a quarter.
            hle_glsl_put(o,
                         "  vec4 t%u;\n"
                         "  { vec4 pq = nvproj(vTex%u);\n"
                         "    vec2 uv = texel_div(%uu, pq.xy);\n"
                         "    float m = %s;\n"
                         "    float r = %s;\n"
                         "    vec4 d = %s;\n"
                         "    vec4 p = vec4(%s(d, vec4(r)));\n"
                         "    vec2 f = fract(uv * vec2(size2(%uu)) - 0.5);\n"
                         "    t%u = vec4(mix(mix(p.w, p.z, f.x), mix(p.x, p.y, f.x), f.y));\n",
                         s, s, s, k_depth_range[range],
                         ref, depth, k_op[cmp], s, s);
            if (k->debug_view == 17)
                hle_glsl_put(o, "    shdbg = vec4(d.x / m, r / m, t%u.x, 1.0);\n", s);
            hle_glsl_put(o, "  }\n");
        }
    } else if (M == 10 && s >= 2 && (k->w_depth & HLE_ZOUT_Z) && !(k->w_depth & HLE_ZOUT_W)) {
        // This stage's and the last one's dot products replace the pixel's depth with z / w in the
        // buffer's units, w 0 giving the far end; the stage itself has no texel.
        hle_glsl_put(o, "  vec4 t%u = vec4(0.0);\n  float dotzw = dot%u == 0.0 ? 3.0e38 : dot%u / dot%u;\n", s, s, s - 1,
                     s);
        // Makes hle_psh_glsl replace the depth with dotzw after the last stage. It also switches
        // off the alpha kill below, which would discard every pixel because this texel is all
        // zero.
        g->zw = true;
    } else if (s == 0 && (M == 6 || M == 7 || M == 15 || M == 16)) {
        // These modes take an offset or a coordinate from an earlier stage's texel, which stage 0
        // does not have.
        hle_glsl_put(o, "  vec4 t0 = samp(0u, nvproj(vTex0).xy);\n");
        *approx |= 1u << M;
    } else {
        switch (M) {
        // A stage that is off reads as opaque black, so with stage 0 off r0.a starts at 1.
        case 0:
            hle_glsl_put(o, "  vec4 t%u = vec4(0.0, 0.0, 0.0, 1.0);\n", s);
            break;
        // A volume texture under a 2D lookup is read at third coordinate 0, and a cube through its
        // first face.
        case 1:
            if (three_d)
                hle_glsl_put(o, "  vec4 t%u = samp3(%uu, vec3(nvproj(vTex%u).xy, 0.0));\n", s, s, s);
            else if (k->tex_modes & (HLE_PSH_CUBE_AS_2D << s))
                hle_glsl_put(o, "  vec4 t%u = samp(%uu, face0(nvproj(vTex%u).xy));\n", s, s, s);
            else
                hle_glsl_put(o, "  vec4 t%u = samp(%uu, nvproj(vTex%u).xy);\n", s, s, s);
            break;
        case 2:
            if (k->tex_modes & (HLE_PSH_CUBE_AS_2D << s))
                hle_glsl_put(o, "  vec4 t%u = samp(%uu, face0(nvproj(vTex%u).xy));\n", s, s, s);
            else
                hle_glsl_put(o, "  vec4 t%u = samp3(%uu, nvproj(vTex%u).xyz);\n", s, s, s);
            break;
        // The direction goes in undivided: a cube lookup depends only on its ratios, so there is
        // no projection by q.
        case 3:
            hle_glsl_put(o, "  vec4 t%u = sampc(%uu, vTex%u.xyz);\n", s, s, s);
            break;
        case 4:
            hle_glsl_put(o, "  vec4 t%u = clamp(vTex%u, 0.0, 1.0);\n", s, s);
            break;
        case 5:
            hle_glsl_put(o, "  vec4 t%u = vec4(0.0);\n", s);
            // One bit of clip_cmp per component: set drops the pixel at zero or above, clear drops
            // it below zero. The z of stage 1 is bit 4 * 1 + 2 = 6.
            for (unsigned c = 0; c < 4; c++)
                hle_glsl_put(o, "  if (vTex%u.%c %s 0.0) discard;\n", s, "xyzw"[c],
                             (k->clip_cmp >> (4 * s + c)) & 1 ? ">=" : "<");
            break;
        case 6:
        case 7: {
            // The row for stage 0 is empty because stage 0 in modes 6 and 7 was handled above.
            // Each entry names a word holding one matrix column as two half floats.
            static const char *const k_mat[4][2] = {{"", ""}, {"pc.bump.x", "pc.bump.y"}, {"pc.bump.z", "pc.bump.w"},
                                                    {"pc.bump3.x", "pc.bump3.y"}};
            // Blue is the first component of the offset and green the second, both signed bytes
            // over 127. The offset is added after the projection but before samp divides by the
            // size, so it is in the coordinate's own units.
            hle_glsl_put(o, "  vec2 d%u = mat2(unpackHalf2x16(%s), unpackHalf2x16(%s)) * sgn8(t%u.bg);\n", s,
                         k_mat[s][0], k_mat[s][1], in);
            if (three_d)
                hle_glsl_put(o, "  vec4 t%u = samp3(%uu, vec3(nvproj(vTex%u).xy + d%u, vTex%u.z));\n", s, s, s, s, s);
            else
                hle_glsl_put(o, "  vec4 t%u = samp(%uu, nvproj(vTex%u).xy + d%u);\n", s, s, s, s);
            // Mode 7 is mode 6 with the colour scaled by the input texel's red times a scale plus
            // an offset; alpha is left alone.
            if (M == 7)
                hle_glsl_put(o,
                             "  { vec2 l = unpackHalf2x16(pc.bumpl[%u]);\n"
                             "    t%u.rgb *= clamp(l.x * t%u.r + l.y, 0.0, 1.0); }\n",
                             s - 1, s, in);
            break;
        }
        case 9:
            // The lookup needs the previous stage's product as well, and stage 0 never makes one,
            // so at stage 1 the mode falls through to the approximation.
            if (s >= 2) {
                hle_glsl_put(o, "  vec4 t%u = samp(%uu, vec2(dot%u, dot%u));\n", s, s, s - 1, s);
                break;
            }
            [[fallthrough]];
        // A mode without a case of its own still has to declare its texel; it becomes a projected
        // 2D lookup and is recorded in approx.
        default:
            hle_glsl_put(o, "  vec4 t%u = samp(%uu, nvproj(vTex%u).xy); /* mode %u */\n", s, s, s, M);
            *approx |= 1u << M;
            break;
        case 11:
        case 14:
            hle_glsl_put(o, "  vec4 t%u = sampc(%uu, vec3(dot1, dot2, dot3));\n", s, s);
            break;
        // Reflects e about n without normalising n: n = (0, 0, 2) and e = (0, 0, 1) give 2 * n * 2
        // / 4 - e = (0, 0, 1). The floor of 1e-8 avoids dividing by zero when all three products
        // are zero. Mode 18 takes its eye vector from the pc.bumpl words that mode 7 reads as
        // luminance scale and offset.
        case 12:
        case 18:
            // The eye vector: the three stages' q coordinates, or the chip's constant eye register.
            hle_glsl_put(o,
                         "  vec4 t%u;\n"
                         "  { vec3 n = vec3(dot1, dot2, dot3), e = %s;\n"
                         "    t%u = sampc(%uu, 2.0 * n * dot(n, e) / max(dot(n, n), 1e-8) - e); }\n",
                         s, M == 18 ? "uintBitsToFloat(uvec3(pc.bumpl[0], pc.bumpl[1], pc.bumpl[2]))"
                                    : "vec3(vTex1.w, vTex2.w, vTex3.w)",
                         s, s);
            break;
        // A 2D image or a cube read through its first face uses only the first two products; a
        // volume takes all three.
        case 13:
            if (k->tex_modes & (HLE_PSH_2D_TEX << s))
                hle_glsl_put(o, "  vec4 t%u = samp(%uu, vec2(dot1, dot2));\n", s, s);
            else if (k->tex_modes & (HLE_PSH_CUBE_AS_2D << s))
                hle_glsl_put(o, "  vec4 t%u = samp(%uu, face0(vec2(dot1, dot2)));\n", s, s);
            else
                hle_glsl_put(o, "  vec4 t%u = samp3(%uu, vec3(dot1, dot2, dot3));\n", s, s);
            break;
        // Two channels of an earlier texel serve as the coordinates: alpha and red here, green and
        // blue in mode 16.
        case 15:
            hle_glsl_put(o, "  vec4 t%u = samp(%uu, t%u.ar);\n", s, s, in);
            break;
        case 16:
            hle_glsl_put(o, "  vec4 t%u = samp(%uu, t%u.gb);\n", s, s, in);
            break;
        // This stage only contributes its dot product, emitted above; the texel is a placeholder
        // for code that names it.
        case 17:
            hle_glsl_put(o, "  vec4 t%u = vec4(0.0);\n", s);
            break;
        }
    }
    // Modes 0, 4, 5 and 17 sample nothing, so there are no channels to reinterpret. It comes
    // before the alpha kill and before later stages read the texel. hle_psh_key packs the stage's
    // four sign bits from bit 16 + 4 * s.
    if (M != 0 && M != 4 && M != 5 && M != 17)
        hle_glsl_signed_texel(o, s, k->clip_cmp >> (16 + 4 * s));
    // The mask 0x1B is zero only for modes 0 and 4, which have no sampled alpha to test. Modes 5
    // and 17 produce a zero alpha by design and would lose every pixel.
    if (M != 5 && M != 17 && !(M == 10 && g->zw) && (k->alpha_kill & (1u << s)) && (M & 0x1B))
        hle_glsl_put(o, "  if (t%u.a == 0.0) discard;\n", s);
}

// Emits one general combiner as a braced block, so that each stage can reuse the same local names
// while the registers live on in main. All inputs are copied into locals before any register is
// written; a stage may therefore read and overwrite the same register.
static void combiner_stage(PshGen *g, unsigned i) {
    HleGlslOut *o = g->o;
    const HlePshKey *k = g->k;
    uint32_t rin = k->rgb_in[i], ain = k->alpha_in[i], rout = k->rgb_out[i], aout = k->alpha_out[i];
    // The first eight psc words are C0 by stage and the next eight C1. Without control bits 12 and
    // 16 every stage shares stage 0's pair; with both, stage 3 uses psc[3] and psc[11].
    hle_glsl_put(o, "  { /* combiner stage %u */\n    vec4 C0 = col(pc.psc[%u]), C1 = col(pc.psc[%u]);\n", i,
                 k->control & 0x1000 ? i : 0, k->control & 0x10000 ? 8 + i : 8);
    static const char k_abcd[] = "ABCD";
    // Each input word holds A in its top byte down to D in its lowest.
    for (int n = 0; n < 4; n++) {
        hle_glsl_put(o, "    vec3 %c = ", k_abcd[n]);
        sel(g, (rin >> (24 - 8 * n)) & 0xFF, true, false);
        hle_glsl_put(o, ";\n    float %ca = ", k_abcd[n]);
        sel(g, (ain >> (24 - 8 * n)) & 0xFF, false, false);
        hle_glsl_put(o, ";\n");
    }
    // Latched before the outputs below can change r0. Control bit 8 selects the test on alpha's
    // size; otherwise its lowest bit decides.
    hle_glsl_put(o, "    bool mx = %s;\n", k->control & 0x100 ? "r0.a > 0.5" : "(uint(r0.a * 255.0) & 1u) == 1u");
    hle_glsl_put(o, "    vec3 ab = %s, cd = %s;\n", rout & 0x2000 ? "vec3(dot(A, B))" : "A * B",
                 rout & 0x1000 ? "vec3(dot(C, D))" : "C * D");
    // Sum or selection uses the raw products, ahead of the output mapping below; taken later, the
    // scale would be applied twice. A true mx picks CD.
    hle_glsl_put(o, "    vec3 ms = %s;\n", rout & 0x4000 ? "mx ? cd : ab" : "ab + cd");
    hle_glsl_put(o, "    float aab = Aa * Ba, acd = Ca * Da;\n    float ams = %s;\n",
                 aout & 0x4000 ? "mx ? acd : aab" : "aab + acd");
    const char *names[6] = {"ab", "cd", "ms", "aab", "acd", "ams"};
    // The three colour results share the mapping in bits 15-17 of rgb_out and the three alpha
    // results that of alpha_out. An rgb_out of 0x10000 gives code 2, so an ab of 0.7 doubles to
    // 1.4 and is clamped to 1.
    for (int n = 0; n < 6; n++) {
        hle_glsl_put(o, "    %s = clamp(", names[n]);
        out_map(g, ((n < 3 ? rout : aout) >> 15) & 7, names[n]);
        hle_glsl_put(o, ", -1.0, 1.0);\n");
    }
    const char *d;
    // When two results name the same register the later assignment wins: CD over AB, and the sum
    // over both.
    if ((d = dest((rout >> 4) & 15)))
        hle_glsl_put(o, "    %s.rgb = ab;\n", d);
    if ((d = dest(rout & 15)))
        hle_glsl_put(o, "    %s.rgb = cd;\n", d);
    if ((d = dest((rout >> 8) & 15)))
        hle_glsl_put(o, "    %s.rgb = ms;\n", d);
    if ((d = dest((aout >> 4) & 15)))
        hle_glsl_put(o, "    %s.a = aab;\n", d);
    if ((d = dest(aout & 15)))
        hle_glsl_put(o, "    %s.a = acd;\n", d);
    if ((d = dest((aout >> 8) & 15)))
        hle_glsl_put(o, "    %s.a = ams;\n", d);
    // Copies the product's blue into its destination's alpha. Coming after the alpha writes, it
    // overrides what they put in the same register.
    if ((rout & 0x80000) && (d = dest((rout >> 4) & 15)))
        hle_glsl_put(o, "    %s.a = ab.b;\n", d);
    if ((rout & 0x40000) && (d = dest(rout & 15)))
        hle_glsl_put(o, "    %s.a = cd.b;\n", d);
    hle_glsl_put(o, "  }\n");
}

static void final_combiner(PshGen *g) {
    HleGlslOut *o = g->o;
    const HlePshKey *k = g->k;
    // With both words zero the shader uses a fixed ending instead: the colour, optionally with v1
    // added, mixed with fog. A fogf of 1 keeps the colour and 0 gives the fog colour.
    if (k->final0 == 0 && k->final1 == 0) {
        hle_glsl_put(o, "  vec4 outc = vec4(mix(fogr.rgb, clamp(%s, 0.0, 1.0), fogf), clamp(r0.a, 0.0, 1.0));\n",
                     k->spec_add ? "v1.rgb + r0.rgb" : "r0.rgb");
    } else {
        // E and F come first because the later inputs may select their product, efp. They are read
        // with the general stages' full mappings, and registers 14 and 15 give zero since neither
        // exists yet.
        hle_glsl_put(o, "  vec4 outc;\n  { vec4 C0 = col(pc.psc[16]), C1 = col(pc.psc[17]);\n    vec3 E = clamp(");
        sel(g, (k->final1 >> 24) & 0xFF, true, false);
        hle_glsl_put(o, ", 0.0, 1.0);\n    vec3 F = clamp(");
        sel(g, (k->final1 >> 16) & 0xFF, true, false);
        hle_glsl_put(o, ", 0.0, 1.0);\n    vec4 efp = vec4(E * F, 0.0);\n");
        hle_glsl_put(o, "    vec4 v1r0 = vec4(%s%s + %s%s, 0.0);\n", k->final1 & 0x80 ? "clamp(" : "(",
                     k->final1 & 0x40 ? "(1.0 - v1.rgb)" : "v1.rgb", k->final1 & 0x20 ? "(1.0 - r0.rgb)" : "r0.rgb",
                     k->final1 & 0x80 ? ", 0.0, 1.0)" : ")");
        // The inputs are not clamped above: an unclamped v1 + r0 sum reaches 2.
        static const char k_abcd[] = "ABCD";
        for (int n = 0; n < 4; n++) {
            hle_glsl_put(o, "    vec3 %c = ", k_abcd[n]);
            sel(g, (k->final0 >> (24 - 8 * n)) & 0xFF, true, true);
            hle_glsl_put(o, ";\n");
        }
        hle_glsl_put(o, "    float G = ");
        sel(g, (k->final1 >> 8) & 0xFF, false, true);
        // A blends between C and B, and D is added: A = 0.25, B = 1, C = 0 and D = 0.1 give 0.35.
        // The clamp that follows bounds the sum.
        hle_glsl_put(o, ";\n    outc = vec4(A * B + (1.0 - A) * C + D, G);\n  }\n");
    }
    hle_glsl_put(o, "  outc = clamp(outc, 0.0, 1.0);\n");
}

// Each expression must name something in scope at the end of main. shdbg is filled only by a
// comparing stage, so view 17 falls back to the normal colour without one. t0s and t3s are the
// texels as sampled, before the combiners may overwrite t0 and t3.
static const char *debug_expr(const HlePshKey *k, bool shadow_stage) {
    switch (k->debug_view) {
    case 1: return "t0";
    case 2: return "v0";
    case 3: return "r0";
    case 4: return "vec4(vec3(fogf), 1.0)";
    case 5: return "v1";
    case 6: return "t3";
    case 7: return "vec4(vec3(r0.a), 1.0)";
    case 8: return "t2";
    case 9: return "((uint(gl_FragCoord.y) & 16u) == 0u ? t1 : vec4(vec3(vTex1.z / vTex1.w / 65535.0), 1.0))";
    case 10: return "vec4(vec3(vSpecular.a), 1.0)";
    case 11: return "vec4(vec3(t0.a), 1.0)";
    case 12: return "vec4(vec3(t3.a), 1.0)";
    case 13: return "vec4(fract(vTex3.xy / vTex3.w), 0.0, 1.0)";
    case 14: return "vec4(abs(vTex3.xyz) * 0.25, 1.0)";
    case 15: return "t3s";
    case 16: return "t0s";
    case 17: return shadow_stage ? "shdbg" : "outc";
    case 18: return "vec4(1.0, 0.0, 1.0, 1.0)";
    case 19: return "t1";
    case 20: return "r1";
    case 21: return "vec4(abs(vTex2.xyz) * 0.25, 1.0)";
    case 22: return "vec4(normalize(vTex2.xyz) * 0.5 + 0.5, 1.0)";
    case 23: return "vec4(float(any(isnan(vTex2))), float(any(isinf(vTex2))), 0.0, 1.0)";
    case 24: return "sampc(2u, vec3(0.3, 0.5, 0.8))";
    default: return "outc";
    }
}

// Generates the whole shader into out and returns its length. The upper uses of smooth and ckey
// select extra code; approx_modes may be null.
size_t hle_psh_glsl(const HlePshKey *k, char *out, size_t size, uint32_t *approx_modes, uint32_t smooth,
                    uint32_t ckey, const uint32_t *blend) {
    bool planes = (smooth & HLE_TIE_PLANES) != 0, exact = (smooth & HLE_TIE_EXACT) != 0;
    unsigned plane_stages = planes ? (smooth >> HLE_TIE_STAGE_SHIFT) & 15 : 0;
    bool stipple = (smooth & HLE_GLSL_STIPPLE) != 0, zplane = (smooth & HLE_Z_PLANE) != 0;
    // What remains must be coverage bits alone: any non-zero rest makes the end of main multiply
    // alpha by cov.
    smooth &= ~(HLE_TIE_BITS | HLE_GLSL_STIPPLE);
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    uint32_t count = k->control & 0xFF;
    if (count > 8)
        count = 8;
    bool mux_used = false;
    for (uint32_t i = 0; i < count; i++)
        mux_used |= ((k->rgb_out[i] | k->alpha_out[i]) & 0x4000) != 0;
    // The bias is chosen once for the whole shader: 128/255 if control bit 8 is set and at least
    // one active stage selects with its mux, else exactly 0.5.
    PshGen g = {&o, k, (k->control & 0x100) && mux_used ? "(128.0 / 255.0)" : "0.5", ckey, false, zplane};
    uint32_t approx = 0;
    bool shadow_stage = false;
    for (unsigned s = 0; s < 4; s++) {
        uint32_t M = (k->tex_modes >> (5 * s)) & 31;
        // Mirrors the conditions under which stage() takes its comparison path, including that a
        // target read goes first; the two must change together.
        shadow_stage |= (k->shadow & (1u << s)) && (M == 1 || M == 2) && !(k->fb & (1u << s));
    }

    prologue(&g, k->tex_flags & 0x10);
    hle_cover_decl(&o, smooth);
    if (stipple)
        hle_glsl_stipple_decl(&o);
    if (planes)
        hle_tie_planes_decl(&o, plane_stages, exact);
    hle_glsl_put(&o, "void main() {\n  vec4 v0 = vDiffuse, v1 = vSpecular;\n");
    // Copies the inputs to variables that the stages read as vTex<s>. A point sprite replaces
    // stage 3's coordinate with the place in the point and q = 1, and is left out of the plane
    // evaluation because it is not an interpolated varying.
    for (unsigned s = 0; s < 4; s++) {
        char name[8], in[8];
        snprintf(name, sizeof name, "vTex%u", s);
        snprintf(in, sizeof in, "vTex%ui", s);
        const char *from = s == 3 && k->point_sprite ? "vec4(gl_PointCoord, 1.0, 1.0)" : in;
        if ((plane_stages >> s & 1) && !(s == 3 && k->point_sprite))
            hle_tie_planes_eval(&o, s, name, from);
        else
            hle_glsl_put(&o, "  vec4 %s = %s;\n", name, from);
    }
    // Swapped before anything reads v0 or v1, so stages, combiners and fog all see the colours of
    // the face drawn.
    if (k->flat & 2)
        hle_glsl_put(&o, "  if (!gl_FrontFacing) { v0 = vBack0; v1 = vBack1; }\n");
    if (!(k->flat & 1))
        hle_glsl_pair_alpha(&o, "v0");
    hle_cover_main(&o, smooth);
    hle_glsl_z_range_fs(&o, k->w_depth);
    if (k->w_depth & 1)
        hle_glsl_w_depth(&o, k->w_depth);
    else if (k->w_depth & 2)
        hle_glsl_z_depth(&o, k->w_depth, zplane);
    hle_glsl_fog(&o, k->fog_mode, k->fog_abs);
    hle_glsl_put(&o, "  vec4 fogr = vec4(col(pc.fog_color).rgb, fogf);\n  float dot1 = 0.0, dot2 = 0.0, dot3 = 0.0;\n");
    if (k->debug_view == 17)
        hle_glsl_put(&o, "  vec4 shdbg = vec4(0.0);\n");
    // Ascending order is required: a stage may read only the texels and dot products of those
    // before it.
    for (unsigned s = 0; s < 4; s++)
        stage(&g, s, &approx);
    if (g.zw)
        hle_glsl_zw_depth(&o, k->w_depth, "dotzw");

    // r0.a starts as the first texel's alpha, the other components of r0 and r1 as zero, so a
    // combiner reading them before any write gets defined values.
    hle_glsl_put(&o, "  vec4 r0 = vec4(0.0, 0.0, 0.0, t0.a), r1 = vec4(0.0);\n  vec4 t0s = t0, t3s = t3;\n");
    for (uint32_t i = 0; i < count; i++)
        combiner_stage(&g, i);
    final_combiner(&g);

    // After the sampling: a pixel dropped early would leave its quad's derivatives undefined.
    if (stipple)
        hle_glsl_stipple_fs(&o);
    if (k->alpha_test && k->alpha_func <= 7)
        hle_glsl_alpha_test(&o, "outc", k->alpha_func);
    // The value compared is the one that will be stored. The pixel is dropped when it lies below
    // the attachment's depth by more than a small tolerance, two 16-bit steps or four 24-bit ones,
    // which absorbs rounding.
    const char *z = k->w_depth & 2 ? "zDepth" : "gl_FragCoord.z";
    if (k->fb & 0x40)
        hle_glsl_put(&o, "  if (%s < subpassLoad(uZ).r - 2.0 / 65535.0) discard;\n", z);
    else if (k->fb & 0x20)
        hle_glsl_put(&o, "  if (%s < subpassLoad(uZ).r - 4.0 / 16777215.0) discard;\n", z);
    hle_glsl_put(&o, "  oColor = %s;\n", debug_expr(k, shadow_stage));
    if (smooth)
        hle_glsl_put(&o, "  oColor.a *= cov;\n");
    // Swapped before the blend, so the colour is in the target's own channel order when it meets
    // what the target holds.
    if (k->bgra & 1)
        hle_glsl_put(&o, "  oColor = oColor.bgra;\n");
    hle_glsl_fb_blend(&o, "oColor", k->fb_blend, blend);
    // Copied before hle_glsl_xbits changes oColor, so that the device's blend factors still see
    // the source alpha.
    if (k->bgra & 0x10)
        hle_glsl_put(&o, "  oSrc1 = oColor;\n");
    hle_glsl_xbits(&o, "oColor", (k->bgra >> 1) & 7);
    // Bit 0 wins over bit 1, as in the choice of depth code above; the variable written exists
    // only if the same branch was taken there.
    if (k->w_depth & 1)
        hle_glsl_put(&o, "  gl_FragDepth = wDepth;\n");
    else if (k->w_depth & 2)
        hle_glsl_put(&o, "  gl_FragDepth = zDepth;\n");
    hle_glsl_put(&o, "}\n");
    if (approx_modes)
        *approx_modes = approx;
    size_t n = hle_glsl_out_done(&o);
    // Rewrites the finished text in place and may change its length; skipped when generation
    // returned 0.
    if (n && g_hle_glsl_fixed)
        n = hle_glsl_fixed_slots(out, size);
    return n;
}

// Fills the combiner and texture fields and zeroes the rest. If k lies within a pipeline key, this
// must run before hle_pipe_key_state and hle_pipe_key_shadow_stage, whose bytes the memset would
// wipe.
void hle_psh_key(const HleDrawState *st, HlePshKey *k) {
    const uint32_t *s = st->s;
    memset(k, 0, sizeof *k);
    uint32_t n = s[53] & 0xFF;
    // Words of stages beyond the count stay zero, so draws that differ only in unused stages get
    // the same key.
    for (uint32_t i = 0; i < n && i < 8; i++) {
        k->rgb_in[i] = s[34 + i];
        k->rgb_out[i] = s[45 + i];
        k->alpha_in[i] = s[0 + i];
        k->alpha_out[i] = s[26 + i];
    }
    k->final0 = s[8];
    k->final1 = s[9];
    // Keeps what the generator reads: the count, the mux test (bit 8) and the per-stage constant
    // switches (bits 12 and 16). Other bits would only split equal shaders into separate keys.
    k->control = s[53] & 0x111FF;
    // Leaves bits 20-31 clear; the generator reads them as per-stage flags for cube, 2D and ring
    // textures.
    k->tex_modes = s[54] & 0xFFFFF;
    k->dot_map = s[55] & 0xFFF;            // method 0x1E74
    k->stage_input = s[56] & 0x310000;     // method 0x1E78
    k->clip_cmp = s[42] & 0xFFFF;
    // Stage 2's filter word is s[166 + 64 + 10] = s[240], and its top four bits land in bits
    // 24-27, above the clip comparisons.
    for (uint32_t i = 0; i < 4; i++)
        k->clip_cmp |= (s[166 + 32 * i + 10] >> 28) << (16 + 4 * i);   // the stage's filter bits 28-31
}
