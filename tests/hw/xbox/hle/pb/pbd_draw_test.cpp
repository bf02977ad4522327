// Draw records: Kelvin method streams through the draw layer, with the back end running on this
// machine's driver; each test reads the records the layer wrote into the command ring and the data it
// placed in the upload arena, and resolves every drawn vertex as the renderer would fetch it.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/draw_prim.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/pb/pbd_const.h"
#include "hw/xbox/hle/pb/pbd_draw.h"
#include "hw/xbox/hle/pb/pbd_vbrace.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "native/core/props.h"
#include "tests/guest/sdk/pb_asm.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vsh_asm.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <vector>
#include <xxhash.h>

namespace {

constexpr uint32_t k_ram = 1u << 20;
constexpr uint32_t k_vb = 0x10000;       // vertex arrays
constexpr uint32_t k_stride = 16;        // position (3 floats) and a colour word
alignas(64) uint8_t g_ram[k_ram];

using Pos = std::array<float, 3>;

struct Rec {
    uint16_t op;
    std::vector<uint8_t> payload;
};

void m(uint32_t method, uint32_t value)
{
    hle_pbd_method(method, value);
}

uint32_t fbits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

Pos pos_of(uint32_t i)
{
    return {(float)i, 2.0f * i + 0.5f, -(float)i};
}

// The layer runs for the whole process (the back end can't be restarted); one 64 x 64 colour target.
void start()
{
    static bool started;
    if (!started) {
        vk_layer_on();
        hle_guestmem_init(g_ram, sizeof g_ram, 0);
        ASSERT_EQ(hle_gpu_start(), 0);
        ASSERT_TRUE(hle_pbd_start());
        started = true;
    }
    m(0x0200, 64u << 16);
    m(0x0204, 64u << 16);
    m(0x0208, 0x108);      // pitched A8R8G8B8, no depth
    m(0x020C, 256);
    m(0x0210, 0x80000);
    m(0x1E94, 0);          // fixed function
    for (uint32_t i = 0; i < 64; i++) {
        float *p = (float *)(g_ram + k_vb + k_stride * i);
        Pos q = pos_of(i);
        memcpy(p, q.data(), 12);
        memcpy(p + 3, &i, 4);
    }
    // Position and attribute 3 from the array at k_vb; every other attribute off.
    for (uint32_t k = 0; k < 16; k++) {
        m(0x1760 + 4 * k, k == 0 ? k_stride << 8 | 0x32 : k == 3 ? k_stride << 8 | 0x40 : 0x02);
        m(0x1720 + 4 * k, k == 0 ? k_vb : k == 3 ? k_vb + 12 : 0);
    }
}

uint32_t ring_pos()
{
    return hle_fe_ring()->write;
}

std::vector<Rec> records_since(uint32_t pos)
{
    HleRing *r = hle_fe_ring();
    std::vector<Rec> out;
    while (pos != r->write) {
        const HleRingRecord *h = (const HleRingRecord *)(r->base + (pos & r->mask));
        if (h->op != op_filler) {
            const uint8_t *p = (const uint8_t *)(h + 1);
            out.push_back({h->op, std::vector<uint8_t>(p, p + h->length)});
        }
        pos += (uint32_t)hle_ring_record_bytes(h->length);
    }
    return out;
}

std::vector<HleDrawCmd> draws_of(const std::vector<Rec> &recs)
{
    std::vector<HleDrawCmd> out;
    for (const Rec &r : recs)
        if (r.op == op_draw) {
            HleDrawCmd c;
            EXPECT_EQ(r.payload.size(), sizeof c);
            memcpy(&c, r.payload.data(), sizeof c);
            out.push_back(c);
        }
    return out;
}

uint32_t count_op(const std::vector<Rec> &recs, uint16_t op)
{
    uint32_t n = 0;
    for (const Rec &r : recs)
        n += r.op == op;
    return n;
}

const uint8_t *arena(uint32_t off)
{
    return (const uint8_t *)g_harena.mapped + off;
}

// Attribute k of every vertex the record draws, in draw order, as the renderer fetches it.
std::vector<std::array<uint8_t, 16>> fetch(const HleDrawCmd &c, uint32_t k)
{
    uint32_t a = c.attr[k], b = hle_draw_attr_binding(a);
    std::vector<std::array<uint8_t, 16>> out;
    for (uint32_t j = 0; j < c.count; j++) {
        uint32_t i = c.index_off == HLE_DRAW_NO_INDEX ? j : ((const uint16_t *)arena(c.index_off))[j];
        std::array<uint8_t, 16> v{};
        memcpy(v.data(), arena(c.bind_off[b]) + (size_t)i * c.bind_stride[b] + hle_draw_attr_offset(a),
               pbd_attr_bytes(a & 0xFF));
        out.push_back(v);
    }
    return out;
}

std::vector<Pos> positions(const HleDrawCmd &c)
{
    std::vector<Pos> out;
    for (auto &v : fetch(c, 0)) {
        Pos p;
        memcpy(p.data(), v.data(), 12);
        out.push_back(p);
    }
    return out;
}

// What the chip draws for the vertex sequence, in the renderer's topology.
std::vector<Pos> expand(uint32_t prim, const std::vector<uint32_t> &seq)
{
    std::vector<Pos> out;
    if (prim == HLE_PRIM_QUADS) {
        for (size_t q = 0; q + 4 <= seq.size(); q += 4)
            for (size_t j : {0, 1, 2, 0, 2, 3})
                out.push_back(pos_of(seq[q + j]));
        return out;
    }
    for (uint32_t i : seq)
        out.push_back(pos_of(i));
    if (prim == HLE_PRIM_LINE_LOOP)
        out.push_back(pos_of(seq[0]));
    return out;
}

uint64_t skips(uint32_t reason)
{
    char buf[256];
    hle_pbd_skip_reasons(buf, sizeof buf);
    static const char *const names[] = {"emit_arena", "draw_imm_arena", "draw_inline_arena", "draw_arrays_span",
                                        "draw_arrays_arena", "draw_arrays_arena2", "draw_empty", "draw_no_target"};
    std::string s = std::string(" ") + names[reason] + "=";
    const char *at = strstr(buf, s.c_str());
    return at ? strtoull(at + s.size(), nullptr, 10) : 0;
}

enum Source { ARRAYS_INDEXED, ARRAYS_RUN, INLINE, IMMEDIATE };

// Draws the vertices seq of prim from one source.
void draw(uint32_t prim, Source src, const std::vector<uint32_t> &seq)
{
    m(0x17FC, prim);
    for (uint32_t i : seq) {
        Pos p = pos_of(i);
        switch (src) {
        case ARRAYS_INDEXED: m(0x1808, i); break;
        case ARRAYS_RUN: break;
        case INLINE:
            for (int c = 0; c < 3; c++)
                m(0x1818, fbits(p[c]));
            m(0x1818, i);
            break;
        case IMMEDIATE:
            m(0x1940 + 4 * 3, i);
            for (int c = 0; c < 3; c++)
                m(0x1500 + 4 * c, fbits(p[c]));
            break;
        }
    }
    if (src == ARRAYS_RUN)
        m(0x1810, (uint32_t)(seq.size() - 1) << 24 | seq[0]);
    m(0x17FC, 0);
}

}   // namespace

