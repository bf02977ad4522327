// The network layer with a back end of the test's own: ring limits and counters, the capture file read
// back as classic pcap (mode 0600, a write failure logged once and capture stopped), and option values
// too long for their fields refused rather than cut.
#include "native/net/net.h"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "native/compat/compat.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/wait.h"

typedef std::vector<uint8_t> Bytes;

static std::atomic<int> g_taken;       // frames the back end was given
static std::atomic<bool> g_hold;       // the back end blocks in input while set

static bool fake_init()
{
    return true;
}
static void fake_input(const uint8_t *, uint32_t)
{
    // Counted before the wait, so g_taken at 1 tells the test that the net thread is inside this
    // call and holding a frame.
    g_taken++;
    while (g_hold.load())
        usleep(1000);
}
static const NcNetBackend k_fake = {"fake", fake_init, fake_input, nullptr, nullptr};

static std::vector<Bytes> read_pcap(const std::string &path)
{
    std::vector<Bytes> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint32_t head[6];
    // Version 2.4 as two 16-bit halves of one word, read as on a little-endian host, then the
    // length limit and link type 1, Ethernet. A missing file or bad header gives the same empty
    // list as a capture without frames.
    if (fread(head, 4, 6, f) != 6 || head[0] != 0xA1B2C3D4u || head[1] != (2u | 4u << 16) || head[4] != 65535 ||
        head[5] != 1) {
        fclose(f);
        return out;
    }
    uint32_t rec[4];
    // A record starts with two time words, the captured length and the original length. A
    // shortened frame makes the lengths differ and ends the reading; the 70000 bound keeps a
    // damaged length from a huge allocation.
    while (fread(rec, 4, 4, f) == 4 && rec[2] == rec[3] && rec[3] < 70000) {
        Bytes b(rec[2]);
        if (fread(b.data(), 1, b.size(), f) != b.size())
            break;
        out.push_back(b);
    }
    fclose(f);
    return out;
}

// The number in the first four bytes lets order and losses be checked later; len must be at least
// 4.
static Bytes numbered(uint32_t i, size_t len = 60)
{
    Bytes b(len, 0);
    memcpy(b.data(), &i, 4);
    return b;
}

TEST(NetLayer, RingsDropWhatDoesNotFitAndTheCaptureReadsBack)
{
    std::string path = testing::TempDir() + "net-layer.pcap";
    // A file left from an earlier run could keep its old mode, and the 0600 check would not test
    // creation.
    unlink(path.c_str());
    nc_net_options_reset();
    ASSERT_TRUE(nc_net_option(("pcap=" + path).c_str()));
    g_hold = true;
    ASSERT_TRUE(nc_net_start_backend(&k_fake));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Out: the net thread holds the first frame; 128 more fill the ring; the next is dropped, uncaptured.
    Bytes first = numbered(0);
    nc_net_send(first.data(), (uint32_t)first.size());
    // Frame 0 has to leave the ring before it is filled: if it still took a slot, one more frame
    // would be dropped and the count of 2 below would fail.
    wait_until([&] { return g_taken.load() != 0; });
    ASSERT_EQ(g_taken.load(), 1);
    for (uint32_t i = 1; i <= NC_NET_TX_SLOTS + 1; i++) {
        Bytes f = numbered(i);
        nc_net_send(f.data(), (uint32_t)f.size());
    }
    // One byte over the limit: the second drop, after the frame that found the ring full.
    Bytes big = numbered(999, NC_NET_FRAME_MAX + 1);
    nc_net_send(big.data(), (uint32_t)big.size());
    EXPECT_EQ(nc_net_counters().drop_out, 2u);
    g_hold = false;
    wait_until([&] { return g_taken.load() >= NC_NET_TX_SLOTS + 1; });
    EXPECT_EQ(g_taken.load(), NC_NET_TX_SLOTS + 1);

    // In: 256 fit, the 257th is dropped but still captured.
    for (uint32_t i = 0; i <= NC_NET_RX_SLOTS; i++) {
        Bytes f = numbered(1000 + i, 42);
        nc_net_deliver(f.data(), (uint32_t)f.size());
    }
    NcNetCounters c = nc_net_counters();
    EXPECT_EQ(c.received, (uint64_t)NC_NET_RX_SLOTS);
    EXPECT_EQ(c.drop_in, 1u);
    EXPECT_EQ(c.sent, (uint64_t)NC_NET_TX_SLOTS + 1);
    uint8_t buf[NC_NET_FRAME_MAX];
    EXPECT_EQ(nc_net_peek(), 42);
    // This uses up frame 1000, which is why the next read gives 1001.
    EXPECT_EQ(nc_net_recv(buf, 10), 0) << "too long for the buffer: removed, not copied";
    EXPECT_EQ(nc_net_recv(buf, sizeof buf), 42);
    uint32_t n;
    memcpy(&n, buf, 4);
    EXPECT_EQ(n, 1001u);

    std::vector<Bytes> cap = read_pcap(path);
    // 129 frames out and 257 in make 386 records; the two dropped on the way out are missing, the
    // one dropped on the way in is there.
    ASSERT_EQ(cap.size(), (size_t)NC_NET_TX_SLOTS + 1 + NC_NET_RX_SLOTS + 1);
    for (uint32_t i = 0; i <= NC_NET_TX_SLOTS; i++)
        EXPECT_EQ(cap[i], numbered(i)) << i;
    EXPECT_EQ(cap.back(), numbered(1000 + NC_NET_RX_SLOTS, 42));

    // A failing write: one line, then no more capture.
    static std::atomic<int> s_calls;
    g_nc_host.write = [](int, const void *, size_t) -> ssize_t {
        // Three frames are delivered below but this may run only once, since the first failure
        // ends the capture.
        s_calls++;
        errno = ENOSPC;
        return -1;
    };
    std::string log = capture_stderr([] {
        Bytes f = numbered(7, 42);
        for (int i = 0; i < 3; i++)
            nc_net_deliver(f.data(), (uint32_t)f.size());
    });
    nc_host_calls_reset();
    EXPECT_EQ(s_calls.load(), 1);
    EXPECT_NE(log.find("pcap: write failed"), std::string::npos) << log;
    EXPECT_EQ(read_pcap(path).size(), cap.size());
    unlink(path.c_str());
}

