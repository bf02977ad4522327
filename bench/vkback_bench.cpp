// The renderer's back end on this machine's Vulkan driver: the render thread's CPU time per ring record
// for empty-pass frames (bind a target, clear it as the pass's load operation, swap, submit), against
// the producer's CPU time to write the same records; and the timeline's wait latency for a submit that
// goes through the ring, against a host signal of the semaphore waited for the same way.
#include "bench/bench.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"

#include <cstdio>
#include <ctime>

#define VKB_FRAMES 2000u    // frames per measured run
#define VKB_RECORDS 4u      // records per frame
#define VKB_WAITS 500u      // round trips per latency run

static uint8_t g_ram[1 << 16];

static uint64_t thread_cpu_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

template <class T> static T *rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

static uint64_t frames(uint32_t n, uint64_t *producer_ns)
{
    uint64_t t0 = thread_cpu_ns(), last = 0;
    for (uint32_t f = 0; f < n; f++) {
        *rec<HleBindTargetsCmd>(op_bind_targets) = {1 + (f & 1), 0};
        HleClearCmd *c = rec<HleClearCmd>(op_clear);
        c->flags = 0xF0;
        c->colour = 0xFF000000u | f;
        rec<HlePresentCmd>(op_present)->swap = f + 1;
        rec<HleSubmitCmd>(op_submit)->value = last = hle_fe_next_value();
        hle_fe_commit();
    }
    *producer_ns += thread_cpu_ns() - t0;
    return last;
}

void bench_vkback()
{
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    if (hle_gpu_start() != 0) {
        printf("vkback: no back end (%s)\n", g_hle_unavailable);
        return;
    }
    for (uint32_t id = 1; id <= 2; id++)
        *rec<HleSurfaceDef>(op_surface_define) = {id, 6, 640, 480, 0, 2560, 0, 0, 1, 1, 0, 0};
    uint64_t warm = 0;
    hle_tl_wait(frames(50, &warm));   // warm: images, pools, the driver's caches

    double best_render = 1e30, best_producer = 1e30;
    for (int run = 0; run < 5; run++) {
        uint64_t producer = 0, r0 = hle_back_thread_cpu_ns();
        hle_tl_wait(frames(VKB_FRAMES, &producer));
        double render = (double)(hle_back_thread_cpu_ns() - r0) / (VKB_FRAMES * VKB_RECORDS);
        double prod = (double)producer / (VKB_FRAMES * VKB_RECORDS);
        if (render < best_render) {
            best_render = render;
            best_producer = prod;
        }
    }
    bench_report("render thread CPU per record, empty pass", best_render, best_producer, "producer CPU per record");
    printf("vkback: %.1f us of render-thread CPU per empty-pass frame (%u records)\n",
           best_render * VKB_RECORDS / 1e3, VKB_RECORDS);

    // Latency: op_submit through the ring, the render thread's submit, the GPU, the wait.
    double best_ring = 1e30, best_host = 1e30;
    for (int run = 0; run < 5; run++) {
        uint64_t t0 = bench_now_ns();
        for (uint32_t i = 0; i < VKB_WAITS; i++) {
            uint64_t v = hle_fe_next_value();
            rec<HleSubmitCmd>(op_submit)->value = v;
            hle_fe_commit();
            hle_back_urgent();
            hle_tl_wait(v);
        }
        double ring = (double)(bench_now_ns() - t0) / VKB_WAITS;
        // The same wait when the host signals the semaphore itself (no ring, no queue).
        t0 = bench_now_ns();
        for (uint32_t i = 0; i < VKB_WAITS; i++) {
            uint64_t v = hle_fe_next_value();
            VkSemaphoreSignalInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, hle_tl_sem(), v};
            g_hvk.table.vkSignalSemaphore(g_hvk.device, &si);
            hle_tl_wait(v);
        }
        double host = (double)(bench_now_ns() - t0) / VKB_WAITS;
        best_ring = ring < best_ring ? ring : best_ring;
        best_host = host < best_host ? host : best_host;
    }
    bench_report("timeline wait, submit through the ring", best_ring, best_host, "host signal, same wait");
}
