// NV2A vertex programs to GLSL.
#include "hw/xbox/hle/shader/vsh.h"

#include <cstring>

#include "hw/xbox/hle/shader/ffhw.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "nv2a_vsh_cpu/nv2a_vsh_parse.h"

static const char *const k_out[16] = {
    "oPos", "oUnused1", "oUnused2", "oD0", "oD1", "oFog", "oPts", "oB0",
    "oB1",  "oT0",      "oT1",      "oT2", "oT3", "oUnused13", "oUnused14", "oUnused15",
};

static const char k_lib[] =
    "vec4 mulz(vec4 a, vec4 b) {\n"
    "  bvec4 z = bvec4(uvec4(equal(a, vec4(0.0))) | uvec4(equal(b, vec4(0.0))));\n"
    "  return mix(a * b, vec4(0.0), z);\n}\n"
    "float mulz(float a, float b) { return a == 0.0 || b == 0.0 ? 0.0 : a * b; }\n"
    "vec3 mulz(vec3 a, float b) { return mulz(vec4(a, 0.0), vec4(b)).xyz; }\n"
    "vec4 dst4(vec4 a, vec4 b) { return vec4(1.0, a.y * b.y, a.z, b.w); }\n"
    // The chip's reciprocal lies a step nearer zero than the rounded quotient, but for powers of two: a
    // program's projected corner on a 1/16 pixel step lands a hair before it (nv2a_vsh_cpu_rcp too).
    "vec4 rcp4(float x) {\n"
    "  if (x == 0.0) return vec4(uintBitsToFloat(0x7F800000u | (floatBitsToUint(x) & 0x80000000u)));\n"
    "  float r = 1.0 / x;\n"
    "  if ((floatBitsToUint(x) & 0x7FFFFFu) != 0u && r != 0.0 && !isinf(r) && !isnan(r))\n"
    "    r = uintBitsToFloat(floatBitsToUint(r) - 1u);\n"
    "  return vec4(r);\n}\n"
    "vec4 rcc4(float x) {\n"
    "  float r = 1.0 / x;\n"
    "  float m = clamp(abs(r), uintBitsToFloat(0x1F800000u), uintBitsToFloat(0x5F800000u));\n"
    "  return vec4(r < 0.0 || floatBitsToUint(r) == 0x80000000u ? -m : m);\n}\n"
    "vec4 rsq4(float x) { return vec4(abs(x) == 0.0 ? uintBitsToFloat(0x7F800000u) : inversesqrt(abs(x))); }\n"
    "vec4 exp4(float x) { float f = floor(x); return vec4(exp2(f), x - f, exp2(x), 1.0); }\n"
    "vec4 log4(float x) {\n"
    "  float a = abs(x);\n"
    "  if (a == 0.0) return vec4(uintBitsToFloat(0xFF800000u), 1.0, uintBitsToFloat(0xFF800000u), 1.0);\n"
    "  float e = floor(log2(a));\n"
    "  return vec4(e, a / exp2(e), log2(a), 1.0);\n}\n"
    "vec4 lit4(vec4 s) {\n"
    "  float x = max(s.x, 0.0), y = max(s.y, 0.0), w = clamp(s.w, -127.9961, 127.9961);\n"
    "  return vec4(1.0, x, x > 0.0 ? exp2(w * log2(y)) : 0.0, 1.0);\n}\n"
    // A point's size reaches the rasteriser in eighths of a pixel, the rest dropped, at most 63.875; its
    // square is laid out through the chip's reciprocal of that size, a step below the exact one but for
    // powers of two. So any other size draws a hair larger: where its edges fall exactly on pixel centres
    // (a whole even size about a pixel centre) it covers them on both sides, a power of two on one. The hair
    // is 1/32, below the 1/16 grid the centres and edges lie on.
    "float point_px(float s) {\n"
    "  float e = floor(clamp(s, 1.0, 63.875) * 8.0) / 8.0;\n"
    "  return (floatBitsToUint(e) & 0x7FFFFFu) == 0u ? e : e + 0.03125;\n}\n";

