// Textured fixed-function triangles, as a game draws its 2D layers and sprites without a vertex program:
// a 640 x 480 frame of a clear and 1,500 textured 32 x 32 quads of inline vertices (one 64 x 64 texture,
// nearest texel, the final combiner showing it), on this machine's Vulkan driver. Triangles whose three
// clip w are equal take their texture coordinates from per-triangle planes (tie_planes.h); the same quads
// with w differing at their corners (positions scaled by it, so they cover the same pixels) do not. Time
// per frame (decoder start to GPU completion), the process's CPU time per frame (every thread's, the
// driver's rasterizer threads with them: steadier than time on a loaded machine) and the render thread's,
// best of 12 alternating runs after 3 to warm up, equal w against unequal.
#include "bench/bench.h"
#include "bench/pbfeed.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/vk/render/back.h"

#include <cstring>
#include <sys/resource.h>
#include <vector>

#define FTB_RAM 0x800000u
#define FTB_FRAMES 0x100000u   // three frame buffers, 2 MiB apart
#define FTB_TEX 0x700000u
#define FTB_W 640u
#define FTB_H 480u
#define FTB_QUADS 1500u
#define FTB_SIZE 32.0f
#define FTB_WARM 3
#define FTB_TIMED 12

static std::vector<uint8_t> g_ram;
static uint32_t g_frame;

static void m(uint32_t method, uint32_t value)
{
    bench_pb_method(method, value);
}

// One frame; persp: each corner's w differs (1 to 1.75), its position scaled by it.
static void frame(bool persp)
{
    m(0x0210, FTB_FRAMES + (g_frame++ % 3) * 0x200000u);
    m(0x1D98, (FTB_W - 1) << 16);
    m(0x1D9C, (FTB_H - 1) << 16);
    m(0x1D90, 0xFF000000u);
    m(0x1D94, 0xF0);
    for (uint32_t q = 0; q < FTB_QUADS; q++) {
        float x = (float)(q * 37 % 608), y = (float)(q * 23 % 448);
        const float v[4][4] = {{x, y, 0, 0}, {x + FTB_SIZE, y, 1, 0}, {x + FTB_SIZE, y + FTB_SIZE, 1, 1},
                               {x, y + FTB_SIZE, 0, 1}};
        uint32_t words[24];
        for (uint32_t i = 0; i < 4; i++) {
            float w = persp ? 1.0f + 0.25f * (float)i : 1.0f;
            words[6 * i] = bench_fbits(v[i][0] * w);
            words[6 * i + 1] = bench_fbits(v[i][1] * w);
            words[6 * i + 2] = bench_fbits(0);
            words[6 * i + 3] = bench_fbits(w);
            words[6 * i + 4] = bench_fbits(v[i][2]);
            words[6 * i + 5] = bench_fbits(v[i][3]);
        }
        m(0x17FC, 8);   // quads
        hle_pbd_run(0x1818, true, words, 24);
        m(0x17FC, 0);
    }
}

// The process's CPU time, every thread's: the driver rasterizes on threads of its own.
static double process_cpu_ns()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return ((double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec) * 1e9 +
           ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) * 1e3;
}

static void identity(uint32_t method)
{
    for (uint32_t r = 0; r < 4; r++)
        for (uint32_t c = 0; c < 4; c++)
            m(method + 16 * r + 4 * c, bench_fbits(r == c ? 1.0f : 0.0f));
}

void bench_fftex()
{
    if (!bench_pb_start(&g_ram, FTB_RAM, "fftex"))
        return;
    uint32_t *texels = (uint32_t *)(g_ram.data() + FTB_TEX);
    for (uint32_t i = 0; i < 64 * 64; i++)
        texels[i] = 0xFF000000u | i * 2654435761u >> 8;
    m(0x0200, FTB_W << 16);
    m(0x0204, FTB_H << 16);
    m(0x0208, 0x108);   // A8R8G8B8, no depth, pitched
    m(0x020C, FTB_W * 4);
    m(0x0358, 0x01010101);
    m(0x03A0, 0x900);
    m(0x1E94, 0);       // fixed function: the matrices identity, positions in pixels
    identity(0x0680);
    identity(0x0480);
    identity(0x0580);
    m(0x0A20, 0);
    m(0x0A24, 0);
    for (uint32_t a = 0; a < 16; a++)
        m(0x1760 + 4 * a, 2);
    m(0x1760, 24u << 8 | 4u << 4 | 2u);        // position: 4 floats
    m(0x1760 + 4 * 9, 24u << 8 | 2u << 4 | 2u);   // texture 0: 2 floats
    m(0x1720 + 4 * 9, 16);
    // A8R8G8B8 swizzled, 2D, one level, 64 x 64, wrapped, nearest texel.
    const uint32_t tex[6] = {FTB_TEX, 0x06u << 8 | 1u << 16 | 6u << 20 | 6u << 24 | 2u << 4 | 8 | 1, 0x00010101u,
                             0x4003FFC0u, 0, 0x01014000u};
    for (uint32_t i = 0; i < 6; i++)
        m(0x1B00 + 4 * i, tex[i]);
    m(0x0AC0, 0x04200000);   // r0 = v0 x 1
    m(0x0260, 0x14300000);
    m(0x1E40, 12u << 4);
    m(0x0AA0, 12u << 4);
    m(0x1E60, 1);
    m(0x0288, 0x08);         // the final combiner's D: texture 0
    m(0x028C, 0x1C00);
    m(0x1E70, 1);            // stage 0 reads a 2D texture
    double best_ns[2] = {1e300, 1e300}, best_cpu[2] = {1e300, 1e300}, best_all[2] = {1e300, 1e300};
    for (int f = 0; f < 2 * (FTB_WARM + FTB_TIMED); f++) {
        bool persp = f & 1;
        double a0 = process_cpu_ns();
        uint64_t c0 = hle_back_thread_cpu_ns(), t0 = bench_now_ns();
        frame(persp);
        bench_pb_drain();
        double ns = (double)(bench_now_ns() - t0), cpu = (double)(hle_back_thread_cpu_ns() - c0);
        double all = process_cpu_ns() - a0;
        if (f >= 2 * FTB_WARM) {
            best_ns[persp] = ns < best_ns[persp] ? ns : best_ns[persp];
            best_cpu[persp] = cpu < best_cpu[persp] ? cpu : best_cpu[persp];
            best_all[persp] = all < best_all[persp] ? all : best_all[persp];
        }
    }
    bench_report("time per frame, 1500 textured quads, equal w", best_ns[0], best_ns[1], "w unequal");
    bench_report("process CPU per frame (all threads), equal w", best_all[0], best_all[1], "w unequal");
    bench_report("render thread CPU per frame, equal w", best_cpu[0], best_cpu[1], "w unequal");
    hle_pbd_stop();
}
