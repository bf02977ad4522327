// Textures end to end: Kelvin texture stages through the draw layer's texture table and definition, the
// renderer's texture images, and a textured quad read back from the render target and compared with a
// CPU decoding of the same texels. Also the records a definition writes, and the refusals of headers
// that would make a copy read or write outside its buffers.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_tex.h"
#include "hw/xbox/hle/pb/pbd_texdef.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/tex/texconv.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "tests/hw/xbox/hle/pb/tex_ref.h"
#include "tests/support/pbd_drain.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_surf_read.h"
#include "tests/support/vsh_asm.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace texref;

constexpr uint32_t W = 64, H = 64;
constexpr uint32_t k_vb = 0x20000, k_pal = 0x30000, k_tex = 0x40000, k_rt = 0x100000;
alignas(64) uint8_t g_ram[2 << 20];

void m(uint32_t method, uint32_t value)
{
    hle_kelvin_method(method, value);
    hle_pbd_method(method, value);
}

// A 64 x 64 ARGB target; a pass-through program (positions in pixels, oT0 from v9); the final combiner
// shows texture 0, colour and alpha; stage 0 samples the nearest texel of one level, clamped.
void start()
{
    static bool started;
    if (!started) {
        vk_layer_on();
        hle_guestmem_init(g_ram, sizeof g_ram, 0);
        hle_barrier_init(sizeof g_ram);
        hle_kelvin_init();
        ASSERT_EQ(hle_gpu_start(), 0);
        ASSERT_TRUE(hle_pbd_start());
        started = true;
    }
    m(0x0200, W << 16);
    m(0x0204, H << 16);
    m(0x0208, 0x108);
    m(0x020C, W * 4);
    m(0x0210, k_rt);
    m(0x0358, 0x01010101);
    m(0x03A0, 0x900);
    m(0x1D98, (W - 1) << 16);
    m(0x1D9C, (H - 1) << 16);
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm("MOV oPos, v0\nMOV oT0, v9\n", &w, &err)) << err;
    m(0x1E9C, 0);
    for (size_t i = 0; i < w.size(); i++)
        m(0x0B00 + 4 * (uint32_t)i, w[i]);
    m(0x1EA0, 0);
    m(0x1E94, 2);
    m(0x0288, 0x00000008);   // final combiner: D = t0
    m(0x028C, 0x00001800);   // alpha: t0's
    m(0x1E60, 1);
    m(0x1B08, 0x00030303);   // clamp to edge
    m(0x1B14, 0x01010000);   // nearest, no mip filter
}

struct Vtx {
    float x, y, z, w;
    float u, v, s, pad;
};

// A quad over the pixels [x0, x1) x [y0, y1) with texture coordinates (u0, v0) .. (u1, v1) and s as the
// third coordinate.
void quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1, float s = 0, bool uvw = false)
{
    Vtx q[4] = {{x0, y0, 0, 1, u0, v0, s, 0},
                {x1, y0, 0, 1, u1, v0, s, 0},
                {x1, y1, 0, 1, u1, v1, s, 0},
                {x0, y1, 0, 1, u0, v1, s, 0}};
    memcpy(g_ram + k_vb, q, sizeof q);
    for (uint32_t k = 0; k < 16; k++) {
        uint32_t f = k == 0 ? (uint32_t)sizeof(Vtx) << 8 | 0x42 : k == 9 ? (uint32_t)sizeof(Vtx) << 8 | (uvw ? 0x32 : 0x22) : 2;
        m(0x1760 + 4 * k, f);
        m(0x1720 + 4 * k, k == 0 ? k_vb : k == 9 ? k_vb + 16 : 0);
    }
    m(0x17FC, 8);
    m(0x1810, 3u << 24);
    m(0x17FC, 0);
}

std::vector<uint8_t> finish()
{
    pbd_drain();
    return vk_surf_read(pbd_targets()->colour, VK_IMAGE_ASPECT_COLOR_BIT, 4);
}

uint32_t px(const std::vector<uint8_t> &img, uint32_t x, uint32_t y)
{
    uint32_t v = 0;
    if (img.size() >= (size_t)W * H * 4)
        memcpy(&v, &img[4 * (y * W + x)], 4);
    return v;
}

