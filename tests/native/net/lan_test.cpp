// The LAN back end between two consoles, each its own process with its own network layer, in a network
// namespace the test makes (loopback plus 10.77.0.1 as an address outside the consoles' network). They
// exchange broadcast and unicast frames both ways, learn each other, send hellos that never reach the
// guest; a copy of this console's MAC elsewhere is reported as a twin; a stranger's datagram teaches
// nothing, its hello does.
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <vector>

#include "native/compat/compat.h"
#include "native/net/net.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

#define PORT_A 41001
#define PORT_B 41002

typedef std::vector<uint8_t> Bytes;

static const uint8_t k_mac_a[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x0A};
static const uint8_t k_mac_b[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x0B};
static const uint8_t k_mac_s[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x55};

static Bytes frame(const uint8_t *dst, const uint8_t *src, const char *text)
{
    Bytes f(60, 0);
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src, 6);
    f[12] = 0x08;
    memcpy(&f[14], text, strlen(text));
    return f;
}

// Standard error to a file from here on; the text so far comes back.
static int log_to_file()
{
    char path[] = "/tmp/lan-log-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    dup2(fd, 2);
    return fd;
}
static std::string log_text(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

static int udp_from(const char *addr, uint16_t port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bind(s, (struct sockaddr *)&a, sizeof a);
    return s;
}
static void send_udp(int s, const Bytes &f, uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(s, f.data(), f.size(), 0, (struct sockaddr *)&a, sizeof a);
}
static bool readable(int s, int ms)
{
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

static void options(uint16_t port, uint16_t peer)
{
    std::string words[] = {"net=lan", "dns=127.0.0.1", "kai=127.0.0.1", "lanport=" + std::to_string(port),
                           "lanbcast=127.255.255.255/8", "lanpeers=127.0.0.1:" + std::to_string(peer)};
    for (const std::string &w : words)
        nc_net_option(w.c_str());
}

// One console: broadcasts until it hears the other, then unicasts to it until it gets the other's
// unicast; the guest never sees a hello. Once done it says so on done_out and goes on answering until
// the other said so on done_in.
static std::string console(const uint8_t *me, const uint8_t *other, uint16_t port, uint16_t peer, int done_out,
                           int done_in)
{
    options(port, peer);
    nc_net_set_mac(me);
    nc_net_start();
    if (!nc_net_link())
        return "no link";
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool heard = false, unicast = false, told = false;
    uint8_t buf[NC_NET_FRAME_MAX];
    std::string error;
    wait_until(
        [&] {
            Bytes f = heard ? frame(other, me, "ucast") : frame(bcast, me, "bcast");
            nc_net_send(f.data(), (uint32_t)f.size());
            nc_net_wait_rx(20000000);
            while (uint16_t n = nc_net_recv(buf, sizeof buf)) {
                if (n >= 14 && buf[12] == 0x88 && buf[13] == 0xB5) {
                    error = "a hello reached the guest";
                    return true;
                }
                if (memcmp(buf + 6, other, 6))
                    continue;
                heard = true;   // its broadcast, or its unicast when it heard this one first
                unicast |= !memcmp(buf, me, 6) && !memcmp(buf + 14, "ucast", 5);
            }
            if (heard && unicast && !told)
                told = write(done_out, "d", 1) == 1;
            return told && readable(done_in, 0);
        },
        TEST_HANG_MS, 0);
    if (!error.empty())
        return error;
    if (!heard || !unicast)
        return std::string("heard ") + (heard ? "yes" : "no") + ", unicast " + (unicast ? "yes" : "no");
    return "";
}

TEST(Lan, TwoConsolesLearnEachOtherAndTalkBothWaysAStrangerTeachesNothing)
{
    std::string r = run_child([]() -> std::string {
        if (!netns_enter({"10.77.0.1"}))
            return "no network namespace";
        int p[2], a_done[2], b_done[2];
        if (pipe(p) != 0 || pipe(a_done) != 0 || pipe(b_done) != 0)
            return "pipe";
        pid_t b = fork();
        if (b == 0) {
            int log = log_to_file();
            std::string e = console(k_mac_b, k_mac_a, PORT_B, PORT_A, b_done[1], a_done[0]);
            std::string text = log_text(log);
            if (e.empty() && text.find("lan: console 00:50:f2:00:00:0a at 127.0.0.1:41001") == std::string::npos)
                e = "B didn't learn A: " + text;
            (void)!write(p[1], e.data(), e.size());
            _exit(0);
        }
        close(p[1]);
        int log = log_to_file();
        std::string e = console(k_mac_a, k_mac_b, PORT_A, PORT_B, a_done[1], b_done[0]);
        std::string eb;
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            eb.append(buf, (size_t)n);
        waitpid(b, nullptr, 0);
        if (!e.empty() || !eb.empty())
            return "A: " + e + " B: " + eb;

        // A twin: this console's MAC from an address that is not this host's. Its own broadcast echo
        // (from 127.0.0.1) was ignored without a word.
        std::string text = log_text(log);
        if (text.find("has this one's MAC") != std::string::npos)
            return "own echo taken for a twin: " + text;
        int twin = udp_from("127.0.0.2", 41010);
        send_udp(twin, frame(k_mac_b, k_mac_a, "twin"), PORT_A);
        char dotted[32] = "";
        wait_until([&] { return nc_net_take_twin(dotted, sizeof dotted); }, TEST_HANG_MS, 5000);
        if (strcmp(dotted, "127.0.0.2"))
            return std::string("twin: '") + dotted + "'";

        // A stranger outside the network: its frame teaches nothing, so broadcasts don't reach it.
        static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        int stranger = udp_from("10.77.0.1", 41020);
        send_udp(stranger, frame(bcast, k_mac_s, "hi"), PORT_A);
        usleep(100000);
        Bytes f = frame(bcast, k_mac_a, "bcast");
        nc_net_send(f.data(), (uint32_t)f.size());
        if (readable(stranger, 300))
            return "a stranger's datagram made this console send it broadcasts";
        // Its hello does teach it.
        Bytes hello = frame(bcast, k_mac_s, "");
        hello[12] = 0x88;
        hello[13] = 0xB5;
        memcpy(&hello[14], "Morvo hello", 11);
        send_udp(stranger, hello, PORT_A);
        const std::string learned = "lan: console 00:50:f2:00:00:55 at 10.77.0.1:41020 (outside the local network)";
        if (!wait_until([&] { return log_text(log).find(learned) != std::string::npos; }, TEST_HANG_MS, 10000))
            return "no outside line: " + log_text(log);
        nc_net_send(f.data(), (uint32_t)f.size());
        if (!readable(stranger, TEST_HANG_MS))
            return "a learned outside console gets no broadcast";
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Lan, ABindAddressTheHostLacksStopsTheStart)
{
    std::string r = run_child([]() -> std::string {
        if (!netns_enter())
            return "no network namespace";
        int log = log_to_file();
        options(PORT_A, PORT_B);
        nc_net_option("lanbind=10.1.2.3");
        nc_net_start();
        std::string text = log_text(log);
        if (nc_net_link())
            return "link up";
        if (text.find("lan: port 41001: ") == std::string::npos ||
            text.find("lan: couldn't start: the NIC has no link") == std::string::npos)
            return text;
        return "";
    });
    EXPECT_EQ(r, "");
}

static std::atomic<uint64_t> g_now_s{100000};
static uint64_t clock_s()
{
    return g_now_s.load();
}

// The next datagram on s that is not a hello, as text from offset 14; "" when none comes in ms (a short
// time where none should come, the hang bound where one should).
static std::string next_frame(int s, int ms)
{
    while (readable(s, ms)) {
        uint8_t b[2048];
        ssize_t n = recv(s, b, sizeof b, 0);
        if (n >= 14 && !(b[12] == 0x88 && b[13] == 0xB5))
            return std::string((const char *)b + 14, 2);
    }
    return "";
}

TEST(Lan, AConsoleHeard299sAgoGetsItsUnicastsAt300sTheyAreFlooded)
{
    std::string r = run_child([]() -> std::string {
        if (!netns_enter())
            return "no network namespace";
        nc_net_set_clock(clock_s);
        options(PORT_A, 41030);
        nc_net_set_mac(k_mac_a);
        nc_net_start();
        int peer = udp_from("127.0.0.1", 41030), x = udp_from("127.0.0.3", 41031);
        static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        send_udp(x, frame(bcast, k_mac_s, "xx"), PORT_A);
        uint8_t buf[NC_NET_FRAME_MAX];
        nc_net_wait_rx((uint64_t)TEST_HANG_MS * 1000000);
        if (nc_net_recv(buf, sizeof buf) != 60)
            return "the console's frame didn't arrive";
        g_now_s += 299;
        Bytes u1 = frame(k_mac_s, k_mac_a, "u1");
        nc_net_send(u1.data(), (uint32_t)u1.size());
        if (next_frame(x, TEST_HANG_MS) != "u1")
            return "no unicast at 299 s";
        if (next_frame(peer, 200) != "")
            return "a unicast to a known console was flooded";
        g_now_s += 1;
        Bytes u2 = frame(k_mac_s, k_mac_a, "u2");
        nc_net_send(u2.data(), (uint32_t)u2.size());
        if (next_frame(peer, TEST_HANG_MS) != "u2")
            return "not flooded at 300 s";
        if (next_frame(x, 200) != "")
            return "a stale entry still got the unicast";
        return "";
    });
    EXPECT_EQ(r, "");
}

TEST(Lan, The65thConsoleTakesTheEntrySeenLeastRecently)
{
    std::string r = run_child([]() -> std::string {
        if (!netns_enter())
            return "no network namespace";
        nc_net_set_clock(clock_s);
        options(PORT_A, 41030);
        nc_net_set_mac(k_mac_a);
        nc_net_start();
        int peer = udp_from("127.0.0.1", 41030), x = udp_from("127.0.0.3", 41031);
        static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        uint8_t mac[6] = {0x00, 0x50, 0xF2, 0x77, 0x00, 0x00}, buf[NC_NET_FRAME_MAX];
        for (int i = 1; i <= 65; i++) {
            g_now_s += 1;
            mac[5] = (uint8_t)i;
            send_udp(x, frame(bcast, mac, "xx"), PORT_A);
            nc_net_wait_rx((uint64_t)TEST_HANG_MS * 1000000);
            if (!nc_net_recv(buf, sizeof buf))
                return "console " + std::to_string(i) + " not heard";
        }
        mac[5] = 1;   // replaced: flooded
        Bytes u1 = frame(mac, k_mac_a, "u1");
        nc_net_send(u1.data(), (uint32_t)u1.size());
        if (next_frame(peer, TEST_HANG_MS) != "u1")
            return "the first console is still known";
        mac[5] = 2;   // still known: to it alone
        Bytes u2 = frame(mac, k_mac_a, "u2");
        nc_net_send(u2.data(), (uint32_t)u2.size());
        std::string at_x;
        for (int i = 0; i < 3 && at_x != "u2"; i++)
            at_x = next_frame(x, TEST_HANG_MS);   // past the flood of u1
        if (at_x != "u2")
            return "the second console lost its entry";
        if (next_frame(peer, 200) != "")
            return "a known console's unicast was flooded";
        return "";
    });
    EXPECT_EQ(r, "");
}
