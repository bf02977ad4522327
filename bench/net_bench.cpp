// Frames through the whole road, card -> layer -> LAN back end -> loopback -> second console -> card,
// for 1500-byte frames: two console processes in a private network namespace, each with its card on a
// RAM fixture driven like the guest's driver (a kick per frame, receive descriptors re-armed). Both send
// at once; each prints the frames per second it received against the card's 100 Mbit/s (8,333 frames/s
// of 1500 bytes), then one console pings the other through its card and the round trip over the ten
// hops gives the time per hop, against 1 ms.
#include "bench/bench.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"
#include "native/dev/nvnet.h"
#include "native/net/net.h"
#include "tests/support/netns.h"

#define FRAMES 20000
#define FRAME_LEN 1500
#define PINGS 500
#define HOPS_ONE_WAY 5             // card, layer, back end, loopback, second layer into its card
#define LINE_RATE (100e6 / (FRAME_LEN * 8.0))
#define RAM 0x100000u
#define TX_RING 0x1000u
#define RX_RING 0x2000u
#define RX_DESCS 64u
#define TX_BUF 0x10000u
#define RX_BUFS 0x20000u

static std::vector<uint8_t> g_ram(RAM);
static NcVm g_vm;
static std::atomic<uint32_t> g_tx_next;   // next transmit descriptor
static uint32_t g_rx_next;                // next receive descriptor the driver looks at
static std::atomic<bool> g_tx_lock;

static void reg(uint32_t off, uint32_t v)
{
    uint64_t x = v;
    nc_mmio_access(NC_NVNET_BASE + off, 4, true, &x);
}

static void card_setup(const uint8_t *mac)
{
    g_vm.ram_size = RAM;
    g_vm.ram_view = g_ram.data();
    nc_irq_init();
    nc_mmio_reset();
    nc_dev_nvnet_setup(&g_vm);
    reg(NV_TX_RING, TX_RING);
    reg(NV_RX_RING, RX_RING);
    reg(NV_RING_SIZE, ((RX_DESCS - 1) << 16) | 7u);
    reg(NV_TXRX_CTL, 0x10);
    reg(NV_TX_CTL, 1);
    reg(NV_RX_CTL, 1);
    uint32_t m0, m1 = 0;
    memcpy(&m0, mac, 4);
    memcpy(&m1, mac + 4, 2);
    reg(NV_MAC0, m0);
    reg(NV_MAC1, m1);
    for (uint32_t i = 0; i < RX_DESCS; i++) {
        uint32_t d = RX_RING + 8 * i, buf = RX_BUFS + 2048 * i;
        uint16_t len = 2047, flags = NV_DESC_OWN;
        memcpy(&g_ram[d], &buf, 4);
        memcpy(&g_ram[d + 4], &len, 2);
        memcpy(&g_ram[d + 6], &flags, 2);
    }
}

// The driver's transmit: one descriptor, one kick. Waits while the layer's send ring is nearly full.
static void card_send(const uint8_t *frame, uint32_t len)
{
    while (nc_dev_nvnet_counters().sent - nc_net_counters().sent - nc_net_counters().drop_out >= 96)
        sched_yield();
    while (g_tx_lock.exchange(true))
        sched_yield();
    uint32_t i = g_tx_next++ % 8, d = TX_RING + 8 * i, buf = TX_BUF + 2048 * i;
    memcpy(&g_ram[buf], frame, len);
    uint16_t l = (uint16_t)(len - 1), flags = NV_DESC_OWN | NV_DESC_LAST;
    memcpy(&g_ram[d], &buf, 4);
    memcpy(&g_ram[d + 4], &l, 2);
    memcpy(&g_ram[d + 6], &flags, 2);
    reg(NV_TXRX_CTL, 1);
    g_tx_lock = false;
}

