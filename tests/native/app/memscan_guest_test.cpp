// The memory scanner in a running title, driven through "props.ini" beside a copy of the program: it
// finds the title's frame counter, its run of matrices and a marked word, and peeks at memory.
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"
#include "tests/support/spawn.h"

namespace {

void set_command(const std::string &dir, const std::string &value)
{
    std::string tmp = dir + "/props.ini.tmp";
    host_write(tmp, "debug.morvo.memscan=" + value + "\n");
    rename(tmp.c_str(), (dir + "/props.ini").c_str());
}

std::string hex(unsigned v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

}  // namespace

TEST(MemscanGuest, FindsCounterMatricesAndWord)
{
    std::string dir = testing::TempDir() + "ombrix-memscan-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    std::string exe = dir + "/ombrix";
    host_write(exe, host_read(OMBRIX_PATH));
    chmod(exe.c_str(), 0755);
    set_command(dir, "idle");   // seen at the first look: only remembered

    std::string hdd = guest_console_hdd(false), done = hdd + "/Partition1/memscan.done";
    mkdir(hdd.c_str(), 0755);
    mkdir((hdd + "/Partition1").c_str(), 0755);
    remove(done.c_str());
    Child c(exe.c_str(), {OMBRIX_GUEST_MEMSCAN_ISO, "console", "hdd=" + hdd}, {});
    ASSERT_TRUE(c.wait_for("memscan: ready\n")) << c.err();
    std::vector<std::string> lines = guest_debug_lines(c.err());
    ASSERT_FALSE(lines.empty()) << c.err();
    unsigned frames, magic, mats;
    ASSERT_EQ(sscanf(lines[0].c_str(), "memscan: frames %x magic %x matrices %x", &frames, &magic, &mats), 3) << c.err();
    // Each command once the scanner answered the one before: it looks at the property every 30 vertical
    // blanks, and a command replaced before its look would be lost. The snapshot and diff run twice: on a
    // loaded host the title's interrupt routine can fall more than the diff's two-frame tolerance behind
    // the vertical-blank count, and one pair then finds nothing.
    const struct {
        std::string command, answer;
    } k_steps[] = {
        {"snap", "Morvo-native-scan: snapshot of "},
        {"diff", "Morvo-native-scan: diff over "},
        {"snap", "Morvo-native-scan: snapshot of "},
        {"diff", "Morvo-native-scan: diff over "},
        {"mats", "Morvo-native-scan: mats: "},
        {"u32=0x5EEDF00D", "Morvo-native-scan: u32=0x5EEDF00D: "},
        {"peek=" + hex(magic) + ":4", "Morvo-native-scan: " + hex(magic) + ":"},
    };
    for (const auto &step : k_steps) {
        size_t before = c.count(step.answer);
        set_command(dir, step.command);
        ASSERT_TRUE(c.wait_count(step.answer, before + 1)) << step.command << "\n" << c.err();
    }
    host_write(done, "done");
    EXPECT_EQ(c.wait_exit(), 0) << c.err();
    std::string err = c.err();
    auto has = [&](const std::string &text) { return err.find(text) != std::string::npos; };
    EXPECT_TRUE(has("Morvo-native-scan: snapshot of 64 MiB at vblank ")) << err;
    EXPECT_TRUE(has("Morvo-native-scan: " + hex(frames) + " (pa ")) << err;
    EXPECT_TRUE(has(") u32 +frames: ")) << err;
    EXPECT_TRUE(has("Morvo-native-scan: " + hex(mats) + " stride 40: 5 matrices, 0 changed; first at 1.00 2.00 3.00"))
        << err;
    EXPECT_TRUE(has("Morvo-native-scan: mats: 5 rigid matrices, 1 runs of 4 or more")) << err;
    EXPECT_TRUE(has("Morvo-native-scan: " + hex(magic) + " (pa ")) << err;
    EXPECT_TRUE(has(") = u32=0x5EEDF00D")) << err;
    EXPECT_TRUE(has("Morvo-native-scan: " + hex(magic) + ": 5eedf00d\n")) << err;
    remove((dir + "/props.ini").c_str());
    remove(exe.c_str());
    rmdir(dir.c_str());
}
