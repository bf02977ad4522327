// Draw probes in the renderer: draws of a probed vertex program are counted by occlusion queries and
// reported three swaps later in one line per swap; a draw inside a visibility test is not probed, and
// more than 128 probed draws in a swap are not; with "debug.morvo.visoff" a visibility test starts no
// query. The ring is filled as the front end fills it. Each test runs in its own process, with the
// validation layer on.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/render/vis.h"
#include "native/compat/compat.h"
#include "native/core/props.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vsh_asm.h"
#include "tests/support/wait.h"

#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

uint8_t g_ram[1 << 20];
const uint32_t W = 64, H = 64;
const uint32_t REPORT = 0x8000;   // guest address of the visibility report
const uint32_t CONST_OFF = 0x100000, VB_OFF = 0x110000;
const uint64_t PROG = 0x5151;

template <class T> T *rec(uint16_t op, uint32_t extra = 0)
{
    return (T *)hle_fe_begin(op, sizeof(T) + extra);
}

struct Vtx {
    float x, y, z, w;
    uint32_t argb;
    uint32_t pad[3];
};

// The back end on a 64 x 64 colour target, with a pass-through vertex program.
void start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
    *rec<HleSurfaceDef>(op_surface_define) = {1, 6, W, H, 0x1000, W * 4, 0, 0, 1, 1, 0, 0};
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    HleDrawState s{};
    s.s[67] = 0x01010101;   // every channel written
    s.s[146] = 0x900;
    memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
    memset((uint8_t *)g_harena.mapped + CONST_OFF, 0, HLE_VSH_CONST_BYTES);
    std::vector<uint32_t> w;
    std::string err;
    ASSERT_TRUE(vsh_asm("MOV oPos, v0\nMOV oD0, v3\n", &w, &err)) << err;
    uint32_t n = (uint32_t)(w.size() / 4);
    HleVertexProgramCmd *p = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 16 * n);
    p->hash = PROG;
    p->count = n;
    memcpy(p->tokens, w.data(), w.size() * 4);
}

// A rectangle of guest pixels [x0, x1) x [y0, y1) as two triangles; slot picks its vertex space.
void rect(float x0, float y0, float x1, float y1, uint32_t slot)
{
    Vtx v[6] = {{x0, y0, 0, 1, ~0u}, {x1, y0, 0, 1, ~0u}, {x0, y1, 0, 1, ~0u},
                {x1, y0, 0, 1, ~0u}, {x1, y1, 0, 1, ~0u}, {x0, y1, 0, 1, ~0u}};
    uint32_t at = VB_OFF + slot * sizeof v;
    memcpy((uint8_t *)g_harena.mapped + at, v, sizeof v);
    HleDrawCmd d{};
    d.topology = 3;
    d.count = 6;
    d.index_off = HLE_DRAW_NO_INDEX;
    d.program_hash = PROG;
    d.consts_off = CONST_OFF;
    d.depth_scale = 1.0f;
    d.ff_consts = -1;
    d.nbind = 1;
    d.bind_off[0] = at;
    d.bind_stride[0] = sizeof(Vtx);
    d.attr[0] = 0x42;
    d.attr[3] = 16u << 16 | 0x40;
    memcpy(rec<HleDrawCmd>(op_draw), &d, sizeof d);
}

// Sends the swap and waits until the render thread has handled it whole (the probe reports it logs after
// the swap count moved included) and the GPU has done it.
void present(uint32_t swap)
{
    uint64_t v = hle_fe_next_value(), swaps = hle_back_swap_count();
    *rec<HlePresentCmd>(op_present) = {v, swap, 1, -1, 0, 0, 0};
    hle_fe_commit();
    wait_until([&] { return hle_back_swap_count() != swaps && hle_ring_used(hle_fe_ring()) == 0; });
    ASSERT_GT(hle_back_swap_count(), swaps) << "swap " << swap;
    hle_tl_wait(v);
}

// A visibility test around one rectangle, reported at REPORT, counting then off.
void vis_rect(float x0, float y0, float x1, float y1, uint32_t slot)
{
    hle_fe_begin(op_vis_clear, 0);
    hle_fe_begin(op_vis_begin, 0);
    rect(x0, y0, x1, y1, slot);
    *rec<HleVisReportCmd>(op_vis_report) = {0xFFFFFFFFu, 1, REPORT, 0, hle_fe_last_value() + 1};
    hle_fe_begin(op_vis_end, 0);
}

uint32_t report_value()
{
    wait_until([] {
        uint64_t marker;
        memcpy(&marker, g_ram + REPORT, 8);
        return marker == HLE_VIS_MARKER;
    });
    uint32_t v;
    memcpy(&v, g_ram + REPORT + 8, 4);
    return v;
}

}  // namespace

