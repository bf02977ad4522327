// Network layer between the console's card and the host back ends: options and configuration.
#pragma once

#include <cstdint>

#define NC_NET_MAX_PEERS 8   // LAN peers named on the command line; a LAN party rarely has more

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
};

bool nc_net_option(const char *word);   // true when the word is a network option, even with a bad value
int nc_net_mode();
NcNetConfig nc_net_config();
const char *nc_net_pcap_path();         // "" = no capture
void nc_net_options_reset();            // defaults, as at process start
