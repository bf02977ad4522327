// The program as the user runs it: its exit status and what it writes to standard error.
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "native/core/settings.h"
#include "tests/support/spawn.h"

struct Outcome {
    int status;        // exit status; -1 when it did not exit
    std::string err;   // standard error
};

static Outcome ombrix(std::vector<std::string> args)
{
    std::string hdd = testing::TempDir() + "ombrix-hdd-" + std::to_string(getpid());
    mkdir(hdd.c_str(), 0755);
    args.push_back("hdd=" + hdd);
    Outcome r;
    r.status = spawn_capture(OMBRIX_PATH, args, &r.err);
    return r;
}

TEST(Ombrix, AFailedBootEndsWithTheMessageAndAnErrorStatus)
{
    std::string text = testing::TempDir() + "ombrix-notes-" + std::to_string(getpid());
    int fd = open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string bytes(64 * 1024, 'x');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    Outcome r = ombrix({text, "console", "frobnicate=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Morvo-app: unknown option word frobnicate=1: ignored\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Morvo-app: core: boot failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Morvo-app: The game's file isn't an Xbox disc image.\n"), std::string::npos) << r.err;
    // Started by the dashboard, the game leaves the message in the file the dashboard named.
    std::string reason = testing::TempDir() + "ombrix-reason-" + std::to_string(getpid());
    unlink(reason.c_str());
    std::string hdd = testing::TempDir() + "ombrix-hdd-" + std::to_string(getpid());
    r.status = spawn_capture(OMBRIX_PATH, {text, "console", "hdd=" + hdd}, &r.err, {"OMBRIX_EXIT_REASON=" + reason});
    EXPECT_EQ(r.status, 1) << r.err;
    std::ifstream f(reason);
    std::string left((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "The game's file isn't an Xbox disc image.");
    unlink(reason.c_str());
    unlink(text.c_str());
    // A path that names no file: the message says which and why.
    std::string lost = testing::TempDir() + "ombrix-lost-" + std::to_string(getpid()) + ".iso";
    r = ombrix({lost, "console"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Morvo-app: The game's file can't be opened: " + lost + " (No such file or directory).\n"),
              std::string::npos)
        << r.err;
}

TEST(Ombrix, WithoutAnImageItSaysHowToCallIt)
{
    Outcome r = ombrix({"console"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
}

// --help and --version answer on standard output and end; a dashed word that names no file is a mistyped
// flag, not a disc image to open, while a disc image whose name starts with a dash still boots.
TEST(Ombrix, ItsFlagsAnswerWithoutStartingAnything)
{
    std::string out, err;
    EXPECT_EQ(spawn_capture(OMBRIX_PATH, {"--help"}, &err, {}, &out), 0) << err;
    EXPECT_EQ(out.rfind("usage: ombrix ", 0), 0u) << out;
    int n = 0;
    const NcSettingRow *rows = nc_settings_rows(&n);
    for (int i = 0; i < n; i++) {
        if (rows[i].kind != NC_SETTING_WORD)
            continue;
        bool own = strstr(rows[i].meaning, "(the program adds it)") != nullptr;
        EXPECT_EQ(out.find("\n  " + std::string(rows[i].name)) == std::string::npos, own) << rows[i].name;
    }
    EXPECT_NE(out.find("  aniso=NUM "), std::string::npos) << out;
    EXPECT_EQ(err, "");

    EXPECT_EQ(spawn_capture(OMBRIX_PATH, {"-h"}, &err, {}, &out), 0);
    EXPECT_EQ(out.rfind("usage: ombrix ", 0), 0u) << out;
    EXPECT_EQ(spawn_capture(OMBRIX_PATH, {"none", "--version"}, &err, {}, &out), 0);
    EXPECT_EQ(out, "ombrix 1.0.3\n");

    EXPECT_EQ(spawn_capture(OMBRIX_PATH, {"--fulscreen"}, &err, {}, &out), 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("ombrix: unknown flag --fulscreen"), std::string::npos) << err;

    // The name must be relative to start with the dash: the test runs it from the temporary folder.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(testing::TempDir().c_str()), 0);
    std::string name = "-dashed-" + std::to_string(getpid()) + ".iso";
    std::ofstream(name) << "not a disc";
    Outcome r = ombrix({name, "console"});
    unlink(name.c_str());
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The game's file isn't an Xbox disc image."), std::string::npos) << r.err;
}

TEST(Ombrix, TheDemoPrintsAndStopsOnItsBugCheck)
{
    Outcome r = ombrix({OMBRIX_GUEST_HELLO_ISO, "console"});
    EXPECT_EQ(r.status, 2) << r.err;
    size_t hello = r.err.find("Morvo-native-dbg: hello from the guest 42");
    size_t stop = r.err.find("Morvo-native-frontier: stop: ");
    size_t summary = r.err.find("Morvo-native-frontier: summary stage=S2 ");
    ASSERT_NE(hello, std::string::npos) << r.err;
    ASSERT_NE(stop, std::string::npos) << r.err;
    ASSERT_NE(summary, std::string::npos) << r.err;
    EXPECT_LT(hello, stop);
    EXPECT_LT(stop, summary);
    EXPECT_NE(r.err.find("1234", stop), std::string::npos) << "the stop names the bug check code\n" << r.err;
}

// A hard-disk folder the game's saves can't go to stops the start with the reason, instead of a game
// whose saves then fail one by one.
TEST(Ombrix, AnUnusableHardDiskFolderStopsTheStart)
{
    std::string file = testing::TempDir() + "ombrix-hdd-file-" + std::to_string(getpid());
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct {
        std::string hdd;
        const char *why;
    } cases[] = {
        {"/proc/version", "it isn't a folder"},
        {file, "it isn't a folder"},
        {file + "/under", "it can't be created"},
        {"/proc", "its partition folders can't be created"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hdd);
        Outcome r;
        r.status = spawn_capture(OMBRIX_PATH, {OMBRIX_GUEST_HELLO_ISO, "console", "hdd=" + c.hdd}, &r.err);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Morvo-app: The hard-disk folder " + c.hdd + " can't be used: " + c.why), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("core: "), std::string::npos) << "the console never started\n" << r.err;
    }
    unlink(file.c_str());
}

// Console mode tells a script how the guest ended: 0 after a clean return to the firmware, 2 after a
// stop of its own (a bug check, an exception no handler took), with the stop's reason.
TEST(Ombrix, TheConsoleStatusTellsACrashFromACleanEnd)
{
    struct {
        const char *iso;
        int status;
        const char *said;
    } cases[] = {
        {OMBRIX_GUEST_CRITSEC_ISO, 0, "title returned to the firmware"},
        {OMBRIX_GUEST_HELLO_ISO, 2, "Morvo-app: the game stopped: KeBugCheck(00001234)"},
        {OMBRIX_GUEST_UNHANDLED_ISO, 2, "Morvo-app: the game stopped: seh: unhandled exception c0000005"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.iso);
        Outcome r = ombrix({c.iso, "console"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}
