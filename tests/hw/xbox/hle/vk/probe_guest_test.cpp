// The GPU's debugging probes in a running title (tests/guest/gpu/probes.c): a draw probe switched on
// through "debug.morvo.probe" in a "props.ini" beside a copy of the program while the title draws, whose
// report counts the samples of both probed draws; and a code probe at the title's function, which logs
// its first hits with the arguments on the stack, the return address found by the stack scan and a
// watched word.
#include <cstdio>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <xxhash.h>

#include "tests/guest/gpu/probes_prog.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"
#include "tests/support/vk_layer.h"

namespace {

struct ProbesRun {
    std::string err;
    std::vector<std::string> lines;
};

// Runs the probes program on a copy of the program; once it is ready, props goes into "props.ini" beside
// the copy, and once its log holds a match of until (at once when empty) the program is told to stop.
ProbesRun run_probes(const std::string &props, const std::string &until, const std::vector<std::string> &env)
{
    std::string dir = testing::TempDir() + "ombrix-probes-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    std::string exe = dir + "/ombrix";
    host_write(exe, host_read(OMBRIX_PATH));
    chmod(exe.c_str(), 0755);
    remove((dir + "/props.ini").c_str());
    std::string hdd = dir + "/hdd", done = hdd + "/Partition1/probes.done";
    mkdir(hdd.c_str(), 0755);
    mkdir((hdd + "/Partition1").c_str(), 0755);
    remove(done.c_str());
    std::vector<std::string> changes = {"MORVO_HLE_MODE=replace"};
    changes.insert(changes.end(), env.begin(), env.end());
    ProbesRun run;
    {
        Child c(exe.c_str(), {OMBRIX_GUEST_PROBES_ISO, "console", "hdd=" + hdd, "asyncpipe=0"}, changes);
        EXPECT_TRUE(c.wait_for("probes: ready\n")) << c.err();
        if (!props.empty()) {
            host_write(dir + "/props.ini.tmp", props);
            rename((dir + "/props.ini.tmp").c_str(), (dir + "/props.ini").c_str());
        }
        if (!until.empty()) {
            EXPECT_TRUE(wait_until([&] { return std::regex_search(c.err(), std::regex(until)); }, TEST_HANG_MS,
                                   100000))
                << c.err();
        }
        host_write(done, "done");
        EXPECT_EQ(c.wait_exit(), 0) << c.err();
        run.err = c.err();
    }
    run.lines = guest_debug_lines(run.err);
    remove((dir + "/props.ini").c_str());
    remove(exe.c_str());
    return run;
}

std::string hex(unsigned long long v, int digits)
{
    char b[24];
    snprintf(b, sizeof b, "%0*llx", digits, v);
    return b;
}

}  // namespace

TEST(ProbeGuest, ADrawProbeSetWhileTheTitleDrawsReportsTheSamplesOfItsDraws)
{
    vk_layer_on();
    std::string hash = hex(XXH3_64bits(k_probes_prog, sizeof k_probes_prog), 16);
    // Each swap's line: both quads probed, their samples (100 x 100 and 50 x 40 pixels), one viewport.
    const std::string swap = "Morvo-hle-probe: swap ([0-9]+) n=2 sub0=[0-9]+: ([0-9]+)a0:[0-9a-f]{20} "
                             "([0-9]+)a0:[0-9a-f]{20} total=([0-9]+) vp: a=[^ ]+\n";
    ProbesRun run = run_probes("debug.morvo.probe=" + hash + "\n",
                               "Morvo-hle-probe: swap [0-9]+ n=2 sub0=[0-9]+: 10000a0:[0-9a-f]{20} 2000a0:[0-9a-f]{20} "
                               "total=12000 vp: ",
                               {});
    ASSERT_FALSE(run.lines.empty()) << run.err;
    EXPECT_EQ(run.lines.back(), "guest: main returned 0") << run.err;
    EXPECT_NE(run.err.find("Morvo-hle-probe: probe programs: 1 (" + hash + ")"), std::string::npos) << run.err;
    std::regex line(swap);
    int counted = 0, lines = 0;
    for (std::sregex_iterator it(run.err.begin(), run.err.end(), line), end; it != end; ++it) {
        lines++;
        if ((*it)[2] == "10000" && (*it)[3] == "2000" && (*it)[4] == "12000")
            counted++;
    }
    EXPECT_GT(lines, 0) << run.err;
    EXPECT_GT(counted, 0) << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(ProbeGuest, ACodeProbeLogsItsFirstHitsWithRegistersStackAndWord)
{
    ProbesRun first = run_probes("", "", {});
    ASSERT_FALSE(first.lines.empty()) << first.err;
    unsigned fn = 0, word = 0;
    ASSERT_EQ(sscanf(first.lines[0].c_str(), "probes: function %x word %x", &fn, &word), 2) << first.err;
    std::string f = hex(fn, 8);
    ProbesRun run = run_probes("", "",
                               {"MORVO_HLE_PROBE=" + f + ":3", "MORVO_HLE_PROBE_STACK=1",
                                "MORVO_HLE_PROBE_WORD=" + hex(word, 8)});
    EXPECT_NE(run.err.find("Morvo-hle-probe: probe at " + f + " (first 3 logged)"), std::string::npos) << run.err;
    // The function's arguments on the stack: the call's number and the marker, after the return address.
    std::string ret;
    for (unsigned hit = 1; hit <= 3; hit++) {
        std::regex want("Morvo-hle-probe: " + f + " #" + std::to_string(hit) +
                        " eax [0-9a-f]{8} ecx [0-9a-f]{8} edx [0-9a-f]{8} ebx [0-9a-f]{8} esi [0-9a-f]{8} "
                        "edi [0-9a-f]{8} ebp [0-9a-f]{8} \\| esp [0-9a-f]{8}: ([0-9a-f]{8}) " +
                        hex(hit - 1, 8) + " " + hex(PROBES_MAGIC, 8) + " ");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(run.err, m, want)) << hit << "\n" << run.err;
        ret = m[1];
    }
    EXPECT_EQ(run.err.find("Morvo-hle-probe: " + f + " #4 "), std::string::npos) << run.err;
    // The return address right at esp follows a call instruction in the title's code.
    EXPECT_NE(run.err.find("Morvo-hle-probe: " + f + " stack: +0:" + hex(std::stoul(ret, nullptr, 16), 1)),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Morvo-hle-probe: " + f + " #1 word " + hex(word, 8) + " = 600df00d"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.lines.back(), "guest: main returned 0") << run.err;
}