// Largest channel difference of two ARGB words.
int diff(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int s = 0; s < 32; s += 8)
        d = std::max(d, std::abs((int)(a >> s & 255) - (int)(b >> s & 255)));
    return d;
}

// Our own swizzle of a power-of-two image: x and y bits interleaved, x lowest, while both have bits.
uint32_t swz(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d)
{
    uint32_t off = 0, bit = 0;
    for (uint32_t b = 0; (1u << b) < std::max({w, h, d}); b++) {
        if ((1u << b) < w)
            off |= (x >> b & 1) << bit++;
        if ((1u << b) < h)
            off |= (y >> b & 1) << bit++;
        if ((1u << b) < d)
            off |= (z >> b & 1) << bit++;
    }
    return off;
}

uint32_t log2u(uint32_t v)
{
    uint32_t l = 0;
    while ((1u << l) < v)
        l++;
    return l;
}

// Stage 0's registers for a texture at k_tex (format code, size, levels, cube, depth).
void stage(uint32_t code, uint32_t w, uint32_t h, uint32_t levels = 1, bool cube = false, uint32_t d = 1,
           uint32_t pitch = 0, uint32_t palette = 0)
{
    const HleFmtInfo *fi = hle_fmt_info(code);
    bool linear = fi->flags & HLE_FMT_LINEAR;
    uint32_t fmt = 1u | (cube ? 4u : 0) | 8u | (d > 1 ? 0x30u : 0x20u) | code << 8 | levels << 16;
    if (!linear)
        fmt |= log2u(w) << 20 | log2u(h) << 24 | log2u(d) << 28;
    m(0x1B00, k_tex);
    m(0x1B04, fmt);
    m(0x1B0C, 1u << 30 | 0xFFFu << 6);   // enabled, every level allowed
    m(0x1B10, pitch << 16);
    m(0x1B1C, w << 16 | h);
    m(0x1B20, palette);
    m(0x1E70, cube ? 3 : d > 1 ? 2 : 1);
}

uint32_t g_seed = 12345;
uint8_t rnd()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return (uint8_t)(g_seed >> 16);
}

}   // namespace