TEST(PbdDraw, EveryPrimitiveFromEverySourceDrawsItsVertices)
{
    start();
    const std::vector<uint32_t> shuffled = {23, 20, 21, 22, 27, 24, 25, 26}, run = {20, 21, 22, 23, 24, 25, 26, 27};
    for (uint32_t prim = 1; prim <= 10; prim++)
        for (Source src : {ARRAYS_INDEXED, ARRAYS_RUN, INLINE, IMMEDIATE}) {
            const std::vector<uint32_t> &seq = src == ARRAYS_INDEXED ? shuffled : run;
            uint32_t at = ring_pos();
            draw(prim, src, seq);
            std::vector<HleDrawCmd> d = draws_of(records_since(at));
            ASSERT_EQ(d.size(), 1u) << "prim " << prim << " source " << src;
            const HleDrawCmd &c = d[0];
            EXPECT_EQ(c.topology, hle_draw_prim_topology(prim, HLE_SHADE_SMOOTH));
            EXPECT_EQ(positions(c), expand(prim, seq)) << "prim " << prim << " source " << src;
            // Attribute 3 carries the vertex number in its first byte (arrays, immediate) or word.
            std::vector<std::array<uint8_t, 16>> colour = fetch(c, 3);
            std::vector<Pos> want = expand(prim, seq);
            for (size_t j = 0; j < colour.size(); j++) {
                float got;
                if (src == IMMEDIATE) {
                    memcpy(&got, colour[j].data(), 4);
                    got *= 255.0f;
                } else {
                    got = colour[j][0];
                }
                EXPECT_FLOAT_EQ(got, want[j][0]) << "prim " << prim << " source " << src << " vertex " << j;
            }
            bool seq_draw = src == ARRAYS_RUN && prim != HLE_PRIM_QUADS && prim != HLE_PRIM_LINE_LOOP;
            EXPECT_EQ(c.index_off == HLE_DRAW_NO_INDEX, seq_draw) << "prim " << prim << " source " << src;
            EXPECT_EQ(c.ff_consts, -1);
            EXPECT_NE(c.program_hash, 0u);
        }
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdDraw, ArrayEdgeCases)
{
    start();
    // A run from vertex 7: non-indexed, the binding starting at vertex 7.
    uint32_t at = ring_pos();
    draw(6, ARRAYS_INDEXED, {7, 8, 9, 10});
    std::vector<HleDrawCmd> d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].index_off, HLE_DRAW_NO_INDEX);
    EXPECT_EQ(d[0].count, 4u);
    EXPECT_EQ(memcmp(arena(d[0].bind_off[0]), g_ram + k_vb + 7 * k_stride, 12), 0);
    EXPECT_EQ(d[0].nbind, 1u);   // colour and position share one binding

    // Indices 65,535 apart can't be rebased to 16 bits.
    uint64_t span = skips(PBD_SKIP_ARRAYS_SPAN);
    at = ring_pos();
    draw(5, ARRAYS_INDEXED, {0, 70000, 1});
    EXPECT_EQ(draws_of(records_since(at)).size(), 0u);
    EXPECT_EQ(skips(PBD_SKIP_ARRAYS_SPAN), span + 1);

    // A start past 4 GiB (0x20000 vertices of 64 KiB) is outside RAM, not a wrapped address inside it.
    uint64_t outside = skips(PBD_SKIP_ARRAYS_ARENA);
    m(0x1760, 0x10000u << 8 | 0x32);
    m(0x1760 + 12, 0x02);
    at = ring_pos();
    draw(1, ARRAYS_INDEXED, {0x20000, 0x20001});
    EXPECT_EQ(draws_of(records_since(at)).size(), 0u);
    EXPECT_EQ(skips(PBD_SKIP_ARRAYS_ARENA), outside + 1);

    // 16 attributes with 16 strides: 16 bindings of one attribute each.
    for (uint32_t k = 0; k < 16; k++) {
        m(0x1760 + 4 * k, (16 + 4 * k) << 8 | 0x22);
        m(0x1720 + 4 * k, k_vb + 4 * k);
    }
    at = ring_pos();
    draw(5, ARRAYS_INDEXED, {2, 1, 0});
    d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].nbind, 16u);
    for (uint32_t k = 0; k < 16; k++) {
        EXPECT_EQ(hle_draw_attr_binding(d[0].attr[k]), k);
        EXPECT_EQ(d[0].bind_stride[k], 16 + 4 * k);
        auto v = fetch(d[0], k);
        EXPECT_EQ(memcmp(v[0].data(), g_ram + k_vb + 4 * k + 2 * (16 + 4 * k), 8), 0) << k;
    }

    // Inline: 10 words of 12-byte vertices give 3 vertices.
    start();
    m(0x1760 + 12, 0x02);
    at = ring_pos();
    m(0x17FC, 5);
    for (uint32_t i = 0; i < 10; i++)
        m(0x1818, fbits((float)i));
    m(0x17FC, 0);
    d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].count, 3u);
    EXPECT_EQ(d[0].bind_stride[0], 12u);

    // An empty draw and an end without a begin send nothing.
    uint64_t empty = skips(PBD_SKIP_EMPTY);
    at = ring_pos();
    m(0x17FC, 5);
    m(0x17FC, 0);
    m(0x17FC, 0);
    EXPECT_EQ(draws_of(records_since(at)).size(), 0u);
    EXPECT_EQ(skips(PBD_SKIP_EMPTY), empty + 1);
    EXPECT_EQ(vk_layer_errors(), "");
}

