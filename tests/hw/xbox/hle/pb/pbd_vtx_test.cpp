// The draw layer's vertex intake, transform constants, state programs, primitive conversion and the
// fixed-function program record, on the state alone (no renderer).
#include "hw/xbox/hle/pb/draw_prim.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_const.h"
#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "tests/support/vsh_asm.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

uint32_t fbits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

float cfloat(uint32_t slot, uint32_t c)
{
    float f;
    memcpy(&f, &pbd_vtx()->consts[slot][c], 4);
    return f;
}

std::vector<uint16_t> indices(uint32_t type, std::vector<uint16_t> src, uint32_t n, uint32_t base,
                              uint32_t shade = HLE_SHADE_SMOOTH)
{
    std::vector<uint16_t> out(hle_draw_prim_count(type, shade, n) + 1, 0xEEEE);
    hle_draw_prim_indices(type, shade, src.empty() ? nullptr : src.data(), n, base, out.data());
    out.pop_back();
    return out;
}

void load_program(uint32_t slot, const std::vector<uint32_t> &words)
{
    pbd_vtx_method(0x1E9C, slot);
    for (size_t i = 0; i < words.size(); i++)
        pbd_vtx_method(0x0B00 + 4 * (uint32_t)(i % 32), words[i]);
}

}   // namespace