// Every sampled format of the format table, swizzled and linear, on a quad: each texel of an 8 x 8
// texture covers 8 x 8 pixels; the pixel at each texel's centre is the CPU's decoding of the texel.
// Block formats are compared with the device's own block decoding and, with block support switched
// off, with the front end's decompression; 4-bit channels with and without the device's 4444 format.
TEST(PbdTexture, EveryFormatOnAQuadMatchesACpuDecodingOfItsTexels)
{
    start();
    const uint32_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F, 0x10, 0x11,
                              0x12, 0x13, 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x24, 0x25,
                              0x28, 0x29, 0x3A, 0x3B, 0x3C, 0x3F, 0x40, 0x41};
    const uint8_t bc = g_hle_render_caps.bc;
    constexpr uint32_t T = 8, pitch = 64;
    uint32_t palette[256];
    for (uint32_t &c : palette)
        c = (uint32_t)rnd() << 24 | (uint32_t)rnd() << 16 | (uint32_t)rnd() << 8 | rnd();
    memcpy(g_ram + k_pal, palette, sizeof palette);
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t code : codes) {
            const HleFmtInfo *fi = hle_fmt_info(code);
            bool dxt = fi->flags & HLE_FMT_COMPRESSED;
            if (pass == 1 && !dxt && code != 0x04 && code != 0x1D)
                continue;
            // Second pass: the conversions the front end makes for a device without the format.
            g_hle_render_caps.bc = pass ? 0 : bc;
            uint8_t x4444 = g_hle_render_caps.x4444;
            if (pass)
                g_hle_render_caps.x4444 = 0;
            SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << code << " pass " << pass);
            bool linear = fi->flags & HLE_FMT_LINEAR, yuv422 = fi->flags & HLE_FMT_YUV;
            uint32_t b = fi->bits / 8;
            // Logical texels, then laid out as the guest would: swizzled, pitched or blocks.
            uint8_t texels[T * T * 4];
            for (uint8_t &c : texels)
                c = rnd();
            uint32_t want[T * T];
            memset(g_ram + k_tex, 0, 0x1000);
            if (dxt) {
                uint64_t n = hle_texconv_dxt_bytes(code, T, T, 1);
                memcpy(g_ram + k_tex, texels, n);
                ASSERT_TRUE(hle_texconv_dxt_volume(code, g_ram + k_tex, n, T, T, 1, want, T * T));
            } else if (yuv422) {
                for (uint32_t y = 0; y < T; y++)
                    for (uint32_t x = 0; x < T; x += 2) {
                        const uint8_t *g = texels + (y * T + x) * 2;
                        memcpy(g_ram + k_tex + y * pitch + x * 2, g, 4);
                        int y0 = code == 0x25 ? g[1] : g[0], y1 = code == 0x25 ? g[3] : g[2];
                        int u = code == 0x25 ? g[0] : g[1], v = code == 0x25 ? g[2] : g[3];
                        want[y * T + x] = yuv(y0, u, v);
                        want[y * T + x + 1] = yuv(y1, u, v);
                    }
            } else {
                for (uint32_t y = 0; y < T; y++)
                    for (uint32_t x = 0; x < T; x++) {
                        const uint8_t *t = texels + (y * T + x) * b;
                        uint32_t at = linear ? y * pitch + x * b : swz(x, y, 0, T, T, 1) * b;
                        memcpy(g_ram + k_tex + at, t, b);
                        want[y * T + x] = decode(code, t, palette);
                    }
            }
            stage(code, T, T, 1, false, 1, linear ? pitch : 0, code == 0x0B ? k_pal : 0);
            if (linear)
                quad(0, 0, W, H, 0, 0, T, T);
            else
                quad(0, 0, W, H, 0, 0, 1, 1);
            std::vector<uint8_t> img = finish();
            g_hle_render_caps.bc = bc;
            g_hle_render_caps.x4444 = x4444;
            ASSERT_EQ(img.size(), W * H * 4u);
            // 5- and 6-bit channels may round either way on their way through the device's floats;
            // block colours are interpolated by the device's own arithmetic.
            int tol = dxt ? 4 : fi->bits == 16 && !yuv422 ? 2 : 1;
            int worst = 0;
            uint32_t wx = 0, wy = 0;
            for (uint32_t y = 0; y < T; y++)
                for (uint32_t x = 0; x < T; x++) {
                    int d = diff(px(img, x * 8 + 4, y * 8 + 4), want[y * T + x]);
                    if (d > worst)
                        worst = d, wx = x, wy = y;
                }
            EXPECT_LE(worst, tol) << "texel (" << wx << ", " << wy << "): got " << std::hex
                                  << px(img, wx * 8 + 4, wy * 8 + 4) << " want " << want[wy * T + wx];
        }
    EXPECT_EQ(vk_layer_errors(), "");
}

namespace {

void fill(uint32_t at, uint32_t bytes, uint32_t argb)
{
    for (uint32_t i = 0; i < bytes; i += 4)
        memcpy(g_ram + at + i, &argb, 4);
}

}   // namespace

