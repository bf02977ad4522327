// The NAT back end through the network layer, in a network namespace the test makes (loopback plus
// 10.77.0.1 for the servers): the guest side is hand-built frames. DHCP gives the address, gateway, name
// server and host name; a TCP echo and a UDP exchange with servers in the namespace work both ways;
// a name query reaches the "dns=" server; frames to the host's loopback, to 0.0.0.0 and to the gateway
// alias never reach a listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "native/compat/compat.h"
#include "native/net/net.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

typedef std::vector<uint8_t> Bytes;

static const uint8_t k_guest[6] = {0x00, 0x50, 0xF2, 0x12, 0x34, 0x56};
static const uint8_t k_bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static uint8_t g_gw[6];   // the gateway's MAC, from the DHCP answer

static uint32_t ip(const char *s)
{
    return inet_addr(s);
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in and the
// result is inverted. 0xFFFF + 0x0002 gives 0x10001, folds to 0x0002 and returns 0xFFFD. The
// checksum field has to be zero while it is summed.
static uint16_t sum(const uint8_t *p, size_t n, uint32_t acc = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += (uint32_t)(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1)
        acc += (uint32_t)p[n - 1] << 8;
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return (uint16_t)~acc;
}

// Ethernet + IPv4 + the transport bytes (whose checksum, for TCP, is filled here).
static Bytes ip_frame(const uint8_t *dst_mac, uint32_t src, uint32_t dst, uint8_t proto, Bytes l4)
{
    // TCP's checksum also covers a pseudo header (addresses, protocol, segment length) that is not
    // sent. Bytes 16 and 17 of l4 are still zero from tcp(). UDP skips this because udp() leaves
    // its checksum zero, which in IPv4 means none.
    if (proto == 6) {
        Bytes pseudo(12);
        memcpy(&pseudo[0], &src, 4);
        memcpy(&pseudo[4], &dst, 4);
        pseudo[9] = 6;
        pseudo[10] = (uint8_t)(l4.size() >> 8);
        pseudo[11] = (uint8_t)l4.size();
        pseudo.insert(pseudo.end(), l4.begin(), l4.end());
        uint16_t c = sum(pseudo.data(), pseudo.size());
        l4[16] = (uint8_t)(c >> 8);
        l4[17] = (uint8_t)c;
    }
    Bytes f(34);
    memcpy(&f[0], dst_mac, 6);
    memcpy(&f[6], k_guest, 6);
    f[12] = 0x08;
    uint8_t *h = &f[14];
    h[0] = 0x45;
    uint16_t total = (uint16_t)(20 + l4.size());
    h[2] = (uint8_t)(total >> 8);
    h[3] = (uint8_t)total;
    h[8] = 64;
    h[9] = proto;
    memcpy(h + 12, &src, 4);
    memcpy(h + 16, &dst, 4);
    // Summed once length, protocol and addresses are in place and bytes 10 and 11 are still zero.
    // h points into f, so it must not be used after the insert below, which can move the buffer.
    uint16_t c = sum(h, 20);
    h[10] = (uint8_t)(c >> 8);
    h[11] = (uint8_t)c;
    f.insert(f.end(), l4.begin(), l4.end());
    return f;
}

static Bytes udp(uint16_t sport, uint16_t dport, const Bytes &data)
{
    Bytes u(8);
    u[0] = (uint8_t)(sport >> 8), u[1] = (uint8_t)sport, u[2] = (uint8_t)(dport >> 8), u[3] = (uint8_t)dport;
    u[4] = (uint8_t)((8 + data.size()) >> 8), u[5] = (uint8_t)(8 + data.size());
    u.insert(u.end(), data.begin(), data.end());
    return u;
}

static Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes &data = {})
{
    Bytes t(20);
    t[0] = (uint8_t)(sport >> 8), t[1] = (uint8_t)sport, t[2] = (uint8_t)(dport >> 8), t[3] = (uint8_t)dport;
    for (int i = 0; i < 4; i++) {
        t[4 + i] = (uint8_t)(seq >> (24 - 8 * i));
        t[8 + i] = (uint8_t)(ack >> (24 - 8 * i));
    }
    // Five 32-bit words: a 20-byte header without options, so data starts at byte 20.
    t[12] = 0x50;
    t[13] = flags;
    t[14] = 0xFF, t[15] = 0xFF;
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

static void send(const Bytes &f)
{
    nc_net_send(f.data(), (uint32_t)f.size());
}

// Waits for a frame that match accepts, answering the library's ARP questions on the way.
template <typename F> static Bytes wait_for(F match, uint64_t ms = TEST_HANG_MS)
{
    // Frames that don't match are thrown away, so replies have to be awaited in the order they
    // come. Frames behind a match stay in the ring for the next call. On timeout the result is
    // empty, which callers test for.
    uint64_t end = nc_mono_ns() + ms * 1000000;
    uint8_t buf[NC_NET_FRAME_MAX];
    while (nc_mono_ns() < end) {
        nc_net_wait_rx(10000000);
        while (uint16_t n = nc_net_recv(buf, sizeof buf)) {
            Bytes f(buf, buf + n);
            if (n >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && !memcmp(&f[38], "\x0a\x00\x02\x0f", 4)) {
                Bytes r(f.begin(), f.begin() + 42);
                memcpy(&r[0], &f[6], 6);
                memcpy(&r[6], k_guest, 6);
                r[21] = 2;
                memcpy(&r[22], k_guest, 6);
                memcpy(&r[28], &f[38], 4);
                // The asker's MAC and IP, ten bytes in a row at 22, become the target fields at
                // 32. They come from f because r's own copy at 22 is already overwritten.
                memcpy(&r[32], &f[22], 10);
                send(r);
                continue;
            }
            if (match(f))
                return f;
        }
    }
    return {};
}

static bool is_ip(const Bytes &f, uint8_t proto, uint16_t sport)
{
    // Byte 34 holds the source port only when the IPv4 header has no options (14 + 20). sport is
    // the far side's port, since these frames travel towards the guest.
    return f.size() >= 42 && f[12] == 0x08 && f[13] == 0 && f[23] == proto && (f[34] << 8 | f[35]) == sport;
}

static Bytes dhcp(uint8_t type)
{
    Bytes b(240);
    b[0] = 1, b[1] = 1, b[2] = 6;
    b[4] = 0x12, b[5] = 0x34;   // xid
    memcpy(&b[28], k_guest, 6);
    b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
    Bytes o = {53, 1, type};
    if (type == 3)
        o.insert(o.end(), {50, 4, 10, 0, 2, 15, 54, 4, 10, 0, 2, 2});
    o.push_back(255);
    b.insert(b.end(), o.begin(), o.end());
    return udp(68, 67, b);
}

static std::string option(const Bytes &f, uint8_t code)
{
    size_t i = 14 + 20 + 8 + 240;
    // Options are code, length, value: 53, 1, 2 yields the single byte 2, and a search for another
    // code steps on by three. Zero is padding without a length byte. A value that would run past
    // the frame is not returned.
    while (i + 1 < f.size() && f[i] != 255) {
        if (f[i] == 0) {
            i++;
            continue;
        }
        if (f[i] == code && i + 2 + f[i + 1] <= f.size())
            return std::string((const char *)&f[i + 2], f[i + 1]);
        i += 2 + f[i + 1];
    }
    return "";
}

static std::string dotted(const std::string &four)
{
    if (four.size() != 4)
        return "(" + std::to_string(four.size()) + " bytes)";
    char t[32];
    snprintf(t, sizeof t, "%u.%u.%u.%u", (uint8_t)four[0], (uint8_t)four[1], (uint8_t)four[2], (uint8_t)four[3]);
    return t;
}

static int listener(int type, uint16_t port)
{
    // Non-blocking, so the closing checks in nat_body can call accept and recv once and get -1
    // when nothing has come.
    int s = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);   // any address: catches 127.0.0.1, 127.0.0.2 and 0.0.0.0 alike
    bind(s, (struct sockaddr *)&a, sizeof a);
    if (type == SOCK_STREAM)
        listen(s, 8);
    return s;
}

