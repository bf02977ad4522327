// The renderer's debugging switches in a running title (tests/guest/gpu/gdiag.c): each run switches some
// on through the environment (a property's "DEBUG_MORVO_" name or its own variable) and checks the picture
// they leave and the lines they log. Without any switch the picture is the title's and none of the lines
// appear.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/guest_shot.h"

namespace {

const uint32_t k_bg = 0x202020;

struct Probes {
    uint32_t a = 0x80E080;     // green mixed half with white fog
    uint32_t b = 0x0000FF;
    uint32_t c = k_bg;         // culled
    uint32_t d = k_bg;         // its stencil test never passes
    uint32_t e = 0xFF0000;     // the near quad; the far one fails the depth test
    uint32_t g = 0x3080C0;     // textured

    std::vector<ShotProbe> list() const
    {
        return {{"A", 90, 90, a, 4}, {"B", 230, 90, b},  {"C", 370, 90, c},
                {"D", 510, 90, d},   {"E", 90, 250, e},  {"G", 230, 250, g},
                {"field", 600, 400, k_bg}};
    }
};

Probes nothing_drawn()
{
    Probes p;
    p.a = p.b = p.e = p.g = k_bg;
    return p;
}

struct SwitchRun {
    const char *what;
    std::vector<std::string> env;     // "NAME=value"
    Probes want;
    std::vector<std::string> lines;   // texts the log holds
};

// Waits for the picture with the switches set, checks it and the log; keep_drawing: the title goes on
// swapping frames until the lines are there.
void check(const SwitchRun &r, bool keep_drawing)
{
    SCOPED_TRACE(r.what);
    for (const std::string &e : r.env)
        setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    std::vector<std::string> stop;
    if (!keep_drawing)
        stop.push_back("shot_stop");
    GuestShots g(OMBRIX_GUEST_GDIAG_ISO, {}, stop);
    std::vector<ShotProbe> probes = r.want.list();
    ShotPicture p = g.shot("frame", probes);
    EXPECT_EQ(shot_check(p, probes), "") << g.err();
    for (const std::string &line : r.lines)
        EXPECT_TRUE(g.child->wait_for(line, 30000)) << line << "\n" << g.err();
    if (keep_drawing)
        host_write(g.hdd + "/Partition1/shot_stop", "");
    EXPECT_TRUE(g.child->wait_for("guest: main returned 0")) << g.err();
    for (const std::string &e : r.env)
        unsetenv(e.substr(0, e.find('=')).c_str());
    EXPECT_EQ(vk_layer_errors(), "");
}

}   // namespace

TEST(GdiagGuest, EachCutTakesTheDrawsOutOfThePictureAndSaysWhat)
{
    const SwitchRun runs[] = {
        {"frag", {"DEBUG_MORVO_GPUCUT=frag"}, nothing_drawn(), {"gpu cut: draws scissored to a pixel\n"}},
        {"draw", {"DEBUG_MORVO_GPUCUT=draw"}, nothing_drawn(), {"gpu cut: no draws, the state alone\n"}},
        {"pass", {"DEBUG_MORVO_GPUCUT=pass"}, nothing_drawn(), {"gpu cut: the passes alone\n"}},
        {"tri", {"DEBUG_MORVO_GPUCUT=tri"}, nothing_drawn(), {"gpu cut: 3-vertex draws scissored to a pixel\n"}},
    };
    for (const SwitchRun &r : runs)
        check(r, false);
}

TEST(GdiagGuest, WithoutSwitchesThePictureIsTheTitlesAndNothingIsLogged)
{
    GuestShots g(OMBRIX_GUEST_GDIAG_ISO, {}, {"shot_stop"});
    std::vector<ShotProbe> probes = Probes().list();
    ShotPicture p = g.shot("frame", probes);
    EXPECT_EQ(shot_check(p, probes), "") << g.err();
    EXPECT_TRUE(g.child->wait_for("guest: main returned 0")) << g.err();
    std::string log = g.err();
    for (const char *line : {"gpu cut", "fb fetch barriers", "vis: visall"})
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}
