// Tunnelling-engine client: speaks the engine's UDP text protocol. A connect message announces this
// console, every guest frame goes out wrapped as "e;e;" + frame, keep-alives are echoed, and frames and
// texts from the engine are passed on. Datagrams from any other address are ignored. Net thread only
// after kai_init.
#include "native/net/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "native/compat/compat.h"
#include "native/core/log.h"

static const char k_tag[] = "Morvo-native-net";

#define KAI_RETRY_S 2       // between connect attempts
#define KAI_SILENT_S 10     // engine silence that asks for a new connect
#define KAI_RECV_BATCH 256
#define KAI_POLL_MS 2000
#define KAI_LOG_RATE 10     // engine texts per second

static struct {
    int sock = -1;
    struct sockaddr_in engine;
    // Set once the engine's address is resolved and not cleared again, so reconnects reuse that
    // address.
    bool known;
    // Its length is 8 for "connect;", 14 for the name, 1 + 5 + 1 for ";Morvo;" and 40 digits: 69.
    char connect[96];        // the 69-character connect message
    bool connected;
    uint64_t asked_s, heard_s;
    uint64_t sent, received;
} g_kai;
static NcNetConfig g_cfg;
static std::atomic<uint32_t> g_send_logged, g_addr_logged;

static void send_raw(const void *data, size_t len)
{
    // A full socket buffer just loses the datagram; waiting would hold up the net thread.
    if (sendto(g_kai.sock, data, len, 0, (const struct sockaddr *)&g_kai.engine, sizeof g_kai.engine) >= 0 ||
        errno == EAGAIN)
        return;
    if (nc_log_cap(&g_send_logged, 8))
        nc_log(k_tag, "kai: send: %s", strerror(errno));
}

static bool find_engine()
{
    if (g_kai.known)
        return true;
    uint32_t addr = g_cfg.kai_addr;
    // A dotted address skips the lookup, which can block the net thread while the resolver
    // answers.
    if (!addr) {
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        int r = getaddrinfo(g_cfg.kai_host, nullptr, &hints, &res);
        if (r != 0 || !res) {
            if (nc_log_cap(&g_addr_logged, 4))
                nc_log(k_tag, "kai: no address for %s: %s", g_cfg.kai_host, r ? gai_strerror(r) : "none");
            // Nothing is remembered about the failure, so the next ask looks the name up again.
            return false;
        }
        // The AF_INET hint makes this cast valid; the first result is used.
        addr = ((const struct sockaddr_in *)res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
    }
    g_kai.engine = {};
    g_kai.engine.sin_family = AF_INET;
    g_kai.engine.sin_addr.s_addr = addr;
    g_kai.engine.sin_port = htons(g_cfg.kai_port);
    g_kai.known = true;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &g_kai.engine.sin_addr, text, sizeof text);
    // Offset 8 skips "connect;", and the next 14 characters are the name: "Morvo-" and eight hex
    // digits.
    nc_log(k_tag, "kai: engine at %s:%u, we are %.14s", text, g_cfg.kai_port, g_kai.connect + 8);
    return true;
}

static void ask()
{
    // Stamped before the lookup, so a failed lookup also waits KAI_RETRY_S before kai_poll tries
    // again.
    g_kai.asked_s = nc_net_now_s();
    if (!find_engine())
        return;
    send_raw(g_kai.connect, strlen(g_kai.connect));
}

static bool kai_init()
{
    g_cfg = nc_net_config();
    if (!g_cfg.kai_host[0]) {
        nc_log(k_tag, "kai: no engine address (kai=HOST)");
        return false;
    }
    g_kai.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_kai.sock < 0) {
        nc_log(k_tag, "kai: socket: %s", strerror(errno));
        return false;
    }
    // kai_poll reads until nothing is left, which on a blocking socket would stall the net thread.
    nc_sock_nonblock(g_kai.sock);
    // Built once, so every reconnect announces the same name.
    snprintf(g_kai.connect, sizeof g_kai.connect, "connect;Morvo-%08x;Morvo;%040d", nc_arc4random(), 0);
    return true;
}

