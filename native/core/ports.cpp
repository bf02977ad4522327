#include "native/core/ports.h"

#include "native/compat/compat.h"
#include "native/core/log.h"

static const char k_tag[] = "Morvo-native-io";

#define SEEN_FULL_PER_S 10   // log lines per second for ports met once the port log is full

struct Seen {
    uint16_t port;
    uint32_t count;   // accesses so far; 0 = free entry
};

// Port rows: written at boot only. The port log: guest-CPU thread only.
static struct {
    NcPortDevice devs[NC_PORT_MAX];
    unsigned ndevs;
    Seen seen[NC_PORT_SEEN_MAX];   // unserved ports, IN and OUT together, in order of first access
} g_ports;

void nc_port_register(const NcPortDevice *dev)
{
    if (g_ports.ndevs == NC_PORT_MAX) {
        nc_log(k_tag, "port range %s: the table is full; not registered", dev->name);
        return;
    }
    g_ports.devs[g_ports.ndevs++] = *dev;
}

void nc_port_reset()
{
    g_ports = {};
}

uint32_t nc_port_seen(uint16_t port)
{
    for (const Seen &s : g_ports.seen)
        if (s.count && s.port == port)
            return s.count;
    return 0;
}

static const NcPortDevice *row_at(uint16_t port)
{
    for (unsigned i = 0; i < g_ports.ndevs; i++)
        if (port >= g_ports.devs[i].base && port - g_ports.devs[i].base < g_ports.devs[i].count)
            return &g_ports.devs[i];
    return nullptr;
}

// Counts an access no row served and logs the first few of each port. Once every entry is taken, a new
// port is logged at a capped rate: a guest sweeping the port space must not flood the log.
static void unserved(const char *dir, const char *arrow, uint16_t port, uint32_t size, uint32_t value)
{
    Seen *free_entry = nullptr;
    for (Seen &s : g_ports.seen) {
        if (s.count && s.port == port) {
            if (s.count != UINT32_MAX)
                s.count++;
            if (s.count <= NC_PORT_SEEN_LOGS)
                nc_log(k_tag, "port %s %04x %s %0*x (%u)", dir, port, arrow, (int)(2 * size), value, size);
            return;
        }
        if (!s.count && !free_entry)
            free_entry = &s;
    }
    if (free_entry) {
        *free_entry = {port, 1};
    } else {
        static NcLogRate s_rate;
        if (!nc_log_rate(&s_rate, SEEN_FULL_PER_S, nc_mono_ns()))
            return;
    }
    nc_log(k_tag, "port %s %04x %s %0*x (%u)", dir, port, arrow, (int)(2 * size), value, size);
}

static uint32_t size_mask(uint32_t size)
{
    return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

bool nc_port_read(uint16_t port, uint32_t size, uint32_t *value)
{
    const NcPortDevice *d = row_at(port);
    if (!d || !d->in)
        return false;
    *value = d->in(d->opaque, port, size) & size_mask(size);
    return true;
}

uint32_t nc_port_in(uint16_t port, uint32_t size)
{
    uint32_t v;
    if (nc_port_read(port, size, &v))
        return v;
    uint32_t mask = size_mask(size);
    unserved("in", "->", port, size, mask);   // nothing drives the bus: all ones
    return mask;
}

void nc_port_out(uint16_t port, uint32_t size, uint32_t value)
{
    const NcPortDevice *d = row_at(port);
    if (d && d->out)
        d->out(d->opaque, port, size, value);
    else
        unserved("out", "<-", port, size, value);
}
