// The resource interface every generated shader declares: the Push block (instance pc), the constant
// blocks, the texture arrays and samplers of set 0, the varyings; the device variants that change the
// text; and the bounded text writer the generators share. Generators write GLSL 450 into a caller's
// buffer and return its length, 0 on overflow or failure.
//
// Texture variants: with descriptor indexing a stage s samples element (pc.tex[s] & 0xFFFF) of its
// array with sampler (pc.tex[s] >> 16). Without it (g_hle_glsl_fixed, lavapipe) the arrays hold 4
// textures and 5 samplers and stage s samples element s with sampler s, indexed by literal numbers.
//
// Threads: the variant globals are written once by draw set-up before any shader is made and only read
// after; the functions are pure and run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The Push block as the shaders read it: std430, 256 bytes.
struct Push {
    float mvp[16];
    float vp[2];
    uint32_t bump3[2];
    uint32_t tex[4];
    uint32_t tfactor;
    uint32_t bumpl[3];      // stages 1-3's bump luminance (half2); with stage 3 reflecting about the
                            // constant eye, that eye vector (floats)
    float alpha_ref;
    uint32_t flags;
    float zscale;
    uint32_t fog_color;
    float fog[4];
    uint32_t psc[20];
    float scr[4];
    uint32_t bump[4];
};
static_assert(sizeof(Push) == 256);

// Bits of Push::flags.
#define HLE_PUSH_TEXEL_COORDS(s) (1u << (s))        // stage s samples with unnormalised coordinates
#define HLE_PUSH_SCALED_SURF(s) (256u << (s))        // stage s samples a surface stored at the render scale
#define HLE_PUSH_DEPTH_F24(s) (16u << (s))           // stage s compares a 24-bit float depth (else 16-bit)
#define HLE_PUSH_DEPTH_UNORM24(s) (16u << (s))       // ... or, with a 24-bit integer range, reads a 24-bit unorm image
#define HLE_PUSH_NO_NUDGE 0x1000u
#define HLE_PUSH_AA_X 0x4000u          // the target keeps two pixels across for each of the guest's
#define HLE_PUSH_AA_Y 0x8000u          // ... and two down
#define HLE_PUSH_SNAP_BIAS 0x2000u     // positions moved by -1/32 pixel instead of kept to 1/16 (debug)

#define HLE_VSH_CONST_BYTES 3328u    // VshConst: vec4 c[192]; vec4 vcur[16];
#define HLE_VSH_LIT_CONST_BYTES 6528u   // a lit program's: then vec4 stipple[8]; vec4 f[192];
#define HLE_FF_CONST_BYTES 1696u     // FfConst: vec4 f[106];

// Where Push lives: push constants (0), or the set-3 buffer when they are too small: a storage buffer
// (1) or, where uniform blocks may take the scalar layout, a uniform buffer (HLE_PUSH_UNIFORM). A driver
// may treat storage buffers as changed at every draw (lavapipe sets them anew, and llvmpipe then saves
// its whole fragment state each time), which a uniform buffer avoids.
#define HLE_PUSH_UNIFORM 2u
extern uint8_t g_hle_push_ssbo;
extern uint8_t g_hle_glsl_fixed;     // fixed texture slots indexed by literal numbers
extern uint8_t g_hle_glsl_zclamp;    // vertex shaders clamp z themselves when their key asks for it
extern uint8_t g_hle_glsl_zw;        // vertex shaders pull z off w when the two are equal

// Bounded text writer: stops at the buffer's end and raises overflow.
struct HleGlslOut {
    char *buf;
    size_t size;
    size_t len;
    bool overflow;
};