TEST(NetLayer, ValuesTooLongForTheirFieldsAreRefused)
{
    nc_net_options_reset();
    std::string long_path = "pcap=/tmp/" + std::string(130, 'p');
    std::string long_host = "kai=" + std::string(70, 'h') + ".example";
    std::string log = capture_stderr([&] {
        // An accepted value first, so the check below shows that the refused one leaves it in
        // place. The port is split off the host.
        EXPECT_TRUE(nc_net_option("kai=127.0.0.1:4000"));
        // True here means only that the word was recognised: this 135-character path is refused
        // and the stored path stays empty.
        EXPECT_TRUE(nc_net_option(long_path.c_str()));
        EXPECT_TRUE(nc_net_option(long_host.c_str()));
        // 308 characters: the whole variable is refused, so even the leading "net=lan" has no
        // effect and the mode stays off.
        test_env("NC_NET", ("net=lan " + std::string(300, 'x')).c_str());
        nc_net_env_options();
        test_env("NC_NET", nullptr);
    });
    EXPECT_STREQ(nc_net_pcap_path(), "");
    EXPECT_STREQ(nc_net_config().kai_host, "127.0.0.1");
    EXPECT_EQ(nc_net_mode(), NC_NET_OFF);
    EXPECT_NE(log.find("pcap=: value longer than 127 characters: refused"), std::string::npos) << log;
    EXPECT_NE(log.find("kai=: value longer than 63 characters: refused"), std::string::npos) << log;
    EXPECT_NE(log.find("NC_NET: value longer than 255 characters: refused"), std::string::npos) << log;
    nc_net_options_reset();
}

TEST(NetLayer, WithoutAModeTheCardHasNoLink)
{
    nc_net_options_reset();
    std::string log = capture_stderr([] { nc_net_start(); });
    EXPECT_FALSE(nc_net_link());
    EXPECT_NE(log.find("network off: the NIC has no link"), std::string::npos) << log;
    uint8_t f[60] = {};
    nc_net_send(f, sizeof f);
    // A frame sent without a link is ignored, not counted as a drop.
    EXPECT_EQ(nc_net_counters().drop_out, 0u);
}

TEST(NetLayer, NcNetWordsWinOverTheCommandLine)
{
    nc_net_options_reset();
    ASSERT_TRUE(nc_net_option("net=nat"));
    ASSERT_TRUE(nc_net_option("lanport=5000"));
    test_env("NC_NET", "net=lan lanport=4000");
    // Read after the command line's words, NC_NET replaces them: nat becomes lan and port 5000
    // becomes 4000.
    nc_net_env_options();
    test_env("NC_NET", nullptr);
    EXPECT_EQ(nc_net_mode(), NC_NET_LAN);
    EXPECT_EQ(nc_net_config().lanport, 4000);
    nc_net_options_reset();
}