// lit: the block goes on past the stipple rows with the fixed-function constant image, f.
static void head(HleGlslOut *o, const HleVshKey *k, bool lit = false) {
    hle_glsl_put(o, "#version 450\n");
    hle_glsl_push_block(o);
    hle_glsl_put(o, "layout(set = 1, binding = 0, std140) uniform VshConst { vec4 c[192]; vec4 vcur[16];%s };\n"
                    "invariant gl_Position;\n",
                 lit ? " vec4 stipple[8]; vec4 f[192];" : "");
    for (unsigned i = 0; i < 16; i++)
        if (k->attributes & (1u << i))
            hle_glsl_put(o, "layout(location = %u) in %s v%u_in;\n", i,
                         k->packed_attrs & (1u << i) ? "uvec2" : k->int_attrs & (1u << i) ? "ivec4" : "vec4", i);
    const char *flat = k->flat ? "flat " : "";
    hle_glsl_put(o,
                 "layout(location = 0) %sout vec4 vDiffuse;\n"
                 "layout(location = 1) %sout vec4 vSpecular;\n"
                 "layout(location = 2) out vec4 vTex0;\n"
                 "layout(location = 3) out vec4 vTex1;\n"
                 "layout(location = 4) out vec4 vTex2;\n"
                 "layout(location = 5) out vec4 vTex3;\n"
                 "layout(location = 6) out float vFog;\n"
                 "layout(location = 7) %sout vec4 vBack0;\n"
                 "layout(location = 8) %sout vec4 vBack1;\n",
                 flat, flat, flat, flat);
    if (k->w_depth & 3)
        hle_glsl_put(o, "layout(location = 9) out vec2 vW;\n");
    hle_glsl_z_range_decl(o, k->w_depth, "out");
    if (k->lines || (k->w_depth & HLE_W_SLOPE))
        hle_glsl_put(o, "layout(location = 10) flat out vec2 vPx;\n");
    hle_glsl_put(o, "%s", k_lib);
    hle_glsl_put(o, "void main() {\n");
    for (unsigned i = 0; i < 16; i++) {
        if (!(k->attributes & (1u << i))) {
            hle_glsl_put(o, "  vec4 v%u = vcur[%u];\n", i, i);
        } else if (k->packed_attrs & (1u << i)) {
            hle_glsl_put(o, "  int v%up = int(v%u_in.x | (v%u_in.y << 16u));\n", i, i, i);
            hle_glsl_put(o,
                         "  vec4 v%u = vec4(float(bitfieldExtract(v%up, 0, 11)) / 1023.0, "
                         "float(bitfieldExtract(v%up, 11, 11)) / 1023.0, "
                         "float(bitfieldExtract(v%up, 22, 10)) / 511.0, 1.0);\n",
                         i, i, i, i);
        } else {
            hle_glsl_put(o, "  vec4 v%u = vec4(v%u_in);\n", i, i);
        }
    }
    hle_glsl_put(o, "  int A0 = 0;\n");
    for (unsigned i = 0; i < 12; i++)
        hle_glsl_put(o, "  vec4 R%u = vec4(0.0);\n", i);
    hle_glsl_put(o, "  vec4 oPos = vec4(0.0, 0.0, 0.0, 1.0), oD0 = oPos, oD1 = oPos, oFog = oPos, oPts = oPos,\n"
                    "       oB0 = oPos, oB1 = oPos, oT0 = oPos, oT1 = oPos, oT2 = oPos, oT3 = oPos;\n"
                    "  vec4 oUnused1, oUnused2, oUnused13, oUnused14, oUnused15;\n");
}

