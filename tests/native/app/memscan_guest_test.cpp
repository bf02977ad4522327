// The memory scanner in a running title, driven through "props.ini" beside a copy of the program: it
// finds the title's frame counter, its run of matrices and a marked word, and peeks at memory.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"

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

    std::string hdd = guest_console_hdd(false), ready = hdd + "/Partition1/memscan.ready";
    std::string done = hdd + "/Partition1/memscan.done";
    mkdir(hdd.c_str(), 0755);
    mkdir((hdd + "/Partition1").c_str(), 0755);
    remove(ready.c_str());
    remove(done.c_str());
    std::string err;
    // Each command once the title runs, a little over two looks of the scanner apart; the first snapshot
    // stalls the title for a while (64 MiB copied into fresh memory).
    std::thread driver([&] {
        struct stat st;
        for (int i = 0; i < 300 && stat(ready.c_str(), &st) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The snapshot and diff run twice: on a loaded host the title's interrupt routine can fall more
        // than the diff's two-frame tolerance behind the vertical-blank count, and one pair then finds nothing.
        const char *commands[] = {"snap", "diff", "snap", "diff", "mats", "u32=0x5EEDF00D", "peek=0:0"};
        for (const char *c : commands) {
            set_command(dir, c);
            std::this_thread::sleep_for(std::chrono::milliseconds(strcmp(c, "snap") == 0 ? 5000 : 1200));
        }
        host_write(done, "done");
    });
    spawn_capture(exe.c_str(), {OMBRIX_GUEST_MEMSCAN_ISO, "console", "hdd=" + hdd}, &err);
    driver.join();
    std::vector<std::string> lines = guest_debug_lines(err);
    ASSERT_FALSE(lines.empty()) << err;
    unsigned frames, magic, mats;
    ASSERT_EQ(sscanf(lines[0].c_str(), "memscan: frames %x magic %x matrices %x", &frames, &magic, &mats), 3) << err;
    auto has = [&](const std::string &text) { return err.find(text) != std::string::npos; };
    EXPECT_TRUE(has("Morvo-native-scan: snapshot of 64 MiB at vblank ")) << err;
    EXPECT_TRUE(has("Morvo-native-scan: " + hex(frames) + " (pa ")) << err;
    EXPECT_TRUE(has(") u32 +frames: ")) << err;
    EXPECT_TRUE(has("Morvo-native-scan: " + hex(mats) + " stride 40: 5 matrices, 0 changed; first at 1.00 2.00 3.00"))
        << err;
    EXPECT_TRUE(has("Morvo-native-scan: mats: 5 rigid matrices, 1 runs of 4 or more")) << err;
    EXPECT_TRUE(has("Morvo-native-scan: " + hex(magic) + " (pa ")) << err;
    EXPECT_TRUE(has(") = u32=0x5EEDF00D")) << err;
    EXPECT_FALSE(has("Morvo-native-scan: 00000000:")) << err;   // a length of 0 shows nothing
    remove((dir + "/props.ini").c_str());
    remove(exe.c_str());
    rmdir(dir.c_str());
}
