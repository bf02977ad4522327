// What an idle program costs: the share of one core the process uses, over seconds of wall time, while
// nothing happens, on a private X server: the dashboard's home screen with the animated background off
// (and on, for comparison), and a game window whose guest threads all wait forever (the idle guest
// program, measured before its 30 s idle stop).
#include "bench/bench.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// Xvfb on a display number it picks itself; "" when it did not start.
static std::string xvfb_start(pid_t *pid)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string wfd = std::to_string(fds[1]);
    const char *argv[] = {"Xvfb", "-displayfd", wfd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(pid, "Xvfb", &fa, nullptr, (char **)argv, environ) != 0)
        *pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (*pid > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
}

// User and system time of the process so far, in clock ticks.
static long cpu_ticks(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');   // the name may hold blanks
    unsigned long ut = 0, st = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return -1;
    return (long)(ut + st);
}

// Runs the program with args in the environment env, lets it settle, and returns the share of a core
// it used over the next measure seconds (-1: it did not run that long).
static double idle_share(const std::vector<std::string> &args, const std::vector<std::string> &env, int settle,
                         int measure)
{
    std::vector<char *> argv = {(char *)OMBRIX_PATH};
    for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    std::vector<std::string> keep;
    for (char **e = environ; *e; e++)
        keep.push_back(*e);
    keep.insert(keep.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (std::string &e : keep)
        envp.push_back((char *)e.c_str());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawn(&pid, OMBRIX_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0)
        return -1;
    sleep((unsigned)settle);
    long t0 = cpu_ticks(pid);
    uint64_t w0 = bench_now_ns();
    sleep((unsigned)measure);
    long t1 = cpu_ticks(pid);
    double wall = (double)(bench_now_ns() - w0) / 1e9;
    bool ended = waitpid(pid, nullptr, WNOHANG) == pid;   // it must still run to be measured
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (t0 < 0 || t1 < 0 || ended)
        return -1;
    return (double)(t1 - t0) / (double)sysconf(_SC_CLK_TCK) / wall;
}

void bench_idle()
{
    pid_t xpid = -1;
    std::string display = xvfb_start(&xpid);
    char dir[] = "/tmp/ombrix-bench-idle-XXXXXX";
    if (display.empty() || !mkdtemp(dir)) {
        printf("idle: no X server\n");
        return;
    }
    std::string data = std::string(dir) + "/", hdd = data + "hdd";
    std::vector<std::string> env = {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                    "OMBRIX_DATA_DIR=" + data, "MORVO_NATIVE_BASE=" + data + "hle"};
    struct {
        const char *what;
        const char *ini;
        std::vector<std::string> args;
        int settle, measure;
        const char *goal;
    } runs[] = {
        // The home screen's entry animation is over after 72 frames, which a loaded host takes seconds to draw.
        {"dashboard, home screen, animations off", "ui.anim=0\ncovers=0\n", {}, 8, 6, "under 0.05"},
        {"dashboard, home screen, animations on", "ui.anim=1\ncovers=0\n", {}, 8, 6, "(animates)"},
        {"game window, every guest thread waiting", "", {OMBRIX_GUEST_IDLE_ISO, "fullscreen=0", "hdd=" + hdd}, 5, 8,
         "under 0.10"},
    };
    for (const auto &run : runs) {
        FILE *f = fopen((data + "ombrix.ini").c_str(), "w");
        if (f) {
            fputs(run.ini, f);
            fclose(f);
        }
        double share = idle_share(run.args, env, run.settle, run.measure);
        if (share < 0)
            printf("idle: %-44s ended before it was measured\n", run.what);
        else
            printf("idle: %-44s %6.3f of a core   goal %s\n", run.what, share, run.goal);
        fflush(stdout);
    }
    kill(xpid, SIGTERM);
    waitpid(xpid, nullptr, 0);
    std::string rm = std::string("rm -rf '") + dir + "'";
    if (system(rm.c_str()) != 0)
        printf("idle: %s stays\n", dir);
}
