// Guest-memory write tracking and the barrier on the real guest window: what the game's first write to
// an armed page costs, and the faults and time a scripted frame spends on tracking.
#include "bench/bench.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/fault.h"
#include "native/core/vm.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"

#include <cstdio>
#include <cstring>

#define BENCH_VA 0x60000000u   // the frame's guest memory
#define BENCH_PA 0x400000u
#define PAGE NC_VM_PAGE
// The scripted frame: a dynamic vertex buffer written whole (the decoder copied it last frame), four
// 64 KiB textures the game updates, a 16 KiB constant block, and 256 KiB of static data only read.
#define VB_BYTES (64u << 10)
#define TEX_BYTES (64u << 10)
#define TEX_COUNT 4
#define CONST_BYTES (16u << 10)
#define STATIC_BYTES (256u << 10)
#define FRAME_BYTES (VB_BYTES + TEX_COUNT * TEX_BYTES + CONST_BYTES + STATIC_BYTES)

static NcVm g_vm;
static uint64_t g_catch_ups;

static void catch_up()
{
    g_catch_ups++;
}

// One store after arming: the first write faults, is reported and opens the view.
static void first_write(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        hle_host_mem_test_and_clear(BENCH_PA, PAGE);
        *(volatile uint32_t *)(uintptr_t)BENCH_VA = (uint32_t)i;
    }
}

// The same arming and the store, with tracking ended before the store: no fault.
static void arm_no_fault(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        hle_host_mem_test_and_clear(BENCH_PA, PAGE);
        nc_vm_protect_page(&g_vm, BENCH_PA, false);
        *(volatile uint32_t *)(uintptr_t)BENCH_VA = (uint32_t)i;
    }
}

static void write_range(uint32_t off, uint32_t len, uint32_t v, uint32_t step = 4)
{
    for (uint32_t at = 0; at < len; at += step)
        *(volatile uint32_t *)(uintptr_t)(BENCH_VA + off + at) = v + at;
}

static bool g_tracked = true;

// The game's writes of one frame, then what the decoder does with the memory: copies the vertex data
// and the textures (re-arming their tracking) and reads the static data.
static void frame(uint64_t n)
{
    for (uint64_t f = 0; f < n; f++) {
        uint32_t off = 0;
        write_range(off, VB_BYTES, (uint32_t)f);
        off += VB_BYTES;
        for (uint32_t t = 0; t < TEX_COUNT; t++, off += TEX_BYTES)
            write_range(off, TEX_BYTES, (uint32_t)f, 256);   // a column of texels down every page
        write_range(off, CONST_BYTES, (uint32_t)f);
        if (!g_tracked)
            continue;
        hle_barrier_arm_copied(BENCH_PA, VB_BYTES);
        for (uint32_t t = 0; t < TEX_COUNT; t++)
            hle_mem_written(BENCH_PA + VB_BYTES + t * TEX_BYTES, TEX_BYTES);
        hle_mem_written(BENCH_PA + VB_BYTES + TEX_COUNT * TEX_BYTES, CONST_BYTES + STATIC_BYTES);
    }
}

void bench_barrier()
{
    if (!nc_vm_init(&g_vm, 64u << 20) || !nc_vm_map(&g_vm, BENCH_VA, BENCH_PA, FRAME_BYTES) ||
        !nc_core_fault_install(&g_vm)) {
        printf("barrier: the guest window can't be set up here\n");
        return;
    }
    nc_fault_hooks = NcFaultHooks{};
    nc_hle_host_init(nullptr, &g_vm, nullptr);
    nc_hle_dirty_init(&g_vm);
    hle_guestmem_init(g_vm.ram_view, g_vm.ram_size, 0);
    hle_barrier_init(g_vm.ram_size);
    hle_barrier_guard_init(g_vm.ram_size);
    hle_barrier_set_catch_up(catch_up);

    bench_report("barrier: first write to an armed page", bench_ns_per_op(first_write), bench_ns_per_op(arm_no_fault),
                 "arm, open, store: no fault");

    frame(1);   // arms everything once
    uint64_t f0 = nc_hle_dirty_faults(), c0 = g_catch_ups;
    const uint64_t frames = 200;
    frame(frames);
    double per_frame = (double)(nc_hle_dirty_faults() - f0) / frames;
    printf("%-44s %10.1f    (%.1f catch-ups; %u pages written)\n", "barrier: faults per scripted frame", per_frame,
           (double)(g_catch_ups - c0) / frames, (VB_BYTES + TEX_COUNT * TEX_BYTES + CONST_BYTES) / PAGE);
    double tracked = bench_ns_per_op(frame);
    g_tracked = false;
    nc_vm_protect_pages(&g_vm, BENCH_PA, FRAME_BYTES / PAGE, false);
    double untracked = bench_ns_per_op(frame);
    bench_report("barrier: scripted frame, tracked", tracked, untracked, "the same writes untracked");
    g_tracked = true;
    hle_barrier_set_catch_up(nullptr);
}
