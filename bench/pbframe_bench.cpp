// The draw layer's own time for a frame of a title that never reads its targets back: three 640 x 480
// frame buffers drawn in turn with one Z24S8 depth buffer, each frame a clear, 2,000 quads of inline
// vertices with depth writes, and a swap. The decoder's time per frame (the renderer's work is waited
// for between frames and not counted), best of 12 frames after 4 to warm up, against memcpy of the
// frame's method words.
#include "bench/bench.h"
#include "bench/pbfeed.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/timeline.h"

#include <cstdio>
#include <cstring>
#include <vector>

#define PBF_RAM 0x800000u
#define PBF_FRAMES 0x100000u   // three frame buffers, 2 MiB apart
#define PBF_DEPTH 0x700000u
#define PBF_W 640u
#define PBF_H 480u
#define PBF_QUADS 2000u
#define PBF_WARM 4
#define PBF_TIMED 12

static std::vector<uint8_t> g_ram;
static uint32_t g_frame;

static void m(uint32_t method, uint32_t value)
{
    bench_pb_method(method, value);
}

static void frame()
{
    m(0x0210, PBF_FRAMES + (g_frame++ % 3) * 0x200000u);
    m(0x1D98, (PBF_W - 1) << 16);
    m(0x1D9C, (PBF_H - 1) << 16);
    m(0x1D8C, 0xFFFFFF00u);
    m(0x1D90, 0xFF000000u);
    m(0x1D94, 0xF3);
    for (uint32_t q = 0; q < PBF_QUADS; q++) {
        float x = (float)(q % 80 * 8), y = (float)(q / 80 % 60 * 8), z = (float)(q * 4000);
        const float v[4][2] = {{x, y}, {x + 8, y}, {x + 8, y + 8}, {x, y + 8}};
        uint32_t words[16];
        for (uint32_t i = 0; i < 4; i++) {
            words[4 * i] = bench_fbits(v[i][0]);
            words[4 * i + 1] = bench_fbits(v[i][1]);
            words[4 * i + 2] = bench_fbits(z);
            words[4 * i + 3] = bench_fbits(1.0f);
        }
        m(0x17FC, 8);   // quads
        hle_pbd_run(0x1818, true, words, 16);
        m(0x17FC, 0);
    }
    m(0x012C, 0);   // swap
}

static void copy_words(uint64_t n)
{
    static uint32_t src[PBF_QUADS * 20], dst[PBF_QUADS * 20];
    for (uint64_t i = 0; i < n; i++) {
        src[i % (PBF_QUADS * 20)] = (uint32_t)i;
        memcpy(dst, src, sizeof src);
        bench_keep(dst[i % (PBF_QUADS * 20)]);
    }
}

void bench_pbframe()
{
    if (!bench_pb_start(&g_ram, PBF_RAM, "pbframe"))
        return;
    m(0x0200, PBF_W << 16);
    m(0x0204, PBF_H << 16);
    m(0x0208, 0x128);   // A8R8G8B8, Z24S8, pitched
    m(0x020C, (PBF_W * 4) << 16 | PBF_W * 4);
    m(0x0214, PBF_DEPTH);
    m(0x030C, 1);       // depth test, less or equal, writes on
    m(0x0354, 0x203);
    m(0x035C, 1);
    for (uint32_t a = 0; a < 16; a++)
        m(0x1760 + 4 * a, a ? 2u : 16u << 8 | 4u << 4 | 2u);   // position: 4 floats; the rest off
    double best = 1e300;
    for (int f = 0; f < PBF_WARM + PBF_TIMED; f++) {
        uint64_t t0 = bench_now_ns();
        frame();
        double ns = (double)(bench_now_ns() - t0);
        bench_pb_drain();
        if (f >= PBF_WARM && ns < best)
            best = ns;
    }
    bench_report("draw layer: frame of 2000 depth-written quads", best, bench_ns_per_op(copy_words),
                 "memcpy of the frame's words");
    hle_pbd_stop();
}
