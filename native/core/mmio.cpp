#include "native/core/mmio.h"

#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/core/sigfmt.h"
#include "native/core/vm.h"
#include "native/cpu/replay.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char k_tag[] = "Morvo-native-mmio";

#define GUEST_SPAN 0x100000000ull   // the guest window; the same span above it is the host's guard
#define SITE_SLOTS 1024             // per-site tally; enough for every register a title touches often
#define SITE_PROBES 8               // slots probed before an access counts as "not tallied"
#define SITE_MUL 433
#define TRACE_MAX 400               // fault replays traced at start-up, to see a title's first device use
#define UNREPLAYABLE_MAX 16
#define DROPPED_MAX 16

struct Site {
    uint32_t address;   // guest address
    uint8_t is_write;
    uint32_t count;     // 0 = empty slot
    uint64_t last;      // last value read or written
};

// Device windows: written at boot only.
static NcMmioDevice g_devs[NC_MMIO_MAX];
static unsigned g_ndevs;
// Statistics: plain counts, no lock (any faulting thread may bump them).
static std::atomic<uint64_t> g_total;    // device accesses: fault replays, string elements, direct ones
static Site g_sites[SITE_SLOTS];
static std::atomic<uint64_t> g_other;    // accesses at sites that found no slot
static std::atomic<uint32_t> g_logged;   // fault replays traced
// Retry: set while this thread runs a device write for nc_mmio_access / asked for by that write.
static thread_local uint8_t t_retry_ok;
static thread_local uint8_t t_retry;

void nc_mmio_register(const NcMmioDevice *dev)
{
    if (g_ndevs == NC_MMIO_MAX) {
        nc_log(k_tag, "device window %s: the table is full; not registered", dev->name);
        return;
    }
    g_devs[g_ndevs++] = *dev;
}

void nc_mmio_reset()
{
    memset(g_devs, 0, sizeof g_devs);
    g_ndevs = 0;
    g_total = 0;
    memset(g_sites, 0, sizeof g_sites);
    g_other = 0;
    g_logged = 0;
}

static const NcMmioDevice *window_at(uint64_t ga)
{
    for (unsigned i = 0; i < g_ndevs; i++)
        if (ga - g_devs[i].base < g_devs[i].size && ga >= g_devs[i].base)
            return &g_devs[i];
    return nullptr;
}

