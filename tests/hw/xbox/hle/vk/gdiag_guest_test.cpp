// The renderer's debugging switches in a running title (tests/guest/gpu/gdiag.c): each run switches some
// on through the environment (a property's "DEBUG_MORVO_" name or its own variable) and checks the picture
// they leave and the lines they log. Without any switch the picture is the title's and none of the lines
// appear.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>
#include <xxhash.h>

#include "tests/guest/gpu/gdiag_prog.h"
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
    std::vector<std::string> once;    // texts the log holds exactly once
    std::vector<std::string> patterns = {};   // lines the log holds (regular expressions)
};

std::string hex16(uint64_t v)
{
    char b[20];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
    return b;
}

// The hash of the first quad's program, as the front end names it.
std::string prog_a()
{
    return hex16(XXH3_64bits(k_gdiag_prog, sizeof k_gdiag_prog));
}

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
    for (const std::string &pat : r.patterns)
        for (int i = 0; i < 300 && !std::regex_search(g.err(), std::regex(pat)); i++)
            usleep(100000);
    if (keep_drawing)
        host_write(g.hdd + "/Partition1/shot_stop", "");
    EXPECT_TRUE(g.child->wait_for("guest: main returned 0")) << g.err();
    std::string log = g.err();
    for (const std::string &pat : r.patterns)
        EXPECT_TRUE(std::regex_search(log, std::regex(pat))) << pat << "\n" << log;
    for (const std::string &line : r.once) {
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "twice: " << line;
    }
    for (const std::string &e : r.env)
        unsetenv(e.substr(0, e.find('=')).c_str());
    EXPECT_EQ(vk_layer_errors(), "");
}

}   // namespace

TEST(GdiagGuest, EachCutTakesTheDrawsOutOfThePictureAndSaysWhat)
{
    const SwitchRun runs[] = {
        {"frag", {"DEBUG_MORVO_GPUCUT=frag"}, nothing_drawn(), {}, {"gpu cut: draws scissored to a pixel\n"}},
        {"draw", {"DEBUG_MORVO_GPUCUT=draw"}, nothing_drawn(), {}, {"gpu cut: no draws, the state alone\n"}},
        {"pass", {"DEBUG_MORVO_GPUCUT=pass"}, nothing_drawn(), {}, {"gpu cut: the passes alone\n"}},
        {"tri", {"DEBUG_MORVO_GPUCUT=tri"}, nothing_drawn(), {}, {"gpu cut: 3-vertex draws scissored to a pixel\n"}},
    };
    for (const SwitchRun &r : runs)
        check(r, false);
}

TEST(GdiagGuest, SkipListsAndDebugFlagsChangeThePictureAndTheTokensAreLoggedOnce)
{
    const std::string a = prog_a();
    Probes no_a, flags_21, flags_18;
    no_a.a = k_bg;
    flags_21.c = 0xFF00FF;   // culling off
    flags_21.d = 0xFFFF00;   // stencil test off; the red quad is still in front
    flags_18.a = 0x00C000;   // fog off
    flags_18.e = 0xFFFF00;   // no depth test under the stencil test: the far quad over the near one
    const SwitchRun runs[] = {
        {"skip property", {"DEBUG_MORVO_SKIPVSH=" + a}, no_a, {}, {"Morvo-hle-pipe: skipvsh: " + a + "\n"}},
        {"skip list", {"MORVO_HLE_SKIPVSH=0," + a + "/4/0"}, no_a, {}, {}},
        {"skip list of other counts and alpha tests",
         {"MORVO_HLE_SKIPVSH=" + a + "/4/1," + a + "/5"},
         Probes(),
         {},
         {}},
        {"flags 0x21", {"MORVO_HLE_DBGFLAGS=0x21"}, flags_21, {}, {}},
        {"flags 18", {"MORVO_HLE_DBGFLAGS=18"}, flags_18, {}, {}},
        {"vtok",
         {"DEBUG_MORVO_VTOK=" + a},
         Probes(),
         {},
         {"Morvo-hle-pipe: vtok " + a + " slots=3\n",
          "Morvo-hle-pipe:   vtok 2: 00000000 00200a1b 08000000 0000f829\n"}},
    };
    for (const SwitchRun &r : runs)
        check(r, false);
}

TEST(GdiagGuest, TheDumpedSwapLogsFogAndTexturesAndPointDrawsAreLogged)
{
    const SwitchRun run = {"dump",
                           {"MORVO_HLE_PSFRAME=1", "MORVO_HLE_PSLOG=1"},
                           Probes(),
                           {"Morvo-hle-pipe: points: n=3 fvf=0x0 prog=1 psh=1 sprite=0 "},
                           {"Morvo-hle-pipe:   fog: table mode 1 start 0 end 0 density 0.693147 colour ffffffff "
                            "(key 2)\n",
                            "Morvo-hle-pipe:   t0 tex xfmt=0x6 4x4x1 lv=1 f="}};
    check(run, false);
}

// With profiling, the GPU's time of the command buffers and of the frame's passes is reported once a
// second while the title draws, beside the render thread's busy time and its submits; with timestamps
// off for the driver, that is said once.
TEST(GdiagGuest, GpuTimesOfCommandBuffersAndPassesAreReportedEverySecond)
{
    const SwitchRun timed = {"timestamps",
                             {"MORVO_HLE_PROF=1"},
                             Probes(),
                             {"Morvo-hle-prof: gpu=", "Morvo-hle-prof: pass #0: ",
                              " 640x480 fmt 44 +depth cleared | draws "},
                             {},
                             // Swaps end passes every second; under load an upload or a submit may end some too.
                             {"Morvo-hle-prof: back=[0-9.]+ms\\([1-9][0-9]*\\) submit=[0-9.]+ms\\([1-9]",
                              "Morvo-hle-prof: passes ended per s, by why:[^\\n]* swap "}};
    check(timed, true);
    const SwitchRun untimed = {
        "no timestamps",
        {"MORVO_HLE_PROF=1", "MORVO_HLE_QUIRKS=+no_timestamps"},
        Probes(),
        {},
        {"Morvo-hle-prof: gpu time: timestamps are off for this driver (quirk no_timestamps); GPU times are not "
         "reported\n"}};
    check(untimed, false);
}

TEST(GdiagGuest, WithoutSwitchesThePictureIsTheTitlesAndNothingIsLogged)
{
    GuestShots g(OMBRIX_GUEST_GDIAG_ISO, {}, {"shot_stop"});
    std::vector<ShotProbe> probes = Probes().list();
    ShotPicture p = g.shot("frame", probes);
    EXPECT_EQ(shot_check(p, probes), "") << g.err();
    EXPECT_TRUE(g.child->wait_for("guest: main returned 0")) << g.err();
    std::string log = g.err();
    for (const char *line : {"gpu cut", "fb fetch barriers", "vis: visall", "skipvsh", "vtok", "points:", "psf #",
                             "Morvo-hle-prof"})
        EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}
