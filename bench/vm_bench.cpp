// Guest address space and interrupt lines: tracking, mapping and allocation against the host calls they
// rest on, and a line raise against the bare atomics.
#include "bench/bench.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/vm.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#define BENCH_VA 0x60000000u     // guest address of the mapped bench page
#define BENCH_PA 0x200000u       // its RAM page
#define IMAGE_VA 0x00400000u     // a guest image that the contiguous allocation must move out of its way
#define IMAGE_PAGES 64           // its pages inside the allocation's window, written by the guest
#define CONTIG_BYTES (4u << 20)  // the contiguous allocation: 4 MiB below the top of RAM
#define CONTIG_RUNS 20           // timed allocations; the best one is reported

static NcVm g_vm;
static uint8_t *g_host_page;     // an ordinary host page for the reference calls
static std::atomic<uint32_t> g_mask;

static void mprotect_pair(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        mprotect(g_host_page, NC_VM_PAGE, PROT_READ);
        mprotect(g_host_page, NC_VM_PAGE, PROT_READ | PROT_WRITE);
    }
}

static void arm_open(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        nc_vm_protect_page(&g_vm, BENCH_PA, true);
        nc_vm_protect_page(&g_vm, BENCH_PA, false);
    }
}

// Write tracking as the GPU side will use it: the first guest write to an armed page faults, and the
// handler opens the page again.
static bool open_on_fault(const NcFaultInfo *fault, ucontext_t *)
{
    if (fault->address < BENCH_VA || fault->address >= BENCH_VA + NC_VM_PAGE)
        return false;
    nc_vm_protect_page(&g_vm, BENCH_PA, false);
    return true;
}

static void arm_fault(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        nc_vm_protect_page(&g_vm, BENCH_PA, true);
        *(volatile uint32_t *)(uintptr_t)BENCH_VA = (uint32_t)i;
    }
}

static void remap(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        nc_vm_map(&g_vm, BENCH_VA, BENCH_PA + (uint32_t)(i & 1) * NC_VM_PAGE, NC_VM_PAGE);
}

static void alloc_free(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        uint32_t pa = nc_vm_alloc_phys(&g_vm, NC_VM_PAGE, 0, g_vm.ram_size);
        nc_vm_free_phys(&g_vm, pa, NC_VM_PAGE);
    }
}

static void memset_page(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        memset(g_host_page, (int)i, NC_VM_PAGE);
        bench_keep(g_host_page[i & (NC_VM_PAGE - 1)]);
    }
}

// A game's start: its image lies just below the top 1 MiB, written through its guest addresses; the rest
// of RAM has never been touched through the fixed view. The timed part is what the contiguous allocator
// does: the top window, moving the image pages out of it, and zeroing the block.
static void contig_setup()
{
    nc_vm_alloc_at(&g_vm, IMAGE_VA, IMAGE_PAGES * NC_VM_PAGE, nullptr);
    for (uint32_t i = 0; i < IMAGE_PAGES; i++)
        *(volatile uint32_t *)(uintptr_t)(IMAGE_VA + i * NC_VM_PAGE) = i;
    madvise((void *)(uintptr_t)(NC_VM_FIXED_LOW + g_vm.ram_size / 2), g_vm.ram_size / 2, MADV_DONTNEED);
}

static void contig_teardown(uint32_t pa)
{
    nc_vm_free_phys(&g_vm, pa, CONTIG_BYTES);
    for (uint32_t i = 0; i < IMAGE_PAGES; i++) {
        uint32_t e = g_vm.page_map[IMAGE_VA / NC_VM_PAGE + i];
        nc_vm_free_phys(&g_vm, e & ~(NC_VM_PAGE - 1), NC_VM_PAGE);
    }
    nc_vm_unmap(&g_vm, IMAGE_VA, IMAGE_PAGES * NC_VM_PAGE);
}

