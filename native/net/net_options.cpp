/*
 * Turns option words such as "net=lan" or "lanport=4000" into one shared set of network options.
 * Words arrive one at a time through nc_net_option, or as a space-separated line from the
 * settings, which nc_net_env_options splits and feeds to the same function. They are applied in
 * order to plain static variables without a lock, and in most cases a value that doesn't parse
 * leaves the earlier setting in place. Readers get a copy of the whole configuration, so a back
 * end that took its copy at start doesn't see later words.
 */
#include "native/net/net.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

static int g_mode;                 // NC_NET_*
// Used for the static initialiser and for the reset, so both start from the same values. Ports are
// kept in host byte order.
static constexpr NcNetConfig net_defaults()
{
    NcNetConfig c{};
    c.lanport = 3075;
    c.kai_port = 34523;
    return c;
}

static const char k_tag[] = "Morvo-native-net";
static NcNetConfig g_cfg = net_defaults();
static char g_pcap_path[128];      // "" = no capture

void nc_net_options_reset()
{
    g_mode = NC_NET_OFF;
    g_cfg = net_defaults();
    g_pcap_path[0] = 0;
}

// A value longer than its field would be cut into another address, host or path: refused whole.
static bool fits(const char *prefix, const char *v, size_t size)
{
    // size counts the terminator: with a limit of 32, 31 characters pass and 32 are refused.
    if (strlen(v) < size)
        return true;
    nc_log(k_tag, "%s: value longer than %zu characters: refused", prefix, size - 1);
    return false;
}

// The address is in network byte order, as inet_pton leaves it. On failure *out isn't written.
static bool parse_ip(const char *s, uint32_t *out)
{
    struct in_addr a;
    if (inet_pton(AF_INET, s, &a) != 1)
        return false;
    *out = a.s_addr;
    return true;
}

// 1..65535 or 0 when the text is no valid port.
static uint16_t parse_port(const char *s)
{
    char *end;
    long v = strtol(s, &end, 10);
    // "3075x" stops before the terminator and gives 0; a number too big for long saturates and
    // fails the range test.
    return (end != s && *end == 0 && v >= 1 && v <= 65535) ? (uint16_t)v : 0;
}

static void opt_dns(const char *v)
{
    char t[64];
    nc_strlcpy(t, v, sizeof t);
    char *comma = strchr(t, ',');
    if (comma) {
        *comma = 0;
        uint32_t a;
        if (parse_ip(comma + 1, &a))
            g_cfg.dns2 = a;
    }
    uint32_t a;
    if (parse_ip(t, &a))
        g_cfg.dns = a;
}

static void opt_lanbcast(const char *v)
{
    char t[32];
    nc_strlcpy(t, v, sizeof t);
    char *slash = strchr(t, '/');
    if (slash) {
        *slash = 0;
        char *end;
        long bits = strtol(slash + 1, &end, 10);
        // For 24 bits, 0xFFFFFFFF >> 24 is 0xFF and its complement 0xFFFFFF00. 32 is a case of its
        // own because shifting a 32-bit value by 32 is undefined.
        if (end != slash + 1 && bits >= 1 && bits <= 32)
            g_cfg.lanmask = htonl(bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits));
    }
    uint32_t a;
    if (parse_ip(t, &a))
        g_cfg.lanbcast = a;
}

static void opt_lanpeers(const char *v)
{
    char t[256];
    nc_strlcpy(t, v, sizeof t);
    // A new list replaces the earlier one instead of adding to it.
    g_cfg.peer_count = 0;
    char *save = nullptr;
    for (char *e = strtok_r(t, ",", &save); e && g_cfg.peer_count < NC_NET_MAX_PEERS; e = strtok_r(nullptr, ",", &save)) {
        // A peer without a port gets the lanport known at this moment, so "lanport=" has to come
        // before "lanpeers=" to count here.
        uint16_t port = g_cfg.lanport;
        char *colon = strchr(e, ':');
        if (colon) {
            *colon = 0;
            port = parse_port(colon + 1);
            // A peer with a bad port is dropped and takes no slot.
            if (!port)
                continue;
        }
        uint32_t a;
        if (!parse_ip(e, &a))
            continue;
        g_cfg.peer_addr[g_cfg.peer_count] = a;
        g_cfg.peer_port[g_cfg.peer_count] = port;
        g_cfg.peer_count++;
    }
}

