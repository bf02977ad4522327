// Runs a guest program's disc image with the program as the user starts it ("ombrix <image> console")
// and collects its debug output. The test target defines OMBRIX_PATH and depends on the ombrix target.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/debug_lines.h"
#include "tests/support/spawn.h"

struct GuestConsole {
    std::string err;                  // all of standard error
    std::vector<std::string> lines;   // the "Morvo-native-dbg: " lines, without the tag
};

// The first of a run's lines that starts with prefix, or "".
inline std::string guest_console_line(const GuestConsole &run, const std::string &prefix)
{
    for (const std::string &l : run.lines)
        if (l.rfind(prefix, 0) == 0)
            return l;
    return "";
}

// The hard-disk folder of the runs below: one per test process and mode, kept between runs so a second
// boot finds what the first one wrote.
inline std::string guest_console_hdd(bool no_fast)
{
    return testing::TempDir() + "ombrix-guest-hdd-" + std::to_string(getpid()) + (no_fast ? "-nofast" : "");
}

// The GPU cache folder of the runs below, one per test process: left to the program, every test would
// share the one beside the temporary folder ("hdd/../hle"), and a cache another test wrote meanwhile
// would change what a run builds and logs.
inline std::string guest_console_gpu_cache()
{
    return testing::TempDir() + "ombrix-guest-hle-" + std::to_string(getpid());
}

// no_fast: with NC_NO_FAST set, so every export reaches its kernel handler instead of the guest fast path.
// words: option words after the image's, as a user adds them ("lang=3"); env: more environment changes
// ("NAME=value" sets, a bare "NAME" removes).
inline GuestConsole guest_console(const char *iso, bool no_fast, const std::vector<std::string> &words = {},
                                  const std::vector<std::string> &env = {})
{
    std::string hdd = guest_console_hdd(no_fast);
    mkdir(hdd.c_str(), 0755);
    // Pipelines built before their first draw: a program that draws once must not lose that draw to an
    // asynchronous build (a caller's own word comes later and wins).
    std::vector<std::string> args = {iso, "console", "hdd=" + hdd, "asyncpipe=0"};
    args.insert(args.end(), words.begin(), words.end());
    GuestConsole out;
    std::vector<std::string> changes = {no_fast ? "NC_NO_FAST=1" : "NC_NO_FAST"};
    // A folder the test names itself, in env or in its own environment, stays.
    bool named = getenv("MORVO_NATIVE_BASE") != nullptr;
    for (const std::string &e : env)
        named |= e == "MORVO_NATIVE_BASE" || e.rfind("MORVO_NATIVE_BASE=", 0) == 0;
    if (!named)
        changes.push_back("MORVO_NATIVE_BASE=" + guest_console_gpu_cache());
    changes.insert(changes.end(), env.begin(), env.end());
    spawn_capture(OMBRIX_PATH, args, &out.err, changes);
    out.lines = guest_debug_lines(out.err);
    return out;
}

// The program's debug lines equal want: with no_fast every export reaches its kernel handler, else the
// guest fast paths take their share.
inline void expect_guest_lines(const char *iso, const std::vector<std::string> &want, bool no_fast)
{
    SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
    GuestConsole run = guest_console(iso, no_fast);
    EXPECT_EQ(run.lines, want) << run.err;
}

// The same with the fast paths and without.
inline void expect_guest_lines(const char *iso, const std::vector<std::string> &want)
{
    for (bool no_fast : {false, true})
        expect_guest_lines(iso, want, no_fast);
}
