// x86 I/O ports: the table of port ranges that answer the guest's IN and OUT instructions, which the
// kernel's system-op handler passes here. Each row names a range of ports and its read and write
// handlers, as the device windows do for memory (native/core/mmio.h); a port no row serves reads all
// ones of the access width, a write to it is dropped, and either is counted and logged: the first few
// accesses of each such port, while the port log has room, and at a capped rate once it is full.
//
// Threads: the table is filled at boot before guest code runs; nc_port_in and nc_port_out run on the
// guest-CPU thread.
#pragma once

#include <cstdint>

#define NC_PORT_MAX 16        // the console's port users are a handful; room for test and debug devices
#define NC_PORT_SEEN_MAX 64   // unserved ports counted; a title pokes a few, more means a runaway loop
#define NC_PORT_SEEN_LOGS 4   // accesses logged per counted port

// size is 1, 2 or 4; port lies inside the row's range.
typedef uint32_t (*NcPortIn)(void *opaque, uint16_t port, uint32_t size);
typedef void (*NcPortOut)(void *opaque, uint16_t port, uint32_t size, uint32_t value);

struct NcPortDevice {
    const char *name;   // used in log lines
    uint16_t base;      // first port
    uint16_t count;     // ports in the range
    NcPortIn in;        // null: reads as a port no row holds
    NcPortOut out;      // null: writes are dropped
    void *opaque;       // handed to both callbacks
};

// Copies the record into the table; lookups go in registration order, the first row holding a port wins.
// A row past NC_PORT_MAX is refused (logged).
void nc_port_register(const NcPortDevice *dev);
void nc_port_reset();   // empties the table and the port log

// An unserved port's access count in the port log; 0 when it has no entry.
uint32_t nc_port_seen(uint16_t port);

uint32_t nc_port_in(uint16_t port, uint32_t size);   // the value of the low size bytes
// A read of a port that a row serves, as nc_port_in; false, with nothing counted, for any other port.
bool nc_port_read(uint16_t port, uint32_t size, uint32_t *value);
void nc_port_out(uint16_t port, uint32_t size, uint32_t value);
