// Frame buffers drawn by the CPU, in guest programs: a program that never uses the GPU shows what it
// writes into the display mode's frame buffer, in every format a video mode allows, through the palette's
// gamma ramp, at each display start it moves to, and again when it writes the buffer on screen; a
// program that renders with the GPU and writes text with the CPU into the same target shows both.
// Checked in the automation's pictures; the validation layer stays quiet.
#include "tests/support/guest_resume.h"
#include "tests/support/guest_shot.h"

namespace {

struct Shot {
    const char *name;
    std::vector<ShotProbe> probes;
};

// Quadrant colours (0xRRGGBB as shown) probed at their middles and next to the borders between them, where
// a wrong pitch or pixel size would shear or shift the rows.
std::vector<ShotProbe> quadrants(uint32_t tl, uint32_t tr, uint32_t bl, uint32_t br, int tol = 2)
{
    return {{"top left", 160, 120, tl, tol},     {"top left, at the border", 310, 10, tl, tol},
            {"top left, low", 10, 230, tl, tol}, {"top right", 480, 120, tr, tol},
            {"top right, at the border", 330, 10, tr, tol}, {"bottom left", 160, 360, bl, tol},
            {"bottom left, high", 10, 250, bl, tol},        {"bottom right", 480, 360, br, tol},
            {"bottom right, far corner", 630, 470, br, tol}};
}

void check_shots(GuestShots &g, const std::vector<Shot> &shots)
{
    for (const Shot &s : shots) {
        SCOPED_TRACE(s.name);
        ShotPicture p = g.shot(s.name, s.probes);
        ASSERT_TRUE(p.ok()) << g.err();
        EXPECT_EQ(shot_check(p, s.probes), "") << g.err();
    }
}

}  // namespace

TEST(CpuFbGuest, TheFrameBufferTheCpuDrawsIsShownInEachFormatAtEachDisplayStart)
{
    GuestShots g(OMBRIX_GUEST_CPUFB_ISO);
    // 5- and 6-bit fields come out as c x 255 / 31 (or 63): 24 -> 197, 16 -> 132, 8 -> 66, 32 of 63 -> 130.
    const std::vector<ShotProbe> rgb32 = quadrants(0xFF0000, 0x00FF00, 0x0000FF, 0xC08040);
    std::vector<ShotProbe> written = rgb32;
    for (ShotProbe &q : written)
        if (std::string(q.what).rfind("top left", 0) == 0)
            q.rgb = 0xFFFFFF;
    check_shots(g, {
                       {"r5g6b5", quadrants(0xFF0000, 0x00FF00, 0x0000FF, 0xC58242, 3)},
                       {"x1r5g5b5", quadrants(0xFF0000, 0x00FF00, 0x0000FF, 0xC58442, 3)},
                       {"a8r8g8b8", rgb32},
                       {"x8r8g8b8", rgb32},
                       // Red inverted, green halved, blue as it is.
                       {"gamma", quadrants(0x000000, 0xFF7F00, 0xFF00FF, 0x3F4040)},
                       {"start_b", {{"left half", 160, 240, 0xFFFF00}, {"right half", 480, 240, 0x00FFFF}}},
                       {"start_a", rgb32},
                       {"written", written},
                       {"unfit", written},
                       {"outside", written},
                   });
    std::string log = g.err();
    EXPECT_NE(log.find(" 640x480 format 11: the title draws it with the CPU (no GPU device), shown as written"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": no video mode it fits (pitch 1000 format 1e): not shown"), std::string::npos) << log;
    EXPECT_NE(log.find("frame buffer 03f00000: 1228800 bytes reach past guest RAM: not shown"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("no render target there"), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(CpuFbGuest, TextTheCpuWritesOverAGpuFrameIsShownWithIt)
{
    GuestShots g(OMBRIX_GUEST_CPUMIX_ISO);
    // Text columns 40-47 of every 12 are written; 48-51 are a gap.
    auto frame = [](int text_y, uint32_t bg, uint32_t quad) {
        return std::vector<ShotProbe>{{"text", 44, text_y, 0xFFFFFF},
                                      {"between two characters", 50, text_y, bg},
                                      {"background", 200, 200, bg},
                                      {"quad", 400, 320, quad}};
    };
    check_shots(g, {
                       {"before_swap", frame(48, 0x204060, 0xE08020)},
                       {"after_swap", frame(108, 0x402060, 0x20E080)},
                       {"paced", frame(168, 0x603020, 0x2080E0)},
                   });
    EXPECT_TRUE(g.child->wait_for("shot: paced taken")) << g.err();
    EXPECT_EQ(vk_layer_errors(), "");
}

// A program that drew its frame buffer with the CPU and never writes it again shows the same picture
// after a state saved while it naps is loaded: the loaded run's renderer shows the buffer at once.
TEST(CpuFbGuest, AStateSavedOverAFrameTheCpuDrewShowsItAgainWhenLoaded)
{
    ResumeDir place("cpukeep");
    const std::string &dir = place.path, hdd = dir + "/hdd", granted = hdd + "/Partition1/shot_kept";
    mkdir(hdd.c_str(), 0755);
    mkdir((hdd + "/Partition1").c_str(), 0755);
    host_write(granted, "");   // the saving run, in console mode, goes past its picture at once
    GuestRun saved = guest_save_at(OMBRIX_GUEST_CPUKEEP_ISO, dir, {50});
    const std::string state = guest_state(dir, 50);
    ASSERT_TRUE(guest_saved(saved, state)) << saved.err;
    unlink(granted.c_str());
    GuestShots g(OMBRIX_GUEST_CPUKEEP_ISO, {"loadstate=" + state, "hdd=" + hdd});
    check_shots(g, {{"kept", quadrants(0xFF0000, 0x00FF00, 0x0000FF, 0xC08040)}});
}
