// Draw batching on the render thread: strips, fans and triangle lists (indexed or not) joined into one
// Vulkan draw draw the same picture as the draws one by one, in fewer Vulkan draws (the statistics line
// counts them) while every draw is still counted; a state change or a clear between two strips keeps
// them in order; batching switched off draws every strip directly; and every command the renderer
// records goes through a wrapper. Each test runs in its own process, with the validation layer on.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/batch.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vsh_asm.h"
#include "tests/support/wait.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint8_t g_ram[1 << 20];
const uint32_t W = 64, H = 64, PITCH = W * 4, PA = 0x10000;
const uint32_t CONST_OFF = 0x100000, VB_OFF = 0x110000, IX_OFF = 0x130000;

template <class T> T *rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
}

void clear_target()
{
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = 0xF0;
    c->colour = 0xFF000000;
}

void target()
{
    *rec<HleSurfaceDef>(op_surface_define) = {1, 0x12, W, H, 0x1000, PITCH, 0, 0, 1, 1, 0, 0};
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    clear_target();
}

// All channels written (mask = the state's colour-mask word), no depth test, no blending.
void send_state(uint32_t mask = 0x01010101)
{
    HleDrawState s{};
    s.s[67] = mask;
    s.s[146] = 0x900;
    memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
}

// oPos from v0 (guest pixels), oD0 from v3.
uint64_t program()
{
    std::vector<uint32_t> w;
    std::string err;
    EXPECT_TRUE(vsh_asm("MOV oPos, v0\nMOV oD0, v3\n", &w, &err)) << err;
    uint32_t n = (uint32_t)(w.size() / 4);
    HleVertexProgramCmd *p = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 16 * n);
    p->hash = 0x5712B0A7C4ull;
    p->count = n;
    memcpy(p->tokens, w.data(), w.size() * 4);
    memset((uint8_t *)g_harena.mapped + CONST_OFF, 0, HLE_VSH_CONST_BYTES);
    return p->hash;
}

struct Vtx {
    float x, y, z, w;
    uint32_t argb;
    uint32_t pad[3];
};

Vtx *vertex(uint32_t i)
{
    return (Vtx *)((uint8_t *)g_harena.mapped + VB_OFF) + i;
}

// A draw of `count` vertices from vertex `first` of the one buffer (or of `count` indices at arena offset
// `index_off` on vertex offset `first`): consecutive draws share its binding and differ only in their
// first vertex.
void draw(uint64_t prog, uint32_t topology, uint32_t first, uint32_t count, uint32_t index_off = HLE_DRAW_NO_INDEX)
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
    d.bind_off[0] = VB_OFF + first * (uint32_t)sizeof(Vtx);
    d.bind_stride[0] = sizeof(Vtx);
    d.attr[0] = 0x42;               // four floats
    d.attr[3] = 16u << 16 | 0x40;   // four unsigned bytes: a colour
    memcpy(rec<HleDrawCmd>(op_draw), &d, sizeof d);
}

std::vector<uint32_t> read_back()
{
    uint64_t v = hle_fe_next_value();
    EXPECT_TRUE(hle_tl_land(v, 256, PA, PITCH * H));
    *rec<HleReadbackCmd>(op_readback) = {v, 1, PA, PITCH, HLE_RB_ROWS, 0, 0, 0, 0, 257, PITCH * H};
    rec<HleSubmitCmd>(op_submit)->value = v;
    hle_fe_commit();
    hle_tl_wait(v);
    wait_until([&] { return hle_ring_used(hle_fe_ring()) == 0; });
    std::vector<uint32_t> px(W * H);
    memcpy(px.data(), g_ram + PA, PITCH * H);
    return px;
}

// The four corners of a cell of the 8 x 8 grid (8 pixels each), inset by one pixel.
void quad(uint32_t at, uint32_t cell, uint32_t argb, bool fan)
{
    float x0 = (float)(cell % 8) * 8 + 1, y0 = (float)(cell / 8) * 8 + 1, x1 = x0 + 6, y1 = y0 + 6;
    Vtx s[4] = {{x0, y0, 0, 1, argb}, {x1, y0, 0, 1, argb}, {x0, y1, 0, 1, argb}, {x1, y1, 0, 1, argb}};
    if (fan)
        std::swap(s[2], s[3]);   // around the rim
    memcpy(vertex(at), s, sizeof s);
}

