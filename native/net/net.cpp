/*
 * Carries Ethernet frames between the guest's card and one host back end through two fixed rings
 * guarded by g_mu. nc_net_send queues a guest frame and signals the wake-up descriptor; net_thread
 * then empties that ring into the back end's input and calls its poll, while host frames enter
 * through nc_net_deliver and leave through nc_net_recv. nc_net_start_backend has to run first: it
 * prepares the condition variable, back end, capture and thread, and raises the link last. A frame
 * that finds its ring full is counted and dropped, so no caller blocks on a full ring.
 */
#include "native/net/net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/thread.h"

static const char k_tag[] = "Morvo-native-net";

#define PCAP_RECORD 16   // record header before each captured frame

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;   // guards everything below but the start-time fields
static pthread_cond_t g_rx_cond;                           // a frame entered the receive ring (monotonic clock)
static struct {
    uint8_t link;                                  // back end and net thread running
    NcNetFrame tx[NC_NET_TX_SLOTS];                // guest to host
    // Both counters run freely and wrap at 32 bits; head minus tail still gives the number queued,
    // as head 5 and tail 0xFFFFFFFE give 7. The slot is the counter modulo the ring size, which
    // stays in step across the wrap only while that size is a power of two.
    uint32_t tx_head, tx_tail;                     // frames ever written, ever read
    NcNetFrame rx[NC_NET_RX_SLOTS];                // host to guest
    uint32_t rx_head, rx_tail;
    NcNetCounters count;
    uint8_t mac[6];                                // the card's address as last written; zeros until then
    uint32_t twin;                                 // another console using this MAC; 0 none
    int pcap_fd = -1;                                   // -1 = no capture
    int wake_fd = -1;                                   // wake-up descriptor; -1 until created
    const NcNetBackend *backend;
    bool started;                                  // nc_net_start ran (once per process)
    std::atomic<uint64_t (*)()> now_s;             // the back ends' wall clock; null = the host's
} g_net;

// ---- capture

static void pcap_write_locked(const uint8_t *frame, uint32_t len)
{
    // Callers hold g_mu, which keeps records from both directions in order and lets the failure
    // path below close the descriptor.
    if (g_net.pcap_fd < 0)
        return;
    struct timespec ts;
    nc_clock_gettime(NC_CLOCK_REALTIME, &ts);
    // The field holds 32 bits of seconds: a clock before 1970 is written as 1970.
    uint32_t sec = ts.tv_sec < 0 ? 0 : (uint32_t)ts.tv_sec;
    uint8_t buf[PCAP_RECORD + NC_NET_FRAME_MAX + 64];
    // A frame longer than any ring slot is captured cut, with its length on the wire kept.
    uint32_t cut = len > sizeof buf - PCAP_RECORD ? (uint32_t)(sizeof buf - PCAP_RECORD) : len;
    // A 2000-byte frame gives cut 1600 (the 1616-byte buffer less the 16-byte header) and len
    // 2000.
    uint32_t rec[4] = {sec, ts.tv_sec < 0 ? 0 : (uint32_t)(ts.tv_nsec / 1000), cut, len};
    memcpy(buf, rec, sizeof rec);
    memcpy(buf + PCAP_RECORD, frame, cut);
    size_t want = PCAP_RECORD + cut;
    // Header and frame go out in a single write, so an incomplete record shows up as a short
    // count.
    ssize_t w = g_nc_host.write(g_net.pcap_fd, buf, want);
    if (w != (ssize_t)want) {
        // A full disk or a lost file: one line, then no more capture rather than a half-written file.
        nc_log(k_tag, "pcap: write failed (%s): capture stopped", w < 0 ? strerror(errno) : "short write");
        nc_close(g_net.pcap_fd);
        g_net.pcap_fd = -1;
    }
}

