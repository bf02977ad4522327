// The busy frame of the GPU frame-cost benchmark.
#include "bench/busyframe.h"

#include "native/dev/nv2a.h"
#include "tests/guest/sdk/pb_asm.h"
#include "tests/support/vsh_asm.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// Guest physical layout (the one DMA object spans all RAM, so offsets are addresses).
#define BF_VB_PA 0x00600000u       // box meshes, then the terrain strips
#define BF_TEX_PA 0x00800000u      // static textures, 256 KiB apart
#define BF_TEX_SLOT 0x40000u
#define BF_CPU_PA 0x00C00000u      // the texture the CPU rewrites: 64 x 64 A8R8G8B8
#define BF_TARGET_PA 0x00D00000u   // the texture target: 256 x 256 A8R8G8B8, pitched
#define BF_COLOUR_PA 0x01000000u
#define BF_DEPTH_PA 0x01200000u
#define BF_RAMHT 0x10000u          // in instance memory, 512 entries
#define BF_W 640u
#define BF_H 480u
#define BF_TARGET_SIDE 256u
#define BF_CPU_SIDE 64u

// The frame's makeup.
#define BF_TARGET_DRAWS 200u
#define BF_BOXES 1600u
#define BF_PATCHES 125u            // terrain patches of BF_STRIPS strips each
#define BF_STRIPS 8u
#define BF_SAMPLING 64u
#define BF_PARTICLES 500u
#define BF_BOX_MESHES 8u
#define BF_STATIC_TEXTURES 12u

#define H_KELVIN 0x60000097u
#define H_RAM 0x50000001u
#define INST_KELVIN 0x11000u
#define INST_RAM 0x11010u
#define PROG_A 0u                  // program slots: the plain transform, and the one with a second stage
#define PROG_B 16u

struct BoxVertex {
    float x, y, z;
    uint32_t argb;
    float u, v;
};
static_assert(sizeof(BoxVertex) == 24, "the arrays' stride");

static uint32_t g_seed;

static uint32_t rnd()
{
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 17;
    g_seed ^= g_seed << 5;
    return g_seed;
}

static uint32_t fbits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

static void ramht_add(uint32_t handle, uint32_t inst)
{
    uint32_t hash = 0;
    for (uint32_t v = handle; v; v >>= 11)
        hash ^= v & 0x7FF;
    hle_host_gpu_reg_set(0x700000 + BF_RAMHT + 8 * (hash & 511), handle);
    hle_host_gpu_reg_set(0x700000 + BF_RAMHT + 8 * (hash & 511) + 4, 0x80000000u | inst >> 4);
}

static void m(PbAsm *a, uint32_t method, uint32_t value)
{
    pb_m(a, 0, method, value);
}

// A transform of local coordinates into target pixels and depth-buffer units: rotation about z, scale,
// translation; with the tint constant after it (c[96..100]).
static void transform(PbAsm *a, float x, float y, float z, float scale, float angle, uint32_t tint)
{
    float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    const float k[20] = {c, -s, 0, x, s, c, 0, y, 0, 0, 1.0e5f, z, 0, 0, 0, 1,
                         (tint >> 16 & 255) / 255.0f, (tint >> 8 & 255) / 255.0f, (tint & 255) / 255.0f, 1};
    m(a, 0x1EA4, 96);
    pb_begin(a, 0, 0x0B80, 20);
    for (float f : k)
        pb_word(a, fbits(f));
}

// Stage s samples a swizzled texture (code, log2 of its sides) at pa, or a linear one of w x h texels and
// pitch bytes a row when pitch is not 0.
static void stage(PbAsm *a, uint32_t s, uint32_t pa, uint32_t code, uint32_t log2w, uint32_t log2h, uint32_t pitch = 0,
                  uint32_t w = 0, uint32_t h = 0)
{
    uint32_t fmt = 1u | 8u | 2u << 4 | code << 8 | 1u << 16 | (pitch ? 0 : log2w << 20 | log2h << 24);
    uint32_t base = 0x1B00 + 64 * s;
    pb_begin(a, 0, base, 6);
    pb_word(a, pa);
    pb_word(a, fmt);
    pb_word(a, 0x00030101u);   // wrap
    pb_word(a, 0x4003FFC0u);   // enabled
    pb_word(a, pitch << 16);
    pb_word(a, 0x02022000u);   // linear filtering
    if (pitch)
        m(a, base + 0x1C, w << 16 | h);
}

