// The kernel's side of a system op, in this process on a booted kernel without the translator: a CPUID
// exit, an IN of the ACPI timer port and an INT 3Fh call of KeGetCurrentIrql through nc_kernel_sysop
// (pause point, counting, site flush, dispatch, the gate and the after-op sequence), against a noinline
// host call.
#include "bench/bench.h"

#include <cstdio>
#include <cstring>

#include "native/core/irq.h"
#include "native/core/machine/core.h"
#include "native/core/ports.h"
#include "native/cpu/cpu.h"
#include "native/dev/acpi.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel.h"

#define SYSOP_STACK 0x00200000u
#define SYSOP_STACK_TOP 0x0020F000u
#define SYSOP_CODE 0x00300000u
#define SYSOP_CALLER 0x00301234u

static NcVm g_vm;
static NcKernel g_k;
static NcFrame g_f;

static void cpuid_ops(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        nc_frame_set_eip(&g_f, SYSOP_CODE);
        nc_frame_set_gpr(&g_f, 0, 1);
        nc_kernel_sysop(&g_k, &g_f, NC_SYSOP_CPUID, 2);
    }
    bench_keep(nc_frame_gpr(&g_f, 0));
}

static void timer_ins(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        nc_frame_set_eip(&g_f, SYSOP_CODE + 8);
        nc_frame_set_gpr(&g_f, 2, NC_ACPI_TIMER_PORT);
        nc_kernel_sysop(&g_k, &g_f, NC_SYSOP_IN, 1);
    }
    bench_keep(nc_frame_gpr(&g_f, 0));
}

// KeGetCurrentIrql: no arguments, so the call pops only its return address, which is put back each time.
// Guest time is published as the clock thread of a running console does every millisecond, so the gate
// refreshes the guest's time variables only when time moved on.
static void kernel_calls(uint64_t n)
{
    uint32_t *ret = (uint32_t *)(uintptr_t)(SYSOP_STACK_TOP - 4);
    for (uint64_t i = 0; i < n; i++) {
        if ((i & 255) == 0)
            nc_ke_publish_time(nc_ke_now_ns());
        *ret = SYSOP_CALLER;
        nc_frame_set_gpr(&g_f, 4, SYSOP_STACK_TOP - 4);
        nc_frame_set_eip(&g_f, SYSOP_CODE + 16);
        nc_kernel_sysop(&g_k, &g_f, NC_SYSOP_INT, 2);
    }
    bench_keep(nc_frame_gpr(&g_f, 0));
}

static uint32_t g_word;

__attribute__((noinline)) static uint32_t host_call()
{
    asm volatile("");
    return g_word;
}

static void host_calls(uint64_t n)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; i++)
        sum += host_call();
    bench_keep(sum);
}

static bool setup()
{
    nc_irq_init();
    nc_core_kernel_outcalls();   // as the boot wires the kernel
    if (!nc_vm_init(&g_vm, 0x4000000) || !nc_kernel_init(&g_k, &g_vm) ||
        !nc_vm_alloc_at(&g_vm, SYSOP_STACK, 0x10000, nullptr) || !nc_vm_alloc_at(&g_vm, SYSOP_CODE, 0x10000, nullptr))
        return false;
    g_k.threads[0].state = NC_THREAD_RUNNING;
    g_k.threads[0].id = 4;
    g_k.threads_hi = 1;
    g_k.current = &g_k.threads[0];
    static const uint8_t k_code[] = {0x0F, 0xA2};                 // CPUID
    static const uint8_t k_call[] = {0xCD, 0x3F, 103, 0};         // INT 3Fh, KeGetCurrentIrql
    memcpy((void *)(uintptr_t)SYSOP_CODE, k_code, sizeof k_code);
    *(uint8_t *)(uintptr_t)(SYSOP_CODE + 8) = 0xED;               // IN EAX, DX
    nc_port_reset();
    nc_dev_acpi_init(nullptr);
    memcpy((void *)(uintptr_t)(SYSOP_CODE + 16), k_call, sizeof k_call);
    memset(&g_f, 0, sizeof g_f);
    return true;
}

void bench_sysop()
{
    if (!setup()) {
        printf("sysop: set-up failed\n");
        return;
    }
    double host = bench_ns_per_op(host_calls);
    bench_report("system op CPUID, kernel side", bench_ns_per_op(cpuid_ops), host, "host noinline call");
    bench_report("system op IN of the ACPI timer, kernel side", bench_ns_per_op(timer_ins), host,
                 "host noinline call");
    bench_report("kernel call KeGetCurrentIrql, kernel side", bench_ns_per_op(kernel_calls), host,
                 "host noinline call");
}