// Textured fixed-function triangles are marked when none of them has its three clip w equal (w from the
// composite matrix's last row and the float positions), so that their pipeline leaves out the texture
// plane stage; any triangle with equal w, or w within float rounding, or a draw the decoder cannot work
// out, keeps it.
TEST(PbdDraw, TexturedTrianglesWithNoEqualWAreMarked)
{
    start();
    const float persp[4] = {0, 0, 1, 0}, flat[4] = {0, 0, 0, 2};
    const float one = 1.0f, next = std::nextafter(1.0f, 2.0f);
    struct Case {
        const char *name;
        uint32_t prim;               // 2 lines, 5 triangles, 6 a strip, 7 a fan, 8 quads
        const float *row;            // the composite matrix's w row
        std::vector<std::array<float, 3>> v;
        uint32_t textured, skin, program, want;
    } cases[] = {
        {"quads, w apart", HLE_PRIM_QUADS, persp, {{0, 0, 1}, {8, 0, 2}, {8, 8, 3}, {0, 8, 4}}, 1, 0, 0, 1},
        {"quads, w from the matrix alone", HLE_PRIM_QUADS, flat, {{0, 0, 1}, {8, 0, 2}, {8, 8, 3}, {0, 8, 4}}, 1, 0, 0, 0},
        {"quads, untextured", HLE_PRIM_QUADS, persp, {{0, 0, 1}, {8, 0, 2}, {8, 8, 3}, {0, 8, 4}}, 0, 0, 0, 0},
        {"quads, skinned", HLE_PRIM_QUADS, persp, {{0, 0, 1}, {8, 0, 2}, {8, 8, 3}, {0, 8, 4}}, 1, 1, 0, 0},
        {"quads, a vertex program", HLE_PRIM_QUADS, persp, {{0, 0, 1}, {8, 0, 2}, {8, 8, 3}, {0, 8, 4}}, 1, 0, 1, 0},
        {"strip, w apart", 6, persp, {{0, 0, 1}, {8, 0, 1}, {0, 8, 2}, {8, 8, 2}, {0, 16, 3}}, 1, 0, 0, 1},
        {"strip, its last triangle at one w", 6, persp,
         {{0, 0, 1}, {8, 0, 1}, {0, 8, 2}, {8, 8, 3}, {0, 16, 3}, {8, 16, 3}}, 1, 0, 0, 0},
        {"fan, w within rounding", 7, persp, {{0, 0, 1}, {8, 0, one}, {8, 8, next}, {0, 8, 3}}, 1, 0, 0, 0},
        {"fan, w apart", 7, persp, {{0, 0, 5}, {8, 0, 1}, {8, 8, 2}, {0, 8, 3}}, 1, 0, 0, 1},
        {"triangles, w both below the vertex stage's least", 5, persp, {{0, 0, 1}, {8, 0, 1e-30f}, {0, 8, 2e-30f}}, 1, 0, 0, 1},
        {"triangles, w all below it", 5, persp, {{0, 0, 1e-25f}, {8, 0, 1e-30f}, {0, 8, 2e-30f}}, 1, 0, 0, 0},
        {"lines", 2, persp, {{0, 0, 1}, {8, 0, 2}}, 1, 0, 0, 0},
    };
    m(0x1760 + 12, 0x02);
    for (const Case &c : cases) {
        for (uint32_t i = 0; i < 4; i++)
            m(0x06B0 + 4 * i, fbits(c.row[i]));
        m(0x1B0C, c.textured << 30);
        m(0x0328, c.skin);
        m(0x1E94, c.program ? 2 : 0);
        uint32_t at = ring_pos();
        m(0x17FC, c.prim);
        for (const auto &v : c.v)
            for (float f : v)
                m(0x1818, fbits(f));
        m(0x17FC, 0);
        std::vector<HleDrawCmd> d = draws_of(records_since(at));
        ASSERT_EQ(d.size(), 1u) << c.name;
        EXPECT_EQ(d[0].w_apart, c.want) << c.name;
    }
    m(0x1B0C, 0);
    m(0x0328, 0);
    m(0x1E94, 0);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdDraw, ConstantsStateAndProgramsAreSentOnlyWhenTheyChange)
{
    start();
    draw(5, ARRAYS_RUN, {0, 1, 2});
    uint32_t at = ring_pos();
    draw(5, ARRAYS_RUN, {0, 1, 2});
    draw(5, ARRAYS_RUN, {0, 1, 2});
    std::vector<Rec> recs = records_since(at);
    std::vector<HleDrawCmd> d = draws_of(recs);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].consts_off, d[1].consts_off);
    EXPECT_EQ(count_op(recs, op_state) + count_op(recs, op_state_part) + count_op(recs, op_vertex_program), 0u);

    // A light register: a new fixed-function image (its colour lands in slot 76 + 10 + 1).
    uint32_t before = d[1].consts_off;
    m(0x1000 + 0x80 + 0x0C, fbits(0.75f));
    at = ring_pos();
    draw(5, ARRAYS_RUN, {0, 1, 2});
    d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(d[0].consts_off, before);
    float f;
    memcpy(&f, arena(d[0].consts_off) + 87 * 16, 4);
    EXPECT_EQ(f, 0.75f);

    // A submit boundary between identical draws: a new block (the old one is tied to that submit).
    before = d[0].consts_off;
    hle_pbd_boundary(hle_fe_last_value() + 1);
    at = ring_pos();
    draw(5, ARRAYS_RUN, {0, 1, 2});
    d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(d[0].consts_off, before);

    // Program mode: the program is sent once, named by its hash; the constants are the loaded ones.
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm("DP4 oPos.x, v0, c[96]\nDP4 oPos.y, v0, c[97]\nMOV oD0, v3\n", &w, &err)) << err;
    m(0x1E9C, 10);
    for (size_t i = 0; i < w.size(); i++)
        m(0x0B00 + 4 * (uint32_t)(i % 32), w[i]);
    m(0x1EA4, 96);
    m(0x0B80, fbits(3.0f));
    m(0x1EA0, 10);
    m(0x1E94, 2);
    at = ring_pos();
    draw(5, ARRAYS_RUN, {0, 1, 2});
    draw(5, ARRAYS_RUN, {0, 1, 2});
    recs = records_since(at);
    d = draws_of(recs);
    ASSERT_EQ(d.size(), 2u);
    ASSERT_EQ(count_op(recs, op_vertex_program), 1u);
    for (const Rec &r : recs)
        if (r.op == op_vertex_program) {
            HleVertexProgramCmd p;
            memcpy(&p, r.payload.data(), 16);
            EXPECT_EQ(p.count, 3u);
            EXPECT_EQ(r.payload.size(), 16u + 48u);
            EXPECT_EQ(memcmp(r.payload.data() + 16, w.data(), 48), 0);
            EXPECT_EQ(p.hash, XXH3_64bits(w.data(), 48));
            EXPECT_EQ(d[0].program_hash, p.hash);
        }
    EXPECT_EQ(d[1].program_hash, d[0].program_hash);
    memcpy(&f, arena(d[0].consts_off) + 96 * 16, 4);
    EXPECT_EQ(f, 3.0f);
    m(0x1E94, 0);
    EXPECT_EQ(vk_layer_errors(), "");
}