static void arrays(PbAsm *a, uint32_t pa, uint32_t stride, bool homogeneous)
{
    pb_begin(a, 0, 0x1760, 16);
    for (uint32_t k = 0; k < 16; k++) {
        uint32_t f = 2;   // float, 0 components: off
        if (k == 0)
            f = stride << 8 | (homogeneous ? 4u : 3u) << 4 | 2;
        else if (k == 3)
            f = stride << 8 | 4u << 4 | 0;   // D3D colour
        else if (k == 9)
            f = stride << 8 | 2u << 4 | 2;
        pb_word(a, f);
    }
    if (pa) {
        m(a, 0x1720, pa);
        m(a, 0x1720 + 4 * 3, pa + (homogeneous ? 16 : 12));
        m(a, 0x1720 + 4 * 9, pa + (homogeneous ? 20 : 16));
    }
}

static void targets(PbAsm *a, uint32_t w, uint32_t h, uint32_t format, uint32_t pitch, uint32_t colour, uint32_t depth)
{
    pb_begin(a, 0, 0x0200, depth ? 6 : 5);
    pb_word(a, w << 16);
    pb_word(a, h << 16);
    pb_word(a, format);
    pb_word(a, pitch << 16 | pitch);
    pb_word(a, colour);
    if (depth)
        pb_word(a, depth);
}

static void clear(PbAsm *a, uint32_t w, uint32_t h, uint32_t argb, uint32_t flags)
{
    m(a, 0x1D98, (w - 1) << 16);
    m(a, 0x1D9C, (h - 1) << 16);
    m(a, 0x1D8C, 0xFFFFFF00u);
    m(a, 0x1D90, argb);
    m(a, 0x1D94, flags);
}

// The combiners: r0 = texture 0 x diffuse, then with two stages r0 = r0 x texture 1; r0 is the colour.
static void combiners(PbAsm *a, uint32_t stages)
{
    m(a, 0x0AC0, 0x08040000);
    m(a, 0x1E40, 12u << 4);
    if (stages > 1) {
        m(a, 0x0AC4, 0x0C090000);
        m(a, 0x1E44, 12u << 4);
    }
    m(a, 0x1E60, stages);
    m(a, 0x1E70, stages > 1 ? 1u | 1u << 5 : 1u);
}

static void program(PbAsm *a, const std::vector<uint32_t> &w, uint32_t slot)
{
    m(a, 0x1E9C, slot);
    for (uint32_t i = 0; i < w.size(); i += 32) {
        uint32_t n = (uint32_t)w.size() - i < 32 ? (uint32_t)w.size() - i : 32;
        pb_begin(a, 0, 0x0B00, n);
        for (uint32_t k = 0; k < n; k++)
            pb_word(a, w[i + k]);
    }
}

static uint32_t texture_pa(uint32_t t)
{
    return BF_TEX_PA + t * BF_TEX_SLOT;
}

// Static texture t: A8R8G8B8 or R5G6B5 128 x 128, or DXT1 256 x 256, swizzled; its format code and sides.
static void texture_kind(uint32_t t, uint32_t *code, uint32_t *log2)
{
    static const uint32_t k_code[3] = {0x06, 0x05, 0x0C}, k_log2[3] = {7, 7, 8};
    *code = k_code[t % 3];
    *log2 = k_log2[t % 3];
}

static void fill_textures(uint8_t *ram)
{
    for (uint32_t t = 0; t < BF_STATIC_TEXTURES; t++) {
        uint32_t code, log2;
        texture_kind(t, &code, &log2);
        uint32_t side = 1u << log2, bytes = code == 0x06 ? side * side * 4 : code == 0x05 ? side * side * 2 : side * side / 2;
        uint8_t *p = ram + texture_pa(t);
        for (uint32_t i = 0; i < bytes; i += 4) {
            uint32_t v = rnd() | 0xFF000000u;
            memcpy(p + i, &v, 4);
        }
    }
}