// An open "Z" of three segments in a cell.
void zigzag(uint32_t at, uint32_t cell, uint32_t argb)
{
    float x0 = (float)(cell % 8) * 8 + 1.5f, y0 = (float)(cell / 8) * 8 + 1.5f, x1 = x0 + 5, y1 = y0 + 5;
    Vtx s[4] = {{x0, y0, 0, 1, argb}, {x1, y0, 0, 1, argb}, {x0, y1, 0, 1, argb}, {x1, y1, 0, 1, argb}};
    memcpy(vertex(at), s, sizeof s);
}

uint32_t colour(uint32_t i)
{
    return 0xFF000000u | (i * 53 % 256) << 16 | (255 - i * 29 % 256) << 8 | (i * 97 % 256);
}

uint64_t stat(const std::string &line, const std::string &name)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex(" " + name + "=([0-9]+)"))) << name << " in " << line;
    return m.size() > 1 ? std::stoull(m[1]) : ~0ull;
}

// Draws the same again with batching off: no batch, every draw counted, and the very same pixels.
void same_when_alone(const std::function<void()> &draw_all, uint64_t draws, const std::vector<uint32_t> &joined)
{
    hle_batch_set(false);
    clear_target();
    draw_all();
    std::vector<uint32_t> alone = read_back();
    std::string line = capture_stderr(hle_draw_ff_diag);
    EXPECT_NE(line.find(" batches=0 of 0 draws"), std::string::npos) << line;
    EXPECT_EQ(stat(line, "draws"), draws);
    uint32_t differ = 0;
    for (uint32_t i = 0; i < W * H; i++)
        differ += joined[i] != alone[i];
    EXPECT_EQ(differ, 0u) << "pixels that differ with and without batching";
}

}   // namespace

TEST(VkBatch, StripsAndFansJoinedDrawTheSamePictureInFewerVulkanDraws)
{
    start();
    ASSERT_TRUE(hle_batch_on()) << "lavapipe has dynamic primitive restart";
    target();
    send_state();
    uint64_t prog = program();
    // Vertex 0..3 are kept for the strip whose first vertex lies below its batch's base.
    uint32_t v = 4, cell = 0;
    struct Piece {
        uint32_t topology, first, count;
    };
    std::vector<Piece> pieces;
    for (int i = 0; i < 16; i++, v += 4, cell++) {   // triangle strips, one after the other in the buffer
        quad(v, cell, colour(cell), false);
        pieces.push_back({4, v, 4});
    }
    for (int i = 0; i < 8; i++, v += 4, cell++) {    // fans
        quad(v, cell, colour(cell), true);
        pieces.push_back({5, v, 4});
    }
    for (int i = 0; i < 8; i++, v += 4, cell++) {    // line strips
        zigzag(v, cell, colour(cell));
        pieces.push_back({2, v, 4});
    }
    // Two triangle lists of one cell with a gap between their vertices: joined through indices.
    quad(v, cell, colour(cell), false);
    memcpy(vertex(v + 4), vertex(v + 1), 3 * sizeof(Vtx));
    pieces.push_back({3, v, 3});
    pieces.push_back({3, v + 4, 3});
    v += 8, cell++;
    for (int i = 0; i < 4; i++, v += 4, cell++) {    // strips with gaps between their vertices
        quad(v, cell, colour(cell), false);
        pieces.push_back({4, v, 4});
        v += 3;
    }
    // Below the base: a new batch, then later strips join it; the last one overlaps the one before
    // and must cover it.
    quad(0, cell, colour(cell), false);
    pieces.push_back({4, 0, 4});
    cell++;
    for (int i = 0; i < 3; i++, v += 4, cell++) {
        quad(v, cell, colour(cell), false);
        pieces.push_back({4, v, 4});
    }
    Vtx big[4] = {{1, 57, 0, 1, 0xFFFF0000}, {31, 57, 0, 1, 0xFFFF0000}, {1, 63, 0, 1, 0xFFFF0000},
                  {31, 63, 0, 1, 0xFFFF0000}};
    memcpy(vertex(v), big, sizeof big);
    pieces.push_back({4, v, 4});
    quad(v + 4, 57, 0xFF00FF00, false);
    pieces.push_back({4, v + 4, 4});

    auto draw_all = [&] {
        for (const Piece &p : pieces)
            draw(prog, p.topology, p.first, p.count);
    };
    capture_stderr(hle_draw_ff_diag);   // the next line counts from here
    draw_all();
    std::vector<uint32_t> joined = read_back();
    std::string line = capture_stderr(hle_draw_ff_diag);

    // 16 strips, 8 fans, 8 line strips, 2 triangle lists, 4 strips with gaps, and the 6 from below the
    // base: six batches, 6 Vulkan draws for 44.
    const uint64_t draws = pieces.size(), batched = 16 + 8 + 8 + 2 + 4 + 6, batches = 6;
    EXPECT_EQ(stat(line, "draws"), draws) << line;
    EXPECT_NE(line.find(" batches=" + std::to_string(batches) + " of " + std::to_string(batched) + " draws"),
              std::string::npos) << line;
    EXPECT_EQ(stat(line, "pipe"), 3u) << "one pipeline each for triangles and lines, then triangles again";
    // The two list draws: the first follows strips (a state change), the second leaves a gap after it.
    EXPECT_NE(line.find(" mergeable=0 (not: strip 42 idx 0 state 1 work 0 gap 1)"), std::string::npos) << line;

    same_when_alone(draw_all, draws, joined);
    uint32_t lit = 0;
    for (uint32_t i = 0; i < W * H; i++)
        lit += joined[i] != 0xFF000000u;
    EXPECT_GT(lit, 40u * 30) << "the cells are drawn";
    EXPECT_EQ(joined[(5 * 8 + 4) * W + 0 * 8 + 4], colour(40)) << "a strip of the batch below the base";
    EXPECT_EQ(joined[60 * W + 4], 0xFFFF0000u) << "the overlapped strip, beside the one over it";
    EXPECT_EQ(joined[60 * W + 20], 0xFFFF0000u);
    EXPECT_EQ(joined[60 * W + 12], 0xFF00FF00u) << "the later strip covers the earlier one";
    EXPECT_EQ(vk_layer_errors(), "");
}

