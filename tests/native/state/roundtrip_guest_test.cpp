// Savestates of a running guest program: saved at several instants by the debug trigger, loaded by a
// fresh process with loadstate=, which must print what the uninterrupted run printed from there on.
// The same real states then meet the corruption table, and a save killed halfway leaves the previous
// state loadable.
#include "native/state/container.h"

#include "tests/support/debug_lines.h"
#include "tests/support/host_file.h"
#include "tests/support/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

const char *const k_iso = OMBRIX_GUEST_STATE_ROUNDTRIP_ISO;

// Each test process keeps its states in a folder of its own: the blob collection after a save looks at
// every state of the folder.
std::string tmp(const std::string &name)
{
    std::string dir = testing::TempDir() + "state-guest-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

struct GuestRun {
    std::string err;
    std::vector<std::string> lines;
};

// One run of the program with option words and environment changes; its hard-disk folder is hdd.
GuestRun run(const std::string &hdd, const std::vector<std::string> &words, const std::vector<std::string> &env = {})
{
    mkdir(hdd.c_str(), 0755);
    std::vector<std::string> args = {k_iso, "console", "hdd=" + hdd};
    args.insert(args.end(), words.begin(), words.end());
    GuestRun r;
    spawn_capture(OMBRIX_PATH, args, &r.err, env);
    r.lines = guest_debug_lines(r.err);
    return r;
}

uint64_t u64(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v;
    memcpy(&v, &b[at], 8);
    return v;
}

uint32_t u32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

// Where the section tagged tag lies in a state file: its table entry's offset, and its data.
struct Where {
    size_t entry = 0;
    uint64_t offset = 0, length = 0;
};

Where section(const std::vector<uint8_t> &b, const char *tag)
{
    uint32_t n = u32(b, 277);
    for (uint32_t i = 0; i < n; i++) {
        size_t e = 281 + 32 * i;
        if (memcmp(&b[e], tag, 4) == 0)
            return Where{e, u64(b, e + 8), u64(b, e + 16)};
    }
    return Where{};
}

// After changing a section's bytes on purpose: its CRC made right again, so the loader itself must refuse.
void fix_crc(std::vector<uint8_t> &b, const Where &w)
{
    uint32_t crc = (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), &b[w.offset], w.length);
    memcpy(&b[w.entry + 24], &crc, 4);
}

// The reference: a run without a save.
const std::vector<std::string> &reference()
{
    static std::vector<std::string> lines;
    if (lines.empty())
        lines = run(tmp("ref-hdd"), {}).lines;
    return lines;
}

}  // namespace

