// The push-buffer savestate section: its size, a save without push-buffer mode, the refusal of damaged
// fields, and what a load leaves for the draw layer's display (with the back end on this machine's
// driver and the validation layer on).
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pb_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_state.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/rec.h"
#include "tests/support/pbd_drain.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

const uint64_t k_section_v2 = 1 + HLE_PB_STATE_BYTES + HLE_PBD_STATE_BYTES_V2 + 8448;
// Version 3: the video mode and the CPU's frame buffer; version 4: the fog register.
const uint64_t k_section = k_section_v2 + 8 + 1 + 4 + 4;

struct Section {
    uint8_t active = 0;
    HlePbState pb{};
    HlePbdState pd{};
    HleKvState kv{};
    std::vector<uint8_t> tail;   // the arrays
};

std::vector<uint8_t> bytes(const Section &s, uint32_t version = HLE_PBD_STATE_VERSION)
{
    NcBuf b{};
    nc_buf_put(&b, &s.active, 1);
    NcBuf pb{};
    nc_rec_put(&pb, &nc_rec_HlePbState, &s.pb);
    nc_buf_put(&b, pb.data, nc_rec_stored_size(&nc_rec_HlePbState, version));   // the version-3 fields come last
    nc_buf_free(&pb);
    NcBuf full{};
    nc_rec_put(&full, &nc_rec_HlePbdState, &s.pd);
    nc_buf_put(&b, full.data, nc_rec_stored_size(&nc_rec_HlePbdState, version));   // later fields come last
    nc_buf_free(&full);
    nc_rec_put(&b, &nc_rec_HleKvState, &s.kv);
    nc_buf_put(&b, s.tail.data(), s.tail.size());
    std::vector<uint8_t> out(b.data, b.data + b.length);
    nc_buf_free(&b);
    return out;
}

bool load(const std::vector<uint8_t> &b, uint32_t version = HLE_PBD_STATE_VERSION)
{
    nc_state_fail_clear();
    NcRd rd = nc_rd_make(b.data(), b.size());
    return nc_pbd_state_load(&rd, version) && !rd.overrun;
}

void start()
{
    vk_layer_on();
    static uint8_t ram[2 << 20];
    hle_guestmem_init(ram, sizeof ram, 0);
    ASSERT_EQ(hle_gpu_start(), 0);
    ASSERT_TRUE(hle_pbd_start());
}

// A pitched A8R8G8B8 colour target of w x h (pitch w x 4) bound through the Kelvin registers.
void target(uint32_t w, uint32_t h)
{
    hle_pbd_method(0x0200, w << 16);
    hle_pbd_method(0x0204, h << 16);
    hle_pbd_method(0x020C, w * 4);
    hle_pbd_method(0x0210, 0x1000);
    hle_pbd_method(0x0208, 0x108);
}

}   // namespace

TEST(PbdState, ASaveOutOfPushBufferModeHoldsZerosAndLoadsIntoARunWithoutIt)
{
    EXPECT_EQ(nc_rec_stored_size(&nc_rec_HlePbState, 2), HLE_PB_STATE_BYTES);
    EXPECT_EQ(nc_rec_stored_size(&nc_rec_HlePbdState, 1), HLE_PBD_STATE_BYTES_V1);
    EXPECT_EQ(nc_rec_stored_size(&nc_rec_HlePbdState, 2), HLE_PBD_STATE_BYTES_V2);
    EXPECT_EQ(nc_rec_stored_size(&nc_rec_HlePbdState, 4), HLE_PBD_STATE_BYTES);
    EXPECT_EQ(nc_rec_stored_size(&nc_rec_HleKvState, 2), 8448u);
    ASSERT_FALSE(hle_pb_active());
    NcBuf b{};
    ASSERT_TRUE(nc_pbd_state_save(&b));
    std::vector<uint8_t> saved(b.data, b.data + b.length);
    nc_buf_free(&b);
    ASSERT_EQ(saved.size(), k_section);
    EXPECT_EQ(saved, std::vector<uint8_t>(k_section, 0));
    EXPECT_TRUE(load(saved));
    EXPECT_TRUE(load(bytes(Section{}, 2), 2));
    EXPECT_TRUE(load(bytes(Section{}, 1), 1));
}