TEST(DrawPrim, TopologiesCountsAndConvertedLists)
{
    const uint32_t topo[12] = {3, 0, 1, 2, 2, 3, 4, 5, 3, 4, 5, 3};
    for (uint32_t t = 0; t < 12; t++)
        EXPECT_EQ(hle_draw_prim_topology(t, HLE_SHADE_SMOOTH), topo[t]) << t;
    EXPECT_EQ(hle_draw_prim_count(HLE_PRIM_QUADS, HLE_SHADE_SMOOTH, 10), 12u);
    EXPECT_EQ(hle_draw_prim_count(HLE_PRIM_LINE_LOOP, HLE_SHADE_SMOOTH, 0), 0u);
    EXPECT_EQ(hle_draw_prim_count(6, HLE_SHADE_SMOOTH, 7), 7u);
    EXPECT_EQ(indices(HLE_PRIM_QUADS, {}, 10, 0), (std::vector<uint16_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
    EXPECT_EQ(indices(HLE_PRIM_LINE_LOOP, {7, 8, 9}, 3, 7), (std::vector<uint16_t>{0, 1, 2, 0}));
    EXPECT_EQ(indices(HLE_PRIM_LINE_LOOP, {}, 0, 0), (std::vector<uint16_t>{}));
    EXPECT_EQ(indices(5, {3, 1, 2}, 3, 1), (std::vector<uint16_t>{2, 0, 1}));
    EXPECT_EQ(indices(5, {0}, 1, 1), (std::vector<uint16_t>{0xFFFF}));   // modulo 65536
}

// Flat faces lead with the vertex that colours them on the chip: the convention's for triangles and
// lines, the last of a quad, the first of a polygon; the winding of every face stays.
TEST(DrawPrim, FlatFacesLeadWithTheChipsVertex)
{
    const uint32_t F = HLE_SHADE_FLAT_FIRST, L = HLE_SHADE_FLAT_LAST;
    struct Case {
        uint32_t type, shade, n;
        uint32_t topology;
        std::vector<uint16_t> want;
    } cases[] = {
        {5, F, 6, 3, {0, 1, 2, 3, 4, 5}},                   // Vulkan's own first vertex
        {5, L, 7, 3, {2, 0, 1, 5, 3, 4}},
        {6, L, 5, 3, {2, 0, 1, 3, 2, 1, 4, 2, 3}},
        {7, L, 4, 3, {2, 0, 1, 3, 0, 2}},
        {HLE_PRIM_QUADS, F, 4, 3, {3, 0, 1, 3, 1, 2}},
        {HLE_PRIM_QUADS, HLE_SHADE_SMOOTH, 4, 3, {0, 1, 2, 0, 2, 3}},
        {9, F, 6, 3, {3, 2, 0, 3, 0, 1, 5, 4, 2, 5, 2, 3}},
        // Through the geometry stage: cut as smooth quads are, each triangle followed by the quad's last vertex.
        {HLE_PRIM_QUADS | HLE_PRIM_LAST_FLAT, F, 5, 6, {0, 1, 2, 3, 0, 2, 3, 3}},
        {HLE_PRIM_QUAD_STRIP | HLE_PRIM_LAST_FLAT, L, 7, 6, {0, 1, 2, 3, 1, 3, 2, 3, 2, 3, 4, 5, 3, 5, 4, 5}},
        {10, L, 5, 3, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {10, F, 2, 3, {}},                                  // too few vertices: no face
        {2, L, 4, 1, {1, 0, 3, 2}},
        {4, L, 3, 1, {1, 0, 2, 1}},
        {HLE_PRIM_LINE_LOOP, L, 3, 1, {1, 0, 2, 1, 0, 2}},
        {HLE_PRIM_LINE_LOOP, F, 3, 2, {0, 1, 2, 0}},
        {6, F, 5, 4, {0, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hle_draw_prim_topology(c.type, c.shade), c.topology) << c.type << "/" << c.shade;
        EXPECT_EQ(indices(c.type, {}, c.n, 0, c.shade), c.want) << c.type << "/" << c.shade;
    }
    EXPECT_EQ(indices(5, {9, 8, 7}, 3, 7, L), (std::vector<uint16_t>{0, 2, 1}));   // indexed, less the base
}

// Polygons drawn as their edges: without culling their outlines as line lists, with culling triangles
// that each draw their first edge and face as the polygon does; in point mode their corners.
TEST(DrawPrim, PolygonModesGiveOutlinesAndCorners)
{
    const uint32_t quads = HLE_PRIM_QUADS, strip = HLE_PRIM_QUAD_STRIP, poly = HLE_PRIM_POLYGON;
    EXPECT_EQ(hle_draw_prim_filled(quads, HLE_FILL_LINES, false), quads | HLE_PRIM_EDGES);
    EXPECT_EQ(hle_draw_prim_filled(quads, HLE_FILL_LINES, true), quads | HLE_PRIM_OUTLINE);
    EXPECT_EQ(hle_draw_prim_filled(6, HLE_FILL_LINES, false), 6u);    // the device draws a strip's edges
    EXPECT_EQ(hle_draw_prim_filled(7, HLE_FILL_POINTS, false), HLE_PRIM_POINTS);
    EXPECT_EQ(hle_draw_prim_filled(7, HLE_FILL_POINTS, true), 7u);
    EXPECT_EQ(hle_draw_prim_filled(2, HLE_FILL_POINTS, false), 2u);   // lines are no polygons
    EXPECT_EQ(hle_draw_prim_filled(quads, 0x1B02, false), quads);
    EXPECT_EQ(hle_draw_prim_topology(quads | HLE_PRIM_EDGES, HLE_SHADE_SMOOTH), 1u);
    EXPECT_EQ(hle_draw_prim_topology(poly | HLE_PRIM_OUTLINE, HLE_SHADE_FLAT_LAST), 3u);
    EXPECT_EQ(indices(quads | HLE_PRIM_EDGES, {}, 5, 0), (std::vector<uint16_t>{1, 2, 0, 1, 2, 3, 3, 0}));
    EXPECT_EQ(indices(strip | HLE_PRIM_EDGES, {}, 4, 0), (std::vector<uint16_t>{2, 0, 0, 1, 1, 3, 3, 2}));
    EXPECT_EQ(indices(poly | HLE_PRIM_EDGES, {}, 4, 0), (std::vector<uint16_t>{1, 2, 0, 1, 2, 3, 3, 0}));
    EXPECT_EQ(indices(poly | HLE_PRIM_EDGES, {}, 2, 0), (std::vector<uint16_t>{}));
    EXPECT_EQ(indices(quads | HLE_PRIM_OUTLINE, {}, 4, 0),
              (std::vector<uint16_t>{1, 2, 3, 0, 1, 2, 2, 3, 0, 3, 0, 1}));
    EXPECT_EQ(indices(poly | HLE_PRIM_OUTLINE, {}, 3, 0), (std::vector<uint16_t>{1, 2, 0, 0, 1, 2, 2, 0, 1}));
    EXPECT_EQ(hle_draw_prim_count(strip | HLE_PRIM_OUTLINE, HLE_SHADE_SMOOTH, 6), 24u);
}

// Edge flags: in line mode a triangle, quad or polygon vertex whose flag is clear starts no edge. Line
// lists lose the pair; outline triangles keep their place as the vertex three times (flat ones come in
// fours), so the edge they draw has no length.
TEST(DrawPrim, EdgesThatClearFlagsStartAreLeftOut)
{
    const uint32_t quads = HLE_PRIM_QUADS, poly = HLE_PRIM_POLYGON, strip = HLE_PRIM_QUAD_STRIP;
    EXPECT_EQ(hle_draw_prim_filled(5, HLE_FILL_LINES, false, true), 5 | HLE_PRIM_OUTLINE);
    EXPECT_EQ(hle_draw_prim_filled(5, HLE_FILL_LINES, false, false), 5u);   // the device draws all three
    EXPECT_EQ(hle_draw_prim_filled(5, 0x1B02, false, true), 5u);
    const uint32_t bits[1] = {0x2};   // vertex 1
    const HlePrimHidden one{bits, false}, all{nullptr, true};
    auto hidden = [](uint32_t type, uint32_t n, const HlePrimHidden &h, uint32_t shade = HLE_SHADE_SMOOTH) {
        std::vector<uint16_t> out(hle_draw_prim_count(type, shade, n));
        out.resize(hle_draw_prim_indices(type, shade, nullptr, n, 0, out.data(), &h));
        return out;
    };
    EXPECT_EQ(hidden(quads | HLE_PRIM_EDGES, 4, one), (std::vector<uint16_t>{0, 1, 2, 3, 3, 0}));
    EXPECT_EQ(hidden(poly | HLE_PRIM_EDGES, 4, all), (std::vector<uint16_t>{}));
    // A triangle as its edges, the second first: 1-2 left out.
    EXPECT_EQ(hidden(5 | HLE_PRIM_OUTLINE, 3, one), (std::vector<uint16_t>{1, 1, 1, 2, 0, 1, 0, 1, 2}));
    EXPECT_EQ(indices(5 | HLE_PRIM_OUTLINE, {}, 3, 0), (std::vector<uint16_t>{1, 2, 0, 2, 0, 1, 0, 1, 2}));
    // Flat, coloured by the first vertex (places 0, 1, 2 hold it) or the last.
    EXPECT_EQ(hidden(5 | HLE_PRIM_OUTLINE, 3, one, HLE_SHADE_FLAT_FIRST),
              (std::vector<uint16_t>{0, 1, 2, 2, 0, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(indices(5 | HLE_PRIM_OUTLINE, {}, 3, 0, HLE_SHADE_FLAT_LAST),
              (std::vector<uint16_t>{2, 0, 1, 1, 2, 0, 0, 1, 2, 2, 2, 2}));
    // Without flags the list is the one hle_draw_prim_indices always gave.
    EXPECT_EQ(hidden(strip | HLE_PRIM_EDGES, 4, {nullptr, false}), indices(strip | HLE_PRIM_EDGES, {}, 4, 0));
    // Point mode draws the corners whose flags are set, as a point list; with culling the device draws
    // the faces' corners itself.
    const uint32_t corners = HLE_PRIM_POINTS | HLE_PRIM_EDGES;
    EXPECT_EQ(hle_draw_prim_filled(poly, HLE_FILL_POINTS, false, true), corners);
    EXPECT_EQ(hle_draw_prim_filled(poly, HLE_FILL_POINTS, false, false), HLE_PRIM_POINTS);
    EXPECT_EQ(hle_draw_prim_filled(poly, HLE_FILL_POINTS, true, true), poly);
    EXPECT_EQ(hle_draw_prim_topology(corners, HLE_SHADE_SMOOTH), 0u);
    EXPECT_EQ(hidden(corners, 4, one), (std::vector<uint16_t>{0, 2, 3}));
    EXPECT_EQ(hidden(corners, 4, all), (std::vector<uint16_t>{}));
}

// A flat face's outline: triangles in groups of four whose vertex at places 0, 1, 2, 2 colours the face,
// each leading with one outline edge in the face's winding; every edge once, places left over v0 three
// times. The chip colours a quad from its last vertex, a strip's quad from b_k+1, a polygon from v0.
TEST(DrawPrim, FlatOutlinesGiveEachTriangleTheFacesColourAtItsPlace)
{
    using Edge = std::pair<uint16_t, uint16_t>;
    struct Case {
        uint32_t type, n;
        std::vector<std::vector<uint16_t>> faces;   // corners round each face, the colouring one last
    } cases[] = {
        {HLE_PRIM_QUADS, 8, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {HLE_PRIM_QUAD_STRIP, 6, {{2, 0, 1, 3}, {4, 2, 3, 5}}},
        {HLE_PRIM_POLYGON, 3, {{1, 2, 0}}},
        {HLE_PRIM_POLYGON, 6, {{1, 2, 3, 4, 5, 0}}},
    };
    const uint32_t place[4] = {0, 1, 2, 2};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type * 100 + c.n);
        std::vector<uint16_t> l = indices(c.type | HLE_PRIM_OUTLINE, {}, c.n, 0, HLE_SHADE_FLAT_FIRST);
        ASSERT_EQ(l.size() % 12, 0u);
        std::vector<Edge> got;
        for (size_t t = 0; t < l.size() / 3; t++) {
            const uint16_t *v = &l[3 * t];
            if (v[0] == v[1] && v[1] == v[2])
                continue;
            // The triangle's face: the one holding its three corners.
            const std::vector<uint16_t> *face = nullptr;
            for (const auto &f : c.faces)
                if (std::count(f.begin(), f.end(), v[0]) && std::count(f.begin(), f.end(), v[1]) &&
                    std::count(f.begin(), f.end(), v[2]))
                    face = &f;
            ASSERT_NE(face, nullptr);
            EXPECT_EQ(v[place[t % 4]], face->back()) << "triangle " << t;
            // The corners follow each other round the face as they do in the face's order.
            auto at = [&](uint16_t x) { return std::find(face->begin(), face->end(), x) - face->begin(); };
            long k = (long)face->size(), a = at(v[0]), b = at(v[1]), d = at(v[2]);
            EXPECT_EQ((b - a + k) % k, 1) << "triangle " << t;
            EXPECT_LT((b - a + k) % k, (d - a + k) % k) << "triangle " << t;
            got.push_back({std::min(v[0], v[1]), std::max(v[0], v[1])});
        }
        std::vector<Edge> want;
        for (const auto &f : c.faces)
            for (size_t i = 0; i < f.size(); i++)
                want.push_back({std::min(f[i], f[(i + 1) % f.size()]), std::max(f[i], f[(i + 1) % f.size()])});
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(PbdVtx, AttributeFormsAndImmediateVertices)
{
    pbd_vtx_reset();
    HlePbdVtx *v = pbd_vtx();
    struct Case {
        uint32_t method, value;
        uint32_t attr;
        float want[4];
    } cases[] = {
        {0x1880 + 8 * 3, fbits(0.5f), 3, {0.5f, 0, 0, 1}},              // 2F x: z 0, w 1
        {0x1900 + 4 * 5, 0xFFFE0003, 5, {3, -2, 0, 1}},                 // 2S
        {0x1940 + 4 * 2, 0x80FF0033, 2, {0x33 / 255.f, 0, 1, 0x80 / 255.f}},   // 4UB
        {0x1980 + 8 * 4 + 4, 0x00070009, 4, {0, 0, 9, 7}},              // 4S high half
        {0x1A00 + 16 * 9 + 8, fbits(2.5f), 9, {0, 0, 2.5f, 1}},         // 4F z
        // Named setters: what they do not give reads 0, w 1.
        {0x158C, 0x80FF0033, 4, {0x33 / 255.f, 0, 1, 0x80 / 255.f}},   // specular bytes, red low
        {0x1634, 0x0007FFF9, 12, {0, 0, -7, 7}},                        // texture 3 shorts z, w as they are
        {0x16A4, fbits(0.75f), 1, {0, 0.75f, 0, 1}},                    // two weights, the second
        {0x1698, fbits(2), 5, {2, 0, 0, 1}},                            // fog coordinate
        {0x1544, 0x8000, 2, {0x33 / 255.f, 0, -1, 1}},                  // normal shorts: z -32768 -> -1
        {0x1560 + 4, fbits(0.25f), 3, {0.5f, 0.25f, 0, 1}},             // three-float colour: alpha 1
    };
    for (const Case &c : cases) {
        uint64_t gen = v->const_gen;
        EXPECT_TRUE(pbd_vtx_method(c.method, c.value));
        for (int k = 0; k < 4; k++)
            EXPECT_FLOAT_EQ(v->cur[c.attr][k], c.want[k]) << std::hex << c.method << " component " << k;
        EXPECT_GT(v->const_gen, gen);
    }
    EXPECT_EQ(v->nimm, 0u);   // outside a begin/end no vertex is kept

    pbd_vtx_method(0x17FC, 5);
    pbd_vtx_method(0x1500, fbits(1)), pbd_vtx_method(0x1504, fbits(2));
    EXPECT_EQ(v->nimm, 0u);
    pbd_vtx_method(0x1940 + 4 * 3, 0xFF0000FF);   // a colour between position writes
    pbd_vtx_method(0x1508, fbits(3));             // z completes a 3F vertex
    pbd_vtx_method(0x1940 + 4 * 3, 0xFF00FF00);   // changes the next vertex only
    for (uint32_t m = 0x1518; m <= 0x1524; m += 4)
        pbd_vtx_method(m, fbits(4));              // 4F: one vertex, at w
    pbd_vtx_method(0x1528, 0xFFFE0003);           // 4S position: one vertex at its second word
    EXPECT_EQ(v->nimm, 2u);
    pbd_vtx_method(0x152C, 0x00010000);
    ASSERT_EQ(v->nimm, 3u);
    EXPECT_EQ(((const float *)(v->imm + 2 * HLE_VTX_IMM_BYTES))[1], -2.0f);
    const float *v0 = (const float *)v->imm, *v1 = (const float *)(v->imm + HLE_VTX_IMM_BYTES);
    EXPECT_EQ(v0[0], 1.0f);
    EXPECT_EQ(v0[2], 3.0f);
    EXPECT_EQ(v0[3], 1.0f);
    EXPECT_EQ(v0[12], 1.0f);   // attribute 3 red
    EXPECT_EQ(v1[3], 4.0f);
    EXPECT_EQ(v1[13], 1.0f);   // attribute 3 green
    EXPECT_EQ(v1[12], 0.0f);
}

TEST(PbdVtx, IndexMethodsAndABeginWhileOpen)
{
    pbd_vtx_reset();
    HlePbdVtx *v = pbd_vtx();
    pbd_vtx_method(0x1808, 4);          // outside a draw: dropped
    pbd_vtx_method(0x17FC, 6);
    pbd_vtx_method(0x1808, 4);
    pbd_vtx_method(0x1810, 2u << 24 | 5);   // 5, 6, 7
    pbd_vtx_method(0x1800, 0x00090008);
    pbd_vtx_method(0x1818, 0x1234);
    EXPECT_EQ(std::vector<uint32_t>(v->idx, v->idx + v->nidx), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(v->ninl, 1u);
    pbd_vtx_method(0x17FC, 5);          // a begin while the draw is open: ignored, it keeps type and vertices
    EXPECT_EQ(v->nidx, 6u);
    EXPECT_EQ(v->ninl, 1u);
    EXPECT_EQ(v->prim, 6u);
    EXPECT_TRUE(v->in_draw);
    v->nidx = v->idx_cap - 1;           // one free slot: only the low half fits
    pbd_vtx_method(0x1800, 0x00030002);
    EXPECT_EQ(v->nidx, v->idx_cap);
    EXPECT_EQ(v->idx[v->idx_cap - 1], 2u);
}

TEST(PbdVtx, ProgramAndConstantUploadsAndFixedFunctionSlots)
{
    pbd_vtx_reset();
    HlePbdVtx *v = pbd_vtx();
    pbd_vtx_method(0x1E9C, 134);
    for (uint32_t i = 0; i < 12; i++)
        pbd_vtx_method(0x0B00 + 4 * i, 100 + i);   // slots 134, 135, then past the end
    EXPECT_EQ(v->pmem[135][3], 107u);
    EXPECT_EQ(v->pload, 137u);                      // the cursor still advances
    uint32_t gen = v->prog_gen;
    pbd_vtx_method(0x0B00, 1);
    EXPECT_EQ(v->prog_gen, gen);

    pbd_vtx_method(0x1EA4, 191);
    for (uint32_t i = 0; i < 8; i++)
        pbd_vtx_method(0x0B80 + 4 * i, 200 + i);
    EXPECT_EQ(v->consts[191][3], 203u);
    EXPECT_EQ(v->cload, 193u);

    struct Slot {
        uint32_t method;
        int slot;
    } slots[] = {{0x0440, 4},  {0x047C, 7},  {0x0480, 8},  {0x04B0, 11}, {0x04C0, 16}, {0x0540, 32},
                 {0x0580, 12}, {0x0640, 36}, {0x0680, 0},  {0x06B0, 3},  {0x06C0, 68}, {0x0780, 92},
                 {0x0840, 64}, {0x0930, 91}, {0x09D0, 57}, {0x0A50, 56}, {0x0A00, -1}, {0x07C0, -1}};
    for (const Slot &s : slots)
        EXPECT_EQ(pbd_vtx_xf_slot(s.method), s.slot) << std::hex << s.method;
    pbd_vtx_method(0x0A24, 7);
    pbd_vtx_method(0x0AF8, 8);
    pbd_vtx_method(0x0784, 9);   // third matrix at 0x06C0, row 0, component 1
    EXPECT_EQ(v->consts[59][1], 7u);
    EXPECT_EQ(v->consts[58][2], 8u);
    EXPECT_EQ(v->consts[92][1], 9u);
    uint64_t cg = v->const_gen;
    pbd_vtx_method(0x0784, 9);   // the same value: no new constants block needed
    EXPECT_EQ(v->const_gen, cg);
}

TEST(PbdVtx, StateProgramsWriteConstantsBack)
{
    pbd_vtx_reset();
    HlePbdVtx *v = pbd_vtx();
    std::vector<uint32_t> w;
    std::string err;
    // c[10] = c[5] * v0 + c[6]; c[11] = c[5]; temporaries and outputs are the program's scratch.
    ASSERT_TRUE(vsh_asm("MOV R1, c[6]\n"
                        "MAD R11, c[5], v0, R1\n"
                        "MOV c[10], R11\n"
                        "MOV oPos, c[5]\n"
                        "RCP R1.x, c[5].x\n"
                        "MOV c[11], c[5]\n",
                        &w, &err)) << err;
    load_program(20, w);
    for (uint32_t i = 0; i < 4; i++) {
        pbd_vtx_method(0x1EA4, 5);
        pbd_vtx_method(0x0B80 + 4 * i, fbits(2.0f));
        pbd_vtx_method(0x1EA4, 6);
        pbd_vtx_method(0x0B80 + 4 * i, fbits(1.0f + i));
        pbd_vtx_method(0x1E80 + 4 * i, fbits(10.0f * (i + 1)));
    }
    uint64_t gen = v->const_gen;
    pbd_vtx_method(0x1E90, 20);
    EXPECT_FLOAT_EQ(cfloat(10, 0), 21.0f);
    EXPECT_FLOAT_EQ(cfloat(10, 3), 84.0f);
    EXPECT_FLOAT_EQ(cfloat(11, 2), 2.0f);
    EXPECT_EQ(v->const_gen, gen + 2);
    pbd_vtx_method(0x1E90, 20);          // the same results: nothing changes
    EXPECT_EQ(v->const_gen, gen + 2);
    pbd_vtx_method(0x1E90, 140);         // beyond the program memory: nothing
    EXPECT_EQ(v->const_gen, gen + 2);

    // Without a final flag the program runs to slot 135: a write placed in slot 135 happens.
    ASSERT_TRUE(vsh_asm("MOV c[12], c[5]\n", &w, &err, false)) << err;
    load_program(135, w);
    std::vector<uint32_t> nop(4 * 3, 0);
    ASSERT_TRUE(vsh_asm("NOP\nNOP\nNOP\n", &nop, &err, false));
    load_program(132, nop);
    pbd_vtx_method(0x1E90, 132);
    EXPECT_FLOAT_EQ(cfloat(12, 0), 2.0f);
}

TEST(PbdConst, FixedFunctionRecordFromTheMirror)
{
    uint32_t r[HLE_PBD_METHODS] = {};
    auto set = [&](uint32_t m, uint32_t v) { r[m / 4] = v; };
    set(0x0328, 5);                    // skinning mode
    set(0x0314, 1);                    // lighting
    set(0x0294, 0x30001);              // separate specular, local viewer, specular alpha
    set(0x02A4, 1), set(0x02A0, 2);    // fog on, mode 2
    set(0x0298, 0xE4);                 // four 2-bit fields
    set(0x03BC, 0x1B2D);
    set(0x03C0 + 16 * 1 + 4 * 2, 0x8511);
    set(0x03C0 + 16 * 3 + 4 * 0, 0x2403);   // not a generation mode
    set(0x0420 + 4 * 2, 1);
    set(0x0318, 1);
    uint8_t b[48];
    pbd_const_fhw(r, b);
    EXPECT_EQ(memcmp(b, "FHW1", 4), 0);
    const uint8_t want[] = {5, 1, 0, 1, 1, 1, 0, 3, 0, 1, 2, 3, 1, 3, 2, 0, 3, 2, 1, 0};
    EXPECT_EQ(std::vector<uint8_t>(b + 4, b + 24), std::vector<uint8_t>(want, want + 20));
    EXPECT_EQ(b[24 + 4 * 1 + 2], 5u);
    EXPECT_EQ(b[24 + 4 * 3 + 0], 0u);
    EXPECT_EQ(b[40], 4u);
    EXPECT_EQ(b[41], 1u);
}
