// Push-buffer decode: a synthetic frame of 2,000 draws, each with state changes (blend, depth, cull,
// texture offsets), a transform-constant load and an inline vertex array, walked through the decoder's
// dispatch on one core. Against memcpy of the same bytes; prints ms per frame and M words/s. Then the
// scout's scan of the same frame, which the game's thread makes at its PUT writes once the title reads
// its targets back, against the decode.
#include "bench/bench.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/pb/scout.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "tests/guest/sdk/pb_asm.h"

#include <cstdio>
#include <cstring>
#include <vector>

#define PB_BENCH_DRAWS 2000u
#define PB_BENCH_RAM 0x1000000u    // 16 MiB of host memory standing for guest RAM
#define PB_BENCH_PA 0x100000u      // the frame's place in it
#define PB_BENCH_INST 0x11000u     // the Kelvin object's instance
#define PB_BENCH_DMA 0x12000u      // the push buffer's DMA object's instance

static std::vector<uint8_t> g_ram;
static uint32_t g_frame_bytes;
static std::vector<uint8_t> g_copy;

static void build_frame()
{
    PbAsm a;
    pb_asm_init(&a, (unsigned int *)(g_ram.data() + PB_BENCH_PA), 0);
    pb_m(&a, 0, 0, 0x97);
    for (uint32_t d = 0; d < PB_BENCH_DRAWS; d++) {
        pb_begin(&a, 0, 0x300, 4);            // alpha and blend state
        for (uint32_t i = 0; i < 4; i++)
            pb_word(&a, d + i);
        pb_m(&a, 0, 0x354, 0x203 + (d & 7));  // depth function
        pb_m(&a, 0, 0x308, d & 1);            // cull
        pb_begin(&a, 0, 0x1B00, 2);           // texture 0 offset and format
        pb_word(&a, 0x100000 + d * 0x1000);
        pb_word(&a, 0x10629);
        pb_begin(&a, 0, 0x1EA4, 1);           // transform-constant load index
        pb_word(&a, 96);
        pb_begin(&a, 0, 0xB80, 16);           // four constants: a bulk run
        for (uint32_t i = 0; i < 16; i++)
            pb_word(&a, 0x3F800000u + i);
        pb_m(&a, 0, 0x17FC, 5);               // begin triangles
        pb_begin_noninc(&a, 0, 0x1818, 24);   // three vertices of eight words: a bulk run
        for (uint32_t i = 0; i < 24; i++)
            pb_word(&a, 0x3F000000u + i);
        pb_m(&a, 0, 0x17FC, 0);               // end
    }
    g_frame_bytes = pb_here(&a);
}

static void decode(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        bench_keep(hle_pb_walk_here(PB_BENCH_PA, PB_BENCH_RAM - PB_BENCH_PA - 1, 0, g_frame_bytes));
}

static void scan(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        hle_scout_restart();
        hle_scout_to(0);
        bench_keep(hle_scout_to(g_frame_bytes));
    }
}

static void copy(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        memcpy(g_copy.data(), g_ram.data() + PB_BENCH_PA, g_frame_bytes);
        bench_keep(g_copy[i % g_frame_bytes]);
    }
}

void bench_pb()
{
    g_ram.assign(PB_BENCH_RAM, 0);
    nc_irq_init();
    nc_mmio_reset();
    if (!nc_dev_nv2a_block_init())
        return;
    hle_guestmem_init(g_ram.data(), g_ram.size(), 0);
    hle_pb_reset();
    hle_host_gpu_reg_set(0x400720, 1);    // the graphics engine takes methods
    hle_host_gpu_reg_set(0x2210, 0x100);  // RAMHT at 0x10000 of instance memory, 512 entries
    hle_host_gpu_reg_set(0x700000 + PB_BENCH_INST, 0x97);
    hle_host_gpu_reg_set(0x700000 + 0x10000 + 8 * 0x97, 0x97);
    hle_host_gpu_reg_set(0x700000 + 0x10000 + 8 * 0x97 + 4, 0x80000000u | PB_BENCH_INST >> 4);
    build_frame();
    g_copy.assign(g_frame_bytes, 0);
    double frame_ns = bench_ns_per_op(decode);
    double copy_ns = bench_ns_per_op(copy);
    char what[64];
    snprintf(what, sizeof what, "push-buffer frame, %u draws, %u KiB", PB_BENCH_DRAWS, g_frame_bytes / 1024);
    bench_report(what, frame_ns, copy_ns, "memcpy of the frame");
    // The scout walks the frame as a game's push buffer: its DMA object over the frame, the Kelvin object
    // bound by the decode above.
    hle_host_gpu_reg_set(0x700000 + PB_BENCH_DMA, (PB_BENCH_PA & 0xFFF) << 20 | 0x3D);
    hle_host_gpu_reg_set(0x700000 + PB_BENCH_DMA + 4, PB_BENCH_RAM - PB_BENCH_PA - 1);
    hle_host_gpu_reg_set(0x700000 + PB_BENCH_DMA + 8, PB_BENCH_PA & 0x07FFF000u);
    hle_host_gpu_reg_set(PB_REG_DMA_INSTANCE, PB_BENCH_DMA >> 4);
    hle_scout_reset(false);
    hle_scout_targets_read();   // a title that reads its targets back
    pb_st(g_pb.active, (uint8_t)1);
    double scan_ns = bench_ns_per_op(scan);
    pb_st(g_pb.active, (uint8_t)0);
    bench_report("scout's scan of the frame", scan_ns, frame_ns, "the decode");
    double words = g_frame_bytes / 4.0;
    printf("pb: %.3f ms per frame, %.0f M words/s (memcpy %.0f M words/s), walker faults %u\n", frame_ns / 1e6,
           words * 1e3 / frame_ns, words * 1e3 / copy_ns, hle_pb_stats().faults);
}