static void pcap_open(const char *path)
{
    // The capture holds the guest's traffic: readable by its owner only, whatever the umask.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        nc_log(k_tag, "pcap: %s: %s", path, strerror(errno));
        return;
    }
    // The mode given to open applies only to a file it creates; an existing file would keep its
    // old permissions.
    fchmod(fd, 0600);
    uint32_t head[6] = {0xA1B2C3D4u, 2u | (4u << 16), 0, 0, 65535, 1};
    if (g_nc_host.write(fd, head, sizeof head) != (ssize_t)sizeof head) {
        nc_log(k_tag, "pcap: %s: %s", path, strerror(errno));
        nc_close(fd);
        return;
    }
    // Set only once the header is written, so a failed open leaves capture off and the network
    // still starts.
    g_net.pcap_fd = fd;
    nc_log(k_tag, "pcap: frames to %s", path);
}

// ---- net thread

static void net_stats(uint64_t *last_s)
{
    struct timespec ts;
    nc_clock_gettime(NC_CLOCK_REALTIME, &ts);
    uint64_t now = (uint64_t)ts.tv_sec;
    // Zero means nothing logged yet, so the first pass logs at once; that is why a clock reading
    // of 0 is stored as 1. The subtraction is unsigned: a clock set back also causes a line at
    // once.
    if (*last_s && now - *last_s < NC_NET_STATS_S)
        return;
    *last_s = now ? now : 1;
    NcNetCounters c = nc_net_counters();
    nc_log(k_tag, "%s: %llu frames sent, %llu received (dropped: %llu out, %llu in)", g_net.backend->name,
           (unsigned long long)c.sent, (unsigned long long)c.received, (unsigned long long)c.drop_out,
           (unsigned long long)c.drop_in);
}

static void *net_thread(void *)
{
    const NcNetBackend *be = g_net.backend;
    static struct pollfd fds[1 + NC_NET_POLL_MAX];
    static NcNetFrame frame;   // the thread's own copy of the frame being handed over
    uint64_t last_stats = 0;
    for (;;) {
        fds[0] = {g_net.wake_fd, POLLIN, 0};
        int timeout = NC_NET_POLL_MS;
        int n = be->fill ? be->fill(fds + 1, NC_NET_POLL_MAX, &timeout) : 0;
        // A count outside the array is treated as no entries, which keeps poll within fds.
        if (n < 0 || n > NC_NET_POLL_MAX)
            n = 0;
        // A failed poll leaves revents meaningless, so the pass is abandoned. Queued frames stay
        // in the ring, and the pause keeps a lasting error from spinning the thread.
        if (poll(fds, 1 + (nfds_t)n, timeout) < 0) {
            if (errno != EINTR) {
                nc_log(k_tag, "poll: %s", strerror(errno));
                nc_usleep(10000);
            }
            continue;
        }
        // Cleared before the ring is emptied: a frame queued after this read signals again and
        // ends the next poll, where clearing afterwards could lose that signal.
        if (fds[0].revents & POLLIN)
            nc_eventfd_read(g_net.wake_fd);
        for (;;) {
            pthread_mutex_lock(&g_mu);
            if (g_net.tx_head == g_net.tx_tail) {
                pthread_mutex_unlock(&g_mu);
                break;
            }
            // The frame is copied out and the slot released under the lock, so input runs without
            // g_mu. A back end may then call nc_net_deliver, which takes the same non-recursive
            // mutex, and the card can go on queueing meanwhile.
            const NcNetFrame *slot = &g_net.tx[g_net.tx_tail % NC_NET_TX_SLOTS];
            frame.len = slot->len;
            memcpy(frame.data, slot->data, slot->len);
            g_net.tx_tail++;
            pcap_write_locked(frame.data, frame.len);
            g_net.count.sent++;
            pthread_mutex_unlock(&g_mu);
            be->input(frame.data, frame.len);
        }
        // Called after a time-out too, so a back end can run its timers here without any traffic.
        if (be->poll)
            be->poll(fds + 1, n);
        net_stats(&last_stats);
    }
    return nullptr;
}

// ---- start

