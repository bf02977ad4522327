// Network tests in a private network namespace: a forked child leaves the host's network (unshare -n),
// brings its own loopback up with any extra addresses, runs the test body and reports back. Nothing a
// test sends there can reach the host's network or its real loopback.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Loopback up, then each extra address as an alias label of lo ("lo:1", ...). False on any failure.
inline bool netns_enter(const std::vector<std::string> &extra = {})
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    for (size_t i = 0; ok && i < extra.size(); i++) {
        struct ifreq a = {};
        snprintf(a.ifr_name, sizeof a.ifr_name, "lo:%u", (unsigned)(i + 1));
        struct sockaddr_in *sin = (struct sockaddr_in *)&a.ifr_addr;
        sin->sin_family = AF_INET;
        ok = inet_pton(AF_INET, extra[i].c_str(), &sin->sin_addr) == 1 && ioctl(s, SIOCSIFADDR, &a) == 0;
    }
    close(s);
    return ok;
}

// Runs body in a forked child; body returns "" on success or what went wrong. The child's result comes
// back through a pipe; a child that dies reports that.
inline std::string run_child(const std::function<std::string()> &body)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string r = body();
        (void)!write(p[1], r.data(), r.size());
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return out + " (child died)";
    return out;
}
