// Draw records recorded by the render thread: vertex programs over vertex arrays, every Vulkan topology
// indexed and not, register combiners, depth test and blending, one pipeline per distinct key, and the
// draws dropped for their reasons. The ring is filled as the front end fills it; the pictures are read
// back from the render target. Each test runs in its own process, with the validation layer on.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/core/props.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vsh_asm.h"
#include "tests/support/wait.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

uint8_t g_ram[1 << 20];
const uint32_t W = 64, H = 64, PITCH = W * 4, PA = 0x10000;
const uint32_t CONST_OFF = 0x100000, VB_OFF = 0x110000, IB_OFF = 0x120000;

template <class T> T *rec(uint16_t op, uint32_t extra = 0)
{
    return (T *)hle_fe_begin(op, sizeof(T) + extra);
}

// dynamic false: the back end runs as on a device without extended dynamic state and vertex-input
// dynamic state, so the pipelines carry that state from their keys.
void start(bool dynamic = true)
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    if (!dynamic) {
        ASSERT_EQ(hle_vk_init(), 0) << g_hle_unavailable;
        g_hvk.caps.vids = g_hvk.caps.eds1 = g_hvk.caps.eds2 = 0;
    }
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
}

// Frame-buffer fetch forced on over this device, which has none: the renderer's side of it runs and
// lavapipe draws it. The device never enabled the feature, so the validation layer would rightly object:
// it stays off.
void start_with_fetch()
{
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_vk_init(), 0) << g_hle_unavailable;
    g_hvk.caps.fbfetch = 1;
    g_hvk.caps.pushdesc = 0;
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
}

// A colour target (and optionally a D24S8 depth target) bound and cleared.
void target(bool depth = false)
{
    HleSurfaceDef *d = rec<HleSurfaceDef>(op_surface_define);
    *d = {1, 0x12, W, H, 0x1000, PITCH, 0, 0, 1, 1, 0, 0};
    if (depth) {
        d = rec<HleSurfaceDef>(op_surface_define);
        *d = {2, 46, W, H, 0x20000, PITCH, 0, 0, 1, 1, 0, 0};
    }
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, depth ? 2u : 0u};
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = 0xF3;
    c->colour = 0xFF000000;
    c->depth = 1.0f;
}

// The state of a plain draw: all channels written, no depth test, no blending, no combiners.
HleDrawState plain_state()
{
    HleDrawState s{};
    s.s[67] = 0x01010101;
    s.s[146] = 0x900;
    return s;
}

void send_state(const HleDrawState &s)
{
    memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
}

// Assembles and sends a program; its hash.
uint64_t program(const char *text)
{
    std::vector<uint32_t> w;
    std::string err;
    EXPECT_TRUE(vsh_asm(text, &w, &err)) << err;
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint32_t x : w)
        hash = (hash ^ x) * 0x100000001B3ull;
    uint32_t n = (uint32_t)(w.size() / 4);
    HleVertexProgramCmd *p = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 16 * n);
    p->hash = hash;
    p->count = n;
    memcpy(p->tokens, w.data(), w.size() * 4);
    return hash;
}

// oPos from v0 (guest pixels), oD0 from v3.
const char *const k_pass = "MOV oPos, v0\nMOV oD0, v3\n";

struct Vtx {
    float x, y, z, w;
    uint32_t argb;
    uint32_t pad[3];
};

// A draw over the vertices at VB_OFF (position at 0, colour at 16, stride 32).
HleDrawCmd draw_cmd(uint32_t topology, uint32_t count, uint64_t prog, uint32_t index_off = HLE_DRAW_NO_INDEX)
{
    HleDrawCmd d{};
    d.topology = topology;
    d.count = count;
    d.index_off = index_off;
    d.program_hash = prog;
    d.consts_off = CONST_OFF;
    d.depth_scale = 1.0f;
    d.ff_consts = -1;
    d.nbind = 1;
    d.bind_off[0] = VB_OFF;
    d.bind_stride[0] = sizeof(Vtx);
    d.attr[0] = 0x42;                      // four floats
    d.attr[3] = 16u << 16 | 0x40;          // four unsigned bytes: a colour
    return d;
}

void put_vertices(const std::vector<Vtx> &v, uint32_t at = VB_OFF)
{
    memcpy((uint8_t *)g_harena.mapped + at, v.data(), v.size() * sizeof(Vtx));
}

void send_draw(const HleDrawCmd &d)
{
    memcpy(rec<HleDrawCmd>(op_draw), &d, sizeof d);
}

// Submits, reads the colour target back into guest RAM and returns its pixels (ARGB).
std::vector<uint32_t> read_back()
{
    uint64_t v = hle_fe_next_value();
    EXPECT_TRUE(hle_tl_land(v, 256, PA, PITCH * H));
    HleReadbackCmd *rb = rec<HleReadbackCmd>(op_readback);
    *rb = {v, 1, PA, PITCH, HLE_RB_ROWS, 0, 0, 0, 0, 257, PITCH * H};
    rec<HleSubmitCmd>(op_submit)->value = v;
    hle_fe_commit();
    hle_tl_wait(v);
    std::vector<uint32_t> px(W * H);
    memcpy(px.data(), g_ram + PA, PITCH * H);
    return px;
}

uint32_t at(const std::vector<uint32_t> &px, uint32_t x, uint32_t y)
{
    return px[y * W + x];
}

int chan(uint32_t c, int shift)
{
    return (int)(c >> shift & 255);
}

// Constants for every draw: none needed by the plain programs.
void zero_constants()
{
    memset((uint8_t *)g_harena.mapped + CONST_OFF, 0, HLE_VSH_CONST_BYTES);
}

}   // namespace