// The driver's receive: frames the card wrote, each descriptor handed back.
template <typename F> static void card_poll(F on_frame)
{
    nc_dev_nvnet_rx_pass();
    for (;;) {
        uint32_t d = RX_RING + 8 * g_rx_next;
        uint16_t len, flags;
        memcpy(&len, &g_ram[d + 4], 2);
        memcpy(&flags, &g_ram[d + 6], 2);
        if (flags & NV_DESC_OWN)
            return;
        uint32_t buf;
        memcpy(&buf, &g_ram[d], 4);
        on_frame(&g_ram[buf], len);
        uint16_t cap = 2047, own = NV_DESC_OWN;
        memcpy(&g_ram[d + 4], &cap, 2);
        memcpy(&g_ram[d + 6], &own, 2);
        g_rx_next = (g_rx_next + 1) % RX_DESCS;
    }
}

// Both consoles send FRAMES frames at once, one every interval_ns (0: as fast as the card takes them);
// the line: role, marker, frames/s received, frames received, frames dropped out and in so far.
static std::string burst(std::vector<uint8_t> f, uint8_t marker, double interval_ns, bool pinger, uint64_t start_ns,
                         uint64_t end_ns)
{
    while (bench_now_ns() < start_ns)
        card_poll([](const uint8_t *, uint32_t) {});
    std::thread sender([&] {
        std::vector<uint8_t> t = f;
        t[14] = marker;
        uint64_t t0 = start_ns;
        for (int i = 0; i < FRAMES; i++) {
            while (interval_ns > 0 && (double)(bench_now_ns() - t0) < i * interval_ns)
                sched_yield();
            memcpy(&t[16], &i, 4);
            card_send(t.data(), FRAME_LEN);
        }
    });
    std::vector<uint8_t> seen(FRAMES);
    uint64_t dups = 0;
    uint64_t first = 0, last = 0, got = 0;
    while (got < FRAMES && bench_now_ns() < end_ns) {
        uint64_t before = got;
        card_poll([&](const uint8_t *p, uint32_t len) {
            if (len == FRAME_LEN && p[14] == marker) {
                int i;
                memcpy(&i, p + 16, 4);
                dups += i >= 0 && i < FRAMES && seen[i]++;
                last = bench_now_ns();
                first = first ? first : last;
                got++;
            }
        });
        if (got == before)
            nc_net_wait_rx(1000000);
    }
    sender.join();
    char line[256];
    NcNetCounters c = nc_net_counters();
    double fps = got > 1 ? (double)(got - 1) * 1e9 / (double)(last - first) : 0;
    snprintf(line, sizeof line, "%c %c %.0f %llu %llu %llu %llu %llu\n", pinger ? 'a' : 'b', marker, fps, (unsigned long long)got,
             (unsigned long long)dups,
             (unsigned long long)(c.drop_out), (unsigned long long)c.drop_in, (unsigned long long)nc_dev_nvnet_counters().dropped);
    return line;
}

// Both consoles run the same timetable from base_ns (a monotonic time both processes share): learning,
// then the burst at line rate, the unpaced burst, and the pings.
static std::string console(bool pinger, const uint8_t *me, const uint8_t *other, int port, int peer, uint64_t base_ns)
{
    std::string words[] = {"net=lan", "dns=127.0.0.1", "kai=127.0.0.1", "lanbind=127.0.0.1",
                           "lanport=" + std::to_string(port), "lanbcast=127.255.255.255",
                           "lanpeers=127.0.0.1:" + std::to_string(peer)};
    for (const std::string &w : words)
        nc_net_option(w.c_str());
    if (!nc_net_start_backend(&nc_net_lan))
        return "no link";
    card_setup(me);
    std::vector<uint8_t> f(FRAME_LEN, 0);
    memcpy(&f[0], other, 6);
    memcpy(&f[6], me, 6);
    f[12] = 0x08;
    // Each learns the other before the clock starts.
    for (int i = 0; i < 20; i++) {
        f[14] = 'W';
        card_send(f.data(), FRAME_LEN);
        usleep(10000);
        card_poll([](const uint8_t *, uint32_t) {});
    }

    std::string out = burst(f, 'T', 1e9 / LINE_RATE, pinger, base_ns + 500000000ull, base_ns + 4000000000ull);
    out += burst(f, 'U', 0, pinger, base_ns + 4500000000ull, base_ns + 7000000000ull);

    // Ping-pong through both cards.
    while (bench_now_ns() < base_ns + 7500000000ull)
        card_poll([](const uint8_t *, uint32_t) {});
    std::vector<uint64_t> rtt;
    bool quit = false;
    uint64_t deadline = bench_now_ns() + 20000000000ull;
    if (pinger) {
        for (int i = 0; i < PINGS; i++) {
            f[14] = 'P';
            uint64_t t0 = bench_now_ns();
            card_send(f.data(), FRAME_LEN);
            bool back = false;
            while (!back && bench_now_ns() - t0 < 100000000ull)
                card_poll([&](const uint8_t *p, uint32_t) { back |= p[14] == 'R'; });
            if (back)
                rtt.push_back(bench_now_ns() - t0);
        }
        f[14] = 'Q';
        for (int i = 0; i < 5; i++)
            card_send(f.data(), FRAME_LEN);
    } else {
        while (!quit && bench_now_ns() < deadline)
            card_poll([&](const uint8_t *p, uint32_t) {
                if (p[14] == 'P') {
                    f[14] = 'R';
                    card_send(f.data(), FRAME_LEN);
                }
                quit |= p[14] == 'Q';
            });
    }
    if (pinger) {
        char line[64];
        std::sort(rtt.begin(), rtt.end());
        snprintf(line, sizeof line, "p %llu %zu\n", rtt.empty() ? 0ull : (unsigned long long)rtt[rtt.size() / 2],
                 rtt.size());
        out += line;
    }
    return out;
}