// Best of CONTIG_RUNS, in ns; *moved receives the pages moved by the last run.
static double contig_alloc_ns(int *moved)
{
    double best = 1e300;
    for (int r = 0; r < CONTIG_RUNS; r++) {
        contig_setup();
        uint64_t t0 = bench_now_ns();
        uint32_t pa = nc_vm_alloc_phys_top(&g_vm, CONTIG_BYTES, 0, 0, NC_VM_PAGE, moved);
        if (pa == NC_VM_NONE)
            return 0;
        nc_vm_zero(&g_vm, pa, CONTIG_BYTES);
        double ns = (double)(bench_now_ns() - t0);
        best = ns < best ? ns : best;
        contig_teardown(pa);
    }
    return best;
}

// The same bytes of the fixed view zeroed from the same untouched state, or again once touched.
static double contig_memset_ns(bool untouched)
{
    double best = 1e300;
    uint32_t pa = g_vm.ram_size - CONTIG_BYTES;
    for (int r = 0; r < CONTIG_RUNS; r++) {
        if (untouched)
            madvise((void *)(uintptr_t)(NC_VM_FIXED_LOW + g_vm.ram_size / 2), g_vm.ram_size / 2, MADV_DONTNEED);
        uint64_t t0 = bench_now_ns();
        memset(g_vm.ram + pa, 0, CONTIG_BYTES);
        double ns = (double)(bench_now_ns() - t0);
        best = ns < best ? ns : best;
    }
    return best;
}

static void raise_lower(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        nc_irq_set(NC_IRQ_NV2A, true);
        nc_irq_set(NC_IRQ_NV2A, false);
    }
}

static void atomic_or_and(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        g_mask.fetch_or(1u << NC_IRQ_NV2A);
        g_mask.fetch_and(~(1u << NC_IRQ_NV2A));
    }
}

void bench_vm()
{
    g_host_page = (uint8_t *)mmap(nullptr, NC_VM_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (g_host_page == MAP_FAILED || !nc_vm_init(&g_vm, 64u << 20) ||
        !nc_vm_map(&g_vm, BENCH_VA, BENCH_PA, NC_VM_PAGE)) {
        printf("vm: the guest window can't be set up here\n");
        return;
    }
    // A RAM half full of one-page holes: the best-fit scan sees many runs.
    for (uint32_t pa = 0x400000; pa < g_vm.ram_size / 2; pa += 2 * NC_VM_PAGE)
        nc_vm_claim_phys(&g_vm, pa, NC_VM_PAGE);
    double ref = bench_ns_per_op(mprotect_pair);
    bench_report("vm: arm and open one page (3 views)", bench_ns_per_op(arm_open), ref, "mprotect pair");
    if (nc_core_fault_install(&g_vm)) {
        nc_fault_hooks.dirty = open_on_fault;
        bench_report("vm: write-tracking fault (arm, write, open)", bench_ns_per_op(arm_fault), bench_ns_per_op(arm_open),
                     "arm and open, no fault");
        nc_fault_hooks.dirty = nullptr;
    }
    bench_report("vm: map one page over a mapped page", bench_ns_per_op(remap), ref, "mprotect pair");
    bench_report("vm: alloc_phys + free_phys, fragmented RAM", bench_ns_per_op(alloc_free),
                 bench_ns_per_op(memset_page), "memset 4 KiB");
    int moved = 0;
    double contig = contig_alloc_ns(&moved);
    char what[64];
    snprintf(what, sizeof what, "vm: 4 MiB contiguous, %d pages moved", moved);
    bench_report(what, contig, contig_memset_ns(true), "memset 4 MiB, untouched");
    bench_report(what, contig, contig_memset_ns(false), "memset 4 MiB, touched");
    nc_irq_init();
    nc_irq_enable(NC_IRQ_NV2A, true);
    bench_report("irq: raise and lower an enabled line", bench_ns_per_op(raise_lower), bench_ns_per_op(atomic_or_and),
                 "atomic or + and");
}