TEST(VkDraw, AFlatAndAGouraudTriangleFromAVertexProgram)
{
    start();
    target();
    send_state(plain_state());
    uint64_t prog = program(k_pass);
    zero_constants();
    // Left: one colour at every vertex; right: red, green, blue corners.
    put_vertices({{2, 2, 0, 1, 0xFF20C040}, {30, 2, 0, 1, 0xFF20C040}, {2, 60, 0, 1, 0xFF20C040},
                  {34, 2, 0, 1, 0xFFFF0000}, {62, 2, 0, 1, 0xFF00FF00}, {34, 60, 0, 1, 0xFF0000FF}});
    send_draw(draw_cmd(3, 6, prog));
    std::vector<uint32_t> px = read_back();
    EXPECT_EQ(at(px, 8, 8), 0xFF20C040u);
    EXPECT_EQ(at(px, 28, 58), 0xFF000000u) << "outside the triangle: the clear colour";
    // Near each corner its own colour dominates; in the middle all three mix.
    uint32_t r = at(px, 36, 4), g = at(px, 58, 4), b = at(px, 35, 54), m = at(px, 43, 20);
    EXPECT_GT(chan(r, 16), 200);
    EXPECT_GT(chan(g, 8), 200);
    EXPECT_GT(chan(b, 0), 200);
    for (int sh : {0, 8, 16})
        EXPECT_NEAR(chan(m, sh), 85, 40) << sh;
    HleDrawStats st = hle_draw_stats();
    EXPECT_EQ(st.draws, 1u);
    EXPECT_EQ(st.builds, 1u);
    EXPECT_EQ(vk_layer_errors(), "");
}

namespace {
void topologies(bool dynamic)
{
    start(dynamic);
    target();
    send_state(plain_state());
    uint64_t prog = program(k_pass);
    zero_constants();
    // One 16 x 16 cell per case; each case draws white into its cell.
    struct Case {
        uint32_t topology;
        std::vector<float> xy;    // vertices, relative to the cell
        float sx, sy;             // a sample point the primitive covers
    };
    const std::vector<Case> cases = {
        {0, {8.5f, 8.5f}, 8, 8},                                         // points
        {1, {1, 8.5f, 15, 8.5f}, 8, 8},                                  // lines
        {2, {1, 4.5f, 14.5f, 4.5f, 14.5f, 12.5f}, 14, 9},                // line strip
        {3, {1, 1, 15, 1, 1, 15}, 4, 4},                                 // triangles
        {4, {1, 1, 15, 1, 1, 15, 15, 15}, 12, 12},                       // triangle strip
        {5, {8, 8, 1, 1, 15, 1, 15, 15, 1, 15}, 3, 12},                  // triangle fan
    };
    uint32_t base = 0, cell = 0;
    std::vector<std::pair<uint32_t, uint32_t>> samples;
    uint16_t *idx = (uint16_t *)((uint8_t *)g_harena.mapped + IB_OFF);
    uint32_t ni = 0;
    for (int indexed = 0; indexed < 2; indexed++) {
        for (const Case &c : cases) {
            float cx = (float)(cell % 4) * 16, cy = (float)(cell / 4) * 16;
            std::vector<Vtx> v;
            for (size_t i = 0; i < c.xy.size(); i += 2)
                v.push_back({cx + c.xy[i], cy + c.xy[i + 1], 0, 1, 0xFFFFFFFF});
            uint32_t n = (uint32_t)v.size();
            HleDrawCmd d = draw_cmd(c.topology, n, prog);
            if (indexed) {
                // Reversed in the buffer, put in order by the index list.
                std::reverse(v.begin(), v.end());
                d.index_off = IB_OFF + 2 * ni;
                for (uint32_t i = 0; i < n; i++)
                    idx[ni++] = (uint16_t)(n - 1 - i);
            }
            put_vertices(v, VB_OFF + base * sizeof(Vtx));
            d.bind_off[0] = VB_OFF + base * sizeof(Vtx);
            base += n;
            send_draw(d);
            samples.push_back({(uint32_t)(cx + c.sx), (uint32_t)(cy + c.sy)});
            cell++;
        }
    }
    std::vector<uint32_t> px = read_back();
    for (size_t i = 0; i < samples.size(); i++)
        EXPECT_EQ(at(px, samples[i].first, samples[i].second), 0xFFFFFFFFu)
            << "case " << i % cases.size() << (i >= cases.size() ? " indexed" : "");
    EXPECT_EQ(at(px, 63, 63), 0xFF000000u);
    EXPECT_EQ(hle_draw_stats().draws, 12u);
    // One pipeline per point, line or triangle class when the topology is dynamic, else per topology.
    EXPECT_EQ(hle_draw_stats().builds, dynamic ? 3u : 6u);
    EXPECT_EQ(vk_layer_errors(), "");
}
}   // namespace

TEST(VkDraw, EveryTopologyIndexedAndNotCoversItsSamplePoints)
{
    topologies(true);
}

TEST(VkDraw, EveryTopologyWithTheStateInThePipeline)
{
    topologies(false);
}

TEST(VkDraw, TwoCombinerStagesAndTheFinalCombiner)
{
    start();
    target();
    HleDrawState s = plain_state();
    s.s[313] = 1;
    s.s[53] = 2;                           // two stages, the constants of stage 0 for both
    s.s[34] = 0x04010000;                  // stage 0: A = v0, B = C0
    s.s[45] = 0xC0;                        //          r0 = A * B
    s.s[35] = 0x0C200220;                  // stage 1: A = r0, B = one, C = C1, D = one
    s.s[46] = 0xC00;                       //          r0 = A * B + C * D
    s.s[10] = 0xFF80FFFF;                  // C0 = (0.5, 1, 1)
    s.s[18] = 0xFF400000;                  // C1 = (0.25, 0, 0)
    s.s[0] = 0x14200000, s.s[26] = 0xC0;   // alpha: r0.a = v0.a * 1
    s.s[8] = 0x0000000C;                   // final: D = r0
    s.s[9] = 0x00001C00;                   //        G = r0.a
    send_state(s);
    uint64_t prog = program(k_pass);
    zero_constants();
    put_vertices({{0, 0, 0, 1, 0xFFFF8040}, {64, 0, 0, 1, 0xFFFF8040}, {0, 64, 0, 1, 0xFFFF8040},
                  {64, 64, 0, 1, 0xFFFF8040}});
    send_draw(draw_cmd(4, 4, prog));
    std::vector<uint32_t> px = read_back();
    uint32_t c = at(px, 32, 32);
    // v0 = (1, 0.5, 0.25): r0 = v0 * C0 + C1 = (0.75, 0.5, 0.25).
    EXPECT_NEAR(chan(c, 16), 191, 3) << std::hex << c;
    EXPECT_NEAR(chan(c, 8), 128, 3) << std::hex << c;
    EXPECT_NEAR(chan(c, 0), 64, 3) << std::hex << c;
    EXPECT_EQ(vk_layer_errors(), "");
}

