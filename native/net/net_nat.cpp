// NAT back end: puts the guest on the private network 10.0.2.0/24 behind the host through libslirp, with
// its DHCP server (address 10.0.2.15, gateway 10.0.2.2, name server from "dns="). libslirp's own DNS
// forwarding stays off, so the guest's queries travel as ordinary UDP to that name server. The guest
// never reaches the host's own loopback: frames to 0.0.0.0/8 and 127.0.0.0/8 are dropped before the
// library sees them, and the gateway alias is closed by the library's loopback switch.
// Net thread only after nat_init.
#include "native/net/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <libslirp.h>
#include <poll.h>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/net/slirp/slirp_log.h"

static const char k_tag[] = "Morvo-native-net";

#define NAT_TIMERS 4            // libslirp asks for one (router advertisements): room to spare
#define NAT_DEFAULT_DNS "1.1.1.1"
#define NAT_OVERFLOW_LOGS 8

struct NatTimer {
    uint8_t in_use, armed;
    uint64_t expiry_ms;         // monotonic milliseconds
    SlirpTimerId id;
    void *cb_opaque;
};

static struct {
    Slirp *slirp;
    NatTimer timers[NAT_TIMERS];
    struct pollfd *fds;         // the poll array lent for one pass
    int cap, filled;
    uint64_t overflow;          // sockets that did not fit in this pass
} g_nat;
static std::atomic<uint32_t> g_overflow_logged;

// ---- callbacks

static ssize_t cb_send_packet(const void *buf, size_t len, void *)
{
    nc_net_deliver((const uint8_t *)buf, (uint32_t)(len > 0xFFFFFFFFu ? 0xFFFFFFFFu : len));
    return (ssize_t)len;
}

static void cb_guest_error(const char *msg, void *)
{
    static NcLogRate s_rate;
    if (nc_log_rate(&s_rate, 10, nc_mono_ns()))
        nc_log(k_tag, "nat: guest error: %s", msg);
}

static int64_t cb_clock_get_ns(void *)
{
    return (int64_t)nc_mono_ns();
}

static void cb_timer_free(void *timer, void *)
{
    if (timer)
        memset(timer, 0, sizeof(NatTimer));
}

static void cb_timer_mod(void *timer, int64_t expire_ms, void *)
{
    if (!timer)
        return;
    NatTimer *t = (NatTimer *)timer;
    t->expiry_ms = expire_ms < 0 ? 0 : (uint64_t)expire_ms;
    t->armed = 1;
}

static void cb_poll_fd(int, void *)
{
}

static void cb_notify(void *)
{
}

static void *cb_timer_new_opaque(SlirpTimerId id, void *cb_opaque, void *)
{
    for (NatTimer &t : g_nat.timers)
        if (t.in_use != 1) {
            t = {1, 0, 0, id, cb_opaque};
            return &t;
        }
    nc_log(k_tag, "nat: no timer free");
    return nullptr;
}

static const SlirpCb k_callbacks = {
    cb_send_packet, cb_guest_error, cb_clock_get_ns, nullptr, cb_timer_free, cb_timer_mod,
    cb_poll_fd,     cb_poll_fd,     cb_notify,       nullptr, cb_timer_new_opaque,
};

// ---- operations

static bool nat_init()
{
    nc_slirp_log_install();
    NcNetConfig cfg = nc_net_config();
    SlirpConfig c = {};
    c.version = 4;
    c.restricted = 0;
    c.in_enabled = true;
    inet_pton(AF_INET, "10.0.2.0", &c.vnetwork);
    inet_pton(AF_INET, "255.255.255.0", &c.vnetmask);
    inet_pton(AF_INET, "10.0.2.2", &c.vhost);
    c.in6_enabled = false;
    c.vhostname = "Morvo";
    inet_pton(AF_INET, "10.0.2.15", &c.vdhcp_start);
    if (cfg.dns)
        c.vnameserver.s_addr = cfg.dns;
    else
        inet_pton(AF_INET, NAT_DEFAULT_DNS, &c.vnameserver);
    c.disable_host_loopback = true;
    c.enable_emu = false;
    c.disable_dns = true;   // with it on, queries to the name server go to the host's resolver instead
    c.disable_dhcp = false;
    g_nat.slirp = slirp_new(&c, &k_callbacks, nullptr);
    if (!g_nat.slirp) {
        nc_log(k_tag, "nat: libslirp didn't start");
        return false;
    }
    char dns[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &c.vnameserver, dns, sizeof dns);
    nc_log(k_tag, "nat: libslirp %s, 10.0.2.0/24, DNS %s", slirp_version_string(), dns);
    return true;
}