void bench_net()
{
    std::string r = run_child([]() -> std::string {
        if (!netns_enter())
            return "no network namespace\n";
        static const uint8_t a[6] = {0x00, 0x50, 0xF2, 0, 0, 0x0A}, b[6] = {0x00, 0x50, 0xF2, 0, 0, 0x0B};
        int p[2];
        if (pipe(p) != 0)
            return "pipe\n";
        uint64_t base = bench_now_ns();
        pid_t pb = fork();
        if (pb == 0) {
            close(p[0]);
            freopen("/dev/null", "w", stderr);
            std::string s = console(false, b, a, 41102, 41101, base);
            (void)!write(p[1], s.data(), s.size());
            _exit(0);
        }
        close(p[1]);
        freopen("/dev/null", "w", stderr);
        std::string s = console(true, a, b, 41101, 41102, base);
        char buf[512];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            s.append(buf, (size_t)n);
        waitpid(pb, nullptr, 0);
        return s;
    });
    double per_hop = 0;
    unsigned long long pongs = 0, rtt = 0;
    for (size_t at = 0; at < r.size();) {
        size_t nl = r.find('\n', at);
        std::string l = r.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? r.size() : nl + 1;
        char who, marker;
        double fps;
        unsigned long long got, dups, out, in, card;
        if (sscanf(l.c_str(), "%c %c %lf %llu %llu %llu %llu %llu", &who, &marker, &fps, &got, &dups, &out, &in, &card) == 8 &&
            who != 'p') {
            char what[96];
            snprintf(what, sizeof what, "net: %s %s, interval", who == 'a' ? "B -> A" : "A -> B",
                     marker == 'T' ? "at line rate" : "unpaced");
            printf("net: %s %s: %llu of %d frames received, %.0f frames/s, %llu received twice (dropped so far: %llu out, %llu in, %llu by the card)\n",
                   who == 'a' ? "B -> A" : "A -> B", marker == 'T' ? "at line rate" : "unpaced", got, FRAMES, fps, dups,
                   out, in, card);
            bench_report(what, 1e9 / (fps > 0 ? fps : 1), 1e9 / LINE_RATE, "100 Mbit/s, 1500 bytes");
        } else if (sscanf(l.c_str(), "p %llu %llu", &rtt, &pongs) == 2) {
            per_hop = (double)rtt / (2.0 * HOPS_ONE_WAY);
        } else if (!l.empty()) {
            printf("net: %s\n", l.c_str());
        }
    }
    printf("net: %llu of %d pings answered, median round trip %.1f us\n", pongs, PINGS, rtt / 1000.0);
    bench_report("net: time per hop (median round trip / 10)", per_hop, 1e6, "1 ms goal");
}