// A full mip chain with one colour per level: quads that shrink the texture 1, 2, 4, 8 and 16 times
// show levels 0 to 4. A cube map shows the face each direction points at.
TEST(PbdTexture, MipLevelsAndACubeMap)
{
    start();
    const uint32_t level_colour[5] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF};
    uint32_t at = k_tex;
    for (uint32_t l = 0; l < 5; l++) {
        uint32_t side = 16u >> l;
        fill(at, side * side * 4, level_colour[l]);
        at += side * side * 4;
    }
    // A draw with another sampler first (no mip filter): each stage samples with its own sampler, not
    // with the first one ever made.
    m(0x1B14, 0x01010000);
    stage(0x06, 8, 8);
    quad(60, 60, 64, 64, 0, 0, 1, 1);
    stage(0x06, 16, 16, 5);
    m(0x1B14, 0x01030000);   // nearest texel of the nearest level
    const float size[5] = {16, 8, 4, 2, 1};
    const uint32_t x0[5] = {0, 20, 32, 40, 46};
    for (uint32_t l = 0; l < 5; l++)
        quad((float)x0[l], 0, x0[l] + size[l], size[l], 0, 0, 1, 1);
    std::vector<uint8_t> img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    for (uint32_t l = 0; l < 5; l++)
        EXPECT_EQ(px(img, x0[l] + (uint32_t)size[l] / 2, (uint32_t)size[l] / 2), level_colour[l]) << "level " << l;

    // Cube faces +x, -x, +y, -y, +z, -z, 4 x 4 each at a 128-byte face stride.
    const uint32_t face_colour[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
    const float dir[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (uint32_t f = 0; f < 6; f++)
        fill(k_tex + 128 * f, 64, face_colour[f]);
    stage(0x06, 4, 4, 1, true);
    m(0x1B14, 0x01010000);
    for (uint32_t f = 0; f < 6; f++)
        quad(10.0f * f, 40, 10.0f * f + 8, 48, dir[f][0], dir[f][1], dir[f][0], dir[f][1], dir[f][2], true);
    img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    for (uint32_t f = 0; f < 6; f++)
        EXPECT_EQ(px(img, 10 * f + 4, 44), face_colour[f]) << "face " << f;
    EXPECT_EQ(vk_layer_errors(), "");
}

// A 4 x 4 x 4 swizzled volume, as 32-bit texels and as palette indices: each quad samples one texel of
// one slice.
TEST(PbdTexture, AVolumeTexture)
{
    start();
    uint32_t palette[256];
    for (uint32_t i = 0; i < 256; i++)
        palette[i] = 0xFF000000u | i * 0x010307u;
    memcpy(g_ram + k_pal, palette, sizeof palette);
    auto colour = [](uint32_t x, uint32_t y, uint32_t z) { return 0xFF000000u | x << 22 | y << 14 | z << 6 | 7; };
    for (uint32_t code : {0x06u, 0x0Bu}) {
        SCOPED_TRACE(code);
        memset(g_ram + k_tex, 0, 256);
        for (uint32_t z = 0; z < 4; z++)
            for (uint32_t y = 0; y < 4; y++)
                for (uint32_t x = 0; x < 4; x++) {
                    uint32_t at = swz(x, y, z, 4, 4, 4);
                    if (code == 0x06) {
                        uint32_t c = colour(x, y, z);
                        memcpy(g_ram + k_tex + 4 * at, &c, 4);
                    } else {
                        g_ram[k_tex + at] = (uint8_t)(16 * z + 4 * y + x);
                    }
                }
        stage(code, 4, 4, 1, false, 4, 0, code == 0x0B ? k_pal : 0);
        const uint32_t sx = 1, sy = 2;
        for (uint32_t z = 0; z < 4; z++) {
            float u = (sx + 0.5f) / 4, v = (sy + 0.5f) / 4, w = (z + 0.5f) / 4;
            quad(10.0f * z, 0, 10.0f * z + 8, 8, u, v, u, v, w, true);
        }
        std::vector<uint8_t> img = finish();
        ASSERT_EQ(img.size(), W * H * 4u);
        for (uint32_t z = 0; z < 4; z++)
            EXPECT_EQ(px(img, 10 * z + 4, 4), code == 0x06 ? colour(sx, sy, z) : palette[16 * z + 4 * sy + sx])
                << "slice " << z;
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

// The CPU rewrites a texture's texels between two draws: the second draw shows the new texels. A draw
// of the unchanged texture finds it in the table without defining it again; a palette change alone
// defines a P8 texture again.
TEST(PbdTexture, TexelsWrittenByTheCpuBetweenTwoDrawsShowInTheSecond)
{
    start();
    fill(k_tex, 8 * 8 * 4, 0xFFFF0000);
    stage(0x06, 8, 8);
    quad(0, 0, 32, 32, 0, 0, 1, 1);
    std::vector<uint8_t> img = finish();
    EXPECT_EQ(px(img, 16, 16), 0xFFFF0000u);
    uint64_t draws, ff, skipped, defined0, defined1;
    hle_pbd_draw_counts(&draws, &ff, &skipped, &defined0);
    uint64_t hits0 = pbd_tex_hits();
    quad(0, 0, 32, 32, 0, 0, 1, 1);
    hle_pbd_draw_counts(&draws, &ff, &skipped, &defined1);
    EXPECT_EQ(defined1, defined0) << "unchanged: no new definition";
    EXPECT_EQ(pbd_tex_hits(), hits0 + 1);
    // One texel in the last row changes, then all of them.
    uint32_t blue = 0xFF0000FF;
    memcpy(g_ram + k_tex + 4 * swz(7, 7, 0, 8, 8, 1), &blue, 4);
    quad(32, 32, 64, 64, 0, 0, 1, 1);
    img = finish();
    EXPECT_EQ(px(img, 62, 62), 0xFF0000FFu);
    EXPECT_EQ(px(img, 40, 40), 0xFFFF0000u);
    fill(k_tex, 8 * 8 * 4, 0xFF00FF00);
    quad(0, 0, 32, 32, 0, 0, 1, 1);
    img = finish();
    EXPECT_EQ(px(img, 16, 16), 0xFF00FF00u);

    // A 64 x 32 texture over two pages: a write in its last page. (Pages between the first and the
    // last are followed by the core's write tracking, which the guest programs exercise.)
    fill(k_tex, 64 * 32 * 4, 0xFFFF0000);
    stage(0x06, 64, 32);
    quad(0, 0, 64, 32, 0, 0, 1, 1);
    img = finish();
    EXPECT_EQ(px(img, 0, 0), 0xFFFF0000u);
    memcpy(g_ram + k_tex + 0x1800, &blue, 4);
    quad(0, 0, 64, 32, 0, 0, 1, 1);
    img = finish();
    uint32_t blue_px = 0;
    for (uint32_t i = 0; i < W * 32; i++)
        blue_px += px(img, i % W, i / W) == 0xFF0000FFu;
    EXPECT_EQ(blue_px, 1u) << "the texel written in the last page";

    // P8: the same indices under a new palette.
    uint32_t palette[256] = {};
    palette[3] = 0xFF123456;
    memcpy(g_ram + k_pal, palette, sizeof palette);
    memset(g_ram + k_tex, 3, 64);
    stage(0x0B, 8, 8, 1, false, 1, 0, k_pal);
    quad(0, 0, 32, 32, 0, 0, 1, 1);
    img = finish();
    EXPECT_EQ(px(img, 16, 16), 0xFF123456u);
    palette[3] = 0xFF654321;
    memcpy(g_ram + k_pal, palette, sizeof palette);
    quad(0, 0, 32, 32, 0, 0, 1, 1);
    img = finish();
    EXPECT_EQ(px(img, 16, 16), 0xFF654321u);
    EXPECT_EQ(vk_layer_errors(), "");
}

namespace {

std::vector<HleTextureCmd> textures_since(uint32_t pos)
{
    HleRing *r = hle_fe_ring();
    std::vector<HleTextureCmd> out;
    while (pos != r->write) {
        const HleRingRecord *h = (const HleRingRecord *)(r->base + (pos & r->mask));
        if (h->op == op_texture) {
            HleTextureCmd c;
            memcpy(&c, h + 1, sizeof c);
            out.push_back(c);
        }
        pos += (uint32_t)hle_ring_record_bytes(h->length);
    }
    return out;
}

}   // namespace

// What a definition announces, and the headers it refuses: their size in guest memory is still
// reported, but no record is written and nothing is copied.
TEST(PbdTexture, DefinitionRecordsAndRefusals)
{
    start();
    struct Case {
        const char *what;
        uint32_t format, size;   // header words
        uint32_t palette_entries;
        uint32_t want_format, want_levels, want_faces, want_bytes;   // 0 bytes: refused
        uint32_t want_guest;
    } cases[] = {
        {"256 x 256 swizzled ARGB, full chain", 0x06 << 8 | 0x29 | 8u << 20 | 8u << 24, 0, 0, 0x06, 9, 1, 349524, 349524},
        {"4 x 4 cube, 3 levels", 0x06 << 8 | 0x2D | 3u << 16 | 2u << 20 | 2u << 24, 0, 0, 0x06, 3, 6, 6 * 84, 6 * 128},
        // Levels of 8 and 2 bytes: the second face starts at byte 10 of the arena block.
        {"2 x 2 R5G6B5 cube, 2 levels", 0x05 << 8 | 0x2D | 2u << 16 | 1u << 20 | 1u << 24, 0, 0, 0x05, 2, 6, 60, 768},
        // DXT1 goes as 32-bit texels whatever the device samples: the texture cache's dither is in them.
        {"256 x 256 DXT1, one level", 0x0C << 8 | 0x29 | 1u << 16 | 8u << 20 | 8u << 24, 0, 0, 0x06, 1, 1, 262144,
         32768},
        {"P8 without a palette", 0x0B << 8 | 0x29 | 1u << 16 | 3u << 20 | 3u << 24, 0, 0, 0, 0, 0, 0, 64},
        {"4096 x 4096 ARGB: past guest RAM", 0x06 << 8 | 0x29 | 1u << 16 | 12u << 20 | 12u << 24, 0, 0, 0, 0, 0, 0,
         64u << 20},
        {"linear 64 x 4 ARGB, pitch 256", 0x12 << 8 | 0x29 | 1u << 16, 63 | 3u << 12 | 3u << 24, 0, 0x12, 1, 1, 1024,
         1024},
    };
    uint32_t id = 0x7000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HleTexHeader h{0x00040001u, k_tex, 0, c.format, c.size};
        uint32_t bytes = 0, pos = hle_fe_ring()->write;
        uint32_t got = hle_draw_tex_define(++id, &h, nullptr, c.palette_entries, &bytes, false, 0);
        EXPECT_EQ(bytes, c.want_guest);
        std::vector<HleTextureCmd> t = textures_since(pos);
        if (!c.want_bytes) {
            EXPECT_EQ(got, 0u);
            EXPECT_TRUE(t.empty());
            continue;
        }
        EXPECT_EQ(got, id);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].format, c.want_format);
        EXPECT_EQ(t[0].levels, c.want_levels);
        EXPECT_EQ(t[0].faces, c.want_faces);
        EXPECT_EQ(t[0].bytes, c.want_bytes);
        EXPECT_EQ(t[0].offset % 16, 0u);
    }
    finish();
    EXPECT_EQ(vk_layer_errors(), "");
}

