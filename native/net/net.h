// Network layer between the console's card and the host back ends: the option values, the guest card's
// MAC, one ring of frames in each direction, the optional packet capture and the net thread, which polls
// the sockets of exactly one back end (NAT, LAN over UDP or the tunnelling-engine client) together with
// a wake-up descriptor.
//
// Threads: options are set before nc_net_start, on the boot thread. nc_net_send and nc_net_set_mac run on
// the vCPU thread (the card's register writes, with the card's mutex held: the card's mutex comes before
// this layer's); nc_net_peek, nc_net_recv and nc_net_wait_rx on the card's receive thread; the back
// ends' input, fill and poll, and so nc_net_deliver, on the net thread. One mutex guards the rings,
// counters, MAC, twin address and capture writes.
#pragma once

#include <cstddef>
#include <cstdint>

struct pollfd;

#define NC_NET_MAX_PEERS 8      // LAN peers named on the command line; a LAN party rarely has more
#define NC_NET_FRAME_MAX 1536   // largest frame either way: a full Ethernet frame with room for tags
#define NC_NET_TX_SLOTS 128     // guest-to-host ring
#define NC_NET_RX_SLOTS 256     // host-to-guest ring: what collects while the emulation is paused
#define NC_NET_POLL_MAX 255     // poll entries a back end may fill after the wake-up descriptor
#define NC_NET_POLL_MS 1000     // poll time-out each pass unless a back end lowers it
#define NC_NET_STATS_S 30       // seconds between statistics lines

enum { NC_NET_OFF = 0, NC_NET_NAT = 1, NC_NET_LAN = 2, NC_NET_KAI = 3 };

// Option values the back ends read; addresses in network byte order, ports in host order.
struct NcNetConfig {
    uint32_t dns;                  // 0 = built-in default
    uint32_t dns2;
    uint16_t lanport;              // default 3075
    uint32_t lanbcast;             // 0 = 255.255.255.255
    uint32_t lanmask;              // 0 = none
    uint32_t peer_count;
    uint32_t peer_addr[NC_NET_MAX_PEERS];
    uint16_t peer_port[NC_NET_MAX_PEERS];
    char kai_host[64];
    uint32_t kai_addr;             // when kai_host is a dotted address, else 0
    uint16_t kai_port;             // default 34523
    uint32_t lanbind;              // address the LAN socket binds to; 0 = any
};

// One queued frame.
struct NcNetFrame {
    uint16_t len;
    uint8_t data[NC_NET_FRAME_MAX];
};
static_assert(sizeof(NcNetFrame) == 1538, "a ring slot is the length and the frame");

// The operations of one back end. All but init run on the net thread only.
struct NcNetBackend {
    const char *name;                                            // "nat", "lan" or "kai": log lines
    bool (*init)();                                              // sockets and state; false = no link
    void (*input)(const uint8_t *frame, uint32_t len);           // one guest frame, at most 1536 bytes
    int (*fill)(struct pollfd *fds, int max, int *timeout_ms);   // poll entries written; may lower the time-out
    void (*poll)(const struct pollfd *fds, int count);           // after every poll, with its entries
};
extern const NcNetBackend nc_net_nat;   // mode 1
extern const NcNetBackend nc_net_lan;   // mode 2
extern const NcNetBackend nc_net_kai;   // mode 3

struct NcNetCounters {
    uint64_t sent;        // handed to the back end
    uint64_t received;    // queued for the card
    uint64_t drop_out;    // refused by the send ring
    uint64_t drop_in;     // refused by the receive ring
};

// ---- options (net_options.cpp)
// True when the word is a network option, even with a bad value (consumed, nothing changes). A value
// too long for its field is refused with a log line rather than cut into another path or host.
bool nc_net_option(const char *word);
int nc_net_mode();
NcNetConfig nc_net_config();
const char *nc_net_pcap_path();         // "" = no capture
void nc_net_options_reset();            // defaults, as at process start
// The words of NC_NET, split at spaces, applied after the command line's; a value over 255 characters
// is refused whole.
void nc_net_env_options();

// ---- the layer (net.cpp)
// Starts the network once per process with the mode's back end: log lines say why the link stays down.
void nc_net_start();
// The same with a given back end (tests and benchmarks bring their own); true when the link came up.
bool nc_net_start_backend(const NcNetBackend *backend);
bool nc_net_link();
void nc_net_send(const uint8_t *frame, uint32_t len);      // guest frame for the net thread
void nc_net_deliver(const uint8_t *frame, uint32_t len);   // back end's frame for the guest (net thread)
uint16_t nc_net_peek();                                    // length of the oldest received frame; 0 none
// Removes the oldest received frame and copies it: its length, or 0 when none is queued or it is longer
// than size (it is removed all the same).
uint16_t nc_net_recv(uint8_t *buf, uint32_t size);
void nc_net_wait_rx(uint64_t ns);                          // until a frame is queued or ns have passed
void nc_net_set_mac(const uint8_t mac[6]);
bool nc_net_mac(uint8_t out[6]);                           // false while all zeros
void nc_net_twin(uint32_t addr);                           // another console with this MAC (LAN)
bool nc_net_take_twin(char *buf, size_t size);             // takes it as dotted text; false when none
NcNetCounters nc_net_counters();
// The wall clock in seconds that the back ends' timers read (hellos, table ages, reconnects); null = the
// host's. For tests.
void nc_net_set_clock(uint64_t (*now_s)());
uint64_t nc_net_now_s();
// Outside text (an engine's message) as one printable log line: bytes outside 0x20-0x7E and the
// backslash become \xNN; cut to fit out (size > 0), always terminated.
void nc_net_escape(const uint8_t *text, size_t len, char *out, size_t size);