void hle_glsl_out_init(HleGlslOut *o, char *buf, size_t size);
void hle_glsl_put(HleGlslOut *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The text's length, or 0 when it overflowed.
size_t hle_glsl_out_done(HleGlslOut *o);

// The Push block declaration of the current variant.
void hle_glsl_push_block(HleGlslOut *o);
// The screen-position rule: from "scr" (target pixels) to "ndc". The chip keeps vertex positions to 1/16
// pixel, dropping the rest, and samples at pixel centres.
void hle_glsl_screen_pos(HleGlslOut *o);
// The diffuse colour's alpha where the chip takes it: at the right edge of the pixel's pair.
void hle_glsl_pair_alpha(HleGlslOut *o, const char *colour);
// The alpha test of a fragment shader on the colour named (func: the GL comparison & 7): the chip
// compares the alpha as 8 bits, rounded, with the 8-bit reference.
void hle_glsl_alpha_test(HleGlslOut *o, const char *colour, unsigned func);
// The depth byte of the pixel-shader keys: how a pixel shader makes the depth it writes.
enum : uint8_t {
    HLE_ZOUT_W = 1,        // w-buffered: vW carries w
    HLE_ZOUT_Z = 2,        // writes zDepth: a 16-bit integer buffer's steps, or a float buffer's word of z
    HLE_ZOUT_FLOAT = 4,    // a float buffer: vW carries z times w when not w-buffered
    HLE_ZOUT_F24 = 8,      // that buffer's depth is 24 bits; with HLE_ZOUT_Z alone, a 24-bit integer buffer
};
// In the vertex keys' w_depth bytes, with bit 1 (vW carries z x w): the vertex shader hands the rasteriser
// the depth as its distance from the far end (1 - z), whose float keeps fractions of the 24-bit steps near
// the far end, where z's does not.
#define HLE_Z_FROM_FAR 8u
// The vW input of a pixel shader with that depth byte, or nothing when it has none; with zplane, a float
// buffer's z also has the triangle's plane a geometry stage hands on (tie_planes.h).
void hle_glsl_w_input(HleGlslOut *o, uint8_t zout, bool zplane = false);
// A vertex shader's vW from the value it carries (w, z times w, or z in steps): x the value, y the value
// times 2^64, which keeps the steps of a tiny float depth across a pixel above the smallest normal float.
void hle_glsl_w_output(HleGlslOut *o, const char *value);
// The w-buffered depth lines of a pixel shader (vW, the bias words psc[18] and psc[19] and the depth
// scale): float wDepth, the depth written (a float buffer's word, HLE_ZOUT_FLOAT).
void hle_glsl_w_depth(HleGlslOut *o, uint8_t zout);
// The depth clip range (bits of the keys' w_depth bytes beside bit 0, w-buffered depth): the vertex shader
// compares each vertex with the range Push bump3 holds (two floats, the depth the buffer stores scaled
// to 0..1, widened a little), the pixel shader drops what lies outside.
#define HLE_ZR_FRAG 16u    // fragments outside the range are dropped (vZr, location 13)
#define HLE_ZR_PRIM 32u    // primitives with every vertex on one side of it are dropped (vZside, location 14)
#define HLE_ZR_W 64u       // the range holds the w-buffered depth, not z
// Beside them, in both bytes: a geometry stage hands the pixel shader the triangle's slope of w (vWs,
// location 15, wslope.h), which its slope offset takes instead of the pixel's.
#define HLE_W_SLOPE 128u
// Their declarations (dir "in" or "out").
void hle_glsl_z_range_decl(HleGlslOut *o, unsigned bits, const char *dir);
// A vertex shader's values, at the end of main: zq the vertex's depth scaled to 0..1.
void hle_glsl_z_range_vs(HleGlslOut *o, unsigned bits, const char *zq);
// A pixel shader's drops.
void hle_glsl_z_range_fs(HleGlslOut *o, unsigned bits);
// The fog factor "fogf" of a pixel shader from vFog and pc.fog: mode 0 none (1.0), 1 the coordinate
// itself, 2 exponential, 3 squared exponential, others linear; absolute: the linear kind takes the
// coordinate's magnitude, the exponential kind its exponent's.
void hle_glsl_fog(HleGlslOut *o, unsigned mode, bool absolute);
// The depth a pixel shader writes: float zDepth, into a 16-bit integer buffer without the fraction of a
// step it drops; into a 24-bit integer buffer (HLE_ZOUT_Z | HLE_ZOUT_F24, the rasteriser's depth measured
// from the far end, HLE_Z_FROM_FAR) moved by the bias words psc[18] and psc[19] and without the fraction;
// into a float buffer (HLE_ZOUT_FLOAT) the buffer's word of z (vW x gl_FragCoord.w) moved by the bias words,
// or with zplane, where the triangle's plane flushed a difference, of the plane's z.
void hle_glsl_z_depth(HleGlslOut *o, uint8_t zout, bool zplane = false);
// zDepth again from a depth zw in the buffer's units (a stage's z / w), cut as hle_glsl_z_depth cuts z;
// after hle_glsl_z_depth with HLE_ZOUT_Z or HLE_ZOUT_FLOAT.
void hle_glsl_zw_depth(HleGlslOut *o, uint8_t zout, const char *zw);
// The colours a vertex shader hands on (and the back colours with back) in the chip's 8-bit steps: it
// rounds each vertex's colours to bytes before it interpolates them across the face.
void hle_glsl_vertex_colour_steps(HleGlslOut *o, bool back);
// The optional z fix-ups at the end of a vertex shader.
void hle_glsl_z_fixups(HleGlslOut *o, bool depth_clamp);
// Texture access functions of a fragment shader, each taking the stage number: tex2 (2D), size2 (its
// size), gath (2D gather), texc (cube) and tex3 (3D), as kinds asks (HLE_GLSL_TEX_*). In the fixed-slot
// variant each picks its array element by literal numbers.
#define HLE_GLSL_TEX_2D 1u
#define HLE_GLSL_TEX_CUBE 2u
#define HLE_GLSL_TEX_3D 4u
#define HLE_GLSL_TEX_KEYED 8u      // with 2D: lodq2 (the LOD query), size2l and tex2l (at a level)
#define HLE_GLSL_TEX_RING 16u      // ring(uv, n): a coordinate over the texels onto an image of n texels
                                   // that holds their 4-texel border ring; with 3D also size3
void hle_glsl_tex_fns(HleGlslOut *o, unsigned kinds);
// The texture colour key: 4 bits per pixel-shader stage (pipeline key bytes 246-247, a draw's stages in
// the shader's order): the operation on a texel whose A8R8G8B8 word equals the stage's key word, and
// whether the stage's sampler filters linearly when it magnifies or when it minifies.
#define HLE_CKEY_ALPHA 1u          // its alpha becomes 0
#define HLE_CKEY_RGBA 2u           // it becomes 0, 0, 0, 0
#define HLE_CKEY_KILL 3u           // the pixel is discarded
#define HLE_CKEY_OP 3u
#define HLE_CKEY_MAG_LINEAR 4u
#define HLE_CKEY_MIN_LINEAR 8u
// The steps of a keyed stage's texel channels, 2 bits a stage: the texel is compared in them.
#define HLE_CKEY_STEPS_8 0u        // 8 bits a channel (as the chip widens 4-bit ones too)
#define HLE_CKEY_STEPS_565 1u      // red 5, green 6, blue 5 bits, alpha 8 (reads 255)
#define HLE_CKEY_STEPS_1555 2u     // alpha 1, red, green and blue 5 bits
// The generators' colour-key word: the 4 bits a stage in bits 0-15 (pipeline key bytes 246-247), the
// steps in bits 16-23 (byte 234).
#define HLE_CKEY_WORD(modes, steps) ((modes) | (steps) << 16)
// The keyed lookups of a fragment shader for the key word ckey (nothing without a keyed stage), after the
// texture access functions (with HLE_GLSL_TEX_KEYED when a keyed stage filters): tex2k(s, uv), tex2 with
// the key applied to each texel before filtering, and ckeyPt(s, t), the key applied to a texel fetched
// already. word: the GLSL expression of stage s's key word, its channels in the texel's steps (A, R, G, B
// from the top byte down).
void hle_glsl_ckey_fns(HleGlslOut *o, unsigned ckey, const char *word);
// Polygon stipple: the pattern's 32 rows in the Stipple block (set HLE_STIPPLE_SET, binding 0, 128 bytes
// std140, row i in stip[i / 4][i % 4]). The pixel generators take HLE_GLSL_STIPPLE in their smooth word and
// drop a fragment whose bit is clear: row (y mod 32) of the target's stored pixels counted from the top,
// bit (31 - x mod 32) of it, a pixel of the render scale taking its guest pixel's bit.
#define HLE_STIPPLE_SET 4u
#define HLE_GLSL_STIPPLE 0x10000u
void hle_glsl_stipple_decl(HleGlslOut *o);
void hle_glsl_stipple_fs(HleGlslOut *o);
// rtcopy(s): the texel at the fragment's pixel of stage s's texture, a copy of the target.
void hle_glsl_target_copy_fn(HleGlslOut *o);
// The blend the shader does in place of the device's, of the colour named with the target's value, in
// place (nothing for mode 0). Mode bits 0-1: 1 the signed sum, 2 the target less the colour (signed); 3
// an X1A7R8G8B8 target's blend, which the chip works out on the target's 7 alpha bits widened to 8 (for
// its factors too) and stores with the result's top 7 under the X bit (bit 7 of the mode: 1, else 0)
// whatever the target held there, with the factors and equation in blend (the GL words of the blend
// methods: source, destination, equation; constant factors count as one; none: one, zero, add). Bits
// 2-4 are 0 to read the target by frame-buffer fetch (uFb), else 1 + the stage whose texture word holds
// a copy of the target made before the draw (rtcopy). Bit 6 with mode 3: a 16-bit target, whose colour
// channels have 5 bits (green 6 with bit 5), the blend takes the source cut to them and keeps a step's
// fraction up to 15/16.
#define HLE_FB_BLEND_X 3u
#define HLE_FB_BLEND_16 0x40u
#define HLE_FB_BLEND_G6 0x20u
#define HLE_FB_BLEND_X_ONE 0x80u
#define HLE_FB_BLEND_COPY(mode) (((mode) >> 2) & 7u)
void hle_glsl_fb_blend(HleGlslOut *o, const char *colour, unsigned mode, const uint32_t *blend);
// The alpha the colour named stores in a target with X bits (kind HLE_XBITS_*, ring_records.h), in place;
// nothing for HLE_XBITS_NONE.
void hle_glsl_xbits(HleGlslOut *o, const char *colour, unsigned kind);

// Texel channels the stage's filter word marks signed (mask bit 0 alpha, 1 red, 2 green, 3 blue): the
// line that turns those channels of texel variable t<s> into two's-complement bytes over 127.
void hle_glsl_signed_texel(HleGlslOut *o, unsigned s, unsigned mask);

// Rewrites a fragment shader in place for devices without descriptor indexing; the new length, or 0
// (text unchanged) when the result and its terminating zero would not fit in size bytes.
size_t hle_glsl_fixed_slots(char *text, size_t size);