namespace {
void depth_and_blend(bool dynamic)
{
    start(dynamic);
    target(true);
    HleDrawState s = plain_state();
    s.s[143] = 1;                          // depth test
    s.s[57] = 0x201;                       // less
    s.s[64] = 1;                           // depth writes
    send_state(s);
    uint64_t prog = program(k_pass);
    zero_constants();
    // Left half: red at 0.25, then green at 0.75 behind it. Right half: green at 0.75, then red in front.
    put_vertices({{0, 0, 0.25f, 1, 0xFFFF0000}, {32, 0, 0.25f, 1, 0xFFFF0000}, {0, 64, 0.25f, 1, 0xFFFF0000},
                  {0, 0, 0.75f, 1, 0xFF00FF00}, {32, 0, 0.75f, 1, 0xFF00FF00}, {0, 64, 0.75f, 1, 0xFF00FF00},
                  {32, 0, 0.75f, 1, 0xFF00FF00}, {64, 0, 0.75f, 1, 0xFF00FF00}, {32, 64, 0.75f, 1, 0xFF00FF00},
                  {32, 0, 0.25f, 1, 0xFFFF0000}, {64, 0, 0.25f, 1, 0xFFFF0000}, {32, 64, 0.25f, 1, 0xFFFF0000}});
    HleDrawCmd d = draw_cmd(3, 12, prog);
    send_draw(d);
    // Then, without the depth test, half-transparent blue blended over the bottom rows.
    s.s[143] = 0;
    s.s[59] = 1;
    s.s[62] = 0x302;
    s.s[63] = 0x303;
    s.s[74] = 0x8006;
    send_state(s);
    put_vertices({{0, 48, 0, 1, 0x800000FF}, {64, 48, 0, 1, 0x800000FF}, {0, 64, 0, 1, 0x800000FF},
                  {64, 64, 0, 1, 0x800000FF}},
                 VB_OFF + 12 * sizeof(Vtx));
    d = draw_cmd(4, 4, prog);
    d.bind_off[0] = VB_OFF + 12 * sizeof(Vtx);
    send_draw(d);
    std::vector<uint32_t> px = read_back();
    EXPECT_EQ(at(px, 4, 4), 0xFFFF0000u) << std::hex << at(px, 4, 4);
    EXPECT_EQ(at(px, 36, 4), 0xFFFF0000u) << std::hex << at(px, 36, 4);
    uint32_t b = at(px, 1, 50);   // red under half blue
    EXPECT_NEAR(chan(b, 16), 127, 2) << std::hex << b;
    EXPECT_NEAR(chan(b, 0), 128, 2) << std::hex << b;
    EXPECT_EQ(vk_layer_errors(), "");
}
}   // namespace

TEST(VkDraw, DepthTestKeepsTheNearerAndBlendingMixes)
{
    depth_and_blend(true);
}

TEST(VkDraw, DepthTestAndBlendingWithTheStateInThePipeline)
{
    depth_and_blend(false);
}

