// LAN back end: every guest Ethernet frame travels as one UDP datagram (no header of its own), to the one
// console that owns its destination MAC when that is known, otherwise to the local broadcast address, the
// named peers and the consoles learned outside the local network. Named peers get a hello frame every
// 10 s so that consoles on other networks find each other. Net thread only after lan_init.
#include "native/net/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "native/compat/compat.h"
#include "native/core/log.h"

static const char k_tag[] = "Morvo-native-net";

#define LAN_TABLE 64          // consoles remembered: far more than a LAN party holds
#define LAN_FRESH_S 299       // an entry is used while heard within this many seconds
#define LAN_HELLO_S 10
#define LAN_RECV_BATCH 256    // datagrams per pass
#define LAN_HELLO_LEN 60
#define LAN_LOG_RATE 10       // console and address changes per second: a stranger can repeat them

static const uint8_t k_hello_type[2] = {0x88, 0xB5};
static const char k_hello_text[] = "Morvo hello";   // 11 bytes at offset 14

struct LanEntry {
    uint8_t mac[6];
    struct sockaddr_in addr;   // where that console was last heard
    uint64_t seen;             // wall-clock seconds; 0 = empty
    uint8_t outside;           // outside the local network: gets broadcasts by unicast
};

static struct {
    int sock = -1;
    struct sockaddr_in bcast;
    uint8_t mac[6];
    bool mac_known;
    LanEntry table[LAN_TABLE];
    uint64_t hello_s;          // last hello; 0 = never
    uint64_t sent_one, sent_all, own_seen;
    uint32_t self_addr, twin_addr;   // last sender found to be this host, last twin reported
} g_lan;
static NcNetConfig g_cfg;      // the options, read at start
static std::atomic<uint32_t> g_send_logged;

static void log_mac(const char *format, const uint8_t *m)
{
    nc_log(k_tag, format, m[0], m[1], m[2], m[3], m[4], m[5]);
}

static void take_card_mac()
{
    if (g_lan.mac_known || !nc_net_mac(g_lan.mac))
        return;
    g_lan.mac_known = true;
    log_mac("lan: this console is %02x:%02x:%02x:%02x:%02x:%02x", g_lan.mac);
}

static void send_to(const uint8_t *frame, uint32_t len, const struct sockaddr_in *to)
{
    if (sendto(g_lan.sock, frame, len, 0, (const struct sockaddr *)to, sizeof *to) >= 0 || errno == EAGAIN)
        return;
    if (nc_log_cap(&g_send_logged, 8))
        nc_log(k_tag, "lan: send: %s", strerror(errno));
}

static struct sockaddr_in peer_addr(uint32_t i)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = g_cfg.peer_addr[i];
    a.sin_port = htons(g_cfg.peer_port[i]);
    return a;
}

static bool is_peer(const struct sockaddr_in *a)
{
    for (uint32_t i = 0; i < g_cfg.peer_count; i++)
        if (a->sin_addr.s_addr == g_cfg.peer_addr[i] && a->sin_port == htons(g_cfg.peer_port[i]))
            return true;
    return false;
}

static void to_peers(const uint8_t *frame, uint32_t len)
{
    for (uint32_t i = 0; i < g_cfg.peer_count; i++) {
        struct sockaddr_in a = peer_addr(i);
        send_to(frame, len, &a);
    }
}

static bool fresh(const LanEntry *e, uint64_t now)
{
    return e->seen && now - e->seen <= LAN_FRESH_S;
}