static uint64_t size_mask(uint32_t size)
{
    return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

// A plain count: a locked add would cost a busy-polled register more than its device does, and a count
// lost to a fault on another thread at the same moment does not matter.
static void count(std::atomic<uint64_t> *n)
{
    n->store(n->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

static void tally(uint32_t address, bool is_write, uint64_t value)
{
    count(&g_total);
    uint32_t i = (uint32_t)(((uint64_t)(address ^ (uint32_t)is_write) * SITE_MUL) % SITE_SLOTS);
    for (int n = 0; n < SITE_PROBES; n++, i = (i + 1) % SITE_SLOTS) {
        Site &s = g_sites[i];
        if (s.count == 0 || (s.address == address && s.is_write == is_write)) {
            s.address = address;
            s.is_write = is_write;
            s.count++;
            s.last = value;
            return;
        }
    }
    count(&g_other);
}

// ---- device calls; the caller has checked that [off, off + size) lies inside the window

static void dev_read(const NcMmioDevice *d, uint32_t off, uint32_t size, uint8_t *out)
{
    if (size == 16) {
        uint64_t lo = d->read(d->opaque, off, 8);
        uint64_t hi = d->read(d->opaque, off + 8, 8);
        memcpy(out, &lo, 8);
        memcpy(out + 8, &hi, 8);
    } else if (size == 1 || size == 2 || size == 4 || size == 8) {
        uint64_t v = d->read(d->opaque, off, size);
        memcpy(out, &v, size);
    } else {   // a device value is at most 64 bits: bytes past the eighth stay 0
        for (uint32_t i = 0; i < size && i < 8; i++)
            out[i] = (uint8_t)d->read(d->opaque, off + i, 1);
    }
}

static void dev_write(const NcMmioDevice *d, uint32_t off, uint32_t size, const uint8_t *in)
{
    uint64_t lo, hi;
    memcpy(&lo, in, 8);
    memcpy(&hi, in + 8, 8);
    if (size == 16) {
        d->write(d->opaque, off, lo, 8);
        d->write(d->opaque, off + 8, hi, 8);
    } else if (size == 1 || size == 2 || size == 4 || size == 8) {
        d->write(d->opaque, off, lo & size_mask(size), size);
    } else {
        for (uint32_t i = 0; i < size && i < 8; i++)
            d->write(d->opaque, off + i, in[i], 1);
    }
}

// ---- routing of one access of 1 to 16 bytes to whoever owns its addresses

// Guest RAM on one mapped page goes through the never-protected RAM view: a store to a write-tracked page
// inside the fault handler would fault again, and a second fault there kills the process. The hooks let
// write tracking and the GPU side see the access first.
static bool ram_io(NcVm *vm, uint32_t ga, uint32_t size, bool write, uint8_t *data)
{
    if (!vm->page_map || (ga & (NC_VM_PAGE - 1)) + size > NC_VM_PAGE)
        return false;
    uint32_t e = vm->page_map[ga / NC_VM_PAGE];
    uint32_t pa = (e & ~(NC_VM_PAGE - 1)) | (ga & (NC_VM_PAGE - 1));
    if (!(e & 1) || (uint64_t)pa + size > vm->ram_size)
        return false;
    if (write) {
        nc_vm_host_store(vm, ga, size);
        memcpy(vm->ram_view + pa, data, size);
    } else {
        if (nc_vm_read_hook)
            nc_vm_read_hook(ga, size);
        memcpy(data, vm->ram_view + pa, size);
    }
    return true;
}

static void log_dropped(uint64_t ga, uint32_t size)
{
    static std::atomic<uint32_t> s_logged;
    if (!nc_log_cap(&s_logged, DROPPED_MAX))
        return;
    char text[128];
    nc_sig_format(text, sizeof text, "guest %08llx+%u: a device access reaches no device or RAM; dropped",
                  (unsigned long long)ga, size);
    nc_log_raw(k_tag, text);
}

enum Route {
    ROUTE_DEVICE,    // one device took the whole access
    ROUTE_OTHER,     // RAM, host memory, or split among owners
    ROUTE_DROPPED,   // some bytes have no owner: read as 0, writes lost
};

// An access that passes a window's end is split into bytes, each going to its own owner, so a device
// never sees an offset outside its window.
static Route route(NcVm *vm, uint64_t addr, uint32_t size, bool write, uint8_t *data)
{
    uint64_t base = (uint64_t)(uintptr_t)vm->base;
    uint64_t ga = addr - base;
    if (addr < base || ga >= 2 * GUEST_SPAN) {   // the host's own memory
        if (write)
            memcpy((void *)(uintptr_t)addr, data, size);
        else
            memcpy(data, (const void *)(uintptr_t)addr, size);
        return ROUTE_OTHER;
    }
    if (ga < GUEST_SPAN) {
        const NcMmioDevice *d = window_at(ga);
        if (d && ga - d->base + size <= d->size) {
            if (write)
                dev_write(d, (uint32_t)(ga - d->base), size, data);
            else
                dev_read(d, (uint32_t)(ga - d->base), size, data);
            return ROUTE_DEVICE;
        }
        if (!d && ram_io(vm, (uint32_t)ga, size, write, data))
            return ROUTE_OTHER;
    }
    if (size == 1) {   // no device, no mapped RAM, or the guard above the window
        if (!write)
            data[0] = 0;
        return ROUTE_DROPPED;
    }
    Route r = ROUTE_OTHER;
    for (uint32_t i = 0; i < size; i++)
        if (route(vm, addr + i, 1, write, data + i) == ROUTE_DROPPED)
            r = ROUTE_DROPPED;
    return r;
}

// True when one device took the whole access.
static bool bus(NcVm *vm, uint64_t addr, uint32_t size, bool write, uint8_t *data)
{
    Route r = route(vm, addr, size, write, data);
    if (r == ROUTE_DROPPED)
        log_dropped(addr - (uintptr_t)vm->base, size);
    return r == ROUTE_DEVICE;
}

// ---- fault replay

static uint64_t string_read(void *user, uint64_t address, uint32_t size)
{
    NcVm *vm = (NcVm *)user;
    uint64_t v = 0;
    if (bus(vm, address, size, false, (uint8_t *)&v))
        tally((uint32_t)(address - (uintptr_t)vm->base), false, v);
    return v;
}

static void string_write(void *user, uint64_t address, uint64_t value, uint32_t size)
{
    NcVm *vm = (NcVm *)user;
    uint8_t data[8];
    memcpy(data, &value, 8);
    if (bus(vm, address, size, true, data))
        tally((uint32_t)(address - (uintptr_t)vm->base), true, value);
}

static void log_unreplayable(const NcMmioDevice *d, uint64_t ga, const ucontext_t *uc)
{
    static std::atomic<uint32_t> s_logged;
    if (!nc_log_cap(&s_logged, UNREPLAYABLE_MAX))
        return;
    const uint8_t *pc = (const uint8_t *)uc->uc_mcontext.gregs[REG_RIP];
    uint8_t b[8] = {};
    size_t avail = NC_VM_PAGE - ((uintptr_t)pc & (NC_VM_PAGE - 1));   // the next page may not exist
    memcpy(b, pc, avail < 8 ? avail : 8);
    char text[256];
    nc_sig_format(text, sizeof text,
                  "%s %08x: the host instruction at %p isn't one to replay (%02x %02x %02x %02x %02x %02x %02x %02x)",
                  d->name, (unsigned)ga, (const void *)pc, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    nc_log_raw(k_tag, text);
}

static void trace(const NcMmioDevice *d, uint32_t off, bool write, uint64_t value, uint32_t size)
{
    if (!nc_log_cap(&g_logged, TRACE_MAX))
        return;
    char text[160];
    nc_sig_format(text, sizeof text, "%s %s+%06x %s %0*llx (%u)", d->name, write ? "w" : "r", off,
                  write ? "<-" : "->", (int)(2 * (size < 8 ? size : 8)), (unsigned long long)value, size);
    nc_log_raw(k_tag, text);
}

bool nc_mmio_fault(NcVm *vm, NcFaultInfo *fault, ucontext_t *uc)
{
    uint64_t base = (uint64_t)(uintptr_t)vm->base;
    if (fault->address < base || fault->address - base >= GUEST_SPAN)
        return false;
    const NcMmioDevice *d = window_at(fault->address - base);
    if (!d)
        return false;

    NcX64StringIo io = {string_read, string_write, vm};
    if (nc_x64_string(uc, &io))
        return true;

    NcX64Access a;
    if (!nc_x64_access(uc, fault->address, &a)) {
        log_unreplayable(d, fault->address - base, uc);
        return false;
    }
    if (a.address < base || a.address - base >= GUEST_SPAN)
        return false;
    uint64_t buf[2] = {0, 0};
    if (a.reads)
        bus(vm, a.address, a.size, false, (uint8_t *)buf);
    uint64_t read = buf[0];
    if (!nc_x64_run(uc, buf))
        return false;
    if (a.writes)
        bus(vm, a.address, a.size, true, (uint8_t *)buf);

    uint64_t value = (a.size == 16 ? 0 : a.writes ? buf[0] : read) & size_mask(a.size);
    uint32_t ga = (uint32_t)(a.address - base);
    tally(ga, a.writes, value);
    trace(d, ga - d->base, a.writes, value, a.size);
    return true;
}

// ---- direct access

bool nc_mmio_access(uint32_t addr, uint32_t size, bool write, uint64_t *value)
{
    const NcMmioDevice *d = window_at(addr);
    if (!d || (size != 1 && size != 2 && size != 4 && size != 8) || addr - d->base + size > d->size)
        return false;
    uint32_t off = addr - d->base;
    if (write) {
        t_retry_ok = 1;
        d->write(d->opaque, off, *value & size_mask(size), size);
        t_retry_ok = 0;
    } else {
        *value = d->read(d->opaque, off, size) & size_mask(size);
    }
    tally(addr, write, *value & size_mask(size));
    return true;
}

bool nc_mmio_retry()
{
    if (t_retry_ok)
        t_retry = 1;
    return t_retry_ok != 0;
}

bool nc_mmio_take_retry()
{
    bool r = t_retry != 0;
    t_retry = 0;
    return r;
}

uint64_t nc_mmio_total()
{
    return g_total.load(std::memory_order_relaxed);
}

void nc_mmio_dump_stats(int fd)
{
    char line[256];
    int n = snprintf(line, sizeof line, "%s: %llu accesses (%llu at sites not tallied); busiest sites:\n",
                     k_tag, (unsigned long long)nc_mmio_total(),
                     (unsigned long long)g_other.load(std::memory_order_relaxed));
    nc_dump_line(fd, line, (size_t)n);
    int top = (int)nc_settings()->nc_mmio_top;
    bool taken[SITE_SLOTS] = {};
    for (int k = 0; k < top; k++) {
        int best = -1;
        for (int i = 0; i < SITE_SLOTS; i++)
            if (!taken[i] && g_sites[i].count && (best < 0 || g_sites[i].count > g_sites[best].count))
                best = i;
        if (best < 0)
            break;
        taken[best] = true;
        const Site &s = g_sites[best];
        const NcMmioDevice *d = window_at(s.address);
        n = snprintf(line, sizeof line, "%s:   %s %08x %s x%u last %llx\n", k_tag, d ? d->name : "?",
                     s.address, s.is_write ? "w" : "r", s.count, (unsigned long long)s.last);
        nc_dump_line(fd, line, (size_t)n);
    }
}

// ---- RAM replays for write tracking

static bool ram_access(NcVm *vm, const NcFaultInfo *fault, const ucontext_t *uc, NcX64Access *a, uint32_t *pa)
{
    if (!nc_x64_access(uc, fault->address, a))
        return false;
    uint64_t base = (uint64_t)(uintptr_t)vm->base;
    uint64_t ga = a->address - base;
    if (a->address < base || ga >= GUEST_SPAN || (ga & (NC_VM_PAGE - 1)) + a->size > NC_VM_PAGE)
        return false;
    uint32_t e = vm->page_map[ga / NC_VM_PAGE];
    *pa = (e & ~(NC_VM_PAGE - 1)) | (uint32_t)(ga & (NC_VM_PAGE - 1));
    return (e & 1) && (uint64_t)*pa + a->size <= vm->ram_size;
}

bool nc_ram_access_span(NcVm *vm, const NcFaultInfo *fault, const ucontext_t *uc, uint32_t *pa_start,
                        uint32_t *pa_end, uint8_t *is_write)
{
    NcX64Access a;
    uint32_t pa;
    if (!ram_access(vm, fault, uc, &a, &pa))
        return false;
    *pa_start = pa;
    *pa_end = pa + a.size;
    *is_write = a.writes;
    return true;
}

bool nc_ram_emulate(NcVm *vm, const NcFaultInfo *fault, ucontext_t *uc,
                    void (*before_write)(uint32_t pa, uint32_t len))
{
    NcX64Access a;
    uint32_t pa;
    if (!ram_access(vm, fault, uc, &a, &pa))
        return false;
    uint64_t buf[2] = {0, 0};
    memcpy(buf, vm->ram_view + pa, a.size);
    if (!nc_x64_run(uc, buf))
        return false;
    if (a.writes) {
        if (before_write)
            before_write(pa, a.size);
        memcpy(vm->ram_view + pa, buf, a.size);
    }
    return true;
}

bool nc_mmio_overlaps(uint32_t base, uint32_t size)
{
    for (unsigned i = 0; i < g_ndevs; i++)
        if ((uint64_t)base < (uint64_t)g_devs[i].base + g_devs[i].size && (uint64_t)base + size > g_devs[i].base)
            return true;
    return false;
}