// Each field that would index past a table or buffer of the decoder or the draw layer, a flag that is
// neither 0 nor 1, a section cut short, or one saved in another mode than this run's is refused; the
// largest values that fit load.
TEST(PbdState, DamagedFieldsAreRefused)
{
    struct Case {
        const char *what;
        std::function<void(Section &)> change;
        bool ok;
        const char *why;   // in the load's failure detail, or ""
    } cases[] = {
        {"largest that fit",
         [](Section &s) {
             s.pb.subch = 7;
             s.pb.method = 0x1FFC;
             s.pb.left = s.pb.count = 0x7FF;
             s.pb.error = 6;
             s.pd.nimm = 2;
             s.pd.ninl = 3;
             s.pd.nidx = 1;
             s.tail.resize(2 * 256 + 3 * 4 + 4 + 4);   // and a word of edge flags
         },
         true, ""},
        {"subchannel 8", [](Section &s) { s.pb.subch = 8; }, false, "subchannel 8"},
        {"method past the last", [](Section &s) { s.pb.method = 0x2000; }, false, "method 00002000"},
        {"method between words", [](Section &s) { s.pb.method = 0x1FFE; }, false, "method 00001ffe"},
        {"more left than the count", [](Section &s) { s.pb.left = 3, s.pb.count = 2; }, false, "3 of 2 words left"},
        {"count past 11 bits", [](Section &s) { s.pb.left = 0, s.pb.count = 0x800; }, false, "0 of 2048"},
        {"unknown error", [](Section &s) { s.pb.error = 7; }, false, "error 7"},
        {"negative error", [](Section &s) { s.pb.error = -1; }, false, "error -1"},
        {"decoder flag 2", [](Section &s) { s.pb.flip_wait = 2; }, false, ""},
        {"draw-layer flag 2", [](Section &s) { s.pd.in_draw = 2; }, false, ""},
        {"active byte 2", [](Section &s) { s.active = 2; }, false, ""},
        {"immediate vertices", [](Section &s) { s.pd.nimm = 0x10000; }, false, "immediate vertices"},
        {"inline words", [](Section &s) { s.pd.ninl = 0x100001; }, false, "inline words"},
        {"indices", [](Section &s) { s.pd.nidx = 0x100001; }, false, "indices"},
        {"indices cut short", [](Section &s) { s.pd.nidx = 2, s.tail.resize(4); }, false, ""},
        {"edge flags cut short", [](Section &s) { s.pd.nimm = 1, s.tail.resize(256); }, false, ""},
        {"saved in push-buffer mode", [](Section &s) { s.active = 1; }, false, "saved in push-buffer mode"},
    };
    for (const Case &c : cases) {
        Section s;
        c.change(s);
        std::string err = capture_stderr([&] { EXPECT_EQ(load(bytes(s)), c.ok) << c.what; });
        EXPECT_NE(std::string(nc_state_fail_text()).find(c.why), std::string::npos)
            << c.what << ": " << nc_state_fail_text();
        if (s.active == 1) {
            EXPECT_NE(err.find("savestate: saved in push-buffer mode, this run out of it"), std::string::npos) << err;
        }
    }
    std::vector<uint8_t> whole = bytes(Section{});
    whole.pop_back();
    EXPECT_FALSE(load(whole));
}

