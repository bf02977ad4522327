// The tunnelling-engine client against a fake engine on 127.0.0.1, with the back ends' clock injected:
// the connect text, keep-alive echo, wrapped frames both ways, engine texts logged escaped, reconnects
// after silence, a foreign sender ignored.
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "native/compat/compat.h"
#include "native/net/net.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/wait.h"

// In seconds, and atomic because the net thread may read it while the test moves it forward.
static std::atomic<uint64_t> g_now{1000};
static uint64_t clock_s()
{
    return g_now.load();
}

static int udp_on(const char *addr, struct sockaddr_in *out)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname below reports which.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    bind(s, (struct sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &l);
    *out = a;
    return s;
}

// Returns an empty string on timeout or a failed receive, and fills in the sender's address, which
// is how the test learns the client's port.
static std::string recv_text(int s, struct sockaddr_in *from, int ms = TEST_HANG_MS)
{
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return "";
    char b[2048];
    socklen_t l = sizeof *from;
    ssize_t n = recvfrom(s, b, sizeof b, 0, (struct sockaddr *)from, &l);
    return n > 0 ? std::string(b, (size_t)n) : "";
}

static std::string wait_frame()
{
    uint8_t buf[NC_NET_FRAME_MAX];
    uint16_t n = 0;
    // The lambda leaves the frame's length in n; after a timeout n is 0 and the result is empty,
    // so the caller's comparison fails.
    wait_until(
        [&] {
            nc_net_wait_rx(10000000);
            return (n = nc_net_recv(buf, sizeof buf)) != 0;
        },
        TEST_HANG_MS, 0);
    return std::string((const char *)buf, n);
}

TEST(Kai, ConnectKeepaliveFramesAndReconnectWithAFakeEngine)
{
    struct sockaddr_in eng, client, other;
    int e = udp_on("127.0.0.1", &eng);
    int stranger = udp_on("127.0.0.1", &other);
    std::string kai = "kai=127.0.0.1:" + std::to_string(ntohs(eng.sin_port));
    // The options and the clock have to be in place before nc_net_start.
    for (const char *w : {"net=kai", "dns=127.0.0.1", "lanbcast=127.255.255.255", "lanpeers=127.0.0.1", kai.c_str()})
        nc_net_option(w);
    nc_net_set_clock(clock_s);
    std::string log = capture_stderr([&] {
        nc_net_start();
        ASSERT_TRUE(nc_net_link());

        std::string c = recv_text(e, &client);
        // 14 characters of prefix, 8 that vary, 7 of ";Morvo;" and 40 zeros make 69.
        ASSERT_EQ(c.size(), 69u);
        EXPECT_EQ(c.substr(0, 14), "connect;Morvo-");
        EXPECT_EQ(c.substr(22), ";Morvo;" + std::string(40, '0'));
        auto to_client = [&](int from, const std::string &m) {
            sendto(from, m.data(), m.size(), 0, (struct sockaddr *)&client, sizeof client);
        };
        // Sent twice on purpose: the log check at the end wants the connected line no more than
        // once.
        to_client(e, "connected");
        to_client(e, "connected");
        to_client(e, "keepalive;1234");
        struct sockaddr_in f;
        EXPECT_EQ(recv_text(e, &f), "keepalive;1234");

        // Guest frame out, wrapped; engine frame in, unwrapped; a foreign sender's frame ignored.
        std::string frame(60, 'G');
        nc_net_send((const uint8_t *)frame.data(), (uint32_t)frame.size());
        EXPECT_EQ(recv_text(e, &f), "e;e;" + frame);
        // Sent ahead of the engine's own frame, so if it were accepted, wait_frame would return
        // the S bytes first. The same goes for the two texts that follow.
        to_client(stranger, "e;e;" + std::string(60, 'S'));
        to_client(e, "message;hi\x01\n");
        to_client(e, "chat;" + std::string(35, 'c'));
        to_client(e, "e;e;" + std::string(60, 'E'));
        EXPECT_EQ(wait_frame(), std::string(60, 'E'));
        to_client(e, std::string(1541, 'x'));   // too long for a frame: dropped
        to_client(e, std::string(60, 'R'));     // any other datagram of frame size is a frame
        EXPECT_EQ(wait_frame(), std::string(60, 'R'));

        // Silence of 10 s while connected: connect messages resume every 2 s.
        g_now += 11;
        nc_net_send((const uint8_t *)frame.data(), (uint32_t)frame.size());   // wakes the net thread
        std::string m;
        // The wrapped frame just sent may arrive before the connect text, so a few datagrams are
        // skipped.
        for (int i = 0; i < 5 && m.rfind("connect;", 0) != 0; i++)
            m = recv_text(e, &f);
        EXPECT_EQ(m, c);
        to_client(e, "disconnected");
        for (int i = 0; i < 5 && (m = recv_text(e, &f)).rfind("connect;", 0) != 0;)
            i++;
        EXPECT_EQ(m, c);
        // Gives the net thread real time to write its last log lines before the capture ends.
        usleep(100000);
    });
    // The first and last positions agree, so the line doesn't appear twice.
    EXPECT_EQ(log.find("kai: connected to the engine"), log.rfind("kai: connected to the engine")) << log;
    EXPECT_NE(log.find("kai: engine at 127.0.0.1:"), std::string::npos) << log;
    // Control bytes must reach the log as text: 0x01 as \x01 and the newline as \x0a, so an engine
    // message can't break a log line.
    EXPECT_NE(log.find("kai: message;hi\\x01\\x0a"), std::string::npos) << log;
    EXPECT_NE(log.find("kai: chat;ccc"), std::string::npos) << log;
    EXPECT_NE(log.find("kai: the engine disconnected us"), std::string::npos) << log;
    close(e);
    close(stranger);
}

TEST(Kai, WithoutAnEngineAddressTheStartFails)
{
    // The same options as above except kai=, the one that names the engine; the failed start must
    // leave the link down and log the reason.
    for (const char *w : {"net=kai", "dns=127.0.0.1", "lanbcast=127.255.255.255", "lanpeers=127.0.0.1"})
        nc_net_option(w);
    std::string log = capture_stderr([] { nc_net_start(); });
    EXPECT_FALSE(nc_net_link());
    EXPECT_NE(log.find("kai: no engine address (kai=HOST)"), std::string::npos) << log;
    EXPECT_NE(log.find("kai: couldn't start: the NIC has no link"), std::string::npos) << log;
}