static void tail(HleGlslOut *o, const HleVshKey *k, bool fog_written, uint32_t point_eighths = 0) {
    const char *spec = k->no_specular == 1 ? "vec4(0.0, 0.0, 0.0, 1.0)" : nullptr;
    hle_glsl_put(o, "  vDiffuse = clamp(oD0, 0.0, 1.0);\n");
    if (spec)
        hle_glsl_put(o, "  vSpecular = %s;\n", spec);
    else
        hle_glsl_put(o, "  vSpecular = clamp(oD1, 0.0, 1.0);\n");
    hle_glsl_put(o, "  vBack0 = clamp(oB0, 0.0, 1.0);\n");
    if (spec)
        hle_glsl_put(o, "  vBack1 = %s;\n", spec);
    else
        hle_glsl_put(o, "  vBack1 = clamp(oB1, 0.0, 1.0);\n");
    if (k->no_specular == 2)
        hle_glsl_put(o, "  vSpecular.a = 1.0;\n  vBack1.a = 1.0;\n");
    hle_glsl_vertex_colour_steps(o, true);
    hle_glsl_put(o, "  vTex0 = oT0;\n  vTex1 = oT1;\n  vTex2 = oT2;\n  vTex3 = oT3;\n");
    // Far but finite: an infinite coordinate would interpolate to NaN where a vertex weighs 0.
    // A program that never writes oFog reads what the register kept from the draw before.
    hle_glsl_put(o, "  vFog = %s;\n",
                 k->out_flags & HLE_VSH_FOG_FAR ? "1e30" : fog_written ? "oFog.x" : "pc.mvp[0][0]");
    // The size register: 0 draws one pixel; below one pixel the square covers the one pixel centre it
    // holds or none, which the point is moved onto or dropped for (devices draw at least a pixel).
    bool reg = (k->out_flags & HLE_VSH_POINT_REG) != 0;
    uint32_t eighths = point_eighths & 0x1FF;
    bool sub = reg && eighths != 0 && eighths < 8;
    if (reg)
        hle_glsl_put(o, "  oPts.x = %.3f;\n", eighths ? (double)eighths / 8.0 : 1.0);
    hle_glsl_put(o, "  gl_PointSize = %s * float(max((pc.flags >> 16) & 255u, 1u));\n",
                 sub ? "1.0" : "point_px(oPts.x)");
    hle_glsl_put(o, "  float w = oPos.w;\n"
                    "  if (w == 0.0) w = uintBitsToFloat(0x1F800000u);\n"
                    "  if (isinf(w)) w = w > 0.0 ? uintBitsToFloat(0x5F800000u) : uintBitsToFloat(0xDF800000u);\n"
                    "  vec2 scr = oPos.xy;\n");
    // The half size as point_px lays it out: a hair larger unless a power of two.
    if (sub)
        hle_glsl_put(o, "  bool pOut;\n"
                        "  { vec2 q = trunc(scr * 16.0) / 16.0, d = floor(q) + 0.5 - q;\n"
                        "    float h = %.6f;\n"
                        "    pOut = any(lessThan(d, vec2(-h))) || any(greaterThanEqual(d, vec2(h)));\n"
                        "    scr = floor(q) + 0.5; }\n",
                     ((eighths & (eighths - 1)) == 0 ? eighths / 8.0 : eighths / 8.0 + 0.03125) / 2.0);
    hle_glsl_screen_pos(o);
    const char *z = "0.0";
    if (!(k->w_depth & 1) && !k->z_zero) {
        hle_glsl_put(o, "  precise float zN = oPos.z * pc.zscale + oPos.z * (pc.zscale == uintBitsToFloat(0x33800000u) ||\n"
                        "      pc.zscale == uintBitsToFloat(0x37800000u) ? pc.zscale * pc.zscale : 0.0);\n");
        // psc[18]: an integer buffer's constant bias; a float buffer's is the pixel shader's.
        z = k->w_depth & 2 ? "zN * w" : "(zN + uintBitsToFloat(pc.psc[18])) * w";
        // From the far end in steps of 2^-24 (HLE_Z_FROM_FAR): with the 24-bit scale 2^-24 the steps are
        // the program's z itself, so the distance is exact wherever the pixel shader takes it.
        if (k->w_depth & HLE_Z_FROM_FAR) {
            hle_glsl_put(o, "  precise float zR = 1.0 - (pc.zscale == uintBitsToFloat(0x33800000u) ? oPos.z * pc.zscale\n"
                            "                                                                   : zN * uintBitsToFloat(0x3F7FFFFFu));\n");
            z = "zR * w";
        }
    } else if (k->w_depth & HLE_Z_FROM_FAR) {
        z = "w";
    }
    hle_glsl_put(o, "  gl_Position = vec4(ndc * w, %s, w);\n", z);
    if (sub)
        hle_glsl_put(o, "  if (pOut) gl_Position = vec4(4.0, 4.0, 0.5, 1.0);\n");
    hle_glsl_z_fixups(o, k->depth_clamp);
    if (k->w_depth & 3)
        hle_glsl_w_output(o, k->w_depth & 1 ? "w"
                             : k->w_depth & HLE_Z_FROM_FAR
                                 ? k->z_zero ? "0.0" : "(pc.zscale == uintBitsToFloat(0x33800000u) ? oPos.z : zN * 16777215.0) * w"
                                 : "oPos.z * w");
    hle_glsl_z_range_vs(o, k->w_depth,
                        "oPos.z * pc.zscale + oPos.z * (pc.zscale == uintBitsToFloat(0x33800000u) || "
                        "pc.zscale == uintBitsToFloat(0x37800000u) ? pc.zscale * pc.zscale : 0.0)");
    if (k->lines || (k->w_depth & HLE_W_SLOPE))
        hle_glsl_put(o, "  vPx = pc.vp;\n");
    hle_glsl_put(o, "}\n");
}

