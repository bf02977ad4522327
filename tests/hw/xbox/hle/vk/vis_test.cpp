// Visibility tests of the renderer: occlusion counts of drawn pixels between op_vis_begin and
// op_vis_report, summed over passes, divided by the sample scale, written into guest RAM as NV2A reports
// once the GPU finished, and what happens when the renderer is far ahead of the GPU. The ring is filled
// as the front end fills it. Each test runs in its own process, with the validation layer on.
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
#include "native/core/props.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vsh_asm.h"
#include "tests/support/wait.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

uint8_t g_ram[1 << 20];
const uint32_t W = 64, H = 64;
const uint32_t REPORTS = 0x8000;   // guest address of the first report; 16 bytes each
const uint32_t CONST_OFF = 0x100000, VB_OFF = 0x110000;

template <class T> T *rec(uint16_t op, uint32_t extra = 0)
{
    return (T *)hle_fe_begin(op, sizeof(T) + extra);
}

struct Vtx {
    float x, y, z, w;
    uint32_t argb;
    uint32_t pad[3];
};

// The back end on a 64 x 64 colour target, with a pass-through vertex program; its hash.
uint64_t start()
{
    vk_layer_on();
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    EXPECT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
    *rec<HleSurfaceDef>(op_surface_define) = {1, 6, W, H, 0x1000, W * 4, 0, 0, 1, 1, 0, 0};
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    HleDrawState s{};
    s.s[67] = 0x01010101;   // every channel written
    s.s[146] = 0x900;
    memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
    memset((uint8_t *)g_harena.mapped + CONST_OFF, 0, HLE_VSH_CONST_BYTES);
    std::vector<uint32_t> w;
    std::string err;
    EXPECT_TRUE(vsh_asm("MOV oPos, v0\nMOV oD0, v3\n", &w, &err)) << err;
    uint32_t n = (uint32_t)(w.size() / 4);
    HleVertexProgramCmd *p = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 16 * n);
    p->hash = 0x5151;
    p->count = n;
    memcpy(p->tokens, w.data(), w.size() * 4);
    return p->hash;
}

// A rectangle of guest pixels [x0, x1) x [y0, y1) as two triangles; slot picks its vertex space.
void rect(uint64_t prog, float x0, float y0, float x1, float y1, uint32_t slot = 0)
{
    Vtx v[6] = {{x0, y0, 0, 1, ~0u}, {x1, y0, 0, 1, ~0u}, {x0, y1, 0, 1, ~0u},
                {x1, y0, 0, 1, ~0u}, {x1, y1, 0, 1, ~0u}, {x0, y1, 0, 1, ~0u}};
    uint32_t at = VB_OFF + slot * sizeof v;   // each draw its own: none runs before the submit
    memcpy((uint8_t *)g_harena.mapped + at, v, sizeof v);
    HleDrawCmd d{};
    d.topology = 3;
    d.count = 6;
    d.index_off = HLE_DRAW_NO_INDEX;
    d.program_hash = prog;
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

// As a game opens a test: the count cleared, then counting on.
void vis_begin()
{
    hle_fe_begin(op_vis_clear, 0);
    hle_fe_begin(op_vis_begin, 0);
}

void vis_report(uint32_t n, uint32_t sample_scale = 1)
{
    *rec<HleVisReportCmd>(op_vis_report) = {0xFFFFFFFFu, sample_scale, REPORTS + 16 * n, 0, hle_fe_last_value() + 1};
}

// A pass end without a submit: the targets change and change back.
void end_pass()
{
    *rec<HleBindTargetsCmd>(op_bind_targets) = {0, 0};
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
}

void submit_and_wait()
{
    uint64_t v = hle_fe_next_value();
    rec<HleSubmitCmd>(op_submit)->value = v;
    hle_fe_commit();
    hle_tl_wait(v);
}

struct Report {
    uint64_t time;
    uint32_t value, zero;
};

Report report(uint32_t n)
{
    Report r;
    memcpy(&r, g_ram + REPORTS + 16 * n, sizeof r);
    return r;
}

// The renderer writes reports on its own thread after the GPU finished: waits up to 5 s for report n.
Report await(uint32_t n)
{
    wait_until([&] { return report(n).time == HLE_VIS_MARKER; });
    return report(n);
}

}   // namespace