TEST(StateGuest, ALoadedStateContinuesAsTheUninterruptedRunAtEverySavePoint)
{
    const std::vector<std::string> &ref = reference();
    ASSERT_EQ(ref.size(), 17u);
    ASSERT_EQ(ref.back(), "guest: main returned 0");
    // Points in the guest's progress, counted in kernel calls (about 1,500 in all): early steps, the middle
    // and the end of the worker phase with its blocking waits, and the DPC-heavy phase. The last point
    // comes 60 ms after the fifth call, inside the program's 200 ms quiet wait: that save is taken in the
    // scheduler's wait with every thread waiting (tried up to three times, as a slow host may still meet
    // a kernel entry).
    for (int calls : {100, 600, 1150, 1300, 1400, 5}) {
        bool idle = calls == 5;
        char what[64];
        snprintf(what, sizeof what, "save after %d kernel calls", calls);
        SCOPED_TRACE(what);
        const std::string n = std::to_string(calls);
        std::string hdd = tmp("hdd-" + n), state = tmp("s" + n + ".qvs");
        GuestRun saved;
        std::string how;
        for (int attempt = 0; attempt < (idle ? 3 : 1); attempt++) {
            saved = run(hdd, {}, {"DEBUG_MORVO_SAVESTATE=" + state + "#" + n + (idle ? "@60" : "")});
            EXPECT_EQ(saved.lines, ref) << saved.err;
            size_t at = saved.err.find("save " + state + ": done");
            ASSERT_NE(at, std::string::npos) << saved.err;
            how = saved.err.substr(at, saved.err.find('\n', at) - at);
            if (how.find("every thread waiting") != std::string::npos)
                break;
        }
        if (idle) {
            EXPECT_NE(how.find("every thread waiting"), std::string::npos) << how;
        }

        // The cache drive moves on after the save (the first run went on to the end, and more): the load
        // puts it back as it was at the save, so the program's last line, a checksum of its whole log
        // file, comes out the same.
        host_write(hdd + "/Partition3/logs/state_log.txt", std::vector<uint8_t>(5000, 'x'));
        host_write(hdd + "/Partition3/stray.bin", std::vector<uint8_t>(10, 's'));
        GuestRun loaded = run(hdd, {"loadstate=" + state});
        struct stat st;
        EXPECT_NE(stat((hdd + "/Partition3/stray.bin").c_str(), &st), 0);
        ASSERT_FALSE(loaded.lines.empty()) << loaded.err;
        ASSERT_LE(loaded.lines.size(), ref.size());
        std::vector<std::string> tail(ref.end() - (long)loaded.lines.size(), ref.end());
        EXPECT_EQ(loaded.lines, tail) << loaded.err;
        EXPECT_NE(loaded.err.find("load " + state + ": done"), std::string::npos) << loaded.err;
        printf("save after %d kernel calls: %s; the loaded run printed the last %zu of %zu lines\n", calls,
               how.substr(how.find('(')).c_str(), loaded.lines.size(), ref.size());
    }
}

// A save asked for at a kernel call near the end of the run is taken at that call: the guest waits there
// until the save is posted, however late the host runs the thread that asks for it (else the guest could
// end before it).
TEST(StateGuest, ASaveAtACallNearTheEndIsTakenThere)
{
    std::string hdd = tmp("hdd-end"), state = tmp("end.qvs");
    GuestRun first = run(hdd, {});
    size_t at = first.err.find("kernel_calls=");
    ASSERT_NE(at, std::string::npos) << first.err;
    unsigned long calls = std::stoul(first.err.substr(at + 13));
    ASSERT_GT(calls, 10u);
    GuestRun saved = run(hdd, {}, {"DEBUG_MORVO_SAVESTATE=" + state + "#" + std::to_string(calls - 3)});
    EXPECT_NE(saved.err.find("save " + state + ": done"), std::string::npos) << saved.err;
    EXPECT_EQ(saved.lines, first.lines) << saved.err;
}