static bool lan_init()
{
    g_cfg = nc_net_config();
    g_lan.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_lan.sock < 0) {
        nc_log(k_tag, "lan: socket: %s", strerror(errno));
        return false;
    }
    int one = 1, rcvbuf = 0x100000;
    nc_sock_nonblock(g_lan.sock);
    setsockopt(g_lan.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(g_lan.sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(g_lan.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = g_cfg.lanbind;   // 0 = any
    me.sin_port = htons(g_cfg.lanport);
    if (bind(g_lan.sock, (struct sockaddr *)&me, sizeof me) != 0) {
        nc_log(k_tag, "lan: port %u: %s", g_cfg.lanport, strerror(errno));
        nc_sock_close(g_lan.sock);
        g_lan.sock = -1;
        return false;
    }
    g_lan.bcast.sin_family = AF_INET;
    g_lan.bcast.sin_addr.s_addr = g_cfg.lanbcast ? g_cfg.lanbcast : INADDR_BROADCAST;
    g_lan.bcast.sin_port = htons(g_cfg.lanport);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &g_lan.bcast.sin_addr, text, sizeof text);
    nc_log(k_tag, "lan: UDP port %u, broadcast to %s (/%d), %u peers named", g_cfg.lanport, text,
           __builtin_popcount(g_cfg.lanmask), g_cfg.peer_count);
    return true;
}

static void lan_input(const uint8_t *frame, uint32_t len)
{
    if (len < 14)
        return;
    if (!g_lan.mac_known) {
        take_card_mac();
        if (!g_lan.mac_known) {
            memcpy(g_lan.mac, frame + 6, 6);
            g_lan.mac_known = true;
            log_mac("lan: this console is %02x:%02x:%02x:%02x:%02x:%02x", g_lan.mac);
        }
    }
    uint64_t now = nc_net_now_s();
    if (!(frame[0] & 1)) {
        for (LanEntry &e : g_lan.table)
            if (fresh(&e, now) && !memcmp(e.mac, frame, 6)) {
                send_to(frame, len, &e.addr);
                g_lan.sent_one++;
                return;
            }
    }
    send_to(frame, len, &g_lan.bcast);
    to_peers(frame, len);
    for (LanEntry &e : g_lan.table)
        if (fresh(&e, now) && e.outside && !is_peer(&e.addr))
            send_to(frame, len, &e.addr);
    g_lan.sent_all++;
}

static int lan_fill(struct pollfd *fds, int max, int *)
{
    if (max < 1)
        return 0;
    fds[0] = {g_lan.sock, POLLIN, 0};
    return 1;
}

static void twin_check(const struct sockaddr_in *from)
{
    g_lan.own_seen++;
    uint32_t a = from->sin_addr.s_addr;
    if (a == g_lan.self_addr || a == g_lan.twin_addr)
        return;
    struct ifaddrs *list;
    bool local = true;
    if (nc_getifaddrs(&list) == 0) {
        local = false;
        for (struct ifaddrs *i = list; i; i = i->ifa_next)
            local |= ((const struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == a;
        nc_freeifaddrs(list);
    }
    if (local) {
        g_lan.self_addr = a;
        return;
    }
    g_lan.twin_addr = a;
    nc_net_twin(a);
    // Datagrams from ever new addresses would each be a new twin: capped like the console lines.
    static NcLogRate s_rate;
    if (!nc_log_rate(&s_rate, LAN_LOG_RATE, nc_mono_ns()))
        return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
    nc_log(k_tag, "lan: the console at %s has this one's MAC (its EEPROM a copy of this one's): they can't see each other", text);
}

static void learn(const uint8_t *mac, const struct sockaddr_in *from, bool hello, uint64_t now)
{
    static NcLogRate s_rate;
    uint32_t mask = g_cfg.lanmask;
    uint8_t outside = mask && ((from->sin_addr.s_addr ^ g_lan.bcast.sin_addr.s_addr) & mask) != 0;
    // A console outside the local network gets every broadcast by unicast: only a hello or a named peer
    // may put one in the table, or a single spoofed datagram would turn this console into a reflector.
    if (outside && !hello && !is_peer(from))
        return;
    char text[INET_ADDRSTRLEN];
    for (LanEntry &e : g_lan.table) {
        if (!e.seen || memcmp(e.mac, mac, 6))
            continue;
        if ((e.addr.sin_addr.s_addr != from->sin_addr.s_addr || e.addr.sin_port != from->sin_port) &&
            nc_log_rate(&s_rate, LAN_LOG_RATE, nc_mono_ns())) {
            inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
            nc_log(k_tag, "lan: %02x:%02x:%02x:%02x:%02x:%02x now at %s:%u", mac[0], mac[1], mac[2], mac[3], mac[4],
                   mac[5], text, ntohs(from->sin_port));
        }
        e.addr = *from;
        e.seen = now;
        e.outside = outside;
        return;
    }
    LanEntry *slot = nullptr;
    for (LanEntry &e : g_lan.table)
        if (!e.seen) {
            slot = &e;
            break;
        }
    if (!slot) {
        slot = &g_lan.table[0];
        for (LanEntry &e : g_lan.table)
            if (e.seen < slot->seen)
                slot = &e;
    }
    memcpy(slot->mac, mac, 6);
    slot->addr = *from;
    slot->seen = now;
    slot->outside = outside;
    if (nc_log_rate(&s_rate, LAN_LOG_RATE, nc_mono_ns())) {
        inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
        nc_log(k_tag, "lan: console %02x:%02x:%02x:%02x:%02x:%02x at %s:%u%s", mac[0], mac[1], mac[2], mac[3], mac[4],
               mac[5], text, ntohs(from->sin_port), outside ? " (outside the local network)" : "");
    }
}

static bool is_hello(const uint8_t *f, uint32_t len)
{
    return len >= 25 && !memcmp(f + 12, k_hello_type, 2) && !memcmp(f + 14, k_hello_text, 11);
}

static void lan_poll(const struct pollfd *fds, int count)
{
    uint64_t now = nc_net_now_s();
    if (g_cfg.peer_count && (!g_lan.hello_s || now - g_lan.hello_s >= LAN_HELLO_S)) {
        take_card_mac();
        if (g_lan.mac_known) {
            uint8_t hello[LAN_HELLO_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            memcpy(hello + 6, g_lan.mac, 6);
            memcpy(hello + 12, k_hello_type, 2);
            memcpy(hello + 14, k_hello_text, 11);
            to_peers(hello, sizeof hello);
            g_lan.hello_s = now ? now : 1;
        }
    }
    if (count < 1 || !(fds[0].revents & POLLIN))
        return;
    static uint8_t buf[1600];
    for (int i = 0; i < LAN_RECV_BATCH; i++) {
        struct sockaddr_in from = {};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(g_lan.sock, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
        if (n < 0)
            break;
        if (n < 14 || n > NC_NET_FRAME_MAX || from.sin_family != AF_INET)
            continue;
        const uint8_t *src = buf + 6;
        if (g_lan.mac_known && !memcmp(src, g_lan.mac, 6)) {
            twin_check(&from);
            continue;
        }
        bool hello = is_hello(buf, (uint32_t)n);
        if (!(src[0] & 1))
            learn(src, &from, hello, now);
        if (!hello)
            nc_net_deliver(buf, (uint32_t)n);
    }
}

const NcNetBackend nc_net_lan = {"lan", lan_init, lan_input, lan_fill, lan_poll};