// Polygon stipple's 32 rows ride the constants block (after the current attributes) while it is on: a
// write to its methods starts a new block, so a draw never reads other rows than its own.
TEST(PbdDraw, StippleRowsRideTheConstantsBlock)
{
    start();
    auto rows = [](uint32_t first) {
        for (uint32_t i = 0; i < 32; i++)
            m(0x1480 + 4 * i, first + i);
    };
    rows(0x100);
    m(0x147C, 1);
    uint32_t at = ring_pos();
    draw(5, ARRAYS_RUN, {0, 1, 2});
    draw(5, ARRAYS_RUN, {0, 1, 2});
    rows(0x200);
    draw(5, ARRAYS_RUN, {0, 1, 2});
    m(0x147C, 0);
    draw(5, ARRAYS_RUN, {0, 1, 2});
    std::vector<HleDrawCmd> d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1].consts_off, d[0].consts_off);
    EXPECT_NE(d[2].consts_off, d[1].consts_off);
    EXPECT_NE(d[3].consts_off, d[2].consts_off);
    for (uint32_t k = 0; k < 3; k += 2) {
        uint32_t r[32];
        memcpy(r, arena(d[k].consts_off) + HLE_CONSTS_STIPPLE, sizeof r);
        for (uint32_t i = 0; i < 32; i++)
            EXPECT_EQ(r[i], (k ? 0x200u : 0x100u) + i) << k << " " << i;
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdArena, AFullArenaWaitsForTheGpuAndForcesASubmitOnlyWhenItMust)
{
    start();
    HleArena a;
    hle_arena_init(&a, 4096);
    uint64_t forced = pbd_arena_forced();
    EXPECT_EQ(pbd_ring_alloc(&a, 4096, 16), 0u);            // the whole capacity
    EXPECT_NE(pbd_ring_alloc(&a, 16, 16), HLE_ARENA_NONE);  // its value was never submitted: one forced
    EXPECT_EQ(pbd_arena_forced(), forced + 1);
    pbd_ring_alloc(&a, 4096 - 16 - 256, 16);
    pbd_submit();                                            // the filling data gets its boundary
    EXPECT_NE(pbd_ring_alloc(&a, 512, 16), HLE_ARENA_NONE);  // waits for it, no forced submit
    EXPECT_EQ(pbd_arena_forced(), forced + 1);
    EXPECT_EQ(pbd_ring_alloc(&a, 4097, 16), HLE_ARENA_NONE);   // never fits: two forced submits
    EXPECT_EQ(pbd_arena_forced(), forced + 3);
    EXPECT_EQ(hle_res_land_alloc(0), 0u);
    EXPECT_EQ(hle_res_rb_fb(0), 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// A draw's vertex data was in the arena before its textures and constants were; a forced submit for
// those gave the vertex data a boundary ahead of the draw, so the next allocation of the same draw took
// the vertices' bytes before the GPU read them.
TEST(PbdArena, ADrawBeingBuiltKeepsItsDataUntilTheSubmitThatCoversIt)
{
    start();
    HleArena a;
    hle_arena_init(&a, 4096);
    EXPECT_EQ(pbd_ring_alloc(&a, 2048, 16), 0u);   // earlier draws' data, recorded, not yet submitted
    pbd_arena_hold(&a);
    EXPECT_EQ(pbd_ring_alloc(&a, 1024, 16), 2048u);   // this draw's vertices
    uint64_t forced = pbd_arena_forced();
    EXPECT_EQ(pbd_ring_alloc(&a, 2048, 16), 0u) << "a forced submit frees the earlier draws' data";
    EXPECT_EQ(pbd_arena_forced(), forced + 1);
    EXPECT_EQ(pbd_ring_alloc(&a, 1024, 16), HLE_ARENA_NONE) << "only the vertices' bytes could make room";
    EXPECT_EQ(pbd_arena_forced(), forced + 1);
    pbd_arena_hold(nullptr);
    pbd_submit();   // covers the draw
    EXPECT_EQ(pbd_ring_alloc(&a, 4096, 16), 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

uint32_t g_catch_ups;

void count_catch_up()
{
    g_catch_ups++;
}

// Vertex data copied twice in one swap is rewritten by the game between draws: a game write into the
// copied bytes then catches the decoder up first (nothing told the barrier of the copies).
TEST(PbdDraw, VertexDataCopiedTwiceInOneSwapMakesAGameWriteThereCatchTheDecoderUp)
{
    start();
    hle_barrier_init(k_ram);
    hle_barrier_set_catch_up(count_catch_up);
    const uint32_t at = k_vb + 40 * k_stride;   // vertex 40, apart from the other tests' vertices
    g_catch_ups = 0;
    draw(5, ARRAYS_RUN, {40, 41, 42});
    hle_mem_first_write(at + 4, 4);
    EXPECT_EQ(g_catch_ups, 0u) << "copied once";
    draw(5, ARRAYS_RUN, {40, 41, 42});
    hle_mem_first_write(at + 4, 4);
    EXPECT_EQ(g_catch_ups, 1u) << "copied twice";
    hle_mem_first_write(at + 4, 4);
    EXPECT_EQ(g_catch_ups, 1u) << "the span is cleared by the write";
    hle_barrier_set_catch_up(nullptr);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdDraw, VisibilityTestsOpenOnceAndReportsCarryTheNextSubmit)
{
    start();
    draw(5, ARRAYS_RUN, {0, 1, 2});   // the targets exist: the device is ready
    uint32_t at = ring_pos();
    m(0x17C8, 1);   // the pass count cleared
    m(0x17C8, 2);   // another report kind: nothing
    m(0x17CC, 1);
    m(0x17CC, 1);   // already open
    m(0x17CC, 0);
    m(0x17CC, 0);   // already off
    ASSERT_TRUE(hle_pbd_vis_report(0x4000));
    ASSERT_TRUE(hle_pbd_vis_report(0x4010));   // also without an open test
    std::vector<Rec> recs = records_since(at);
    EXPECT_EQ(count_op(recs, op_vis_clear), 1u);
    EXPECT_EQ(count_op(recs, op_vis_begin), 1u);
    EXPECT_EQ(count_op(recs, op_vis_end), 1u);
    std::vector<HleVisReportCmd> reps;
    for (const Rec &r : recs)
        if (r.op == op_vis_report) {
            HleVisReportCmd c;
            ASSERT_EQ(r.payload.size(), sizeof c);
            memcpy(&c, r.payload.data(), sizeof c);
            reps.push_back(c);
        }
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[0].addr, 0x4000u);
    EXPECT_EQ(reps[0].sample_scale, 1u);
    EXPECT_EQ(reps[0].value, hle_fe_last_value() + 1);
    uint64_t submits = hle_pbd_submits();
    hle_pbd_idle();   // a report waits: the idle decoder submits
    EXPECT_EQ(hle_pbd_submits(), submits + 1);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdDraw, APushBufferWalkedByTheDecoderDraws)
{
    start();
    nc_irq_init();
    nc_mmio_reset();
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    hle_pb_reset();
    hle_host_gpu_reg_set(0x400720, 1);   // the graphics engine takes methods
    hle_host_gpu_reg_set(0x2210, 0x100); // hash table at instance offset 0x10000
    hle_host_gpu_reg_set(0x700000 + 0x11000, 0x97);
    hle_host_gpu_reg_set(0x700000 + 0x10000 + 8 * 0x97, 0x97);
    hle_host_gpu_reg_set(0x700000 + 0x10000 + 8 * 0x97 + 4, 0x80000000u | 0x11000 >> 4);
    const uint32_t pb = 0x40000;
    PbAsm a;
    pb_asm_init(&a, (unsigned int *)(g_ram + pb), 0);
    pb_m(&a, 0, 0, 0x97);
    pb_m(&a, 0, 0x1760 + 12, 0x02);      // inline vertices of one position each
    pb_m(&a, 0, 0x17FC, 5);
    pb_begin_noninc(&a, 0, 0x1818, 9);   // a run taken whole
    for (uint32_t i = 0; i < 3; i++)
        for (int c = 0; c < 3; c++)
            pb_word(&a, fbits(pos_of(i)[c]));
    pb_m(&a, 0, 0x17FC, 0);
    pb_m(&a, 0, 0x1760 + 12, k_stride << 8 | 0x40);
    pb_m(&a, 0, 0x17FC, 8);              // quads through index pairs and a single index
    pb_begin_noninc(&a, 0, 0x1800, 2);
    pb_word(&a, 31u << 16 | 30);
    pb_word(&a, 33u << 16 | 32);
    pb_m(&a, 0, 0x1808, 34);
    pb_m(&a, 0, 0x17FC, 0);
    uint32_t at = ring_pos();
    EXPECT_EQ(hle_pb_walk_here(pb, 0xFFFF, 0, pb_here(&a), 1000), 0u);
    std::vector<HleDrawCmd> d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(positions(d[0]), expand(5, {0, 1, 2}));
    EXPECT_EQ(positions(d[1]), expand(8, {30, 31, 32, 33}));   // the fifth index is a partial quad
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdDraw, TheSentProgramSetForgetsEverythingWhenFull)
{
    start();
    pbd_const_reset();   // an empty set, whatever earlier tests sent
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm("MOV oPos, v0\nMOV oD0, c[0]\n", &w, &err)) << err;
    m(0x1EA0, 0);
    m(0x1E94, 2);
    // Program i differs from the others in the constant its second slot reads.
    auto draw_program = [&](uint32_t i) {
        std::vector<uint32_t> p = w;
        p[5] = (p[5] & ~(0xFFu << 13)) | (i & 0xFF) << 13;
        p[4 + 3] ^= (i >> 8) << 4;
        m(0x1E9C, 0);
        for (size_t k = 0; k < p.size(); k++)
            m(0x0B00 + 4 * (uint32_t)k, p[k]);
        uint32_t at = ring_pos();
        draw(1, ARRAYS_RUN, {0});
        return count_op(records_since(at), op_vertex_program);
    };
    EXPECT_EQ(draw_program(0), 1u);
    for (uint32_t i = 1; i < HLE_SENT_MAX; i++)
        ASSERT_EQ(draw_program(i), 1u) << i;
    EXPECT_EQ(draw_program(0), 0u);           // the set holds 4096 programs, the first among them
    EXPECT_EQ(draw_program(HLE_SENT_MAX), 1u);   // the 4097th empties it
    EXPECT_EQ(draw_program(0), 1u);           // so the first is sent again
    m(0x1E94, 0);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdDraw, ADriverThatCantFetchMisalignedAttributesGetsThemRepacked)
{
    start();
    // Position (three floats) at byte 2 of a 19-byte vertex, a short pair at byte 14: both misaligned.
    const uint32_t base = 0x30000, stride = 19;
    for (uint32_t i = 0; i < 8; i++) {
        Pos p = pos_of(i);
        memcpy(g_ram + base + stride * i + 2, p.data(), 12);
        uint16_t s[2] = {(uint16_t)(100 + i), (uint16_t)(200 + i)};
        memcpy(g_ram + base + stride * i + 14, s, 4);
    }
    for (uint32_t k = 0; k < 16; k++) {
        m(0x1760 + 4 * k, k == 0 ? stride << 8 | 0x32 : k == 5 ? stride << 8 | 0x21 : 0x02);
        m(0x1720 + 4 * k, k == 0 ? base + 2 : k == 5 ? base + 14 : 0);
    }
    uint32_t quirks = g_hle_quirks.load();
    g_hle_quirks.store(quirks | HLE_Q_VB_ALIGN);
    uint32_t at = ring_pos();
    draw(5, ARRAYS_INDEXED, {5, 3, 4});
    g_hle_quirks.store(quirks);
    std::vector<HleDrawCmd> d = draws_of(records_since(at));
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].nbind, 1u);
    EXPECT_EQ(d[0].bind_stride[0], 16u);
    EXPECT_EQ(hle_draw_attr_offset(d[0].attr[0]), 0u);
    EXPECT_EQ(hle_draw_attr_offset(d[0].attr[5]), 12u);
    EXPECT_EQ(positions(d[0]), expand(5, {5, 3, 4}));
    auto s = fetch(d[0], 5);
    uint16_t pair[2];
    memcpy(pair, s[0].data(), 4);
    EXPECT_EQ(pair[0], 105);
    EXPECT_EQ(pair[1], 205);
    EXPECT_EQ(vk_layer_errors(), "");
}