static void in_str(HleGlslOut *o, const Nv2aVshInput *in) {
    static const char k_swz[] = "xyzw";
    hle_glsl_put(o, "%s", in->negate ? "-" : "");
    switch (in->type) {
    case NV2A_VSH_REG_CONTEXT:
        if (in->relative)
            hle_glsl_put(o, "c[clamp(A0 + %u, 0, 191)]", in->index);
        else
            hle_glsl_put(o, "c[%u]", in->index % 192);
        break;
    case NV2A_VSH_REG_INPUT:
        hle_glsl_put(o, "v%u", in->index & 15);
        break;
    case NV2A_VSH_REG_TEMP:
        if (in->index == NV2A_VSH_TEMP_OPOS)
            hle_glsl_put(o, "oPos");
        else
            hle_glsl_put(o, "R%u", in->index);    // 13..15 stay undeclared: such a text does not compile
        break;
    default:
        hle_glsl_put(o, "vec4(0.0)");
        return;
    }
    hle_glsl_put(o, ".%c%c%c%c", k_swz[in->swizzle[0] & 3], k_swz[in->swizzle[1] & 3], k_swz[in->swizzle[2] & 3],
                 k_swz[in->swizzle[3] & 3]);
}

static void op_expr(HleGlslOut *o, const Nv2aVshOperation *op) {
    const Nv2aVshInput *a = &op->in[0], *b = &op->in[1], *c = &op->in[2];
    static const char *const k_scalar[] = {"rcp4", "rcc4", "rsq4", "exp4", "log4"};
    switch (op->opcode) {
    case NV2A_VSH_OP_MOV:
    case NV2A_VSH_OP_ARL:
        in_str(o, a);
        break;
    case NV2A_VSH_OP_MUL:
    case NV2A_VSH_OP_DST:
    case NV2A_VSH_OP_MIN:
    case NV2A_VSH_OP_MAX:
    case NV2A_VSH_OP_DP4:
    case NV2A_VSH_OP_SLT:
    case NV2A_VSH_OP_SGE: {
        const char *fn = op->opcode == NV2A_VSH_OP_MUL   ? "mulz("
                         : op->opcode == NV2A_VSH_OP_DST ? "dst4("
                         : op->opcode == NV2A_VSH_OP_MIN ? "min("
                         : op->opcode == NV2A_VSH_OP_MAX ? "max("
                         : op->opcode == NV2A_VSH_OP_DP4 ? "vec4(dot("
                         : op->opcode == NV2A_VSH_OP_SLT ? "vec4(lessThan("
                                                         : "vec4(greaterThanEqual(";
        bool wrapped = op->opcode == NV2A_VSH_OP_DP4 || op->opcode == NV2A_VSH_OP_SLT || op->opcode == NV2A_VSH_OP_SGE;
        hle_glsl_put(o, "%s", fn);
        in_str(o, a);
        hle_glsl_put(o, ", ");
        in_str(o, b);
        hle_glsl_put(o, "%s", wrapped ? "))" : ")");
        break;
    }
    case NV2A_VSH_OP_ADD:
        hle_glsl_put(o, "(");
        in_str(o, a);
        hle_glsl_put(o, " + ");
        in_str(o, b);
        hle_glsl_put(o, ")");
        break;
    case NV2A_VSH_OP_MAD:
        hle_glsl_put(o, "(mulz(");
        in_str(o, a);
        hle_glsl_put(o, ", ");
        in_str(o, b);
        hle_glsl_put(o, ") + ");
        in_str(o, c);
        hle_glsl_put(o, ")");
        break;
    case NV2A_VSH_OP_DP3:
    case NV2A_VSH_OP_DPH:
        hle_glsl_put(o, "vec4(dot((");
        in_str(o, a);
        hle_glsl_put(o, ").xyz, (");
        in_str(o, b);
        hle_glsl_put(o, ").xyz)");
        if (op->opcode == NV2A_VSH_OP_DPH) {
            hle_glsl_put(o, " + (");
            in_str(o, b);
            hle_glsl_put(o, ").w");
        }
        hle_glsl_put(o, ")");
        break;
    case NV2A_VSH_OP_RCP:
    case NV2A_VSH_OP_RCC:
    case NV2A_VSH_OP_RSQ:
    case NV2A_VSH_OP_EXP:
    case NV2A_VSH_OP_LOG:
        hle_glsl_put(o, "%s((", k_scalar[op->opcode - NV2A_VSH_OP_RCP]);
        in_str(o, a);
        hle_glsl_put(o, ").x)");
        break;
    case NV2A_VSH_OP_LIT:
        hle_glsl_put(o, "lit4(");
        in_str(o, a);
        hle_glsl_put(o, ")");
        break;
    default:
        hle_glsl_put(o, "vec4(0.0)");
        break;
    }
}