TEST(VkDraw, EqualStatesShareAPipelineAndEachKeyFieldMakesAnother)
{
    start();
    target(true);
    uint64_t prog = program(k_pass);
    uint64_t prog2 = program("MOV oPos, v0\nMOV oD0, v3\nMOV oD1, v3\n");
    zero_constants();
    put_vertices({{0, 0, 0.5f, 1, 0xFFFFFFFF}, {8, 0, 0.5f, 1, 0xFFFFFFFF}, {0, 8, 0.5f, 1, 0xFFFFFFFF}});
    struct Change {
        const char *name;
        uint32_t slot, value;   // a state slot, or slot 0xFFFF for a record change
        int record;
        bool blend = false;     // and blending on: factors and equation count only for a blended draw
    };
    const std::vector<Change> changes = {
        {"plain", 0xFFFF, 0, 0},
        {"plain again", 0xFFFF, 0, 0},
        {"blend enable", 59, 1, 0},
        {"source factor", 62, 0x302, 0, true},
        {"blend equation", 74, 0x800A, 0, true},
        {"write mask", 67, 0x01000000, 0},
        {"alpha test", 60, 1, 0},
        {"alpha function", 58, 0x204, 0},
        {"flat shading", 66, 0x1D00, 0},
        {"fog", 92, 1, 0},
        {"combiners", 313, 1, 0},
        {"specular", 314, 1, 0},
        {"another program", 0xFFFF, 0, 1},
        {"another attribute fetched", 0xFFFF, 0, 2},
        {"points", 0xFFFF, 0, 3},
    };
    std::string log = capture_stderr([&] {
        for (const Change &c : changes) {
            HleDrawState s = plain_state();
            if (c.slot != 0xFFFF)
                s.s[c.slot] = c.value;
            if (c.blend)
                s.s[59] = 1;
            send_state(s);
            HleDrawCmd d = draw_cmd(3, 3, c.record == 1 ? prog2 : prog);
            if (c.record == 2)
                d.attr[4] = 0x42;   // v4 from the vertex, not from the current values
            if (c.record == 3)
                d.topology = 0;
            send_draw(d);
            send_draw(d);   // the same key twice in a row
        }
        read_back();
    });
    HleDrawStats st = hle_draw_stats();
    EXPECT_EQ(st.draws, 2 * changes.size());
    // The plain state twice gives one pipeline; every other row one more.
    EXPECT_EQ(st.builds, changes.size() - 1);
    EXPECT_EQ(st.pipe_binds, changes.size() - 1);
    EXPECT_EQ(st.build_failures, 0u);
    // The key holds no pointer and no stray byte: the plain state's hash is the same in every run (for
    // the formats this device gives the two targets).
    EXPECT_NE(log.find("pipeline 36f19d252c979319 "), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

// A full pipeline table drops the entries looked up longest ago and goes on drawing: ten keys through a
// table of four, then the first key again, built anew. The dropped pipelines are destroyed only once
// the GPU is past them (the validation layer would see one destroyed while a command buffer uses it).
TEST(VkDraw, AFullPipelineTableDropsTheLongestUnusedAndKeepsDrawing)
{
    start();
    target();
    hle_pipeline_table_limit(4);
    uint64_t prog = program(k_pass);
    zero_constants();
    // Keys that leave the picture alone: flat shading, an alpha test that always passes, specular on,
    // and an attribute fetched that the program never reads.
    auto variant = [&](uint32_t k) {
        HleDrawState s = plain_state();
        if (k & 1)
            s.s[66] = 0x1D00;
        if (k & 2)
            s.s[60] = 1, s.s[58] = 0x207;
        if (k & 4)
            s.s[314] = 1;
        send_state(s);
        HleDrawCmd d = draw_cmd(3, 3, prog);
        if (k & 8)
            d.attr[4] = 0x42;
        return d;
    };
    const uint32_t keys[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    const uint32_t n = sizeof keys / sizeof keys[0];
    std::vector<uint32_t> px;
    std::string log = capture_stderr([&] {
        for (uint32_t i = 0; i < n; i++) {
            float x = (float)(i % 4) * 16, y = (float)(i / 4) * 16;
            uint32_t argb = 0xFF000000u | (30 + 20 * i) << 16 | (220 - 15 * i) << 8 | 0x40;
            uint32_t at_off = VB_OFF + i * 0x100;
            put_vertices({{x, y, 0, 1, argb}, {x + 16, y, 0, 1, argb}, {x, y + 16, 0, 1, argb}}, at_off);
            HleDrawCmd d = variant(keys[i]);
            d.bind_off[0] = at_off;
            send_draw(d);
        }
        px = read_back();
    });
    for (uint32_t i = 0; i < n; i++) {
        uint32_t c = at(px, (i % 4) * 16 + 3, (i / 4) * 16 + 3);
        EXPECT_EQ(chan(c, 16), (int)(30 + 20 * i)) << "draw " << i;
        EXPECT_EQ(chan(c, 8), (int)(220 - 15 * i)) << "draw " << i;
    }
    HleDrawStats st = hle_draw_stats();
    EXPECT_EQ(st.draws, n);
    EXPECT_EQ(st.drops[4], 0u);
    EXPECT_EQ(st.builds, n) << "the first key, dropped, is built again";
    EXPECT_EQ(st.pipes_evicted, 7u);
    EXPECT_EQ(st.pipelines, 4u);
    EXPECT_NE(log.find("pipeline table full (4): the 1 looked up longest ago dropped (3 kept"), std::string::npos)
        << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkDraw, DropsAreCountedAndTheFirstOfEachReasonLogged)
{
    start();
    target();
    uint64_t prog = program(k_pass);
    zero_constants();
    put_vertices({{0, 0, 0, 1, 0xFFFFFFFF}, {8, 0, 0, 1, 0xFFFFFFFF}, {0, 8, 0, 1, 0xFFFFFFFF}});
    std::string log = capture_stderr([&] {
        send_draw(draw_cmd(3, 3, prog));   // before any state
        send_draw(draw_cmd(3, 3, prog));
        send_state(plain_state());
        send_draw(draw_cmd(3, 3, 0x1234));   // a program never sent
        send_draw(draw_cmd(3, 3, 0x1234));
        HleDrawCmd d = draw_cmd(3, 3, 0);
        d.attr[5] = 0x36;   // a packed normal where no fixed-function layout has one
        send_draw(d);
        d = draw_cmd(3, 3, prog);
        d.consts_off = g_harena.arena.capacity - 256;   // the constants would run past the arena
        send_draw(d);
        d = draw_cmd(3, 0x10000, prog);
        d.bind_off[0] = g_harena.arena.capacity - 64;   // so would the vertices
        send_draw(d);
        send_draw(draw_cmd(3, 3, prog));
        read_back();
    });
    HleDrawStats st = hle_draw_stats();
    EXPECT_EQ(st.drops[0], 2u);
    EXPECT_EQ(st.drops[4], 2u);
    EXPECT_EQ(st.drops[3], 1u);
    EXPECT_EQ(st.drops[7], 2u);
    EXPECT_EQ(st.draws, 1u);
    EXPECT_EQ(st.builds, 2u) << "a failed key is not built again";
    EXPECT_NE(log.find("draw dropped (no state): n=3 prim=3"), std::string::npos) << log;
    EXPECT_NE(log.find("vertex shader 0000000000001234: program unknown"), std::string::npos) << log;
    EXPECT_NE(log.find("draw dropped (vertex layout)"), std::string::npos) << log;
    EXPECT_NE(log.find("draw dropped (outside the arena)"), std::string::npos) << log;
    size_t first = log.find("draw dropped (no pipeline)");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("draw dropped (no pipeline)", first + 1), std::string::npos) << "logged once";
    EXPECT_EQ(vk_layer_errors(), "");
}

namespace {
VkResult failing_sampler(VkDevice, const VkSamplerCreateInfo *, const VkAllocationCallbacks *, VkSampler *)
{
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
}   // namespace

TEST(VkDraw, WithoutAnySamplerDrawsAreDroppedNotBoundToAMissingOne)
{
    start();
    g_hvk.table.vkCreateSampler = failing_sampler;
    target();
    send_state(plain_state());
    uint64_t prog = program(k_pass);
    zero_constants();
    put_vertices({{0, 0, 0, 1, 0xFFFFFFFF}, {64, 0, 0, 1, 0xFFFFFFFF}, {0, 64, 0, 1, 0xFFFFFFFF}});
    std::string log = capture_stderr([&] {
        send_draw(draw_cmd(3, 3, prog));
        std::vector<uint32_t> px = read_back();
        EXPECT_EQ(at(px, 4, 4), 0xFF000000u) << "nothing drawn";
    });
    EXPECT_EQ(hle_draw_stats().drops[6], 1u);
    EXPECT_NE(log.find("draw dropped (no sampler)"), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkDraw, AMaskedClearBetweenDrawsLeavesNoStateBehind)
{
    start();
    target();
    send_state(plain_state());
    uint64_t prog = program(k_pass);
    zero_constants();
    put_vertices({{0, 0, 0, 1, 0xFF804020}, {32, 0, 0, 1, 0xFF804020}, {0, 32, 0, 1, 0xFF804020},
                  {32, 32, 0, 1, 0xFF804020}, {64, 32, 0, 1, 0xFF804020}, {32, 64, 0, 1, 0xFF804020}});
    HleDrawCmd d = draw_cmd(3, 3, prog);
    send_draw(d);
    // Green only, inside the pass: the clear module draws with a pipeline and state of its own.
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = 0x20;
    c->colour = 0xFF00FF00;
    d.bind_off[0] = VB_OFF + 3 * sizeof(Vtx);
    send_draw(d);
    std::vector<uint32_t> px = read_back();
    EXPECT_EQ(at(px, 4, 4), 0xFF80FF20u) << std::hex << at(px, 4, 4);       // first draw, green cleared
    EXPECT_EQ(at(px, 36, 36), 0xFF804020u) << std::hex << at(px, 36, 36);   // the second draw, its own
    EXPECT_EQ(at(px, 60, 4), 0xFF00FF00u) << std::hex << at(px, 60, 4);
    EXPECT_EQ(vk_layer_errors(), "");
}

namespace {
// Sends a part of the draw state: its header claims `length` bytes, the record carries `carried`.
void state_part(uint32_t offset, uint32_t length, uint32_t carried, uint8_t fill)
{
    uint8_t *p = hle_fe_begin(op_state_part, 8 + carried);
    memcpy(p, &offset, 4);
    memcpy(p + 4, &length, 4);
    memset(p + 8, fill, carried);
}

void drained(uint64_t n)
{
    wait_until([&] { return hle_back_records() >= n; });
    ASSERT_EQ(hle_back_records(), n);
}
}   // namespace

TEST(VkDraw, StatePartsAndProgramsFromTheRingAreBoundsChecked)
{
    start();
    uint64_t n0 = hle_back_records();
    state_part(0, 64, 64, 0x11);            // before any whole block: nothing to patch
    send_state(HleDrawState{});
    state_part(1200, 72, 72, 0xAB);         // the block's last 72 bytes: applied
    state_part(1272, 8, 8, 0xCD);           // past the end
    state_part(1200, 73, 73, 0xCD);         // one byte too long
    state_part(0, 64, 16, 0xCD);            // claims more than the record carries
    HleVertexProgramCmd *p = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 16 * 140);
    p->hash = 0xB16;
    p->count = 140;                         // one slot more than the chip holds with a lighting record
    p = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 16 * 4);
    p->hash = 0x5A11;
    p->count = 8;                           // more slots than the record carries
    std::string log = capture_stderr([&] {
        hle_fe_commit();
        drained(n0 + 8);
    });
    const uint8_t *s = (const uint8_t *)&g_dr.state;
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1199], 0);
    for (uint32_t i = 1200; i < 1272; i++)
        ASSERT_EQ(s[i], 0xAB) << i;
    EXPECT_EQ(g_dr.program_count, 0u);
    EXPECT_NE(log.find("vertex program 0000000000000b16 dropped (0 programs, 140 slots)"), std::string::npos) << log;
    EXPECT_NE(log.find("vertex program 0000000000005a11 dropped (0 programs, 8 slots)"), std::string::npos) << log;
}

