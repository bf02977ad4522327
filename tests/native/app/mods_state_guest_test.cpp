// Savestates and mods: a state saved in the middle of a title with one set of program patches is loaded
// with another, and the title's next print shows the patches this run wants, whatever the state had.
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "native/core/xbe.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"

namespace {

// The process id in the name keeps test processes that run at the same time out of each other's
// folder.
std::string dir()
{
    std::string d = testing::TempDir() + "mods-state-" + std::to_string(getpid());
    mkdir(d.c_str(), 0755);
    return d;
}

std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The va of a file offset of the program.
uint32_t va_of(const std::vector<uint8_t> &bytes, size_t offset)
{
    // The one static info is overwritten by each call, so only the returned address may be kept.
    // Parsing gets at most the first 0x1000 bytes, and fewer when the program is shorter, so it
    // isn't told of bytes the vector lacks.
    static HleXbeInfo info;
    EXPECT_EQ(hle_xbe_parse(bytes.data(), (uint32_t)std::min<size_t>(bytes.size(), 0x1000), &info), HLE_XBE_OK);
    for (uint32_t i = 0; i < info.section_count; i++) {
        const HleXbeSection &s = info.sections[i];
        // An offset 0x20 bytes into a section's raw data becomes that section's virtual address
        // plus 0x20. The sum is made in 64 bits so that a large raw address and size can't wrap.
        if (offset >= s.raw_address && offset < (uint64_t)s.raw_address + s.raw_size)
            return s.virtual_address + (uint32_t)(offset - s.raw_address);
    }
    ADD_FAILURE();
    return 0;
}

// The first match counts. A miss records a failure but doesn't stop the test: the result is then
// bytes.size().
size_t find(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &what)
{
    auto it = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
    EXPECT_NE(it, bytes.end());
    return (size_t)(it - bytes.begin());
}

// The caller's words follow the fixed arguments, and the guest's lines are picked out of the
// captured standard error, which stays in err for failure messages.
GuestConsole run(const std::vector<std::string> &words, const std::vector<std::string> &env = {})
{
    std::string hdd = guest_console_hdd(false);
    mkdir(hdd.c_str(), 0755);
    std::vector<std::string> args = {OMBRIX_GUEST_MODSTATE_ISO, "console", "hdd=" + hdd};
    args.insert(args.end(), words.begin(), words.end());
    GuestConsole out;
    spawn_capture(OMBRIX_PATH, args, &out.err, env);
    out.lines = guest_debug_lines(out.err);
    return out;
}

}  // namespace

TEST(ModsStateGuest, ALoadedStateGetsThisRunsPatches)
{
    std::vector<uint8_t> prog = host_read<std::vector<uint8_t>>(OMBRIX_GUEST_MODSTATE_XBE);
    std::string mark = "STATEMK-";
    // Adding 8 steps over the eight characters of the mark to the text behind it, which the first
    // patch overwrites.
    uint32_t mark_va = va_of(prog, find(prog, std::vector<uint8_t>(mark.begin(), mark.end())) + 8);
    uint32_t code_va = va_of(prog, find(prog, {0xB8, 0x11, 0x11, 0x11, 0x11}));
    std::string d = dir();
    // Writes a manifest with the same two patches under the given kind, or an empty file for an
    // empty kind, and returns the argument that selects it.
    auto manifest = [&](const char *name, const char *kind) {
        std::string path = d + "/" + name;
        std::string k = kind;
        host_write(path, k.empty() ? std::string() :
                   k + "\tdefault.xbe\tFix\t0x" + hex8(mark_va) + ": 70 61 74 63 68 65 64 21\n" + k +
                       "\tdefault.xbe\tFix\t0x" + hex8(code_va) + ": B8 11 11 11 11 -> B8 22 22 22 22\n");
        return "mods=" + path;
    };
    std::string on = manifest("on.txt", "patch"), off = manifest("off.txt", "patchoff"), none = manifest("none.txt", "");
    const std::string patched = "after: STATEMK-patched! 22222222", plain = "after: STATEMK-original 11111111";
    // The count of 2 in the logs is the manifest's two lines. An empty log means that no savestate
    // message may appear.
    const struct {
        const char *name;
        std::string saved_with, loaded_with, after, log;
    } cases[] = {
        {"same mods", on, on, patched, ""},
        {"mod switched off", on, off, plain,
         "savestate made with other mods: 0 XBE patches applied to its memory, 2 of its mods taken back, 0 left as "
         "they were"},
        {"mod switched on", off, on, patched,
         "savestate made with other mods: 2 XBE patches applied to its memory, 0 of its mods taken back, 0 left as "
         "they were"},
        {"no mods, then a mod", none, on, patched, "savestate made with other mods: 2 XBE patches applied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string state = d + "/state.qvs";
        // The cases share one path: without this, a save that failed would let the previous case's
        // state be loaded.
        remove(state.c_str());
        GuestConsole saved = run({c.saved_with}, {"DEBUG_MORVO_SAVESTATE=" + state + "#150"});
        // Fatal, because the next check indexes the second line.
        ASSERT_EQ(saved.lines.size(), 3u) << saved.err;
        EXPECT_EQ(saved.lines[1], c.saved_with == on ? patched : plain);
        GuestConsole loaded = run({c.loaded_with, "loadstate=" + state});
        // Two lines instead of the saving run's three: the state was taken after the first print,
        // so the loaded run begins with the second.
        EXPECT_EQ(loaded.lines, (std::vector<std::string>{c.after, "guest: main returned 0"})) << loaded.err;
        if (c.log.empty())
            EXPECT_EQ(loaded.err.find("Morvo-native-mods: savestate"), std::string::npos) << loaded.err;
        else
            EXPECT_NE(loaded.err.find("Morvo-native-mods: " + c.log), std::string::npos) << loaded.err;
    }
}