// The destinations of one operation; src is "m" or "i".
static void writes(HleGlslOut *o, const Nv2aVshOperation *op, const char *src, bool *fog) {
    for (int d = 0; d < 2; d++) {
        const Nv2aVshOutput *w = &op->out[d];
        if (w->type == NV2A_VSH_REG_ADDRESS) {
            hle_glsl_put(o, "    A0 = int(floor(%s.x + 1.0 / 1024.0));\n", src);
            continue;
        }
        if (w->type == NV2A_VSH_REG_NONE || w->type == NV2A_VSH_REG_CONTEXT || !(w->mask & 0xF))
            continue;    // writes to c[] are dropped
        char m[5];
        int n = 0;
        for (int k = 0; k < 4; k++)
            if (w->mask & (8u >> k))
                m[n++] = "xyzw"[k];
        m[n] = 0;
        if (w->type == NV2A_VSH_REG_TEMP) {
            if (w->index == NV2A_VSH_TEMP_OPOS)
                hle_glsl_put(o, "    oPos.%s = %s.%s;\n", m, src, m);
            else
                hle_glsl_put(o, "    R%u.%s = %s.%s;\n", w->index % 12, m, src, m);
        } else if ((w->index & 15) == 5) {
            // The fog output is one number: the chip takes the result's first lane whatever the mask.
            hle_glsl_put(o, "    oFog.x = %s.x;\n", src);
            *fog = true;
        } else {
            hle_glsl_put(o, "    %s.%s = %s.%s;\n", k_out[w->index & 15], m, src, m);
        }
    }
}

size_t hle_vsh_glsl(const uint32_t *tokens, uint32_t slots, const HleVshKey *k, char *out, size_t size,
                    uint32_t point_eighths) {
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    if (!tokens || slots == 0)
        return 0;
    // A program drawn with lighting on carries the lighting record after its final slot.
    uint32_t last = 0;
    while (last < slots && !(tokens[4 * (size_t)last + 3] & 1))
        last++;
    HleFhwProgram lit{};
    bool lighting = (uint64_t)last + 1 + 3 <= slots && tokens[4 * ((size_t)last + 1)] == HLE_FHW_MAGIC;
    if (lighting)
        memcpy(&lit, tokens + 4 * ((size_t)last + 1), sizeof lit);
    lighting = lighting && lit.lighting;
    head(&o, k, lighting);
    bool fog = false, ended = false;
    for (uint32_t i = 0; i < slots && i < NV2A_VSH_MAX_STEPS; i++) {
        Nv2aVshStep st;
        if (nv2a_vsh_parse_step(&st, tokens + 4 * (size_t)i))
            return 0;
        bool mac = st.mac.opcode != NV2A_VSH_OP_NONE, ilu = st.ilu.opcode != NV2A_VSH_OP_NONE;
        if (mac || ilu) {
            hle_glsl_put(&o, "  { /* slot %u */\n", i);
            if (mac) {
                hle_glsl_put(&o, "    vec4 m = ");
                op_expr(&o, &st.mac);
                hle_glsl_put(&o, ";\n");
            }
            if (ilu) {
                hle_glsl_put(&o, "    vec4 i = ");
                op_expr(&o, &st.ilu);
                hle_glsl_put(&o, ";\n");
            }
            if (mac)
                writes(&o, &st.mac, "m", &fog);
            if (ilu)
                writes(&o, &st.ilu, "i", &fog);
            hle_glsl_put(&o, "  }\n");
        }
        if (st.final) {
            if (lighting)
                hle_ffhw_light_glsl(&o, &lit, "f");
            ended = true;
            break;
        }
    }
    if (!ended)
        return 0;
    tail(&o, k, fog, point_eighths);
    return hle_glsl_out_done(&o);
}

size_t hle_vsh_glsl_wrap(const HleVshKey *k, const char *body, bool fog_written, char *out, size_t size) {
    HleGlslOut o;
    hle_glsl_out_init(&o, out, size);
    head(&o, k);
    hle_glsl_put(&o, "%s", body);
    tail(&o, k, fog_written);
    return hle_glsl_out_done(&o);
}