// Triangle lists, as quads turned into lists are: plain lists whose vertices follow each other grow one
// draw; a list with a spare vertex, indexed lists each on its own vertex offset (indices moved onto the
// batch's first), and an indexed list below the batch's base (a new batch) all join through indices.
// Spare vertices and indices never form a triangle with the next draw's, later draws still cover earlier
// ones, and the statistics count every draw.
TEST(VkBatch, TriangleListsIndexedOrNotJoinedDrawTheSamePictureAndEveryDrawIsCounted)
{
    start();
    target();
    send_state();
    uint64_t prog = program();
    struct Piece {
        uint32_t first, count, index_off;
    };
    std::vector<Piece> pieces;
    uint16_t *ix = (uint16_t *)((uint8_t *)g_harena.mapped + IX_OFF);
    uint32_t v = 4, cell = 0, nix = 0;
    // A cell's two triangles as six vertices from `at`, with `spare` more that would reach row 7.
    auto list = [&](uint32_t at, uint32_t c, uint32_t argb, uint32_t spare) {
        quad(at + 8, c, argb, false);
        const uint32_t order[6] = {0, 1, 2, 1, 3, 2};
        for (uint32_t i = 0; i < 6; i++)
            *vertex(at + i) = *vertex(at + 8 + order[i]);
        for (uint32_t i = 0; i < spare; i++)
            *vertex(at + 6 + i) = {(float)(i * 60), 63, 0, 1, 0xFFFFFFFFu};
    };
    // A cell as four vertices from `at` and six indices, with `spare` more naming a far corner.
    auto indexed = [&](uint32_t at, uint32_t c, uint32_t argb, uint32_t spare) {
        quad(at, c, argb, false);
        *vertex(at + 4) = {0, 63, 0, 1, 0xFFFFFFFFu};
        const uint16_t order[6] = {0, 1, 2, 1, 3, 2};
        uint32_t off = IX_OFF + nix * 2;
        for (uint32_t i = 0; i < 6 + spare; i++)
            ix[nix++] = i < 6 ? order[i] : 4;
        pieces.push_back({at, 6 + spare, off});
    };
    for (int i = 0; i < 6; i++, v += 6, cell++) {   // plain lists, one after the other
        list(v, cell, colour(cell), 0);
        pieces.push_back({v, 6, HLE_DRAW_NO_INDEX});
    }
    list(v, cell, colour(cell), 2);                  // two spare vertices, then the next list after them
    pieces.push_back({v, 8, HLE_DRAW_NO_INDEX});
    v += 16, cell++;
    list(v, cell, colour(cell), 0);
    pieces.push_back({v, 6, HLE_DRAW_NO_INDEX});
    v += 16, cell++;
    for (int i = 0; i < 6; i++, v += 8, cell++)      // indexed lists, each on its own vertex offset
        indexed(v, cell, colour(cell), 0);
    indexed(0, cell++, colour(40), 0);               // below the base: a new batch
    for (int i = 0; i < 3; i++, v += 8, cell++)
        indexed(v, cell, colour(cell), i == 0 ? 1 : 0);   // the first with a spare index
    // A wide cell in row 6, then a later one over its right half.
    indexed(v, 48, 0xFFFF0000u, 0);
    for (uint32_t i : {1u, 3u})
        vertex(v + i)->x += 8;
    v += 8;
    indexed(v, 49, 0xFF00FF00u, 0);
    v += 8;

    auto draw_all = [&] {
        for (const Piece &p : pieces)
            draw(prog, 3, p.first, p.count, p.index_off);
    };
    capture_stderr(hle_draw_ff_diag);   // the next line counts from here
    draw_all();
    std::vector<uint32_t> joined = read_back();
    std::string line = capture_stderr(hle_draw_ff_diag);
    // Everything up to the draw below the base in one batch, the rest in another.
    EXPECT_EQ(stat(line, "draws"), pieces.size()) << line;
    EXPECT_NE(line.find(" batches=2 of " + std::to_string(pieces.size()) + " draws"), std::string::npos) << line;

    same_when_alone(draw_all, pieces.size(), joined);
    for (uint32_t c = 0; c < 18; c++)
        EXPECT_EQ(joined[(c / 8 * 8 + 4) * W + c % 8 * 8 + 4], colour(c == 14 ? 40 : c)) << "cell " << c;
    for (uint32_t x = 0; x < W; x++)
        EXPECT_EQ(joined[62 * W + x], 0xFF000000u) << "row 7 untouched by spare vertices, at " << x;
    EXPECT_EQ(joined[52 * W + 4], 0xFFFF0000u) << "the wide cell";
    EXPECT_EQ(joined[52 * W + 12], 0xFF00FF00u) << "the later cell over it";
    EXPECT_EQ(vk_layer_errors(), "");
}