static void kai_input(const uint8_t *frame, uint32_t len)
{
    if (len > NC_NET_FRAME_MAX)
        return;
    // Frames go out as soon as the address is known, without waiting for the engine's "connected".
    if (g_kai.known) {
        uint8_t msg[4 + NC_NET_FRAME_MAX] = {'e', ';', 'e', ';'};
        memcpy(msg + 4, frame, len);
        send_raw(msg, 4 + len);
    }
    g_kai.sent++;
}

static int kai_fill(struct pollfd *fds, int max, int *timeout_ms)
{
    if (max < 1)
        return 0;
    fds[0] = {g_kai.sock, POLLIN, 0};
    *timeout_ms = KAI_POLL_MS;
    return 1;
}

static bool starts(const uint8_t *d, size_t n, const char *word)
{
    size_t w = strlen(word);
    // The length is checked first because a datagram has no terminator.
    return n >= w && !memcmp(d, word, w);
}

static void log_text(const uint8_t *d, size_t n)
{
    static NcLogRate s_rate;
    if (!nc_log_rate(&s_rate, KAI_LOG_RATE, nc_mono_ns()))
        return;
    char text[NC_LOG_TEXT_MAX - 64];
    nc_net_escape(d, n, text, sizeof text);
    nc_log(k_tag, "kai: %s", text);
}

static void handle(const uint8_t *d, size_t n)
{
    // Only the third and fourth bytes are tested, and none of the text words below has "e;" there.
    // The four-byte prefix is removed before delivery.
    if (n >= 5 && d[2] == 'e' && d[3] == ';') {
        if (n - 4 <= NC_NET_FRAME_MAX) {
            nc_net_deliver(d + 4, (uint32_t)(n - 4));
            g_kai.received++;
        }
    } else if (starts(d, n, "keepalive")) {
        if (g_kai.known)
            send_raw(d, n);
    } else if (starts(d, n, "connected")) {
        if (!g_kai.connected)
            nc_log(k_tag, "kai: connected to the engine");
        g_kai.connected = true;
    } else if (starts(d, n, "disconnected")) {
        nc_log(k_tag, "kai: the engine disconnected us");
        g_kai.connected = false;
        // Asks at once, without the KAI_RETRY_S pause.
        ask();
    } else if (starts(d, n, "message;") || starts(d, n, "chat;") || starts(d, n, "directmessage;")) {
        // Bare frames are tried last, since a long text would also pass their length test; 14
        // bytes is an Ethernet header.
        log_text(d, n);
    } else if (n >= 14 && n <= NC_NET_FRAME_MAX) {
        nc_net_deliver(d, (uint32_t)n);
        g_kai.received++;
    }
}

static void kai_poll(const struct pollfd *fds, int count)
{
    uint64_t now = nc_net_now_s();
    // Heard at 100 and silent since, a connected client asks at 110, then every 2 seconds or so
    // until a datagram arrives. At start asked_s is 0, so the first pass asks immediately.
    if ((!g_kai.connected || now - g_kai.heard_s >= KAI_SILENT_S) && now - g_kai.asked_s >= KAI_RETRY_S)
        ask();
    if (count < 1 || !(fds[0].revents & POLLIN))
        return;
    static uint8_t buf[1600];
    // The limit returns control to net_thread for guest frames; datagrams left over make the next
    // poll return at once.
    for (int i = 0; i < KAI_RECV_BATCH; i++) {
        struct sockaddr_in from = {};
        socklen_t flen = sizeof from;
        // A longer datagram is cut to 1599 bytes, which still exceeds both frame limits in handle
        // and so is not delivered as a frame.
        ssize_t n = recvfrom(g_kai.sock, buf, sizeof buf - 1, 0, (struct sockaddr *)&from, &flen);
        if (n <= 0)
            break;
        if (!g_kai.known || from.sin_family != AF_INET || from.sin_addr.s_addr != g_kai.engine.sin_addr.s_addr ||
            from.sin_port != g_kai.engine.sin_port)
            continue;
        // Any datagram from the engine counts as a sign of life, whatever its content.
        g_kai.heard_s = nc_net_now_s();
        handle(buf, (size_t)n);
    }
}

const NcNetBackend nc_net_kai = {"kai", kai_init, kai_input, kai_fill, kai_poll};