TEST(DrawProbe, ProbedDrawsAreCountedAndReportedThreeSwapsLater)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    nc_win_prop_set("debug.morvo.probe", "5151");
    start();
    std::string log = capture_stderr([] {
        present(1);   // the first poll takes the probe list
        // Swap 1: two probed draws, and one inside a visibility test between them that is not probed.
        rect(0, 0, 32, 64, 0);
        vis_rect(0, 0, 8, 8, 1);
        rect(32, 0, 48, 16, 2);
        present(2);
        // Swap 2: 130 draws of one pixel; the first 128 are probed.
        for (int i = 0; i < 130; i++)
            rect(0, 0, 1, 1, 3);
        present(3);
        present(4);   // reports swap 1
        present(5);   // reports swap 2
    });
    EXPECT_NE(log.find("Morvo-hle-probe: probe programs: 1 (5151)"), std::string::npos) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("Morvo-hle-probe: swap 1 n=2 sub0=[0-9]+: 2048a0:[0-9a-f]{20} "
                                             "256a0:[0-9a-f]{20} total=2304 vp: a=0,0,0,0/0,0,0,0\n")))
        << log;
    EXPECT_EQ(report_value(), 64u);
    // Longer than a log line: in pieces, each further one beginning "+", none cutting an entry.
    size_t at = log.find("Morvo-hle-probe: swap 2 n=128 ");
    ASSERT_NE(at, std::string::npos) << log;
    std::string rest = log.substr(at, log.find("total=128 vp:", at) - at);
    size_t entries = 0;
    std::regex entry(" 1a0:[0-9a-f]{20}");
    for (std::sregex_iterator it(rest.begin(), rest.end(), entry), end; it != end; ++it)
        entries++;
    EXPECT_EQ(entries, 128u) << rest;
    EXPECT_NE(rest.find("\nMorvo-hle-probe: + 1a0:"), std::string::npos) << rest;
    EXPECT_EQ(log.find("NOT READY"), std::string::npos);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(DrawProbe, WithVisoffATestStartsNoQueryAndItsDrawIsProbed)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    nc_win_prop_set("debug.morvo.probe", "5151");
    nc_win_prop_set("debug.morvo.visoff", "1");
    start();
    std::string log = capture_stderr([] {
        present(1);
        vis_rect(0, 0, 8, 8, 0);
        present(2);
        present(3);
        present(4);
    });
    EXPECT_NE(log.find("Morvo-hle-back: vis: GPU queries off"), std::string::npos) << log;
    EXPECT_EQ(report_value(), 0u);
    EXPECT_NE(log.find("Morvo-hle-probe: swap 1 n=1 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 64a0:"), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The pixel-shader dump of one swap, armed by changing "debug.morvo.psframe": a combiner configuration
// drawn twice is logged once; another combiner constant makes another configuration.
TEST(DrawProbe, ThePixelShaderDumpLogsEachCombinerConfigurationOnce)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    start();
    HleDrawState s{};
    s.s[67] = 0x01010101;
    s.s[146] = 0x900;
    s.s[313] = 1;   // the combiner path, one stage
    s.s[53] = 1;
    memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
    std::string log = capture_stderr([&] {
        present(1);   // the first poll only remembers the text
        nc_win_prop_set("debug.morvo.psframe", "go");
        for (uint32_t n = 2; n <= 5; n++)
            present(n);   // the poll after swap 4 arms swap 5
        rect(0, 0, 8, 8, 0);
        rect(0, 0, 8, 8, 0);
        s.s[10] = 0xFF00FF00u;   // combiner stage 0's first constant
        memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
        rect(0, 0, 8, 8, 0);
        present(6);
        rect(0, 0, 8, 8, 0);   // swap 6 is not dumped
        present(7);
    });
    EXPECT_NE(log.find("Morvo-hle-pipe: psframe armed for swap 5 (maxn 0)"), std::string::npos) << log;
    EXPECT_NE(log.find("Morvo-hle-pipe: psf #1 n=6 rt=1/"), std::string::npos) << log;
    EXPECT_NE(log.find("Morvo-hle-pipe: psf #2 n=6 rt=1/"), std::string::npos) << log;
    EXPECT_EQ(log.find("psf #3"), std::string::npos) << log;
    EXPECT_NE(log.find("Morvo-hle-pipe:   st0 rgb 00000000>00000 a 00000000>00000 c0=ff00ff00 c1=00000000"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Morvo-hle-pipe:   vsh 0000000000005151 slots="), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}