// Returns "" on success, otherwise the first step that failed. DHCP has to come first, as it fills
// g_gw, the destination MAC of the later frames.
static std::string nat_body()
{
    if (!netns_enter({"10.77.0.1", "10.77.0.53"}))
        return "no network namespace";
    for (const char *w : {"net=nat", "dns=10.77.0.53", "lanbcast=127.255.255.255", "lanpeers=127.0.0.1", "kai=127.0.0.1"})
        nc_net_option(w);
    nc_net_start();
    if (!nc_net_link())
        return "no link";

    // DHCP.
    send(ip_frame(k_bcast, 0, ip("255.255.255.255"), 17, dhcp(1)));
    Bytes offer = wait_for([](const Bytes &f) { return is_ip(f, 17, 67); });
    if (offer.empty() || option(offer, 53) != "\x02")
        return "no DHCP offer";
    memcpy(g_gw, &offer[6], 6);
    send(ip_frame(k_bcast, 0, ip("255.255.255.255"), 17, dhcp(3)));
    Bytes ack = wait_for([](const Bytes &f) { return is_ip(f, 17, 67); });
    if (ack.empty() || option(ack, 53) != "\x05")
        return "no DHCP ack";
    // The assigned address is a fixed field 16 bytes into the DHCP message, not an option; options
    // 3, 6 and 12 are router, name server and host name.
    std::string got = dotted(std::string((const char *)&ack[14 + 20 + 8 + 16], 4)) + " gw " + dotted(option(ack, 3)) +
                      " dns " + dotted(option(ack, 6)) + " name " + option(ack, 12);
    if (got != "10.0.2.15 gw 10.0.2.2 dns 10.77.0.53 name Morvo")
        return "DHCP gave " + got;

    // A TCP echo server and a UDP server in the namespace.
    int ts = listener(SOCK_STREAM, 7000), us = listener(SOCK_DGRAM, 7001);
    // Nothing may arrive on these two. They are open before the probes are sent, so a frame that
    // got through would find a socket.
    int ht = listener(SOCK_STREAM, 7100), hu = listener(SOCK_DGRAM, 7101);
    // Both polls have a time limit, so join returns even when no connection or data comes. The
    // early "no SYN-ACK" exit joins too, because destroying a joinable std::thread ends the
    // process.
    std::thread echo([ts] {
        struct pollfd p = {ts, POLLIN, 0};
        if (poll(&p, 1, TEST_HANG_MS) != 1)
            return;
        int c = accept(ts, nullptr, nullptr);
        char b[64];
        struct pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, TEST_HANG_MS) == 1) {
            ssize_t n = recv(c, b, sizeof b, 0);
            if (n > 0)
                (void)!::send(c, b, (size_t)n, 0);
        }
        usleep(500000);
        close(c);
    });
    uint32_t me = ip("10.0.2.15"), srv = ip("10.77.0.1");
    send(ip_frame(g_gw, me, srv, 6, tcp(40000, 7000, 1000, 0, 0x02)));
    Bytes synack = wait_for([](const Bytes &f) { return is_ip(f, 6, 7000) && (f[47] & 0x12) == 0x12; });
    if (synack.empty()) {
        echo.join();
        return "no SYN-ACK";
    }
    // A SYN takes one sequence number on each side: the guest goes from 1000 to 1001 and
    // acknowledges the server's first number plus one. The bare ACK carries no data, so "echo"
    // starts at 1001 as well.
    uint32_t their = (uint32_t)(synack[38] << 24 | synack[39] << 16 | synack[40] << 8 | synack[41]);
    send(ip_frame(g_gw, me, srv, 6, tcp(40000, 7000, 1001, their + 1, 0x10)));
    send(ip_frame(g_gw, me, srv, 6, tcp(40000, 7000, 1001, their + 1, 0x18, {'e', 'c', 'h', 'o'})));
    Bytes data = wait_for([](const Bytes &f) { return is_ip(f, 6, 7000) && f.size() >= 58 && !memcmp(&f[54], "echo", 4); });
    echo.join();
    if (data.empty())
        return "no TCP echo";

    send(ip_frame(g_gw, me, srv, 17, udp(40001, 7001, {'p', 'i', 'n', 'g'})));
    struct pollfd p = {us, POLLIN, 0};
    if (poll(&p, 1, TEST_HANG_MS) != 1)
        return "no UDP at the server";
    char b[16];
    struct sockaddr_in from = {};
    socklen_t fl = sizeof from;
    if (recvfrom(us, b, sizeof b, 0, (struct sockaddr *)&from, &fl) != 4 || memcmp(b, "ping", 4))
        return "wrong UDP at the server";
    // The answer goes to the address the datagram came from at this socket, as a real server's
    // would, and not to 10.0.2.15.
    sendto(us, "pong", 4, 0, (struct sockaddr *)&from, fl);
    if (wait_for([](const Bytes &f) { return is_ip(f, 17, 7001) && f.size() >= 46 && !memcmp(&f[42], "pong", 4); }).empty())
        return "no UDP answer";

    // A name query goes to the "dns=" server itself, not to the host's resolver.
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in da = {};
    da.sin_family = AF_INET;
    da.sin_port = htons(53);
    da.sin_addr.s_addr = ip("10.77.0.53");
    if (bind(dns, (struct sockaddr *)&da, sizeof da) != 0)
        return "can't bind the name server";
    send(ip_frame(g_gw, me, ip("10.77.0.53"), 17, udp(40002, 53, {'q', 'u', 'e', 'r', 'y'})));
    struct pollfd dp = {dns, POLLIN, 0};
    if (poll(&dp, 1, TEST_HANG_MS) != 1)
        return "the name query didn't reach the dns= server";

    // The host's loopback, this network and the gateway alias stay closed.
    for (const char *d : {"127.0.0.1", "127.0.0.2", "0.0.0.0", "10.0.2.2"}) {
        send(ip_frame(g_gw, me, ip(d), 6, tcp(40100, 7100, 5000, 0, 0x02)));
        send(ip_frame(g_gw, me, ip(d), 17, udp(40101, 7101, {'x'})));
    }
    // No event marks a refused frame, so anything that leaks gets half a second to show up.
    usleep(500000);
    if (accept(ht, nullptr, nullptr) >= 0)
        return "a guest connection reached the host's loopback";
    if (recv(hu, b, sizeof b, 0) >= 0)
        return "a guest datagram reached the host's loopback";
    return "";
}

TEST(Nat, DhcpTcpAndUdpWorkAndTheHostLoopbackStaysClosed)
{
    EXPECT_EQ(run_child(nat_body), "");
}