// A clear of the colour target right of x = 8, to 0xFF102030, and of the depth to its far value.
void clear_right()
{
    m(0x1D98, 63u << 16 | 8);
    m(0x1D9C, 63u << 16);
    m(0x1D8C, 0xFFFFFF00u);
    m(0x1D90, 0xFF102030u);
    m(0x1D94, 0xF3);
}

// The draw log: the property's value seen when the layer reads it (every 256th record) arms it for that
// many draws; a skipped draw or a clear logs while armed without using one up.
TEST(PbdDraw, TheDrawLogPropertyArmsItForThatManyDraws)
{
    start();
    nc_props_init(testing::TempDir().c_str(), nullptr);
    nc_win_prop_set("debug.morvo.pbdraws", "7");
    const std::vector<uint32_t> tri = {0, 1, 2};
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 2 * 256; i++)   // at least one reading: only remembered (or the same value)
            draw(5, ARRAYS_RUN, tri);
        clear_right();
    });
    EXPECT_EQ(log.find(" count 3 rt "), std::string::npos) << log;
    EXPECT_EQ(log.find("clear f3 "), std::string::npos) << log;
    nc_win_prop_set("debug.morvo.pbdraws", "2");
    int armed_at = -1;
    for (int i = 0; i <= 256 && armed_at < 0; i++) {
        log = capture_stderr([&] { draw(5, ARRAYS_RUN, tri); });
        if (log.find(" count 3 rt ") != std::string::npos)
            armed_at = i;
    }
    ASSERT_GE(armed_at, 0) << "the property was never read";
    EXPECT_NE(log.find(": ff prim 5 count 3 rt "), std::string::npos) << log;
    EXPECT_NE(log.find(" surf [f00000108 c00080000 "), std::string::npos) << log;
    log = capture_stderr([&] {
        m(0x17FC, 2);
        m(0x1E94, 0);
        m(0x17FC, 0);
    });
    EXPECT_NE(log.find("skipped draw: no vertices (prim 2, methods 1e94:0000"), std::string::npos) << log;
    // A 16-bit depth range without a depth target: the depth is the low half of the value over 65535.
    log = capture_stderr([&] { clear_right(); });
    EXPECT_NE(log.find("clear f3 rt "), std::string::npos) << log;
    EXPECT_NE(log.find(" ds 0 colour ff102030 z 0.996109 s 0 rect 8,0-64,64 of 64x64\n"), std::string::npos) << log;
    log = capture_stderr([&] {
        draw(5, ARRAYS_RUN, tri);
        draw(5, ARRAYS_RUN, tri);
    });
    size_t first = log.find(" count 3 rt ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(" count 3 rt ", first + 1), std::string::npos) << "the second draw is past the two asked for";
    nc_win_prop_set("debug.morvo.pbdraws", nullptr);
    EXPECT_EQ(vk_layer_errors(), "");
}

