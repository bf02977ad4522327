// A guest program run twice with the same cache folder: the second run builds every pipeline of the
// record file from the SPIR-V files (and the pipeline cache) before its first frame, compiles no shader,
// builds nothing while it draws, and shows the same pictures.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/guest_shot.h"
#include "tests/support/settings_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

struct Shot {
    const char *name;
    std::vector<ShotProbe> probes;   // enough to know the picture is the guest's, not the frame before
};

const Shot k_shots[] = {
    {"ff", {{"lit", 60, 60, 0xFF8040}}},
    {"vp", {{"vertex program", 40, 40, 0x69AF70, 3}}},
    {"rc", {{"combiners", 60, 60, 0xA47219, 3}}},
    {"depth", {{"depth and blending", 380, 60, 0x80007F, 3}}},
    {"tex", {{"texture", 120, 120, 0x3080C0}}},
};

// Pipeline build lines of a log: "pipeline <hash> ... ok in ..." with or without " from the cache".
int count_builds(const std::string &log, bool from_cache)
{
    static const std::regex k_line("pipeline [0-9a-f]{16} fvf=[^\n]* ok in [^\n]*\\)( from the cache)?\n");
    int n = 0;
    for (std::sregex_iterator i(log.begin(), log.end(), k_line), e; i != e; ++i)
        n += (*i)[1].matched == from_cache;
    return n;
}

}   // namespace

TEST(PipeGuest, ASecondRunPrebuildsEveryPipelineFromTheCachesBeforeItsFirstFrameAndDrawsTheSamePictures)
{
    test_env("MORVO_NATIVE_BASE", (testing::TempDir() + "pipe-guest-" + std::to_string(getpid())).c_str());
    std::vector<ShotPicture> pics[2];
    std::string logs[2];
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run ? "warm" : "cold");
        GuestShots g(OMBRIX_GUEST_DRAWSTATE_ISO);
        for (const Shot &s : k_shots) {
            ShotPicture p = g.shot(s.name, s.probes);
            ASSERT_TRUE(p.ok()) << s.name << "\n" << g.err();
            EXPECT_EQ(shot_check(p, s.probes), "") << s.name;
            pics[run].push_back(p);
        }
        logs[run] = g.err();
        EXPECT_EQ(vk_layer_errors(), "");
    }
    EXPECT_NE(logs[0].find("pipeline record "), std::string::npos);

    const std::string &warm = logs[1];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(warm, m, std::regex("pipeline record [^\n]*: read, ([0-9]+) pipelines")));
    int recorded = std::stoi(m[1]);
    EXPECT_EQ(recorded, count_builds(logs[0], false)) << "every pipeline of the first run was recorded";
    EXPECT_NE(warm.find("prebuild: " + std::to_string(recorded) + " of " + std::to_string(recorded) +
                        " recorded pipelines"),
              std::string::npos)
        << warm;
    ASSERT_TRUE(std::regex_search(warm, m, std::regex("prebuild: shaders from the cache ([0-9]+), compiled 0\n")))
        << warm;
    EXPECT_GE(std::stoi(m[1]), 2 * recorded) << "both stages of every pipeline";
    // Every pipeline was built by the prebuild, before the first frame; none afterwards. (A driver whose
    // pipeline cache keeps nothing still links them, but from cached shaders.)
    size_t prebuild = warm.find("prebuild: ");
    ASSERT_NE(prebuild, std::string::npos);
    EXPECT_LT(prebuild, warm.find("shot: ff ready"));
    EXPECT_EQ(count_builds(warm.substr(0, prebuild), false) + count_builds(warm.substr(0, prebuild), true), recorded);
    EXPECT_EQ(count_builds(warm.substr(prebuild), false) + count_builds(warm.substr(prebuild), true), 0)
        << warm.substr(prebuild);
    for (size_t i = 0; i < pics[0].size(); i++)
        EXPECT_TRUE(pics[0][i].bytes == pics[1][i].bytes) << k_shots[i].name << ": the pictures differ";
}

// With asynchronous builds, a new pipeline for a target drawn in the frames just before is left to the
// workers: its draw is skipped rather than waited for, and the workers' pipeline arrives later. A target
// drawn for the first time gets its pipeline built at once, so a first picture is complete.
TEST(PipeGuest, WithAsynchronousBuildsADrawOnATargetInPlayIsSkippedWhileItsPipelineBuilds)
{
    test_env("MORVO_NATIVE_BASE", (testing::TempDir() + "pipe-async-" + std::to_string(getpid())).c_str());
    GuestShots g(OMBRIX_GUEST_DRAWSTATE_ISO, {"asyncpipe=1"});
    ShotPicture p = g.shot(k_shots[0].name, k_shots[0].probes);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, k_shots[0].probes), "") << "a new target's pipeline is built at once";
    for (size_t i = 1; i < std::size(k_shots); i++)
        g.shot(k_shots[i].name);
    EXPECT_TRUE(g.child->wait_for("draw dropped (pipeline being built)")) << g.err();
    std::string log = g.err();
    EXPECT_NE(log.find("pipelines: asynchronous on, prebuild on"), std::string::npos);
    // The skipped draw's pipeline was built off the render thread and handed back: the log names it
    // after the skip, and no build failed.
    size_t skip = log.find("draw dropped (pipeline being built)");
    EXPECT_GT(count_builds(log.substr(skip), false), 0) << log;
    EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
}

// With asynchronous builds, a target that is read (by the CPU once the GPU went idle, or sampled by a
// later draw) keeps every draw: a draw whose pipeline is new is not left out of what is read.
TEST(PipeGuest, WithAsynchronousBuildsTargetsThatAreReadKeepEveryDraw)
{
    std::string cache = testing::TempDir() + "pipe-read-" + std::to_string(getpid());
    GuestConsole run = guest_console(OMBRIX_GUEST_PIPEREAD_ISO, false, {"asyncpipe=1"},
                                     {"MORVO_HLE_MODE=replace", "MORVO_NATIVE_BASE=" + cache});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "frames: 6 of 6 read as drawn",
                             "texture: 6 of 6 read as drawn",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_NE(run.err.find("pipelines: asynchronous on"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("draw dropped (pipeline being built)"), std::string::npos) << run.err;
}