TEST(VkDraw, APreTransformedFixedFunctionTriangleFromAVertexFormat)
{
    start();
    target();
    send_state(plain_state());
    // Screen position and w, then a colour: the fixed-function layout of a record without bindings.
    struct FvfVtx {
        float x, y, z, rhw;
        uint32_t argb;
    };
    const FvfVtx v[3] = {{2, 2, 0, 1, 0xFFFF0000}, {62, 2, 0, 1, 0xFF00FF00}, {2, 62, 0, 1, 0xFF0000FF}};
    memcpy((uint8_t *)g_harena.mapped + VB_OFF, v, sizeof v);
    HleDrawCmd d{};
    d.topology = 3;
    d.count = 3;
    d.index_off = HLE_DRAW_NO_INDEX;
    d.vertex_off = VB_OFF;
    d.vertex_stride = sizeof(FvfVtx);
    d.fvf = 0x44;
    d.depth_scale = 1.0f;
    d.ff_consts = -1;
    send_draw(d);
    std::vector<uint32_t> px = read_back();
    EXPECT_GT(chan(at(px, 4, 4), 16), 200) << std::hex << at(px, 4, 4);
    EXPECT_GT(chan(at(px, 56, 4), 8), 200) << std::hex << at(px, 56, 4);
    EXPECT_GT(chan(at(px, 4, 56), 0), 200) << std::hex << at(px, 4, 56);
    EXPECT_EQ(at(px, 60, 60), 0xFF000000u);
    EXPECT_EQ(hle_draw_stats().draws, 1u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkDraw, TheProgramTableStartsOverWhenFullAsTheFrontEndDoes)
{
    start();
    uint64_t n0 = hle_back_records();
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm(k_pass, &w, &err)) << err;
    for (uint32_t i = 0; i <= HLE_VSH_PROGRAMS; i++) {
        HleVertexProgramCmd *p = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 4 * (uint32_t)w.size());
        p->hash = 0x1000 + i;
        p->count = (uint32_t)w.size() / 4;
        memcpy(p->tokens, w.data(), 4 * w.size());
    }
    std::string log = capture_stderr([&] {
        hle_fe_commit();
        drained(n0 + HLE_VSH_PROGRAMS + 1);
    });
    EXPECT_EQ(g_dr.program_count, 1u);
    EXPECT_EQ(g_dr.programs[0].hash, 0x1000u + HLE_VSH_PROGRAMS);
    EXPECT_NE(log.find("vertex programs: the table of 4096 is full: emptied"), std::string::npos) << log;
}