TEST(VkVis, ReportsCountDrawnPixelsSummedOverPassesAndDividedByTheSampleScale)
{
    uint64_t prog = start();
    vis_begin();
    rect(prog, 0, 0, 32, 64);   // the left half of the target
    vis_report(0);
    vis_begin();   // nothing drawn
    vis_report(1);
    vis_begin();   // three passes: 16 x 16, 8 x 8 and 4 x 4 pixels
    rect(prog, 0, 0, 16, 16, 1);
    end_pass();
    rect(prog, 40, 40, 48, 48, 2);
    end_pass();
    rect(prog, 60, 0, 64, 4, 3);
    vis_report(2);
    vis_begin();   // 2048 samples over a sample scale of 4
    rect(prog, 32, 0, 64, 64, 4);
    vis_report(3, 4);
    submit_and_wait();
    const uint32_t want[] = {2048, 0, 256 + 64 + 16, 512};
    for (uint32_t n = 0; n < 4; n++) {
        Report r = await(n);
        EXPECT_EQ(r.time, HLE_VIS_MARKER) << n;
        EXPECT_EQ(r.value, want[n]) << n;
        EXPECT_EQ(r.zero, 0u) << n;
    }
    EXPECT_EQ(hle_vis_stats().reported, 4u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// The count runs from its clear while counting is on: a report leaves it running, counting off keeps it
// (draws then are not counted), on again adds to it, and only a clear starts it again from 0.
TEST(VkVis, TheCountRunsFromItsClearAcrossReports)
{
    uint64_t prog = start();
    vis_begin();
    rect(prog, 0, 0, 32, 64, 0);   // 2048
    vis_report(0);
    rect(prog, 0, 0, 16, 16, 1);   // 256 more
    end_pass();
    rect(prog, 40, 40, 48, 48, 2);   // 64 more, in another pass
    hle_fe_begin(op_vis_end, 0);
    rect(prog, 0, 0, 64, 64, 3);   // not counted
    vis_report(1);
    hle_fe_begin(op_vis_begin, 0);
    rect(prog, 60, 0, 64, 4, 4);   // 16 more
    vis_report(2);
    hle_fe_begin(op_vis_clear, 0);
    rect(prog, 0, 0, 2, 2, 5);   // 4 from the clear
    vis_report(3);
    submit_and_wait();
    const uint32_t want[] = {2048, 2048 + 256 + 64, 2048 + 256 + 64 + 16, 4};
    for (uint32_t n = 0; n < 4; n++)
        EXPECT_EQ(await(n).value, want[n]) << n;
    EXPECT_EQ(vk_layer_errors(), "");
}

// More tests than the pending table holds while no submit carries them: the one past the table is
// reported occluded at once (logged once), and once every query slot is taken, a slot a pending test
// still holds is not reset for a new query: the first test keeps its own count.
TEST(VkVis, ARendererFarAheadOfTheGpuKeepsEveryPendingCountItsOwn)
{
    uint64_t prog = start();
    const uint32_t tests = HLE_VIS_QUERIES + 2;
    std::string log = capture_stderr([&] {
        for (uint32_t n = 0; n < tests; n++) {
            vis_begin();
            rect(prog, 0, 0, n == 0 ? 8 : 1, 1 + n % 8, n);
            vis_report(n);
            if (n == HLE_VIS_PENDING) {
                hle_fe_commit();
                Report r = await(HLE_VIS_PENDING);
                EXPECT_EQ(r.time, HLE_VIS_MARKER);
                EXPECT_EQ(r.value, 0u) << "the test past the pending table reports occluded";
            }
        }
        submit_and_wait();
        await(0);
    });
    EXPECT_EQ(report(0).value, 8u) << "the first test's own count";
    EXPECT_EQ(await(1).value, 2u);
    EXPECT_EQ(await(HLE_VIS_PENDING - 1).value, 1u + (HLE_VIS_PENDING - 1) % 8);
    const std::string line = "vis: 1024 tests pending, index 4294967295 reported occluded";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("tests pending", at + line.size()), std::string::npos) << "logged once";
    HleVisStats st = hle_vis_stats();
    EXPECT_EQ(st.occluded, tests - HLE_VIS_PENDING);
    EXPECT_GE(st.uncounted, 1u) << "the slot of the first test was not taken";
    EXPECT_EQ(vk_layer_errors(), "");
}

// The visibility switches as properties, read at the swaps' poll: "visall" makes every report the whole
// 640 x 480 and logs the change; "vislog", once changed, logs that many records (with their own counts)
// as they are reaped. Set back, the reports carry the counts again.
TEST(VkVis, ThePropertiesReadAtASwapReportEverythingVisibleAndLogTheNextRecords)
{
    nc_props_init(testing::TempDir().c_str(), nullptr);
    nc_win_prop_set("debug.morvo.visall", "1");
    uint64_t prog = start();
    uint32_t swap = 0;   // swaps of nothing shown: no display slots were made
    auto present = [&] {
        uint64_t v = hle_fe_next_value();
        *rec<HlePresentCmd>(op_present) = {v, ++swap, 1, -1, 0, 0, 0};
        hle_fe_commit();
        hle_tl_wait(v);
    };
    std::string log = capture_stderr([&] { present(); });
    EXPECT_NE(log.find("vis: visall=1\n"), std::string::npos) << log;
    nc_win_prop_set("debug.morvo.vislog", "2");
    for (int i = 0; i < 3; i++)   // the next poll is three swaps on
        present();
    log = capture_stderr([&] {
        for (uint32_t n = 0; n < 3; n++) {
            vis_begin();
            rect(prog, 0, 0, 8, 8, n);
            vis_report(n);
        }
        submit_and_wait();
        await(2);
    });
    for (uint32_t n = 0; n < 3; n++)
        EXPECT_EQ(report(n).value, 307200u) << n;
    size_t logged = 0;
    for (size_t at = 0; (at = log.find("vis index 4294967295: 64 (parts 1, div 1, ", at)) != std::string::npos; at++)
        logged++;
    EXPECT_EQ(logged, 2u) << log;
    nc_win_prop_set("debug.morvo.visall", "0");
    log = capture_stderr([&] {
        for (int i = 0; i < 3; i++)
            present();
    });
    EXPECT_NE(log.find("vis: visall=0\n"), std::string::npos) << log;
    vis_begin();
    rect(prog, 0, 0, 8, 8, 3);
    vis_report(3);
    submit_and_wait();
    EXPECT_EQ(await(3).value, 64u);
    EXPECT_EQ(vk_layer_errors(), "");
}