// A real state, damaged in each way a file can be: every case is refused with its message, in the
// process that loads it, before the guest runs.
TEST(StateGuest, DamagedRealStatesAreRefusedWithTheirMessage)
{
    std::string hdd = tmp("hdd-bad"), state = tmp("good.qvs");
    GuestRun saved = run(hdd, {}, {"DEBUG_MORVO_SAVESTATE=" + state + "#700"});
    const std::vector<uint8_t> good = host_read<std::vector<uint8_t>>(state);
    ASSERT_GT(good.size(), 825u) << saved.err;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    std::vector<Case> cases;
    auto with = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    cases.push_back({"header length 264", with([](auto &b) { b[8] = 8; }), "the savestate can't be read"});
    cases.push_back({"256 sections", with([](auto &b) { b[277] = 0, b[278] = 1; }), "the savestate can't be read"});
    cases.push_back({"unknown tag", with([&](auto &b) { memcpy(&b[section(good, "PAGE").entry], "ZZZZ", 4); }),
                     "The savestate couldn't be loaded: the state has a section this core doesn't know (ZZZZ)."});
    cases.push_back({"newer THRD", with([&](auto &b) { b[section(good, "THRD").entry + 4] = 6; }),
                     "The savestate couldn't be loaded: made by a newer core (dev): its THRD state is version 6, this "
                     "core reads up to 5."});
    cases.push_back({"older VM", with([&](auto &b) { b[section(good, "VM  ").entry + 4] = 0; }),
                     "The savestate couldn't be loaded: made by an older core (dev): its VM state is version 0, this "
                     "core reads 1 and up."});
    cases.push_back({"cut short", with([](auto &b) { b.resize(b.size() - 100); }),
                     "The savestate couldn't be loaded: the state is cut short."});
    cases.push_back({"FILE missing", with([&](auto &b) {
                         size_t at = section(good, "FILE").entry;
                         memcpy(&b[at], "THRD", 4);
                         b[at + 4] = 3;   // a version the THRD row reads: the second THRD is passed over
                     }),
                     "The savestate couldn't be loaded: the state has no FILE section."});
    for (const char *tag : {"RAM ", "VM  ", "MM  ", "PAGE", "KERN", "THRD", "TIMR", "FILE"}) {
        std::string name(tag, 4);
        while (name.back() == ' ')
            name.pop_back();
        cases.push_back({tag, with([&](auto &b) {
                             Where w = section(good, tag);
                             b[w.offset + w.length / 2] ^= 0x10;
                         }),
                         "The savestate couldn't be loaded: the state's " + name + " section is damaged."});
    }
    // Damage with a right CRC: the section's own loader refuses.
    cases.push_back({"a run inside the fixed view", with([&](auto &b) {
                         Where w = section(good, "VM  ");
                         uint32_t va = 0x80001000;
                         memcpy(&b[w.offset + 8], &va, 4);
                         fix_crc(b, w);
                     }),
                     "The savestate couldn't be loaded: the state's memory map is damaged."});
    cases.push_back({"129 threads", with([&](auto &b) {
                         Where w = section(good, "THRD");
                         uint32_t n = 129;
                         memcpy(&b[w.offset + 25], &n, 4);
                         fix_crc(b, w);
                     }),
                     "The savestate couldn't be loaded: the THRD state could not be restored."});
    cases.push_back({"a RAM block of kind 3", with([&](auto &b) {
                         Where w = section(good, "RAM ");
                         b[w.offset + 8] = 3;
                         fix_crc(b, w);
                     }),
                     "The savestate couldn't be loaded: the RAM state could not be restored."});
    // The first thread's MXCSR (0x1F80, then FCW 0x037F: the program changes neither) with a reserved
    // bit: the switch into the thread would load it on the host, which faults.
    cases.push_back({"an MXCSR with a reserved bit", with([&](auto &b) {
                         Where w = section(good, "THRD");
                         const uint8_t mxcsr[] = {0x80, 0x1F, 0x00, 0x00, 0x7F, 0x03};
                         auto from = b.begin() + (long)w.offset, to = from + (long)w.length;
                         auto at = std::search(from, to, mxcsr, mxcsr + sizeof mxcsr);
                         ASSERT_NE(at, to);
                         at[2] = 0x01;
                         fix_crc(b, w);
                     }),
                     "The savestate couldn't be loaded: the THRD state could not be restored."});
    // The first armed timer (the program's periodic one) with a period no guest can give: its next due
    // time would wrap below the clock, and it would fire without end.
    cases.push_back({"a timer period past 2^31 ms", with([&](auto &b) {
                         Where w = section(good, "TIMR");
                         ASSERT_GE(u32(b, w.offset), 1u);
                         uint64_t period = 0xFFFFF10000000000ull;
                         memcpy(&b[w.offset + 8 + 4 + 8], &period, 8);
                         fix_crc(b, w);
                     }),
                     "The savestate couldn't be loaded: the TIMR state could not be restored."});
    cases.push_back({"a file slot past the table", with([&](auto &b) {
                         Where w = section(good, "FILE");
                         uint32_t slot = 16384;
                         memcpy(&b[w.offset + 4 + 64 * 320], &slot, 4);
                         fix_crc(b, w);
                     }),
                     "The savestate couldn't be loaded: the FILE state could not be restored."});
    std::string bad = tmp("bad.qvs");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host_write(bad, c.bytes);
        GuestRun r = run(hdd, {"loadstate=" + bad});
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.lines.empty()) << r.err;   // the guest never ran
    }
    // The state's game, disc copy and memory size are checked before anything is restored.
    struct Other {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    };
    std::vector<Other> others = {
        {"another game's disc", {OMBRIX_GUEST_HELLO_ISO}, {},
         "The savestate couldn't be loaded: the state is of another game (4f4d0170, this is "},
        {"a 128 MiB console", {k_iso}, {"NC_RAM_MB=128"},
         "The savestate couldn't be loaded: the state's console has another memory size."},
    };
    std::string copy = tmp("copy.iso");
    std::vector<uint8_t> image = host_read<std::vector<uint8_t>>(k_iso);
    image.resize(image.size() + 2048);   // the same game on an image of another size
    host_write(copy, image);
    others.push_back({"another copy of the disc", {copy}, {},
                      "The savestate couldn't be loaded: the state was made with another copy of this game's disc."});
    for (const Other &o : others) {
        SCOPED_TRACE(o.what);
        std::vector<std::string> args = o.args;
        args.insert(args.end(), {"console", "hdd=" + hdd, "loadstate=" + state});
        GuestRun r;
        spawn_capture(OMBRIX_PATH, args, &r.err, o.env);
        r.lines = guest_debug_lines(r.err);
        EXPECT_NE(r.err.find(o.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.lines.empty()) << r.err;
    }
}