// A texture id described again with a new size gets a new image and slot: the same draw record after
// it samples the new texels, not the retired slot.
TEST(VkDraw, TheSameDrawAfterATextureIsDescribedAgainSamplesItsNewImage)
{
    start();
    target();
    HleDrawState s = plain_state();
    s.s[313] = 1;
    s.s[53] = 1;
    s.s[54] = 1;              // stage 0 samples a 2D texture
    s.s[8] = 0x00000008;      // final: D = t0
    s.s[9] = 0x00001800;      //        G = t0.a
    send_state(s);
    uint64_t prog = program("MOV oPos, v0\nMOV oT0, v0\n");
    zero_constants();
    put_vertices({{0, 0, 0, 1, 0}, {64, 0, 0, 1, 0}, {0, 64, 0, 1, 0}, {64, 64, 0, 1, 0}});
    HleDrawCmd d = draw_cmd(4, 4, prog);
    d.textures[0] = 7;
    auto texture = [](uint32_t side, uint32_t argb) {
        const uint32_t at_off = 0x130000;
        std::vector<uint32_t> texels(side * side, argb);
        memcpy((uint8_t *)g_harena.mapped + at_off, texels.data(), texels.size() * 4);
        *rec<HleTextureCmd>(op_texture) = {7, 0x06, side, side, 1, 1, 1, at_off, side * side * 4, 0};
    };
    texture(2, 0xFFFF0000);
    send_draw(d);
    EXPECT_EQ(at(read_back(), 32, 32), 0xFFFF0000u);
    texture(4, 0xFF00FF00);
    send_draw(d);
    EXPECT_EQ(at(read_back(), 32, 32), 0xFF00FF00u);
    EXPECT_EQ(vk_layer_errors(), "");
}

namespace {
// A combiner draw that samples its own colour target pixel for pixel: the left half is drawn red first,
// then stage 0 reads surface 1 (the target, texel coordinates) by `mode` over the whole target and the
// draw shows half of it (r0 = t0 x C0, C0 grey 0.5). Returns the target's pixels.
std::vector<uint32_t> self_read(uint32_t mode)
{
    send_state(plain_state());
    uint64_t prog = program("MOV oPos, v0\nMOV oD0, v3\nMOV oT0, v0\n");
    zero_constants();
    put_vertices({{0, 0, 0, 1, 0xFFFF0000}, {32, 0, 0, 1, 0xFFFF0000}, {0, 64, 0, 1, 0xFFFF0000},
                  {32, 64, 0, 1, 0xFFFF0000}, {0, 0, 0, 1, 0xFFFFFFFF}, {64, 0, 0, 1, 0xFFFFFFFF},
                  {0, 64, 0, 1, 0xFFFFFFFF}, {64, 64, 0, 1, 0xFFFFFFFF}});
    send_draw(draw_cmd(4, 4, prog));
    HleDrawState s = plain_state();
    s.s[313] = 1;
    s.s[53] = 1;
    s.s[54] = mode;
    s.s[34] = 0x08010000;                  // stage 0: A = t0, B = C0
    s.s[45] = 0xC0;                        //          r0 = A * B
    s.s[10] = 0xFF808080;
    s.s[8] = 0x0000000C;                   // final: D = r0
    s.s[9] = 0x00001400;                   //        G = v0.a
    send_state(s);
    HleDrawCmd d = draw_cmd(4, 4, prog);
    d.bind_off[0] = VB_OFF + 4 * sizeof(Vtx);
    d.textures[0] = 1;
    d.stage_flags = 1ull << 32;            // sampled with texel coordinates
    send_draw(d);
    return read_back();
}
}   // namespace

