// The program as the user runs it: its exit status and what it writes to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

struct Outcome {
    int status;        // exit status; -1 when it did not exit
    std::string err;   // standard error
};

static Outcome ombrix(std::vector<std::string> args)
{
    std::string errfile = testing::TempDir() + "ombrix-stderr-" + std::to_string(getpid());
    std::string hdd = testing::TempDir() + "ombrix-hdd-" + std::to_string(getpid());
    mkdir(hdd.c_str(), 0755);
    args.insert(args.begin(), OMBRIX_PATH);
    args.push_back("hdd=" + hdd);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, OMBRIX_PATH, &fa, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    Outcome r = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ""};
    int fd = open(errfile.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        r.err.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    unlink(errfile.c_str());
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
    unlink(text.c_str());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Morvo-app: unknown option word frobnicate=1: ignored\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Morvo-app: core: boot failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Morvo-app: The game's file isn't an Xbox disc image.\n"), std::string::npos) << r.err;
}

TEST(Ombrix, WithoutAnImageItSaysHowToCallIt)
{
    Outcome r = ombrix({"console"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
}

TEST(Ombrix, TheDemoPrintsAndStopsOnItsBugCheck)
{
    Outcome r = ombrix({OMBRIX_GUEST_HELLO_ISO, "console"});
    EXPECT_EQ(r.status, 0) << r.err;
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