static void opt_kai(const char *v)
{
    char t[64];
    nc_strlcpy(t, v, sizeof t);
    char *colon = strchr(t, ':');
    if (colon) {
        *colon = 0;
        uint16_t port = parse_port(colon + 1);
        if (port)
            g_cfg.kai_port = port;
    }
    nc_strlcpy(g_cfg.kai_host, t, sizeof g_cfg.kai_host);
    uint32_t a;
    // 0 marks a host that isn't a numeric address; its text stays in kai_host.
    g_cfg.kai_addr = parse_ip(t, &a) ? a : 0;
}

// True means the prefix was recognised, even when the value was refused or didn't parse; false
// means that the word is no network option.
bool nc_net_option(const char *word)
{
    struct Prefix {
        const char *text;
        size_t len;
    };
    static const Prefix k_prefixes[] = {
        {"net=", 4}, {"dns=", 4}, {"lanport=", 8}, {"lanbcast=", 9}, {"lanpeers=", 9}, {"kai=", 4}, {"pcap=", 5},
        {"lanbind=", 8},
    };
    // Room for each value with its terminator; the words without a text field take any short value.
    static const size_t k_limits[] = {32, 64, 32, 32, 256, 64, 128, 32};
    // This compares only the lengths. The order of both tables and the case numbers in the switch
    // must be kept in step by hand.
    static_assert(sizeof k_limits / sizeof k_limits[0] == sizeof k_prefixes / sizeof k_prefixes[0]);
    int which = -1;
    for (int i = 0; i < (int)(sizeof k_prefixes / sizeof k_prefixes[0]); i++) {
        if (strncmp(word, k_prefixes[i].text, k_prefixes[i].len) == 0) {
            which = i;
            break;
        }
    }
    if (which < 0)
        return false;
    const char *v = word + k_prefixes[which].len;
    if (!fits(k_prefixes[which].text, v, k_limits[which]))
        return true;
    switch (which) {
    case 0:
        // Unlike the other words, an unknown value here does change the setting: it turns the
        // network off.
        g_mode = !strcmp(v, "nat") ? NC_NET_NAT : !strcmp(v, "lan") ? NC_NET_LAN : !strcmp(v, "kai") ? NC_NET_KAI : NC_NET_OFF;
        break;
    case 1:
        opt_dns(v);
        break;
    case 2: {
        uint16_t port = parse_port(v);
        if (port)
            g_cfg.lanport = port;
        break;
    }
    case 3:
        opt_lanbcast(v);
        break;
    case 4:
        opt_lanpeers(v);
        break;
    case 5:
        opt_kai(v);
        break;
    case 6:
        nc_strlcpy(g_pcap_path, v, sizeof g_pcap_path);
        break;
    case 7: {
        uint32_t a;
        if (parse_ip(v, &a))
            g_cfg.lanbind = a;
        break;
    }
    }
    return true;
}

int nc_net_mode()
{
    return g_mode;
}

NcNetConfig nc_net_config()
{
    return g_cfg;
}

const char *nc_net_pcap_path()
{
    return g_pcap_path;
}

void nc_net_env_options()
{
    const char *env = nc_settings()->nc_net;
    if (!env)
        return;
    char t[256];
    // Refused whole, as a cut could leave a shortened last word that still parses.
    if (strlen(env) >= sizeof t) {
        nc_log(k_tag, "NC_NET: value longer than %zu characters: refused", sizeof t - 1);
        return;
    }
    nc_strlcpy(t, env, sizeof t);
    char *save = nullptr;
    for (char *w = strtok_r(t, " ", &save); w; w = strtok_r(nullptr, " ", &save))
        nc_net_option(w);
}
