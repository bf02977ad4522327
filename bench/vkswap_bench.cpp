// The swap into the display slots on this machine's Vulkan driver: frames of a cleared 640 x 480 target
// swapped into 640 x 480 display slots, each made front at once (late presents, as the front end does),
// through the gamma pass against the plain blit: wall time per frame and the render thread's CPU time.
#include "bench/bench.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"

#include <cstdio>
#include <cstring>

#define VKS_FRAMES 300u   // frames per measured run

static uint8_t g_ram[1 << 16];
static uint32_t g_swap;

template <class T> static T *rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

static void send_ramp(bool identity)
{
    HleGammaCmd *g = rec<HleGammaCmd>(op_gamma);
    g->one = 1;
    for (int i = 0; i < 768; i++)
        g->ramp[i] = (uint8_t)(identity ? i & 255 : 255 - (i & 255));
}

// Wall ns per frame of n frames; *render_ns gets the render thread's CPU ns per frame.
static double frames(uint32_t n, double *render_ns)
{
    uint64_t t0 = bench_now_ns(), r0 = hle_back_thread_cpu_ns(), last = 0;
    for (uint32_t f = 0; f < n; f++) {
        *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
        HleClearCmd *c = rec<HleClearCmd>(op_clear);
        c->flags = 0xF0;
        c->colour = 0xFF000000u | f;
        last = hle_fe_next_value();
        *rec<HlePresentCmd>(op_present) = {last, ++g_swap, 1, -1, 0, 0, 0};
        hle_fe_commit();
        hle_disp_present(g_swap);
    }
    hle_tl_wait(last);
    *render_ns = (double)(hle_back_thread_cpu_ns() - r0) / n;
    return (double)(bench_now_ns() - t0) / n;
}

void bench_vkswap()
{
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    if (hle_gpu_start() != 0) {
        printf("vkswap: no back end (%s)\n", g_hle_unavailable);
        return;
    }
    hle_disp_present_late(true);
    HleDeviceCmd *d = rec<HleDeviceCmd>(op_device);   // payloads start zeroed: no surfaces with it
    d->width = 640;
    d->height = 480;
    *rec<HleSurfaceDef>(op_surface_define) = {1, 6, 640, 480, 0, 2560, 0, 0, 1, 1, 0, 0};
    double cpu;
    frames(30, &cpu);   // warm: images, pools, the driver's caches
    double best[2] = {1e30, 1e30}, best_cpu[2] = {1e30, 1e30};
    for (int run = 0; run < 3; run++) {
        for (int ramp = 0; ramp < 2; ramp++) {
            send_ramp(!ramp);
            double wall = frames(VKS_FRAMES, &cpu);
            if (wall < best[ramp]) {
                best[ramp] = wall;
                best_cpu[ramp] = cpu;
            }
        }
    }
    bench_report("swap frame through the gamma pass", best[1], best[0], "swap frame by blit");
    bench_report("render CPU per frame, gamma pass", best_cpu[1], best_cpu[0], "render CPU per frame, blit");
    HleDispStats st;
    hle_disp_stats(&st);
    printf("vkswap: %.0f frames/s by blit, %.0f through the gamma pass; display written %llu presented %llu "
           "dropped %llu waits %llu\n",
           1e9 / best[0], 1e9 / best[1], (unsigned long long)st.written, (unsigned long long)st.presented,
           (unsigned long long)st.dropped, (unsigned long long)st.waits);
}