static void fill_meshes(uint8_t *ram)
{
    // Boxes: six faces of four corners; each mesh its own colours.
    static const float k_face[6][4][3] = {
        {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}},     {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}},
        {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},     {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}},
        {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},     {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}},
    };
    static const float k_uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    BoxVertex *v = (BoxVertex *)(ram + BF_VB_PA);
    for (uint32_t b = 0; b < BF_BOX_MESHES; b++)
        for (uint32_t f = 0; f < 6; f++) {
            uint32_t argb = 0xFF000000u | (rnd() & 0x7F7F7F) | 0x808080;
            for (uint32_t c = 0; c < 4; c++)
                *v++ = {k_face[f][c][0], k_face[f][c][1], k_face[f][c][2], argb, k_uv[c][0], k_uv[c][1]};
        }
    // Terrain: each patch's strips of nine columns over the unit square, one after the other.
    for (uint32_t p = 0; p < BF_PATCHES; p++)
        for (uint32_t s = 0; s < BF_STRIPS; s++)
            for (uint32_t i = 0; i < 9; i++)
                for (uint32_t r = 0; r < 2; r++) {
                    float x = i / 8.0f, y = (s + r) / (float)BF_STRIPS;
                    uint32_t g = 0x60 + (rnd() & 0x3F);
                    *v++ = {x, y, 0, 0xFF000000u | g << 8 | (g / 2) << 16, x * 4, y * 4};
                }
}

static uint32_t terrain_first(uint32_t patch, uint32_t strip)
{
    return BF_BOX_MESHES * 24 + (patch * BF_STRIPS + strip) * 18;
}

static void box_indices(PbAsm *a)
{
    m(a, 0x17FC, 5);   // triangles
    pb_begin_noninc(a, 0, 0x1800, 18);
    for (uint32_t f = 0; f < 6; f++) {
        uint32_t b = 4 * f;
        pb_word(a, (b + 1) << 16 | b);
        pb_word(a, b << 16 | (b + 2));
        pb_word(a, (b + 3) << 16 | (b + 2));
    }
    m(a, 0x17FC, 0);
}

static void box(PbAsm *a, uint32_t d, float x, float y, float z, float scale)
{
    transform(a, x, y, z, scale, d * 0.37f, 0xFF000000u | rnd());
    uint32_t mesh = BF_VB_PA + (d % BF_BOX_MESHES) * 24 * sizeof(BoxVertex);
    m(a, 0x1720, mesh);
    m(a, 0x1720 + 4 * 3, mesh + 12);
    m(a, 0x1720 + 4 * 9, mesh + 16);
    box_indices(a);
}

static void static_stage(PbAsm *a, uint32_t s, uint32_t t)
{
    uint32_t code, log2;
    texture_kind(t, &code, &log2);
    stage(a, s, texture_pa(t), code, log2, log2);
}