// Without frame-buffer fetch (this device) a stage sampling its own target reads a copy of it made just
// before the draw, by a 2D and by a projective 3D lookup alike (not the white of nothing bound).
TEST(VkDraw, ACombinerSamplingItsOwnTargetReadsWhatWasDrawnThere)
{
    start();
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        target();
        std::vector<uint32_t> px = self_read(mode);
        EXPECT_NEAR(chan(at(px, 8, 32), 16), 128, 2) << std::hex << at(px, 8, 32);
        EXPECT_EQ(chan(at(px, 8, 32), 8), 0) << std::hex << at(px, 8, 32);
        EXPECT_EQ(at(px, 48, 32) & 0xFFFFFF, 0u) << std::hex << at(px, 48, 32);
    }
    EXPECT_EQ(hle_draw_stats().fb_binds, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// With frame-buffer fetch forced on: set 2 from the frame slot's pool (as without push descriptors), the
// fetch decisions, the local-read layout, the key and the shader that fetches.
TEST(VkDraw, WithFrameBufferFetchAStageSamplingItsTargetFetchesIt)
{
    start_with_fetch();
    EXPECT_NE(g_dr.set2_layout, VK_NULL_HANDLE);
    EXPECT_EQ(g_dr.fb_pooled, 1);
    target();
    std::vector<uint32_t> px;
    std::string log = capture_stderr([&] { px = self_read(1); });
    EXPECT_EQ(log.find("target copy"), std::string::npos) << "the fetched stage takes no snapshot\n" << log;
    EXPECT_GE(hle_draw_stats().fb_binds, 1u);
    const HleSurf *t = hle_surf_get(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->local_read, 1);
    // What the shader fetched: half the red drawn on the left, nothing on the right (white would be grey).
    EXPECT_NEAR(chan(at(px, 8, 32), 16), 128, 2) << std::hex << at(px, 8, 32);
    EXPECT_EQ(chan(at(px, 8, 32), 8), 0) << std::hex << at(px, 8, 32);
    EXPECT_EQ(at(px, 48, 32) & 0xFFFFFF, 0u) << std::hex << at(px, 48, 32);
}

namespace {
// An X1A7R8G8B8 target: its left half drawn black at alpha 0xB4 with X bits 0 (stored 0x5A), then green
// at alpha 0x40 blended over the whole target (source alpha, one minus source alpha) with X bits 1, over
// the left half and over the clear's 0xFF. Returns the target's pixels.
std::vector<uint32_t> x1a7_blend()
{
    HleDrawState s = plain_state();
    s.s[HLE_STATE_TARGET_X] = HLE_XBITS_TOP_ZERO;
    send_state(s);
    uint64_t prog = program(k_pass);
    zero_constants();
    put_vertices({{0, 0, 0, 1, 0xB4000000}, {32, 0, 0, 1, 0xB4000000}, {0, 64, 0, 1, 0xB4000000},
                  {32, 64, 0, 1, 0xB4000000}, {0, 0, 0, 1, 0x4000FF00}, {64, 0, 0, 1, 0x4000FF00},
                  {0, 64, 0, 1, 0x4000FF00}, {64, 64, 0, 1, 0x4000FF00}});
    send_draw(draw_cmd(4, 4, prog));
    s.s[HLE_STATE_TARGET_X] = HLE_XBITS_TOP_ONE;
    s.s[59] = 1, s.s[62] = 0x302, s.s[63] = 0x303, s.s[74] = 0x8006;
    send_state(s);
    HleDrawCmd d = draw_cmd(4, 4, prog);
    d.bind_off[0] = VB_OFF + 4 * sizeof(Vtx);
    send_draw(d);
    return read_back();
}

// The blend reads the target's 7 alpha bits widened (0x5A: 0xB5, 0x7F: 0xFF) and stores the result's top
// 7 under the X bit: 0x4000FF00 over them gives 0x98 and 0xCF, stored 0xCC and 0xE7.
void expect_x1a7_blend(const std::vector<uint32_t> &px)
{
    EXPECT_EQ(at(px, 8, 32), 0xCC004000u) << std::hex << at(px, 8, 32);
    EXPECT_EQ(at(px, 48, 32), 0xE7004000u) << std::hex << at(px, 48, 32);
}
}   // namespace

// Without frame-buffer fetch (this device) the shader blends an X1A7R8G8B8 target over a copy of it.
TEST(VkDraw, AnX1A7TargetBlendsOverItsSevenAlphaBitsUnderItsXBit)
{
    start();
    target();
    expect_x1a7_blend(x1a7_blend());
    EXPECT_EQ(vk_layer_errors(), "");
}

// The same with frame-buffer fetch forced on.
TEST(VkDraw, WithFrameBufferFetchAnX1A7TargetBlendsOverWhatItFetches)
{
    start_with_fetch();
    target();
    std::string log;
    std::vector<uint32_t> px;
    log = capture_stderr([&] { px = x1a7_blend(); });
    EXPECT_EQ(log.find("target copy"), std::string::npos) << log;
    EXPECT_GE(hle_draw_stats().fb_binds, 1u);
    expect_x1a7_blend(px);
}

// The same for an equal-depth redraw on a driver whose depth is a step off (quirk eq_depth_step): the
// draw passes less-or-equal a step in front and its shader, fetching the stored depth, keeps out what
// lies further in front. Left: the redraw at the stored depth shows; right: one in front of it does not.
TEST(VkDraw, WithFrameBufferFetchAnEqualDepthRedrawReadsTheStoredDepth)
{
    start_with_fetch();
    g_hle_quirks.fetch_or(HLE_Q_EQ_DEPTH_STEP);
    target(true);
    HleDrawState s = plain_state();
    s.s[143] = 1;                          // depth test
    s.s[57] = 0x201;                       // less
    s.s[64] = 1;                           // depth writes
    send_state(s);
    uint64_t prog = program(k_pass);
    zero_constants();
    put_vertices({{0, 0, 0.5f, 1, 0xFFFF0000}, {64, 0, 0.5f, 1, 0xFFFF0000}, {0, 64, 0.5f, 1, 0xFFFF0000},
                  {64, 64, 0.5f, 1, 0xFFFF0000}, {0, 0, 0.5f, 1, 0xFF00FF00}, {32, 0, 0.5f, 1, 0xFF00FF00},
                  {0, 64, 0.5f, 1, 0xFF00FF00}, {32, 64, 0.5f, 1, 0xFF00FF00}, {32, 0, 0.25f, 1, 0xFF00FF00},
                  {64, 0, 0.25f, 1, 0xFF00FF00}, {32, 64, 0.25f, 1, 0xFF00FF00}, {64, 64, 0.25f, 1, 0xFF00FF00}});
    send_draw(draw_cmd(4, 4, prog));
    s.s[57] = 0x202;                       // equal
    s.s[64] = 0;                           // no depth writes
    send_state(s);
    for (uint32_t first : {4u, 8u}) {
        HleDrawCmd d = draw_cmd(4, 4, prog);
        d.bind_off[0] = VB_OFF + first * sizeof(Vtx);
        send_draw(d);
    }
    std::vector<uint32_t> px = read_back();
    EXPECT_EQ(at(px, 16, 32), 0xFF00FF00u) << std::hex << at(px, 16, 32);
    EXPECT_EQ(at(px, 48, 32), 0xFFFF0000u) << std::hex << at(px, 48, 32);
    const HleSurf *z = hle_surf_get(2);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->local_read, 1);
    EXPECT_GE(hle_draw_stats().fb_binds, 2u);
}

namespace {
uint32_t g_fetch_barriers;             // barriers that make attachment writes readable as input attachments
PFN_vkCmdPipelineBarrier2 g_barrier2;

void count_barrier(VkCommandBuffer cb, const VkDependencyInfo *di)
{
    for (uint32_t i = 0; i < di->memoryBarrierCount; i++)
        g_fetch_barriers += di->pMemoryBarriers[i].dstAccessMask == VK_ACCESS_2_INPUT_ATTACHMENT_READ_BIT;
    g_barrier2(cb, di);
}
}   // namespace