bool nc_net_start_backend(const NcNetBackend *be)
{
    // Only the first call does any work; later ones ignore their argument and report the link as
    // it stands, even after a failed start.
    if (g_net.started)
        return g_net.link;
    g_net.started = true;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // nc_net_wait_rx computes its deadline from nc_mono_ns, so the condition variable must not
    // measure against the wall clock.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_rx_cond, &ca);
    pthread_condattr_destroy(&ca);
    if (!be) {
        nc_log(k_tag, "network off: the NIC has no link");
        return false;
    }
    g_net.backend = be;
    g_net.wake_fd = nc_eventfd();
    if (g_net.wake_fd < 0 || !be->init()) {
        nc_log(k_tag, "%s: couldn't start: the NIC has no link", be->name);
        return false;
    }
    // Opened before the thread exists and while the link is down, so pcap_fd is set without the
    // lock and the capture starts with the first frame.
    const char *path = nc_net_pcap_path();
    if (path[0])
        pcap_open(path);
    if (nc_thread_start(nullptr, "net", net_thread, nullptr, 0, NC_THREAD_DETACHED) != 0) {
        nc_log(k_tag, "%s: no thread: the NIC has no link", be->name);
        return false;
    }
    pthread_mutex_lock(&g_mu);
    // Raised last: until then nc_net_send discards frames, so it never signals a descriptor that
    // was not created.
    g_net.link = 1;
    pthread_mutex_unlock(&g_mu);
    nc_log(k_tag, "%s: started", be->name);
    return true;
}

void nc_net_start()
{
    // Applied before the mode is read, because these words may change it.
    nc_net_env_options();
    // Indexed by the NC_NET_* mode, so the order must follow that enum; NC_NET_OFF and values out
    // of range both give null, which means no link.
    static const NcNetBackend *const k_backends[] = {nullptr, &nc_net_nat, &nc_net_lan, &nc_net_kai};
    int mode = nc_net_mode();
    nc_net_start_backend(mode >= NC_NET_NAT && mode <= NC_NET_KAI ? k_backends[mode] : nullptr);
}

bool nc_net_link()
{
    pthread_mutex_lock(&g_mu);
    bool up = g_net.link;
    pthread_mutex_unlock(&g_mu);
    return up;
}

// ---- frames

void nc_net_send(const uint8_t *frame, uint32_t len)
{
    pthread_mutex_lock(&g_mu);
    // Without a link the frame vanishes uncounted; drop_out covers only oversized frames and a
    // full ring.
    if (!g_net.link) {
        pthread_mutex_unlock(&g_mu);
        return;
    }
    if (len > NC_NET_FRAME_MAX || g_net.tx_head - g_net.tx_tail >= NC_NET_TX_SLOTS) {
        g_net.count.drop_out++;
        pthread_mutex_unlock(&g_mu);
        return;
    }
    NcNetFrame *slot = &g_net.tx[g_net.tx_head % NC_NET_TX_SLOTS];
    slot->len = (uint16_t)len;
    memcpy(slot->data, frame, len);
    g_net.tx_head++;
    pthread_mutex_unlock(&g_mu);
    nc_eventfd_write(g_net.wake_fd);
}

void nc_net_deliver(const uint8_t *frame, uint32_t len)
{
    pthread_mutex_lock(&g_mu);
    // Captured before the ring check, so the file also holds host frames that are then dropped.
    // Guest frames are captured when net_thread takes them, so those refused by nc_net_send are
    // missing.
    pcap_write_locked(frame, len);
    if (len > NC_NET_FRAME_MAX || g_net.rx_head - g_net.rx_tail >= NC_NET_RX_SLOTS) {
        g_net.count.drop_in++;
    } else {
        NcNetFrame *slot = &g_net.rx[g_net.rx_head % NC_NET_RX_SLOTS];
        slot->len = (uint16_t)len;
        memcpy(slot->data, frame, len);
        g_net.rx_head++;
        g_net.count.received++;
        pthread_cond_broadcast(&g_rx_cond);
    }
    pthread_mutex_unlock(&g_mu);
}

