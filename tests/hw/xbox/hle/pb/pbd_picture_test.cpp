// Kelvin method streams drawn end to end: the draw layer's records executed by the render thread, the
// render target read back and checked at sample points.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "tests/support/pbd_drain.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_surf_read.h"
#include "tests/support/vsh_asm.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr uint32_t W = 64, H = 64, k_vb = 0x20000;
alignas(64) uint8_t g_ram[1 << 20];

struct Vtx {
    float x, y, z, w;
    uint32_t argb;
    uint32_t pad[3] = {};
};

// A Kelvin method as the dispatch hands it over: to the register file, then to the draw layer.
void m(uint32_t method, uint32_t value)
{
    hle_kelvin_method(method, value);
    hle_pbd_method(method, value);
}

uint32_t fbits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// A 64 x 64 ARGB target cleared to opaque black; every channel written, no culling, no combiners.
void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    hle_kelvin_init();   // no state of an earlier test
    ASSERT_EQ(hle_gpu_start(), 0);
    ASSERT_TRUE(hle_pbd_start());
    m(0x0200, W << 16);
    m(0x0204, H << 16);
    m(0x0208, 0x108);
    m(0x020C, W * 4);
    m(0x0210, 0x80000);
    m(0x0358, 0x01010101);
    m(0x03A0, 0x900);
    m(0x1D98, (W - 1) << 16);
    m(0x1D9C, (H - 1) << 16);
    m(0x1D90, 0xFF000000);
    m(0x1D94, 0xF0);
}

// The program mode with a pass-through program: positions are target pixels, oD0 the colour.
void pass_program()
{
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm("MOV oPos, v0\nMOV oD0, v3\n", &w, &err)) << err;
    m(0x1E9C, 0);
    for (size_t i = 0; i < w.size(); i++)
        m(0x0B00 + 4 * (uint32_t)i, w[i]);
    m(0x1EA0, 0);
    m(0x1E94, 2);
}

void arrays(const std::vector<Vtx> &v)
{
    memcpy(g_ram + k_vb, v.data(), v.size() * sizeof(Vtx));
    for (uint32_t k = 0; k < 16; k++) {
        m(0x1760 + 4 * k, k == 0 ? (uint32_t)sizeof(Vtx) << 8 | 0x42 : k == 3 ? (uint32_t)sizeof(Vtx) << 8 | 0x40 : 2);
        m(0x1720 + 4 * k, k == 0 ? k_vb : k == 3 ? k_vb + 16 : 0);
    }
}

std::vector<uint8_t> finish()
{
    pbd_drain();
    return vk_surf_read(pbd_targets()->colour, VK_IMAGE_ASPECT_COLOR_BIT, 4);
}

uint32_t px(const std::vector<uint8_t> &img, uint32_t x, uint32_t y)
{
    uint32_t v;
    memcpy(&v, &img[4 * (y * W + x)], 4);
    return v;
}

int chan(uint32_t c, int shift)
{
    return (int)(c >> shift & 255);
}

}   // namespace

