/*
 * Drives the socket half of the compat layer against the host kernel and compares the outcome with
 * plain POSIX calls. The tests share no descriptors: the event descriptor and the loopback socket
 * are opened, exercised and closed inside their own test. The interface test takes the host's own
 * address list as its yardstick, so it needs a host whose IPv4 loopback is up.
 */
#include "native/compat/compat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(CompatSocket, ErrnoFolding)
{
    struct Case {
        int in, out;
    };
    // Three kinds of row: a value that comes back unchanged, EWOULDBLOCK folded onto EAGAIN, and
    // errors outside the kept set, which come back as EIO. EPIPE, for example, goes in and EIO
    // comes out.
    const Case cases[] = {
        {EINTR, EINTR},
        {EAGAIN, EAGAIN},
        {EWOULDBLOCK, EAGAIN},
        {EINPROGRESS, EINPROGRESS},
        {EMSGSIZE, EMSGSIZE},
        {EADDRINUSE, EADDRINUSE},
        {ECONNRESET, ECONNRESET},
        {ENOTCONN, ENOTCONN},
        {ETIMEDOUT, ETIMEDOUT},
        {ECONNREFUSED, ECONNREFUSED},
        {EPIPE, EIO},
        {ECONNABORTED, EIO},
        {EBADF, EIO},
    };
    for (const Case &c : cases) {
        // nc_sock_errno takes no argument and works from errno, so the value must be set right
        // before the call.
        errno = c.in;
        EXPECT_EQ(nc_sock_errno(), c.out) << c.in;
    }
}

TEST(CompatSocket, EventDescriptorCoalescesWakeUps)
{
    int fd = nc_eventfd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(nc_sock_poll(&p, 1, 0), 0);
    EXPECT_LT(nc_eventfd_read(fd), 0);   // nothing to drain, and no blocking
    // Five writes must count as one wake-up, and the second round shows that a drained descriptor
    // can be signalled again.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 5; i++)
            nc_eventfd_write(fd);
        p.revents = 0;
        EXPECT_EQ(nc_sock_poll(&p, 1, 1000), 1);
        EXPECT_TRUE(p.revents & POLLIN);
        EXPECT_GT(nc_eventfd_read(fd), 0);
        p.revents = 0;
        EXPECT_EQ(nc_sock_poll(&p, 1, 0), 0) << "one read drains every write";
        EXPECT_LT(nc_eventfd_read(fd), 0);
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(nc_sock_close(fd), 0);
}

TEST(CompatSocket, LoopbackSocketBasics)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(nc_sock_nonblock(s), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0 from the zeroed struct, so the kernel picks a free one and parallel runs
    // don't collide.
    ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof a), 0);
    char c;
    EXPECT_LT(recv(s, &c, 1, 0), 0);
    EXPECT_EQ(nc_sock_errno(), EAGAIN);
    EXPECT_EQ(nc_sock_close(s), 0);
    EXPECT_EQ(nc_sock_nonblock(s), -1);
    // A send to a closed stream peer reports an error instead of ending the process.
    EXPECT_EQ(signal(SIGPIPE, SIG_IGN), SIG_IGN);
}

TEST(CompatSocket, InterfaceListKeepsUpIPv4Addresses)
{
    struct ifaddrs *host;
    ASSERT_EQ(getifaddrs(&host), 0);
    int expected = 0;
    for (struct ifaddrs *i = host; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP))
            expected++;
    }
    freeifaddrs(host);

    // A non-null junk start value: the walk below would follow it if nc_getifaddrs left the
    // pointer unset.
    struct ifaddrs *list = (struct ifaddrs *)1;
    ASSERT_EQ(nc_getifaddrs(&list), 0);
    int count = 0;
    bool loopback = false;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        count++;
        ASSERT_NE(i->ifa_name, nullptr);
        EXPECT_LT(strlen(i->ifa_name), 64u);
        EXPECT_EQ(i->ifa_flags, (unsigned)IFF_UP);
        ASSERT_NE(i->ifa_addr, nullptr);
        ASSERT_NE(i->ifa_netmask, nullptr);
        EXPECT_EQ(i->ifa_addr->sa_family, AF_INET);
        EXPECT_EQ(i->ifa_netmask->sa_family, AF_INET);
        EXPECT_EQ(i->ifa_broadaddr, nullptr);
        EXPECT_EQ(i->ifa_data, nullptr);
        const struct sockaddr_in *a = (const struct sockaddr_in *)i->ifa_addr;
        const struct sockaddr_in *m = (const struct sockaddr_in *)i->ifa_netmask;
        if (a->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            loopback = true;
            EXPECT_EQ(m->sin_addr.s_addr, htonl(0xFF000000));
        }
    }
    EXPECT_EQ(count, expected);
    EXPECT_TRUE(loopback);
    nc_freeifaddrs(list);
    nc_freeifaddrs(nullptr);
    EXPECT_EQ(nc_getifaddrs(nullptr), -1);
}
