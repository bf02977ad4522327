// Savestates of guest programs taken at points of their progress and loaded in fresh processes: one run
// saves at several kernel-call counts ("debug.morvo.savestate" with a list of marks), and each state is
// loaded by a process of its own, whose guest lines must be the uninterrupted run's from there on.
#pragma once

#include "tests/support/debug_lines.h"
#include "tests/support/spawn.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct GuestRun {
    std::string err;
    std::vector<std::string> lines;   // the guest's debug lines
    int status = -1;
};

// A folder of this test process's own under the test folder, removed with its states when the test
// passed (kept for a look when it failed).
struct ResumeDir {
    std::string path;
    explicit ResumeDir(const std::string &name)
    {
        path = testing::TempDir() + "resume-" + std::to_string(getpid());
        mkdir(path.c_str(), 0755);
        path += "/" + name;
        mkdir(path.c_str(), 0755);
    }
    ~ResumeDir()
    {
        if (!testing::Test::HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            rmdir(path.substr(0, path.rfind('/')).c_str());   // the process's folder, once empty
        }
    }
};

// One console run of the image with its hard-disk folder hdd, words after the image's and env changes.
inline GuestRun guest_run(const char *iso, const std::string &hdd, const std::vector<std::string> &words,
                          const std::vector<std::string> &env = {})
{
    mkdir(hdd.c_str(), 0755);
    std::vector<std::string> args = {iso, "console", "hdd=" + hdd};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> all = {"SDL_AUDIODRIVER=dummy"};
    all.insert(all.end(), env.begin(), env.end());
    GuestRun r;
    r.status = spawn_capture(OMBRIX_PATH, args, &r.err, all);
    r.lines = guest_debug_lines(r.err);
    return r;
}

// The states of one run saved after each of marks kernel calls: dir/s<mark>.qvs. The run's own lines are
// those of an uninterrupted run (a save does not change what the guest sees).
inline GuestRun guest_save_at(const char *iso, const std::string &dir, const std::vector<uint64_t> &marks,
                              const std::vector<std::string> &env = {})
{
    std::string spec = dir + "/s*.qvs#";
    for (size_t i = 0; i < marks.size(); i++)
        spec += (i ? "," : "") + std::to_string(marks[i]);
    std::vector<std::string> all = {"DEBUG_MORVO_SAVESTATE=" + spec};
    all.insert(all.end(), env.begin(), env.end());
    return guest_run(iso, dir + "/hdd", {}, all);
}

inline std::string guest_state(const std::string &dir, uint64_t mark)
{
    return dir + "/s" + std::to_string(mark) + ".qvs";
}

// Whether the run saved the state of mark; how it was taken in *how.
inline bool guest_saved(const GuestRun &run, const std::string &state, std::string *how = nullptr)
{
    size_t at = run.err.find("save " + state + ": done");
    if (at != std::string::npos && how)
        *how = run.err.substr(at, run.err.find('\n', at) - at);
    return at != std::string::npos;
}

// Loads the state in a fresh process over the run's hard-disk folder and checks that its lines are the
// reference's last ones and that it loaded (nothing else: a caller adds what it needs).
inline GuestRun guest_resume(const char *iso, const std::string &dir, const std::string &state,
                             const std::vector<std::string> &ref, const std::vector<std::string> &env = {})
{
    GuestRun loaded = guest_run(iso, dir + "/hdd", {"loadstate=" + state}, env);
    EXPECT_NE(loaded.err.find("load " + state + ": done"), std::string::npos) << loaded.err;
    EXPECT_FALSE(loaded.lines.empty()) << loaded.err;
    if (loaded.lines.size() <= ref.size()) {
        std::vector<std::string> tail(ref.end() - (long)loaded.lines.size(), ref.end());
        EXPECT_EQ(loaded.lines, tail) << state << "\n" << loaded.err;
    } else {
        ADD_FAILURE() << state << ": more lines than the uninterrupted run\n" << loaded.err;
    }
    return loaded;
}
