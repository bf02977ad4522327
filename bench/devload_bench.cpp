// Device loads in this process, without the guest's noise: a translated loop of one device-access site
// (MOV EAX, [EBX]) reading the PTIMER time, the raster position, the NV2A interrupt status and the AC'97
// global status through the translator's device call, and a translated loop of IN EAX, DX reading the
// ACPI timer port through its port call, against the same loop over RAM; beside them the device's own
// share, the same reads through nc_x86mmio_read or nc_kernel_port_read from a host loop.
#include "bench/bench.h"

#include <cstdio>
#include <cstring>

#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/machine/core.h"
#include "native/core/mmio.h"
#include "native/core/ports.h"
#include "native/cpu/cpu.h"
#include "native/dev/aci.h"
#include "native/dev/acpi.h"
#include "native/dev/nv2a.h"
#include "native/kernel/kernel.h"
#include "native/kernel/x86mmio.h"

#define DL_CODE 0x00300000u       // the site's loop
#define DL_RAM_CODE 0x00300100u   // the same loop, not a site
#define DL_PORT_CODE 0x00300200u  // the port loop
#define DL_DATA 0x00310000u
#define DL_ACI_STATUS (NC_ACI_BASE + 0x130)

static NcVm g_vm;
static NcKernel g_k;
static NcCpu *g_cpu;
static uint32_t g_addr;   // what the loop reads

static bool on_sysop(void *, NcFrame *f, uint32_t op, uint32_t)
{
    fprintf(stderr, "devload bench: unexpected system op %u at %08x\n", op, nc_frame_eip(f));
    return false;
}

static bool hook_query(void *, uint32_t eip)
{
    return eip == DL_CODE;
}

static bool device_read(void *, uint32_t addr, uint32_t size, uint64_t *value)
{
    return nc_x86mmio_read(addr, size, value);
}

static void loop_at(uint32_t code, uint64_t n)
{
    NcContext c;
    nc_context_init(g_cpu, &c, code, DL_DATA + 0x1000);
    nc_context_set_gpr(&c, 1, (uint32_t)n);
    nc_context_set_gpr(&c, 2, NC_ACPI_TIMER_PORT);
    nc_context_set_gpr(&c, 3, g_addr);
    nc_cpu_run(g_cpu, &c);
    bench_keep(nc_context_gpr(&c, 0));
}

static void site_loop(uint64_t n)
{
    loop_at(DL_CODE, n);
}

static void ram_loop(uint64_t n)
{
    loop_at(DL_RAM_CODE, n);
}

static void port_loop(uint64_t n)
{
    loop_at(DL_PORT_CODE, n);
}

static void host_port_reads(uint64_t n)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t v = 0;
        nc_kernel_port_read(&g_k, NC_ACPI_TIMER_PORT, 4, &v);
        sum += v;
    }
    bench_keep(sum);
}

static void host_reads(uint64_t n)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint64_t v = 0;
        nc_x86mmio_read(g_addr, 4, &v);
        sum += v;
    }
    bench_keep(sum);
}

static bool setup()
{
    if (g_cpu)
        return true;
    nc_irq_init();
    nc_core_kernel_outcalls();   // as the boot wires the kernel
    if (!nc_vm_init(&g_vm, 0x4000000) || !nc_kernel_init(&g_k, &g_vm) || !nc_core_fault_install(&g_vm) ||
        !nc_vm_alloc_at(&g_vm, DL_CODE, 0x1000, nullptr) || !nc_vm_alloc_at(&g_vm, DL_DATA, 0x2000, nullptr))
        return false;
    static const uint8_t k_loop[] = {0x8B, 0x03, 0x49, 0x75, 0xFB, 0xF4};   // mov eax, [ebx]; dec ecx; jnz; hlt
    memcpy((void *)(uintptr_t)DL_CODE, k_loop, sizeof k_loop);
    memcpy((void *)(uintptr_t)DL_RAM_CODE, k_loop, sizeof k_loop);
    static const uint8_t k_port_loop[] = {0xED, 0x49, 0x75, 0xFC, 0xF4};   // in eax, dx; dec ecx; jnz; hlt
    memcpy((void *)(uintptr_t)DL_PORT_CODE, k_port_loop, sizeof k_port_loop);
    nc_mmio_reset();
    nc_port_reset();
    nc_dev_acpi_init(nullptr);
    if (!nc_dev_nv2a_block_init())
        return false;
    nc_dev_aci_init(&g_vm);   // with its thread, so the controller lock is taken as in a running console
    NcCpuConfig cfg = {};
    cfg.sysop = on_sysop;
    cfg.hook_query = hook_query;
    cfg.device_read = device_read;
    cfg.port_read = nc_kernel_port_read;
    cfg.user = &g_k;
    g_cpu = nc_cpu_create(&cfg, 0);
    return g_cpu != nullptr;
}

void bench_devload()
{
    if (!setup()) {
        printf("devload: set-up failed\n");
        return;
    }
    g_addr = DL_DATA;
    double ram = bench_ns_per_op(ram_loop);
    struct {
        const char *what, *part;
        uint32_t addr;
    } regs[] = {
        {"PTIMER read, translated site", "PTIMER read, device part", NC_NV2A_BASE + NV_PTIMER_TIME_LO},
        {"raster read, translated site", "raster read, device part", NC_NV2A_BASE + NV_PCRTC_RASTER},
        {"NV2A interrupt status, translated site", "NV2A interrupt status, device part", NC_NV2A_BASE + NV_PMC_INTR},
        {"AC'97 status read, translated site", "AC'97 status read, device part", DL_ACI_STATUS},
    };
    for (auto &r : regs) {
        g_addr = r.addr;
        bench_report(r.what, bench_ns_per_op(site_loop), ram, "RAM read, the same loop");
        bench_report(r.part, bench_ns_per_op(host_reads), ram, "RAM read, the same loop");
    }
    bench_report("ACPI timer read, translated IN", bench_ns_per_op(port_loop), ram, "RAM read, the same loop");
    bench_report("ACPI timer read, device part", bench_ns_per_op(host_port_reads), ram, "RAM read, the same loop");
}