// The copy-race diagnostic: a range copied again in the same swap with other bytes is logged with both
// draws, saying whether its positions changed too; the same bytes again are no event; the first 16
// events are logged.
TEST(PbdDraw, VertexDataCopiedAgainWithOtherBytesInOneSwapIsLoggedWithItsDraws)
{
    test_env("MORVO_HLE_PB_VBRACE", "1");
    start();
    pbd_vbrace_reset();
    const uint32_t at = k_vb + 48 * k_stride;   // vertices 48-50: apart from the other tests' vertices
    auto copies = [&](const std::vector<std::function<void()>> &writes) {
        return capture_stderr([&] {
            draw(5, ARRAYS_RUN, {48, 49, 50});
            for (auto &w : writes) {
                w();
                draw(5, ARRAYS_RUN, {48, 49, 50});
            }
        });
    };
    uint32_t colour = 0;
    auto new_colour = [&] { memcpy(g_ram + at + 12, &++colour, 4); };
    std::string log = copies({new_colour, [] {}, [&] { g_ram[at + k_stride] ^= 1; }});
    std::regex line("vbrace: ([0-9a-f]{8})\\+48 stride 16 copied for draw ([0-9]+) with other (bytes \\(positions "
                    "same\\)|positions) than for draw ([0-9]+), [0-9.]+ ms before \\(swap [0-9]+; GET/PUT then "
                    "[0-9a-f]{8}/[0-9a-f]{8}, now [0-9a-f]{8}/[0-9a-f]{8}\\)\n");
    std::vector<std::smatch> events;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        events.push_back(*it);
    ASSERT_EQ(events.size(), 2u) << log;
    char addr[12];
    snprintf(addr, sizeof addr, "%08x", at);
    EXPECT_EQ(events[0][1], addr);
    EXPECT_EQ(events[0][3], "bytes (positions same)");
    EXPECT_EQ(std::stoull(events[0][2]), std::stoull(events[0][4]) + 1) << "the draw before";
    EXPECT_EQ(events[1][3], "positions");
    EXPECT_EQ(std::stoull(events[1][4]), std::stoull(events[0][2]) + 1) << "the unchanged copy between";
    log = copies(std::vector<std::function<void()>>(20, new_colour));
    size_t n = 0;
    for (size_t p = 0; (p = log.find("vbrace: ", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, 14u) << "16 events logged, 2 of them before";
    EXPECT_EQ(vk_layer_errors(), "");
}
