// Texel conversions: DXT1 and DXT5 decode, YUY2 and A4R4G4B4 conversion of a 1024 x 1024 image against
// memcpy of the 4 MiB of texels they write; the decodes also in Mtexels/s.
#include "bench/bench.h"
#include "hw/xbox/hle/tex/texconv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TEXCONV_BENCH_SIDE 1024u
#define TEXCONV_BENCH_TEXELS (TEXCONV_BENCH_SIDE * TEXCONV_BENCH_SIDE)

// Shared through globals because the timed functions take only a repeat count; bench_texconv must
// allocate and fill them before timing any of these.
static uint8_t *g_src, *g_ref;
static uint32_t *g_dst;

static void copy_out(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        memcpy(g_dst, g_ref, (size_t)TEXCONV_BENCH_TEXELS * 4);
        // The index moves with i, so reads of the copied data vary between rounds and stay within
        // the first 4096 texels.
        bench_keep(g_dst[(i * 4099) % 4096]);
    }
}

static void dxt(uint32_t fmt, uint64_t n)
{
    // Compressed size, not texel size: DXT1 packs a 4 x 4 block into 8 bytes, so this image takes
    // 512 KiB; DXT5 uses 16, so 1 MiB.
    uint64_t bytes = hle_texconv_dxt_bytes(fmt, TEXCONV_BENCH_SIDE, TEXCONV_BENCH_SIDE, 1);
    for (uint64_t i = 0; i < n; i++)
        hle_texconv_dxt_volume(fmt, g_src, bytes, TEXCONV_BENCH_SIDE, TEXCONV_BENCH_SIDE, 1, g_dst,
                               TEXCONV_BENCH_TEXELS);
    bench_keep(g_dst[12345]);
}

static void dxt1(uint64_t n)
{
    dxt(HLE_TEXCONV_DXT1, n);
}

static void dxt5(uint64_t n)
{
    dxt(HLE_TEXCONV_DXT5, n);
}

static void yuy2(uint64_t n)
{
    // YUY2 holds two bytes per texel, hence a 2048-byte row pitch and 2 MiB read from g_src.
    for (uint64_t i = 0; i < n; i++)
        hle_texconv_yuv_convert(g_src, (uint64_t)TEXCONV_BENCH_TEXELS * 2, TEXCONV_BENCH_SIDE * 2,
                                TEXCONV_BENCH_SIDE, TEXCONV_BENCH_SIDE, false, g_dst, TEXCONV_BENCH_TEXELS);
    bench_keep(g_dst[12345]);
}

static void x4444(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        hle_texconv_expand_4444((const uint16_t *)g_src, TEXCONV_BENCH_TEXELS, g_dst);
    bench_keep(g_dst[12345]);
}

void bench_texconv()
{
    size_t bytes = (size_t)TEXCONV_BENCH_TEXELS * 4;
    g_src = (uint8_t *)malloc(bytes);
    g_ref = (uint8_t *)malloc(bytes);
    g_dst = (uint32_t *)malloc(bytes);
    // The shifted term offsets the byte ramp every 128 bytes, so the pattern repeats only after 32
    // KiB instead of 256 bytes.
    for (size_t i = 0; i < bytes; i++)
        g_src[i] = g_ref[i] = (uint8_t)(i * 131 + (i >> 7));
    double copy = bench_ns_per_op(copy_out);
    struct {
        const char *what;
        void (*fn)(uint64_t);
        bool texels;
    } runs[] = {
        {"DXT1 decode 1024x1024 (per image)", dxt1, true},
        {"DXT5 decode 1024x1024 (per image)", dxt5, true},
        {"YUY2 to 32-bit 1024x1024", yuy2, false},
        {"A4R4G4B4 to 32-bit 1024x1024", x4444, false},
    };
    for (const auto &r : runs) {
        double ns = bench_ns_per_op(r.fn);
        bench_report(r.what, ns, copy, "memcpy of 4 MiB out");
        // Texels per ns times 1000 is Mtexels/s: 1048576 texels in 1000000 ns print as 1049.
        if (r.texels)
            printf("  %.0f Mtexels/s\n", TEXCONV_BENCH_TEXELS / ns * 1e3);
    }
    free(g_src);
    free(g_ref);
    free(g_dst);
}