// kill -9 while a save is being written: the previous state at the path stays whole and loadable.
TEST(StateGuest, AKilledSaveLeavesThePreviousStateLoadable)
{
    std::string hdd = tmp("hdd-kill"), state = tmp("kill.qvs");
    GuestRun first = run(hdd, {}, {"DEBUG_MORVO_SAVESTATE=" + state + "#300"});
    const std::vector<uint8_t> before = host_read<std::vector<uint8_t>>(state);
    ASSERT_GT(before.size(), 825u) << first.err;
    int mid_write = 0;
    for (int delay_us : {0, 100, 300, 700, 1500, 4000}) {
        SCOPED_TRACE("killed " + std::to_string(delay_us) + " us after the temporary file appeared");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            setenv("DEBUG_MORVO_SAVESTATE", (state + "#900").c_str(), 1);
            execl(OMBRIX_PATH, OMBRIX_PATH, k_iso, "console", ("hdd=" + hdd).c_str(), (char *)nullptr);
            _exit(127);
        }
        struct stat st;
        // Wait for the temporary file to appear (the sections are built and being written), then give the
        // write delay_us more before the kill. A save done between two looks leaves the run to its end.
        auto ended = [pid] {
            siginfo_t si{};
            return waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
        };
        wait_until([&] { return stat((state + ".tmp").c_str(), &st) == 0 || ended(); }, TEST_HANG_MS, 200);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        mid_write += stat((state + ".tmp").c_str(), &st) == 0;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // The state is the old one or a complete new one, never a mixture: it passes every check.
        NcStateInfo info;
        EXPECT_EQ(nc_state_verify(state.c_str(), &info, k_sections, k_nsections), nullptr);
        unlink((state + ".tmp").c_str());
    }
    printf("kill -9 during the save: %d of 6 kills landed while the temporary file was being written\n", mid_write);
    GuestRun loaded = run(hdd, {"loadstate=" + state});
    EXPECT_NE(loaded.err.find("load " + state + ": done"), std::string::npos) << loaded.err;
    EXPECT_EQ(loaded.lines.back(), "guest: main returned 0") << loaded.err;
}

// Without the GPU decoder's push-buffer mode nothing parks the GPU side for a save: the save is refused
// with its reason and writes nothing, and the game goes on.
TEST(StateGuest, ASaveWithoutPushBufferModeIsRefused)
{
    std::string hdd = tmp("hdd-nopb"), state = tmp("nopb.qvs");
    GuestRun r = run(hdd, {}, {"MORVO_HLE_MODE=off", "DEBUG_MORVO_SAVESTATE=" + state + "#100"});
    EXPECT_NE(r.err.find("debug save " + state + ": savestates need push-buffer mode"), std::string::npos) << r.err;
    EXPECT_EQ(r.lines, reference());
    struct stat st;
    EXPECT_NE(stat(state.c_str(), &st), 0);
}