// The host's own loopback and "this network" are never the guest's to reach.
static bool blocked(const uint8_t *frame, uint32_t len)
{
    if (len < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00)
        return false;
    uint8_t first = frame[14 + 16];
    return first == 0 || first == 127;
}

static void nat_input(const uint8_t *frame, uint32_t len)
{
    static NcLogRate s_rate;
    if (blocked(frame, len)) {
        if (nc_log_rate(&s_rate, 10, nc_mono_ns()))
            nc_log(k_tag, "nat: a guest frame to %u.%u.%u.%u dropped (the host's own addresses)", frame[30], frame[31],
                   frame[32], frame[33]);
        return;
    }
    slirp_input(g_nat.slirp, frame, (int)len);
}

static int to_poll(int ev)
{
    return ((ev & SLIRP_POLL_IN) ? POLLIN | POLLPRI : 0) | ((ev & SLIRP_POLL_OUT) ? POLLOUT : 0) |
           ((ev & SLIRP_POLL_PRI) ? POLLPRI : 0);
}

static int add_poll(int fd, int events, void *)
{
    if (g_nat.filled >= g_nat.cap) {
        g_nat.overflow++;
        return -1;
    }
    g_nat.fds[g_nat.filled] = {fd, (short)to_poll(events), 0};
    return g_nat.filled++;
}

static int get_revents(int idx, void *)
{
    if (idx < 0 || idx >= g_nat.filled)
        return 0;
    short r = g_nat.fds[idx].revents;
    return ((r & POLLIN) ? SLIRP_POLL_IN : 0) | ((r & POLLOUT) ? SLIRP_POLL_OUT : 0) |
           ((r & POLLPRI) ? SLIRP_POLL_PRI : 0) | ((r & POLLERR) ? SLIRP_POLL_ERR : 0) |
           ((r & POLLHUP) ? SLIRP_POLL_HUP : 0);
}

static int nat_fill(struct pollfd *fds, int max, int *timeout_ms)
{
    g_nat.fds = fds;
    g_nat.cap = max;
    g_nat.filled = 0;
    uint32_t t = *timeout_ms < 0 ? UINT32_MAX : (uint32_t)*timeout_ms;
    slirp_pollfds_fill(g_nat.slirp, &t, add_poll, nullptr);
    uint64_t now = nc_mono_ns() / 1000000u;
    for (const NatTimer &tm : g_nat.timers)
        if (tm.in_use == 1 && tm.armed) {
            uint64_t left = tm.expiry_ms > now ? tm.expiry_ms - now : 0;
            if (left < t)
                t = (uint32_t)left;
        }
    *timeout_ms = t > (uint32_t)NC_NET_POLL_MS ? NC_NET_POLL_MS : (int)t;
    return g_nat.filled;
}

static void nat_poll(const struct pollfd *, int)
{
    slirp_pollfds_poll(g_nat.slirp, 0, get_revents, nullptr);
    uint64_t now = nc_mono_ns() / 1000000u;
    for (NatTimer &t : g_nat.timers)
        if (t.in_use == 1 && t.armed && now >= t.expiry_ms) {
            t.armed = 0;
            slirp_handle_timer(g_nat.slirp, t.id, t.cb_opaque);
        }
    if (g_nat.overflow) {
        if (nc_log_cap(&g_overflow_logged, NAT_OVERFLOW_LOGS))
            nc_log(k_tag, "nat: %llu descriptors over the poll's %d", (unsigned long long)g_nat.overflow, g_nat.cap);
        g_nat.overflow = 0;
    }
}

const NcNetBackend nc_net_nat = {"nat", nat_init, nat_input, nat_fill, nat_poll};