// A version-2 section's display size sizes the device even when a small target comes first, and a save
// before the device keeps it (as it keeps the fog register).
TEST(PbdState, TheSavedDisplaySizesTheDeviceAndASaveBeforeItKeepsIt)
{
    start();
    HlePbdState in{};
    in.disp_w = 640;
    in.disp_h = 480;
    in.swaps = 7;
    in.fog_carry = 0.625f;
    ASSERT_TRUE(hle_pbd_state_set(&in, nullptr, nullptr, nullptr));
    HlePbdState again;
    const uint8_t *imm;
    const uint32_t *inl, *idx;
    hle_pbd_state_get(&again, &imm, &inl, &idx);
    EXPECT_EQ(again.disp_w * 10000 + again.disp_h, 6400480u);
    EXPECT_EQ(again.swaps, 7u);
    EXPECT_EQ(again.fog_carry, 0.625f);
    std::string err = capture_stderr([] {
        target(64, 64);
        pbd_sync_rt();
    });
    EXPECT_NE(err.find("device 640x480\n"), std::string::npos) << err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// A version-1 section has no display size: the device takes the first target's, and the first swap
// takes the display size from the frame it swaps.
TEST(PbdState, AVersion1SectionLeavesTheDisplaySizeToTheFirstSwap)
{
    start();
    Section v1;
    v1.pd.disp_w = 320;
    v1.pd.disp_h = 240;
    std::vector<uint8_t> b = bytes(v1, 1);
    NcRd rd = nc_rd_make(b.data() + 1 + HLE_PB_STATE_BYTES, HLE_PBD_STATE_BYTES_V1);
    HlePbdState old{};
    nc_rec_get(&rd, &nc_rec_HlePbdState, &old, 1);
    EXPECT_EQ(old.disp_w + old.disp_h, 0u);
    ASSERT_TRUE(hle_pbd_state_set(&old, nullptr, nullptr, nullptr));
    uint32_t w, h;
    bool moded;
    EXPECT_FALSE(pbd_saved_display(&w, &h, &moded));
    std::string err = capture_stderr([] {
        target(64, 64);
        pbd_sync_rt();
        target(640, 480);
        hle_pbd_method(0x012C, 0);
        pbd_drain();
    });
    EXPECT_NE(err.find("device 64x64\n"), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: display 640x480 from the first frame swapped (was 64x64, the first target bound)"),
              std::string::npos)
        << err;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Saved inside a begin/end pair: the restored mirror gives the targets, and the pending end draws the
// vertices collected before the save, counted on from the saved number of draws.
TEST(PbdState, ADrawOpenAtTheSaveEndsWithItsVerticesAfterTheLoad)
{
    start();
    static HlePbdState in{};
    in.r[0x0200 / 4] = 64u << 16;
    in.r[0x0204 / 4] = 64u << 16;
    in.r[0x020C / 4] = 256;
    in.r[0x0210 / 4] = 0x1000;
    in.r[0x0208 / 4] = 0x108;
    in.in_draw = 1;
    in.prim = 5;   // triangles
    in.nimm = 3;
    in.draws = 41;
    std::vector<float> imm(3 * HLE_VTX_IMM_BYTES / 4);
    const float at[3][2] = {{0, 0}, {64, 0}, {0, 64}};
    for (int i = 0; i < 3; i++) {
        float *v = &imm[i * HLE_VTX_IMM_BYTES / 4];
        v[0] = at[i][0];
        v[1] = at[i][1];
        v[3] = 1;
    }
    // The first vertex's edge flag was clear; bits past the three vertices are dropped.
    const uint32_t edge[1] = {0xFFFFFFF9u};
    ASSERT_TRUE(hle_pbd_state_set(&in, (const uint8_t *)imm.data(), nullptr, nullptr, edge));
    EXPECT_EQ(pbd_vtx()->nedge_off, 1u);
    EXPECT_EQ(pbd_vtx()->edge_off[0], 1u);
    hle_pbd_method(0x17FC, 0);
    pbd_drain();
    uint64_t draws, ff, skipped, textures;
    hle_pbd_draw_counts(&draws, &ff, &skipped, &textures);
    EXPECT_EQ(draws, 42u);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}
