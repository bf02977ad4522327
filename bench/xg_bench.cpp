// Swizzled textures: unswizzling a 1024 x 1024 image of 32-bit texels (the whole-image path) and of
// 8-bit palette indices (the 4 x 4 tile path), against memcpy of the same bytes.
#include "bench/bench.h"
#include "hw/xbox/hle/tex/xg.h"

#include <cstdlib>
#include <cstring>

// Times the two unswizzle routines and a plain copy over shared buffers that bench_xg fills first
// and frees last. One operation is one whole image, so all three figures compare directly.
#define XG_BENCH_SIDE 1024u

static uint8_t *g_src, *g_dst;
static uint32_t g_palette[256];

static void unswizzle32(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        hle_xg_unswizzle_rect(g_src, XG_BENCH_SIDE, XG_BENCH_SIDE, nullptr, g_dst, XG_BENCH_SIDE * 4, 0, 0, 4);
    bench_keep(g_dst[12345]);
}

static void copy32(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        memcpy(g_dst, g_src, (size_t)XG_BENCH_SIDE * XG_BENCH_SIDE * 4);
        // Reading a byte that moves with i, 0, 3, 6 and so on, keeps the copies from being
        // optimised away.
        bench_keep(g_dst[(i * 4099) % 4096]);
    }
}

// Reads one byte per texel, only the first 1 MiB of g_src, but writes the full 4 MiB.
static void unswizzle_p8(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        hle_xg_unswizzle_rect_p8(g_src, XG_BENCH_SIDE, XG_BENCH_SIDE, nullptr, g_palette, g_dst, XG_BENCH_SIDE * 4,
                                 0, 0);
    bench_keep(g_dst[12345]);
}

void bench_xg()
{
    size_t bytes = (size_t)XG_BENCH_SIDE * XG_BENCH_SIDE * 4;
    g_src = (uint8_t *)malloc(bytes);
    g_dst = (uint8_t *)malloc(bytes);
    for (size_t i = 0; i < bytes; i++)
        g_src[i] = (uint8_t)(i * 131);
    // Entry 1 becomes 0x01010101 and entry 255 0xFFFFFFFF, so each index has its own colour.
    for (uint32_t i = 0; i < 256; i++)
        g_palette[i] = i * 0x01010101u;
    double copy = bench_ns_per_op(copy32);
    bench_report("unswizzle 1024x1024 32-bit (per image)", bench_ns_per_op(unswizzle32), copy, "memcpy of 4 MiB");
    bench_report("unswizzle 1024x1024 P8 to 32-bit", bench_ns_per_op(unswizzle_p8), copy, "memcpy of 4 MiB");
    free(g_src);
    free(g_dst);
}