// More re-described textures than the retire list holds, all inside one recording: the list does not
// wait for a submit that would never come (the open recording is submitted first) and nothing is lost
// or destroyed while the GPU may still use it.
TEST(PbdTexture, AFullRetireListSubmitsTheOpenRecordingFirst)
{
    start();
    uint8_t *p;
    uint32_t off = hle_draw_arena_alloc16(64, &p);
    ASSERT_NE(off, HLE_ARENA_NONE);
    for (uint32_t i = 0; i < 16; i++)
        memcpy(p + 4 * i, i & 1 ? "\x00\xFF\x00\xFF" : "\xFF\x00\x00\xFF", 4);   // blue, green, ...
    uint64_t made0, uploads0, retired0, made1, uploads1, retired1;
    uint32_t pending0, pending1;
    finish();
    hle_draw_tex_counts(&made0, &uploads0, &retired0, &pending0);
    const uint32_t id = 0x6000, n = 2100;
    for (uint32_t i = 0; i < n; i++) {
        HleTextureCmd *c = (HleTextureCmd *)hle_fe_begin(op_texture, sizeof(HleTextureCmd));
        ASSERT_NE(c, nullptr);
        *c = {id, 0x06, 1 + (i & 1), 1, 1, 1, 1, off, 8, 0};   // 1 x 1 and 2 x 1 in turn: a new image each
        hle_fe_commit();
    }
    finish();
    hle_draw_tex_counts(&made1, &uploads1, &retired1, &pending1);
    EXPECT_EQ(made1 - made0, n);
    EXPECT_EQ(uploads1 - uploads0, n);
    EXPECT_EQ(retired1 + pending1, retired0 + pending0 + n - 1) << "every image but the last one retired once";
    EXPECT_EQ(vk_layer_errors(), "");
}