const char *busyframe_build(uint8_t *ram, BusyFrame *out)
{
    static const char *const k_prog_a = "DP4 oPos.x, v0, c[96]\nDP4 oPos.y, v0, c[97]\nDP4 oPos.z, v0, c[98]\n"
                                        "DP4 oPos.w, v0, c[99]\nMUL oD0, v3, c[100]\nMOV oT0, v9\n";
    static const char *const k_prog_b = "DP4 oPos.x, v0, c[96]\nDP4 oPos.y, v0, c[97]\nDP4 oPos.z, v0, c[98]\n"
                                        "DP4 oPos.w, v0, c[99]\nMUL oD0, v3, c[100]\nMOV oT0, v9\nMUL oT1, v9, c[101]\n";
    std::vector<uint32_t> prog_a, prog_b;
    std::string err;
    if (!vsh_asm(k_prog_a, &prog_a, &err) || !vsh_asm(k_prog_b, &prog_b, &err))
        return "a vertex program does not assemble";
    *out = {};
    g_seed = 0x2545F491u;
    // The channel: the hash table, the Kelvin object and a DMA object over all RAM.
    hle_host_gpu_reg_set(0x400720, 1);
    hle_host_gpu_reg_set(0x2210, 0x100);
    for (uint32_t i = 0; i < 4096; i += 4)
        hle_host_gpu_reg_set(0x700000 + BF_RAMHT + i, 0);
    hle_host_gpu_reg_set(0x700000 + INST_KELVIN, 0x97);
    hle_host_gpu_reg_set(0x700000 + INST_RAM, 0x3D);
    hle_host_gpu_reg_set(0x700000 + INST_RAM + 4, BF_RAM_BYTES - 1);
    hle_host_gpu_reg_set(0x700000 + INST_RAM + 8, 3);
    ramht_add(H_KELVIN, INST_KELVIN);
    ramht_add(H_RAM, INST_RAM);
    fill_meshes(ram);
    fill_textures(ram);

    PbAsm a;
    pb_asm_init(&a, (unsigned int *)(ram + BF_PB_PA), 0);
    m(&a, 0, H_KELVIN);
    static const uint32_t k_dmas[] = {0x184, 0x188, 0x194, 0x198, 0x19C, 0x1A0};
    for (uint32_t d : k_dmas)
        m(&a, d, H_RAM);
    m(&a, 0x128, 2);
    m(&a, 0x120, 0);
    m(&a, 0x124, 0);
    m(&a, 0x0358, 0x01010101);
    m(&a, 0x03A0, 0x900);
    m(&a, 0x039C, 0x405);
    m(&a, 0x0288, 0x0C);     // final combiner: r0, alpha from the diffuse colour
    m(&a, 0x028C, 0x1400);
    program(&a, prog_a, PROG_A);
    program(&a, prog_b, PROG_B);
    m(&a, 0x1E94, 2);
    const float k_sample_scale[4] = {(float)BF_TARGET_SIDE, (float)BF_TARGET_SIDE, 0, 1};
    m(&a, 0x1EA4, 101);
    pb_begin(&a, 0, 0x0B80, 4);
    for (float f : k_sample_scale)
        pb_word(&a, fbits(f));
    out->setup_put = pb_here(&a);

    // The frame. First the texture target.
    out->frame_get = pb_here(&a);
    targets(&a, BF_TARGET_SIDE, BF_TARGET_SIDE, 0x108, BF_TARGET_SIDE * 4, BF_TARGET_PA, 0);
    m(&a, 0x030C, 0);
    m(&a, 0x0304, 0);
    m(&a, 0x0300, 0);
    m(&a, 0x0308, 0);
    clear(&a, BF_TARGET_SIDE, BF_TARGET_SIDE, 0xFF203040u, 0xF0);
    m(&a, 0x1EA0, PROG_A);
    combiners(&a, 1);
    arrays(&a, 0, sizeof(BoxVertex), false);
    for (uint32_t d = 0; d < BF_TARGET_DRAWS; d++) {
        if (d % 4 == 0)
            static_stage(&a, 0, d / 4 % BF_STATIC_TEXTURES);
        box(&a, d, (float)(rnd() % BF_TARGET_SIDE), (float)(rnd() % BF_TARGET_SIDE), 0, 6.0f + rnd() % 10);
        out->target_draws++;
    }
    // The main targets with depth.
    targets(&a, BF_W, BF_H, 0x128, BF_W * 4, BF_COLOUR_PA, BF_DEPTH_PA);
    m(&a, 0x030C, 1);
    m(&a, 0x0354, 0x203);
    m(&a, 0x035C, 1);
    clear(&a, BF_W, BF_H, 0xFF102030u, 0xF3);
    m(&a, 0x033C, 0x206);
    for (uint32_t d = 0; d < BF_BOXES; d++) {
        if (d % 2 == 0)
            static_stage(&a, 0, rnd() % BF_STATIC_TEXTURES);
        if (d % 8 == 0) {
            m(&a, 0x0300, d / 8 & 1);
            m(&a, 0x0340, d * 7 & 0x7F);
        }
        if (d % 16 == 0)
            m(&a, 0x0308, d / 16 & 1);
        if (d % 100 == 0)
            m(&a, 0x0354, d / 100 & 1 ? 0x201 : 0x203);
        box(&a, d, (float)(rnd() % BF_W), (float)(rnd() % BF_H), (float)(2000000 + rnd() % 12000000),
            4.0f + rnd() % 24);
        out->boxes++;
    }
    m(&a, 0x0300, 0);
    m(&a, 0x0308, 0);
    m(&a, 0x0354, 0x203);
    // Terrain: a patch's strips share its transform and texture, and index one vertex buffer.
    m(&a, 0x1720, BF_VB_PA);
    m(&a, 0x1720 + 4 * 3, BF_VB_PA + 12);
    m(&a, 0x1720 + 4 * 9, BF_VB_PA + 16);
    for (uint32_t p = 0; p < BF_PATCHES; p++) {
        static_stage(&a, 0, p % BF_STATIC_TEXTURES);
        transform(&a, (float)(p % 25 * 26), (float)(p / 25 * 26 + 300), 14000000.0f, 25.0f, 0, 0xFFFFFFFFu);
        for (uint32_t s = 0; s < BF_STRIPS; s++) {
            m(&a, 0x17FC, 6);   // triangle strip
            pb_begin_noninc(&a, 0, 0x1810, 1);
            pb_word(&a, 17u << 24 | terrain_first(p, s));
            m(&a, 0x17FC, 0);
            out->strips++;
        }
    }
    // Boxes that show the texture target on their second stage.
    m(&a, 0x1EA0, PROG_B);
    combiners(&a, 2);
    stage(&a, 1, BF_TARGET_PA, 0x12, 0, 0, BF_TARGET_SIDE * 4, BF_TARGET_SIDE, BF_TARGET_SIDE);
    for (uint32_t d = 0; d < BF_SAMPLING; d++) {
        if (d % 8 == 0)
            static_stage(&a, 0, d / 8 % BF_STATIC_TEXTURES);
        box(&a, d, 40.0f + d % 16 * 36, 40.0f + d / 16 * 50, 1000000.0f, 16.0f);
        out->sampling_draws++;
    }
    m(&a, 0x1B4C, 0);   // stage 1 off
    m(&a, 0x1EA0, PROG_A);
    combiners(&a, 1);
    // Particles: blended quads of inline vertices over the CPU's texture, without depth writes.
    stage(&a, 0, BF_CPU_PA, 0x06, 6, 6);
    transform(&a, 0, 0, 0, 1, 0, 0xFFFFFFFFu);
    arrays(&a, 0, 28, true);
    m(&a, 0x0304, 1);
    m(&a, 0x0344, 0x302);
    m(&a, 0x0350, 0x8006);
    m(&a, 0x035C, 0);
    for (uint32_t q = 0; q < BF_PARTICLES; q++) {
        if (q % 50 == 0)
            m(&a, 0x0348, q / 50 & 1 ? 0x1 : 0x303);   // additive, then alpha blending
        float x = (float)(rnd() % BF_W), y = (float)(rnd() % BF_H), r = 3.0f + rnd() % 6;
        uint32_t argb = 0x80000000u | (rnd() & 0xFFFFFF);
        const float c[4][4] = {{x - r, y - r, 0, 0}, {x + r, y - r, 1, 0}, {x + r, y + r, 1, 1}, {x - r, y + r, 0, 1}};
        m(&a, 0x17FC, 8);   // quads
        pb_begin_noninc(&a, 0, 0x1818, 28);
        for (uint32_t i = 0; i < 4; i++) {
            pb_word(&a, fbits(c[i][0]));
            pb_word(&a, fbits(c[i][1]));
            pb_word(&a, fbits(1000000.0f));
            pb_word(&a, fbits(1));
            pb_word(&a, argb);
            pb_word(&a, fbits(c[i][2]));
            pb_word(&a, fbits(c[i][3]));
        }
        m(&a, 0x17FC, 0);
        out->particles++;
    }
    m(&a, 0x0304, 0);
    m(&a, 0x035C, 1);
    m(&a, 0x012C, 0);   // swap
    out->frame_put = pb_here(&a);
    if (out->frame_put > BF_PB_BYTES)
        return "the push buffer overflowed";
    out->draws = out->target_draws + out->boxes + out->strips + out->sampling_draws + out->particles;
    out->textures = BF_STATIC_TEXTURES + 1;
    out->cpu_pa = BF_CPU_PA;
    out->cpu_bytes = BF_CPU_SIDE * BF_CPU_SIDE * 4;
    return nullptr;
}

void busyframe_cpu(uint32_t *texels, const BusyFrame *bf, uint32_t n)
{
    // A moving pattern, as a video or a procedural texture would be.
    for (uint32_t i = 0; i < bf->cpu_bytes / 4; i++)
        texels[i] = 0xFF000000u | ((i + n * 3) * 2654435761u >> 8);
}
