// Cost of a device register access through the fault replay and through the direct path of
// device-access sites, against a plain memory load.
#include "bench/bench.h"
#include "native/core/fault.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"

#include <cstdio>

// Times a four-byte device load in two ways, by a load instruction that faults and is replayed and
// by a call of nc_mmio_access, with a load of a global as the reference. The guest window and
// fault handler are installed first, then the device is registered, as both paths need it to
// answer.
#define BENCH_DEV_BASE 0xFD000000u
#define BENCH_RAM_MB 64u

static NcVm g_bench_vm;
static volatile uint32_t g_plain;

static uint64_t reg_read(void *, uint32_t offset, uint32_t)
{
    return offset;
}

static void reg_write(void *, uint32_t, uint64_t, uint32_t) {}

static void plain_loads(uint64_t n)
{
    // g_plain is volatile, so the load stays in the loop though its value is dropped.
    for (uint64_t i = 0; i < n; i++)
        (void)g_plain;
}

static void replayed_loads(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        uint32_t v;
        // The guest address is used as the host address unchanged, 0xFD000004; volatile keeps the
        // load though v is unused.
        asm volatile("movl (%1), %0" : "=r"(v) : "r"((uintptr_t)BENCH_DEV_BASE + 4) : "memory");
    }
}

static void direct_loads(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        uint64_t v;
        nc_mmio_access(BENCH_DEV_BASE + 4, 4, false, &v);
    }
}

void bench_replay()
{
    if (!nc_vm_init(&g_bench_vm, BENCH_RAM_MB * 1024 * 1024) || !nc_core_fault_install(&g_bench_vm)) {
        printf("replay: no guest window here\n");
        return;
    }
    nc_mmio_reset();
    NcMmioDevice dev = {"bench", BENCH_DEV_BASE, 0x1000, reg_read, reg_write, nullptr};
    nc_mmio_register(&dev);
    double plain = bench_ns_per_op(plain_loads);
    bench_report("device load, fault and replay", bench_ns_per_op(replayed_loads), plain, "plain load");
    bench_report("device load, direct (access site)", bench_ns_per_op(direct_loads), plain, "plain load");
    nc_mmio_reset();
}