uint16_t nc_net_peek()
{
    pthread_mutex_lock(&g_mu);
    uint16_t len = g_net.rx_head != g_net.rx_tail ? g_net.rx[g_net.rx_tail % NC_NET_RX_SLOTS].len : 0;
    pthread_mutex_unlock(&g_mu);
    return len;
}

uint16_t nc_net_recv(uint8_t *buf, uint32_t size)
{
    pthread_mutex_lock(&g_mu);
    uint16_t len = 0;
    if (g_net.rx_head != g_net.rx_tail) {
        const NcNetFrame *slot = &g_net.rx[g_net.rx_tail % NC_NET_RX_SLOTS];
        if (slot->len <= size) {
            memcpy(buf, slot->data, slot->len);
            len = slot->len;
        }
        // Advanced even when the frame did not fit; otherwise one oversized frame would block
        // those behind it.
        g_net.rx_tail++;
    }
    pthread_mutex_unlock(&g_mu);
    return len;
}

void nc_net_wait_rx(uint64_t ns)
{
    uint64_t end = nc_mono_ns() + ns;
    // An absolute deadline, so waking without a frame does not lengthen the total wait.
    struct timespec dl = {(time_t)(end / 1000000000u), (long)(end % 1000000000u)};
    pthread_mutex_lock(&g_mu);
    // Before the network is started the loop is skipped, since g_rx_cond is not initialised yet.
    while (g_net.rx_head == g_net.rx_tail && g_net.started) {
        if (nc_cond_timedwait(&g_rx_cond, &g_mu, &dl) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&g_mu);
}

// ---- addresses and counters

void nc_net_set_mac(const uint8_t mac[6])
{
    pthread_mutex_lock(&g_mu);
    memcpy(g_net.mac, mac, 6);
    pthread_mutex_unlock(&g_mu);
}

bool nc_net_mac(uint8_t out[6])
{
    pthread_mutex_lock(&g_mu);
    memcpy(out, g_net.mac, 6);
    pthread_mutex_unlock(&g_mu);
    static const uint8_t zero[6] = {};
    return memcmp(out, zero, 6) != 0;
}

void nc_net_twin(uint32_t addr)
{
    pthread_mutex_lock(&g_mu);
    g_net.twin = addr;
    pthread_mutex_unlock(&g_mu);
}

bool nc_net_take_twin(char *buf, size_t size)
{
    pthread_mutex_lock(&g_mu);
    uint32_t a = g_net.twin;
    // Reading clears it, so each report is taken once; a newer address replaces one not yet taken.
    g_net.twin = 0;
    pthread_mutex_unlock(&g_mu);
    if (!a)
        return false;
    struct in_addr in = {a};
    inet_ntop(AF_INET, &in, buf, (socklen_t)size);
    return true;
}

NcNetCounters nc_net_counters()
{
    pthread_mutex_lock(&g_mu);
    NcNetCounters c = g_net.count;
    pthread_mutex_unlock(&g_mu);
    return c;
}

void nc_net_escape(const uint8_t *text, size_t len, char *out, size_t size)
{
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = text[i];
        bool plain = c >= 0x20 && c < 0x7F && c != '\\';
        // Keeps a byte for the terminator and never splits an escape: with size 5 a newline fits
        // as four characters plus the zero, and the next byte ends the loop.
        if (o + (plain ? 1 : 4) >= size)
            break;
        if (plain)
            out[o++] = (char)c;
        else
            o += (size_t)snprintf(out + o, size - o, "\\x%02x", c);
    }
    out[o] = 0;
}

void nc_net_set_clock(uint64_t (*now_s)())
{
    g_net.now_s.store(now_s);
}

uint64_t nc_net_now_s()
{
    // Loaded once, so a concurrent change to null cannot come between the test and the call.
    if (uint64_t (*fn)() = g_net.now_s.load())
        return fn();
    struct timespec ts;
    nc_clock_gettime(NC_CLOCK_REALTIME, &ts);
    return ts.tv_sec < 0 ? 0 : (uint64_t)ts.tv_sec;
}