// A draw that fetches its target is preceded by the barrier that makes what its pass drew so far
// readable, until "debug.morvo.fbbar" is "0" at a swap's poll: then it is left out. (A renderer that
// draws in order, as this one does, still reads the same pixels; another may not.)
TEST(VkDraw, TheFetchBarrierGoesWhenTheSwitchSaysSo)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_vk_init(), 0) << g_hle_unavailable;
    g_hvk.caps.fbfetch = 1;
    g_hvk.caps.pushdesc = 0;
    g_barrier2 = g_hvk.table.vkCmdPipelineBarrier2;
    g_hvk.table.vkCmdPipelineBarrier2 = count_barrier;
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
    target();
    self_read(1);
    EXPECT_GE(g_fetch_barriers, 1u);
    nc_win_prop_set("debug.morvo.fbbar", "0");
    std::string log = capture_stderr([&] {
        *rec<HlePresentCmd>(op_present) = {hle_fe_next_value(), 1, 1, -1, 0, 0, 0};
        target();
        g_fetch_barriers = 0;
        self_read(1);
    });
    EXPECT_NE(log.find("fb fetch barriers off\n"), std::string::npos) << log;
    EXPECT_EQ(g_fetch_barriers, 0u);
    EXPECT_GE(hle_draw_stats().fb_binds, 2u);
}

// In the swap whose pixel shaders are dumped, draws on the fixed-function paths log too: a program's draw
// without combiners with its stages, and a draw without a program with its targets, scissor and state.
TEST(VkDraw, TheDumpedSwapLogsTheDrawsOfTheFixedFunctionPaths)
{
    test_env("MORVO_HLE_PSFRAME", "1");
    start();
    target();
    *rec<HlePresentCmd>(op_present) = {hle_fe_next_value(), 1, 1, -1, 0, 0, 0};   // swap 1 is dumped
    send_state(plain_state());
    uint64_t prog = program(k_pass);
    zero_constants();
    put_vertices({{2, 2, 0, 1, ~0u}, {30, 2, 0, 1, ~0u}, {2, 30, 0, 1, ~0u}});
    struct FvfVtx {
        float x, y, z, rhw;
        uint32_t argb;
    };
    const FvfVtx v[3] = {{34, 2, 0, 1, ~0u}, {62, 2, 0, 1, ~0u}, {34, 30, 0, 1, ~0u}};
    memcpy((uint8_t *)g_harena.mapped + VB_OFF + 0x1000, v, sizeof v);
    HleDrawCmd ff{};
    ff.topology = 3;
    ff.count = 3;
    ff.index_off = HLE_DRAW_NO_INDEX;
    ff.vertex_off = VB_OFF + 0x1000;
    ff.vertex_stride = sizeof(FvfVtx);
    ff.fvf = 0x44;
    ff.depth_scale = 1.0f;
    ff.ff_consts = -1;
    std::string log = capture_stderr([&] {
        send_draw(draw_cmd(3, 3, prog));
        send_draw(ff);
        read_back();
    });
    char want[96];
    snprintf(want, sizeof want, "prog ff draw n=3 vsh=%016llx tex=0,0,0,0 unset=0 stages=0 psprite=0\n",
             (unsigned long long)prog);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("ff draw n=3 prim=3 fvf=44 rt=1 64x64 ds=0 sc=0,0 64x64 vp="), std::string::npos) << log;
    EXPECT_NE(log.find(" cull=0 ff=ffffffff zt=0 zw=0 zf="), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The colour key on the fixed-function stages (stage 0 selects the texel, colour and alpha): texel (0, 0)
// of a 4 x 4 texture holds the key colour, the rest green; with each operation the keyed texel's pixels
// keep it (0), lose its alpha (1), turn to 0, 0, 0, 0 (2) or keep the cleared black (3). One quadrant of
// the target a draw; a fifth draws the first quadrant again keyed to green, through the pipeline of the
// second (the key colour is no part of the pipeline).
TEST(VkDraw, TheFixedFunctionStagesApplyTheColourKey)
{
    start();
    target();
    const uint32_t key = 0xFFFF00FF, tex_off = 0x130000;
    std::vector<uint32_t> texels(16, 0xFF00FF00);
    texels[0] = key;
    memcpy((uint8_t *)g_harena.mapped + tex_off, texels.data(), 64);
    *rec<HleTextureCmd>(op_texture) = {7, 0x06, 4, 4, 1, 1, 1, tex_off, 64, 0};
    uint64_t prog = program("MOV oPos, v0\nMOV oT0, v9\n");
    zero_constants();
    std::vector<Vtx> v;
    for (uint32_t q = 0; q < 4; q++) {
        float x = 32.0f * (q & 1), y = 32.0f * (q >> 1);
        for (uint32_t c = 0; c < 4; c++) {
            Vtx p{x + 32.0f * (c & 1), y + 32.0f * (c >> 1), 0, 1, 0, {}};
            float uv[2] = {(float)(c & 1), (float)(c >> 1)};
            memcpy(p.pad, uv, 8);
            v.push_back(p);
        }
    }
    put_vertices(v);
    for (uint32_t i = 0; i < 5; i++) {
        uint32_t op = i < 4 ? i : 1;
        HleDrawState s = plain_state();
        uint32_t *r = &s.s[166];
        r[0] = r[1] = 3;                    // clamped
        r[3] = r[4] = 1;                    // nearest
        r[8] = 1;
        r[9] = op;
        r[31] = i < 4 ? key : 0xFF00FF00;
        r[12] = 2, r[14] = 2;               // colour: the texel
        r[16] = 2, r[18] = 2;               // alpha: the texel's
        send_state(s);
        HleDrawCmd d = draw_cmd(4, 4, prog);
        d.bind_off[0] = VB_OFF + 4 * (i & 3) * sizeof(Vtx);
        d.attr[9] = 20u << 16 | 0x22;       // two floats
        d.textures[0] = 7;
        send_draw(d);
    }
    std::vector<uint32_t> px = read_back();
    const uint32_t want[4][2] = {{key, 0x0000FF00}, {0x00FF00FF, 0xFF00FF00}, {0, 0xFF00FF00}, {0xFF000000, 0xFF00FF00}};
    for (uint32_t q = 0; q < 4; q++) {
        uint32_t x = 32 * (q & 1), y = 32 * (q >> 1);
        EXPECT_EQ(at(px, x + 4, y + 4), want[q][0]) << q << std::hex << " " << at(px, x + 4, y + 4);
        EXPECT_EQ(at(px, x + 12, y + 4), want[q][1]) << q << std::hex << " " << at(px, x + 12, y + 4);
    }
    EXPECT_EQ(hle_draw_stats().builds, 4u);
    EXPECT_EQ(vk_layer_errors(), "");
}
