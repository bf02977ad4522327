// Device windows: the console's memory-mapped register blocks at the top of the guest address space.
// Nothing is ever mapped there, so a guest access faults on the host; nc_mmio_fault finds the window,
// calls the device's read or write handler and replays the faulting instruction with the device's
// value in place of memory. Known device-access sites skip the fault through nc_mmio_access. Also here:
// the access statistics, two replays on RAM for write tracking, and a per-thread retry flag for device
// writes that cannot finish now.
//
// Threads: the window table is filled at boot before guest code runs. Faults are handled on the faulting
// thread (the guest CPU, or a host thread that touched a device or protected page). The statistics take
// no lock; the retry flags are per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ucontext.h>

struct NcVm;
struct NcFaultInfo;

#define NC_MMIO_MAX 16   // the console has six windows; room for test and debug devices

// size is 1, 2, 4 or 8; offset + size never passes the window's end.
typedef uint64_t (*NcMmioRead)(void *opaque, uint32_t offset, uint32_t size);
typedef void (*NcMmioWrite)(void *opaque, uint32_t offset, uint64_t value, uint32_t size);

struct NcMmioDevice {
    const char *name;   // used in log lines ("nv2a", "mcpx-apu", ...)
    uint32_t base;      // first guest address
    uint32_t size;      // bytes
    NcMmioRead read;
    NcMmioWrite write;
    void *opaque;       // handed to both callbacks
};

// Copies the record into the table; lookups go in registration order, the first window holding an
// address wins. A 17th window is refused (logged).
void nc_mmio_register(const NcMmioDevice *dev);
// Empties the window table and the statistics.
void nc_mmio_reset();
// Whether [base, base + size) meets any registered window.
bool nc_mmio_overlaps(uint32_t base, uint32_t size);

// Replays a faulting device access; true = done, the context resumes behind the instruction.
bool nc_mmio_fault(NcVm *vm, NcFaultInfo *fault, ucontext_t *uc);

// Direct access for translated device-access sites (1, 2, 4 or 8 bytes inside one window). False when
// no window holds the whole access.
bool nc_mmio_access(uint32_t addr, uint32_t size, bool write, uint64_t *value);
// For a device write handler that cannot finish now: true (and the write is to be dropped) only inside
// nc_mmio_access, whose caller then runs the guest instruction again.
bool nc_mmio_retry();
bool nc_mmio_take_retry();   // returns and clears this thread's retry flag

uint64_t nc_mmio_total();
// "N accesses" and the busiest sites (environment NC_MMIO_TOP, default 16) to fd, or the log when fd < 0.
void nc_mmio_dump_stats(int fd);

// Physical span [pa_start, pa_end) of a faulting RAM access and whether it writes. False unless the
// access lies on one mapped guest page inside RAM.
bool nc_ram_access_span(NcVm *vm, const NcFaultInfo *fault, const ucontext_t *uc, uint32_t *pa_start,
                        uint32_t *pa_end, uint8_t *is_write);
// Replays a faulting RAM access on the unprotected RAM view; before_write (may be null) hears of a
// store before it lands. The result is the replay's.
bool nc_ram_emulate(NcVm *vm, const NcFaultInfo *fault, ucontext_t *uc,
                    void (*before_write)(uint32_t pa, uint32_t len));
