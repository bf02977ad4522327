#include "native/core/ports.h"

#include <cstring>

#include "native/core/log.h"

static const char k_tag[] = "Morvo-native-io";

// Port rows: written at boot only.
static struct {
    NcPortDevice devs[NC_PORT_MAX];
    unsigned ndevs;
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

static const NcPortDevice *row_at(uint16_t port)
{
    for (unsigned i = 0; i < g_ports.ndevs; i++)
        if (port >= g_ports.devs[i].base && port - g_ports.devs[i].base < g_ports.devs[i].count)
            return &g_ports.devs[i];
    return nullptr;
}

uint32_t nc_port_in(uint16_t port, uint32_t size)
{
    const NcPortDevice *d = row_at(port);
    if (d && d->in)
        return d->in(d->opaque, port, size);
    return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;   // nothing drives the bus
}

void nc_port_out(uint16_t port, uint32_t size, uint32_t value)
{
    const NcPortDevice *d = row_at(port);
    if (d && d->out)
        d->out(d->opaque, port, size, value);
}
