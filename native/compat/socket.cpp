#include "native/compat/compat.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#define NC_IF_NAME_MAX 63   // longest interface name kept; Linux's own limit is 15

// One allocation per listed interface: the record and the storage its pointers point into.
struct NcIfNode {
    struct ifaddrs ifa;   // first, so a node is freed through its ifaddrs pointer
    char name[NC_IF_NAME_MAX + 1];
    struct sockaddr_in addr;
    struct sockaddr_in netmask;
};
static_assert(offsetof(NcIfNode, ifa) == 0, "a chain link must be the start of its node");

// Process start-up, before main. A send on a socket whose peer has gone must come back as an error
// (EPIPE, folded below) rather than end the process.
__attribute__((constructor)) static void nc_win_init()
{
    signal(SIGPIPE, SIG_IGN);
}

int nc_sock_close(int sock)
{
    // The descriptor is released even when close reports EINTR; a retry could close a new one.
    if (close(sock) != 0 && errno != EINTR)
        return -1;
    return 0;
}

int nc_sock_nonblock(int sock)
{
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0)
        return -1;
    return fcntl(sock, F_SETFL, fl | O_NONBLOCK);
}

int nc_sock_poll(struct pollfd *fds, unsigned count, int timeout_ms)
{
    uint64_t end = timeout_ms > 0 ? nc_mono_ns() + (uint64_t)timeout_ms * 1000000u : 0;
    for (;;) {
        int r = poll(fds, count, timeout_ms);
        if (r >= 0 || errno != EINTR)
            return r;
        if (timeout_ms > 0) {
            uint64_t now = nc_mono_ns();
            timeout_ms = now >= end ? 0 : (int)((end - now + 999999u) / 1000000u);
        }
    }
}

int nc_sock_errno()
{
    switch (errno) {
    case EINTR:
    case EAGAIN:   // also EWOULDBLOCK: one value on Linux
    case EINPROGRESS:
    case EMSGSIZE:
    case EADDRINUSE:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
        return errno;
    default:
        return EIO;
    }
}

int nc_eventfd()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void nc_eventfd_write(int fd)
{
    uint64_t one = 1;
    // EAGAIN means the counter is full, so the descriptor is readable already.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int nc_eventfd_read(int fd)
{
    // One read takes the whole count: any number of writes cost one wake-up, and the next read on the
    // drained descriptor fails with EAGAIN.
    uint64_t count;
    ssize_t r;
    do
        r = read(fd, &count, sizeof count);
    while (r < 0 && errno == EINTR);
    return (int)r;
}

int nc_getifaddrs(struct ifaddrs **out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    *out = nullptr;
    struct ifaddrs *host;
    if (getifaddrs(&host) != 0)
        return -1;
    struct ifaddrs **tail = out;
    for (struct ifaddrs *i = host; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        NcIfNode *n = (NcIfNode *)calloc(1, sizeof *n);
        if (!n) {
            freeifaddrs(host);
            nc_freeifaddrs(*out);
            *out = nullptr;
            errno = ENOMEM;
            return -1;
        }
        nc_strlcpy(n->name, i->ifa_name ? i->ifa_name : "", sizeof n->name);
        memcpy(&n->addr, i->ifa_addr, sizeof n->addr);
        n->netmask.sin_family = AF_INET;
        if (i->ifa_netmask)
            n->netmask.sin_addr = ((const struct sockaddr_in *)i->ifa_netmask)->sin_addr;
        n->ifa.ifa_name = n->name;
        n->ifa.ifa_flags = IFF_UP;
        n->ifa.ifa_addr = (struct sockaddr *)&n->addr;
        n->ifa.ifa_netmask = (struct sockaddr *)&n->netmask;
        *tail = &n->ifa;
        tail = &n->ifa.ifa_next;
    }
    freeifaddrs(host);
    return 0;
}

void nc_freeifaddrs(struct ifaddrs *list)
{
    while (list) {
        struct ifaddrs *next = list->ifa_next;
        free(list);
        list = next;
    }
}