TEST(PbdPicture, FlatAndGouraudTrianglesFromArraysAndAQuadOfImmediateVertices)
{
    start();
    pass_program();
    // Left: a flat triangle by index list; right: red, green and blue corners as a sequential run.
    arrays({{2, 2, 0, 1, 0xFF20C040}, {30, 2, 0, 1, 0xFF20C040}, {2, 40, 0, 1, 0xFF20C040},
            {34, 2, 0, 1, 0xFFFF0000}, {62, 2, 0, 1, 0xFF00FF00}, {34, 40, 0, 1, 0xFF0000FF}});
    m(0x17FC, 5);
    m(0x1808, 2), m(0x1808, 0), m(0x1808, 1);
    m(0x17FC, 0);
    m(0x17FC, 5);
    m(0x1810, 2u << 24 | 3);
    m(0x17FC, 0);
    // Bottom: a quad of immediate vertices (a colour, then the position).
    m(0x17FC, 8);
    const float q[4][2] = {{8, 48}, {56, 48}, {56, 60}, {8, 60}};
    for (auto &c : q) {
        m(0x1940 + 4 * 3, 0xFF00FF00);   // bytes (r, g, b, a) = (0, 255, 0, 255): green
        m(0x1500, fbits(c[0])), m(0x1504, fbits(c[1])), m(0x1508, fbits(0));
    }
    m(0x17FC, 0);
    std::vector<uint8_t> img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    EXPECT_EQ(px(img, 8, 8), 0xFF20C040u);
    EXPECT_EQ(px(img, 28, 36), 0xFF000000u) << "outside the triangle: the clear colour";
    uint32_t r = px(img, 36, 4), g = px(img, 58, 4), b = px(img, 35, 36), mid = px(img, 43, 15);
    EXPECT_GT(chan(r, 16), 200);
    EXPECT_GT(chan(g, 8), 200);
    EXPECT_GT(chan(b, 0), 200);
    for (int sh : {0, 8, 16})
        EXPECT_NEAR(chan(mid, sh), 85, 40) << sh;
    EXPECT_EQ(px(img, 10, 50) & 0x00FFFFFF, px(img, 54, 58) & 0x00FFFFFF);   // both halves of the quad
    EXPECT_GT(chan(px(img, 10, 50), 8), 200);
    EXPECT_EQ(px(img, 4, 50), 0xFF000000u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdPicture, AFixedFunctionDrawWithATransformAndOneLight)
{
    start();
    m(0x1E94, 0);   // fixed function
    // Composite matrix: x and y doubled; the viewport offset adds one pixel. Model view and normal
    // matrices stay identity.
    const float comp[4][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (uint32_t r = 0; r < 4; r++)
        for (uint32_t c = 0; c < 4; c++) {
            m(0x0680 + 16 * r + 4 * c, fbits(comp[r][c]));
            m(0x0480 + 16 * r + 4 * c, fbits(r == c ? 1.0f : 0.0f));
            m(0x0580 + 16 * r + 4 * c, fbits(r == c ? 1.0f : 0.0f));
        }
    m(0x0A20, fbits(1)), m(0x0A24, fbits(1));
    // Lighting with light 0 directional along +z: diffuse (1, 0.5, 0.25); material black, alpha 1;
    // the diffuse factor 1.
    m(0x0314, 1);
    m(0x03A4, 1);
    m(0x0298, 3u << 4);
    m(0x03B4, fbits(1));
    m(0x03BC, 1);
    m(0x1000 + 0x0C, fbits(1)), m(0x1000 + 0x10, fbits(0.5f)), m(0x1000 + 0x14, fbits(0.25f));
    m(0x1000 + 0x3C, fbits(1));
    // Positions (four floats) and normals (three floats) from arrays.
    const float v[3][7] = {{4, 4, 0, 1, 0, 0, 1}, {14, 4, 0, 1, 0, 0, 1}, {4, 24, 0, 1, 0, 0, 1}};
    memcpy(g_ram + k_vb, v, sizeof v);
    for (uint32_t k = 0; k < 16; k++) {
        m(0x1760 + 4 * k, k == 0 ? 28u << 8 | 0x42 : k == 2 ? 28u << 8 | 0x32 : 2);
        m(0x1720 + 4 * k, k == 0 ? k_vb : k == 2 ? k_vb + 16 : 0);
    }
    m(0x17FC, 5);
    m(0x1810, 2u << 24);
    m(0x17FC, 0);
    std::vector<uint8_t> img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    uint32_t lit = px(img, 12, 12);
    EXPECT_NEAR(chan(lit, 16), 255, 2);
    EXPECT_NEAR(chan(lit, 8), 128, 2);
    EXPECT_NEAR(chan(lit, 0), 64, 2);
    EXPECT_EQ(px(img, 8, 8), 0xFF000000u) << "left of and above the transformed corner (9, 9)";
    EXPECT_EQ(px(img, 27, 40), 0xFF000000u) << "beyond the hypotenuse";
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdPicture, DepthTestAndBlending)
{
    start();
    // A 24-bit depth target beside the colour target, cleared to the far plane.
    m(0x0208, 0x128);
    m(0x020C, (W * 4) << 16 | W * 4);
    m(0x0214, 0xC0000);
    m(0x1D8C, 0xFFFFFF00u);
    m(0x1D94, 0xF3);
    pass_program();
    m(0x030C, 1);       // depth test, less
    m(0x0354, 0x201);
    m(0x035C, 1);
    // Left: a near blue triangle, then a farther green one over it. Right: half-transparent red
    // blended over blue.
    const float zn = 4.0e6f, zf = 12.0e6f;
    arrays({{2, 2, zn, 1, 0xFF0000FF}, {30, 2, zn, 1, 0xFF0000FF}, {2, 30, zn, 1, 0xFF0000FF},
            {2, 2, zf, 1, 0xFF00FF00}, {30, 2, zf, 1, 0xFF00FF00}, {2, 30, zf, 1, 0xFF00FF00},
            {34, 2, zf, 1, 0xFF0000FF}, {62, 2, zf, 1, 0xFF0000FF}, {34, 30, zf, 1, 0xFF0000FF},
            {34, 2, zn, 1, 0x80FF0000}, {62, 2, zn, 1, 0x80FF0000}, {34, 30, zn, 1, 0x80FF0000}});
    m(0x17FC, 5);
    m(0x1810, 8u << 24);   // vertices 0..8
    m(0x17FC, 0);
    m(0x0304, 1);          // blend: source alpha, one minus source alpha, add
    m(0x0344, 0x302);
    m(0x0348, 0x303);
    m(0x0350, 0x8006);
    m(0x17FC, 5);
    m(0x1810, 2u << 24 | 9);
    m(0x17FC, 0);
    std::vector<uint8_t> img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    EXPECT_EQ(px(img, 8, 8) & 0xFFFFFF, 0x0000FFu) << "the farther green triangle fails the depth test";
    uint32_t mix = px(img, 40, 8);
    EXPECT_NEAR(chan(mix, 16), 128, 3);
    EXPECT_EQ(chan(mix, 8), 0);
    EXPECT_NEAR(chan(mix, 0), 127, 3);
    EXPECT_EQ(px(img, 40, 40), 0xFF000000u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdPicture, AVertexProgramWithAMatrixAndARelativeConstant)
{
    start();
    // oPos = the matrix in c[96..99] times v0; oD0 = c[100 + v5.x]; a few more opcode families on the
    // way that leave the result alone (R2 = 1 from SGE, the colour multiplied by it).
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm("DP4 oPos.x, v0, c[96]\n"
                        "DP4 oPos.y, v0, c[97]\n"
                        "DP4 oPos.z, v0, c[98]\n"
                        "DP4 oPos.w, v0, c[99]\n"
                        "ARL A0, v5.x\n"
                        "SGE R2, v0, -v0\n"
                        "MOV R1, c[A0+100]\n"
                        "MUL oD0, R1, R2\n",
                        &w, &err)) << err;
    m(0x1E9C, 8);
    for (size_t i = 0; i < w.size(); i++)
        m(0x0B00 + 4 * (uint32_t)(i % 32), w[i]);
    m(0x1EA0, 8);
    m(0x1E94, 2);
    // Matrix rows through a run of constant words: x' = x + 32, y' = 2y, z' = z, w' = w.
    const float mat[4][4] = {{1, 0, 0, 32}, {0, 2, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    const float colours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    m(0x1EA4, 96);
    for (uint32_t r = 0; r < 4; r++)
        for (uint32_t c = 0; c < 4; c++)
            m(0x0B80 + 4 * (4 * r + c), fbits(mat[r][c]));
    for (uint32_t r = 0; r < 3; r++)
        for (uint32_t c = 0; c < 4; c++)
            m(0x0B80 + 4 * (4 * r + c), fbits(colours[r][c]));
    // Two triangles: the first picks colour 2, the second colour 1 (v5 from the array).
    const float v[6][5] = {{2, 2, 0, 1, 2}, {20, 2, 0, 1, 2}, {2, 12, 0, 1, 2},
                           {2, 16, 0, 1, 1}, {20, 16, 0, 1, 1}, {2, 28, 0, 1, 1}};
    memcpy(g_ram + k_vb, v, sizeof v);
    for (uint32_t k = 0; k < 16; k++) {
        m(0x1760 + 4 * k, k == 0 ? 20u << 8 | 0x42 : k == 5 ? 20u << 8 | 0x12 : 2);
        m(0x1720 + 4 * k, k == 0 ? k_vb : k == 5 ? k_vb + 16 : 0);
    }
    m(0x17FC, 5);
    m(0x1810, 5u << 24);
    m(0x17FC, 0);
    std::vector<uint8_t> img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    EXPECT_EQ(px(img, 38, 8), 0xFF0000FFu) << "first triangle: moved right 32, doubled down; blue";
    EXPECT_EQ(px(img, 38, 36), 0xFF00FF00u) << "second triangle: green";
    EXPECT_EQ(px(img, 6, 8), 0xFF000000u) << "where the untransformed triangle would be";
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdPicture, TwoCombinerStagesAndTheFinalCombiner)
{
    start();
    pass_program();
    // Stage 0: r0 = diffuse x its constant 0 (grey 0.5). Stage 1: r0 = r0 x 1 + its constant 1 x 1
    // (0.25, 0.25, 0). Final combiner: r0 in D, alpha from the diffuse alpha. Per-stage constants.
    m(0x0AC0, 0x04010000);
    m(0x1E40, 12u << 4);
    m(0x0AC4, 0x0C200220);
    m(0x1E44, 12u << 8);
    m(0x0A60, 0xFF808080);
    m(0x0A84, 0xFF404000);
    m(0x0288, 0x0000000C);
    m(0x028C, 0x00001400);
    m(0x1E60, 2 | 0x1000 | 0x10000);
    arrays({{2, 2, 0, 1, 0xFFC86432}, {40, 2, 0, 1, 0xFFC86432}, {2, 40, 0, 1, 0xFFC86432}});
    m(0x17FC, 5);
    m(0x1810, 2u << 24);
    m(0x17FC, 0);
    std::vector<uint8_t> img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    uint32_t c = px(img, 8, 8);
    EXPECT_NEAR(chan(c, 16), 100 + 64, 3);
    EXPECT_NEAR(chan(c, 8), 50 + 64, 3);
    EXPECT_NEAR(chan(c, 0), 25, 3);
    EXPECT_EQ(chan(c, 24), 255);
    EXPECT_EQ(px(img, 40, 40), 0xFF000000u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdPicture, AFixedFunctionDrawWithLinearFogFromTheFogCoordinate)
{
    start();
    m(0x1E94, 0);
    for (uint32_t r = 0; r < 4; r++)
        for (uint32_t c = 0; c < 4; c++) {
            m(0x0680 + 16 * r + 4 * c, fbits(r == c ? 1.0f : 0.0f));
            m(0x0480 + 16 * r + 4 * c, fbits(r == c ? 1.0f : 0.0f));
        }
    // Linear fog from v5.x with parameters that make the fog factor the coordinate itself; white fog.
    m(0x02A4, 1);
    m(0x02A0, 4);
    m(0x029C, 0x2601);
    m(0x09C0, fbits(1.0f));
    m(0x09C4, fbits(1.0f));
    m(0x02A8, 0xFFFFFFFF);
    struct V {
        float x, y, z, w;
        uint32_t argb;
        float fog;
    } v[3] = {{2, 2, 0, 1, 0xFFFF0000, 0.25f}, {40, 2, 0, 1, 0xFFFF0000, 0.25f}, {2, 40, 0, 1, 0xFFFF0000, 0.25f}};
    memcpy(g_ram + k_vb, v, sizeof v);
    for (uint32_t k = 0; k < 16; k++) {
        uint32_t s = sizeof(V);
        m(0x1760 + 4 * k, k == 0 ? s << 8 | 0x42 : k == 3 ? s << 8 | 0x40 : k == 5 ? s << 8 | 0x12 : 2);
        m(0x1720 + 4 * k, k == 0 ? k_vb : k == 3 ? k_vb + 16 : k == 5 ? k_vb + 20 : 0);
    }
    m(0x17FC, 5);
    m(0x1810, 2u << 24);
    m(0x17FC, 0);
    std::vector<uint8_t> img = finish();
    ASSERT_EQ(img.size(), W * H * 4u);
    uint32_t c = px(img, 8, 8);
    EXPECT_NEAR(chan(c, 16), 255, 2);
    EXPECT_NEAR(chan(c, 8), 191, 3) << "three quarters fog";
    EXPECT_NEAR(chan(c, 0), 191, 3);
    EXPECT_EQ(vk_layer_errors(), "");
}