// What lies between two strips is recorded between them: the second strip writes only green and alpha
// over the first (red) where they overlap, or a clear wipes part of the first before the second draws.
TEST(VkBatch, AStateChangeOrAClearBetweenTwoStripsKeepsTheirOrder)
{
    start();
    target();
    uint64_t prog = program();
    Vtx a[4] = {{0, 0, 0, 1, 0xFFFF0000}, {40, 0, 0, 1, 0xFFFF0000}, {0, 40, 0, 1, 0xFFFF0000},
                {40, 40, 0, 1, 0xFFFF0000}};
    Vtx b[4] = {{24, 24, 0, 1, 0xFF00FF00}, {64, 24, 0, 1, 0xFF00FF00}, {24, 64, 0, 1, 0xFF00FF00},
                {64, 64, 0, 1, 0xFF00FF00}};
    memcpy(vertex(0), a, sizeof a);
    memcpy(vertex(4), b, sizeof b);
    struct Case {
        const char *between;
        uint32_t a_only, overlap, b_only;   // at (8, 8), (32, 32), (56, 56)
    };
    const Case cases[] = {
        {"colour mask", 0xFFFF0000u, 0xFFFFFF00u, 0xFF00FF00u},
        {"clear", 0xFF000000u, 0xFF00FF00u, 0xFF00FF00u},
    };
    for (const Case &c : cases) {
        clear_target();
        send_state();
        draw(prog, 4, 0, 4);
        if (!strcmp(c.between, "clear")) {
            clear_target();
        } else {
            send_state(0x01000100);   // alpha and green only
        }
        draw(prog, 4, 4, 4);
        std::vector<uint32_t> px = read_back();
        EXPECT_EQ(px[8 * W + 8], c.a_only) << c.between;
        EXPECT_EQ(px[32 * W + 32], c.overlap) << c.between;
        EXPECT_EQ(px[56 * W + 56], c.b_only) << c.between;
    }
    uint64_t batches, batched;
    hle_batch_stats(&batches, &batched);
    EXPECT_EQ(batches, 0u) << "nothing joins across a state change or a clear";
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkBatch, SwitchedOffByTheEnvironmentEveryStripIsDrawnDirectly)
{
    test_env("MORVO_HLE_BATCH", "0");
    std::string log = capture_stderr([] { start(); });
    EXPECT_NE(log.find("Morvo-hle-back: strip batching off\n"), std::string::npos) << log;
    EXPECT_FALSE(hle_batch_on());
    target();
    send_state();
    uint64_t prog = program();
    for (uint32_t i = 0; i < 4; i++) {
        quad(4 * i, i, colour(i), false);
        draw(prog, 4, 4 * i, 4);
    }
    std::vector<uint32_t> px = read_back();
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(px[4 * W + 8 * i + 4], colour(i)) << i;
    uint64_t batches, batched;
    hle_batch_stats(&batches, &batched);
    EXPECT_EQ(batched, 0u);
    EXPECT_EQ(hle_draw_stats().draws, 4u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// Every command the renderer records through a device table, in any of its sources, has a wrapper: a
// command without one could land between the pieces of a batch.
TEST(VkBatch, EveryCommandTheRendererRecordsIsWrapped)
{
    uint32_t n;
    const char *const *names = hle_batch_wrapped(&n);
    std::set<std::string> wrapped(names, names + n);
    EXPECT_EQ(wrapped.size(), n) << "no name twice";
    const std::regex call(R"(\.(vkCmd[A-Za-z0-9]+|vkEndCommandBuffer)\()");
    std::vector<std::string> dirs;
    for (const char *sub : {"vk/device", "vk/render", "vk/present", "vk/diag", "shader"})
        dirs.push_back(std::string(OMBRIX_SOURCE_DIR "/hw/xbox/hle/") + sub);
    uint32_t files = 0;
    for (const std::string &dir : dirs) {
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // The compatibility layer's emulations call the table beneath the wrappers.
            if (name.size() < 4 || name.substr(name.size() - 4) != ".cpp" || name == "compat.cpp")
                continue;
            files++;
            std::ifstream f(dir + "/" + name);
            std::stringstream text;
            text << f.rdbuf();
            std::string s = text.str();
            for (std::sregex_iterator it(s.begin(), s.end(), call), end; it != end; ++it)
                EXPECT_TRUE(wrapped.count((*it)[1])) << (*it)[1] << " in " << name;
        }
        closedir(d);
    }
    EXPECT_GT(files, 20u);
}

// A frame slot's region of indices runs out: the batch so far is recorded, the strip that did not fit
// starts anew, and the picture is the one drawn without batching. Nine strips of 125000 vertices over
// one zigzag mesh, each starting 1000 vertices after the one before: eight fit into the region.
TEST(VkBatch, AFullIndexRegionRecordsTheBatchAndTheNextStripStartsAnew)
{
    start();
    target();
    send_state();
    uint64_t prog = program();
    const uint32_t strips = 9, step = 1000, count = 125000;
    for (uint32_t k = 0; k < (strips - 1) * step + count; k++) {
        float x = (float)(k / 2 % 64), y = (float)(k / 128 % 8 * 8 + k % 2 * 7);
        *vertex(k) = {x, y, 0, 1, 0xFF000000u | (k * 2654435761u >> 8)};
    }
    auto draw_all = [&] {
        for (uint32_t i = 0; i < strips; i++)
            draw(prog, 4, i * step, count);
    };
    capture_stderr(hle_draw_ff_diag);
    draw_all();
    std::vector<uint32_t> joined = read_back();
    std::string line = capture_stderr(hle_draw_ff_diag);
    EXPECT_NE(line.find(" batches=1 of 8 draws"), std::string::npos) << line;
    hle_batch_set(false);
    clear_target();
    draw_all();
    EXPECT_EQ(read_back(), joined) << "the pictures with and without batching";
    EXPECT_EQ(vk_layer_errors(), "");
}
