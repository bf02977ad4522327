// Strip batching on this machine's Vulkan driver: a frame of many small triangle strips from one vertex
// buffer, drawn through the ring with batching on and off. Prints the Vulkan draws recorded per frame
// and the time per frame (ring commit to GPU completion) and the render thread's CPU time per frame,
// batched against one by one.
#include "bench/bench.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/batch.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "tests/support/vsh_asm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define STB_STRIPS 4000u   // strips per frame: 8 x 8 pixel cells of an 80 x 60 grid
#define STB_W 640u
#define STB_H 480u
#define STB_RUNS 7

static uint8_t g_ram[1 << 16];
static const uint32_t k_const_off = 0x100000, k_vb_off = 0x110000;

template <class T> static T *rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

// One frame: a clear and every strip, then a submit; the value it signals.
static uint64_t frame(uint64_t prog)
{
    HleClearCmd *c = rec<HleClearCmd>(op_clear);
    c->flags = 0xF0;
    c->colour = 0xFF000000;
    for (uint32_t i = 0; i < STB_STRIPS; i++) {
        HleDrawCmd d{};
        d.topology = 4;
        d.count = 4;
        d.index_off = HLE_DRAW_NO_INDEX;
        d.program_hash = prog;
        d.consts_off = k_const_off;
        d.depth_scale = 1.0f;
        d.ff_consts = -1;
        d.nbind = 1;
        d.bind_off[0] = k_vb_off + 4 * 32 * i;
        d.bind_stride[0] = 32;
        d.attr[0] = 0x42;
        d.attr[3] = 16u << 16 | 0x40;
        memcpy(rec<HleDrawCmd>(op_draw), &d, sizeof d);
    }
    uint64_t v = hle_fe_next_value();
    rec<HleSubmitCmd>(op_submit)->value = v;
    hle_fe_commit();
    return v;
}

static uint64_t vk_draws()
{
    uint64_t batches, batched;
    hle_batch_stats(&batches, &batched);
    return hle_draw_stats().draws - batched + batches;
}

void bench_strips()
{
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    if (hle_gpu_start() != 0) {
        printf("strips: no back end (%s)\n", g_hle_unavailable);
        return;
    }
    if (!hle_batch_on()) {
        printf("strips: batching is off on this device\n");
        return;
    }
    *rec<HleSurfaceDef>(op_surface_define) = {1, 6, STB_W, STB_H, 0, STB_W * 4, 0, 0, 1, 1, 0, 0};
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    std::vector<uint32_t> words;
    std::string err;
    if (!vsh_asm("MOV oPos, v0\nMOV oD0, v3\n", &words, &err)) {
        printf("strips: %s\n", err.c_str());
        return;
    }
    HleVertexProgramCmd *vp = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 4 * (uint32_t)words.size());
    vp->hash = 0x57B1Bu;
    vp->count = (uint32_t)words.size() / 4;
    memcpy(vp->tokens, words.data(), 4 * words.size());
    memset((uint8_t *)g_harena.mapped + k_const_off, 0, HLE_VSH_CONST_BYTES);
    HleDrawState s{};
    s.s[67] = 0x01010101;
    s.s[146] = 0x900;
    memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
    float *v = (float *)((uint8_t *)g_harena.mapped + k_vb_off);
    for (uint32_t i = 0; i < STB_STRIPS; i++) {
        float x0 = (float)(i % 80) * 8 + 1, y0 = (float)(i / 80) * 8 + 1;
        const float xy[4][2] = {{x0, y0}, {x0 + 6, y0}, {x0, y0 + 6}, {x0 + 6, y0 + 6}};
        uint32_t colour = 0xFF000000u | (i * 2654435761u >> 8);
        for (uint32_t k = 0; k < 4; k++, v += 8) {
            v[0] = xy[k][0], v[1] = xy[k][1], v[2] = 0, v[3] = 1;
            memcpy(&v[4], &colour, 4);
        }
    }
    for (int w = 0; w < 4; w++) {   // warm: the pipeline, every frame slot, both ways
        hle_batch_set(w & 1);
        hle_tl_wait(frame(0x57B1Bu));
    }
    double best_ns[2] = {1e30, 1e30}, best_cpu[2] = {1e30, 1e30};
    uint64_t draws[2] = {0, 0};
    for (int run = 0; run < STB_RUNS; run++) {
        for (int on = 0; on < 2; on++) {
            hle_batch_set(on);
            uint64_t d0 = vk_draws(), c0 = hle_back_thread_cpu_ns(), t0 = bench_now_ns();
            hle_tl_wait(frame(0x57B1Bu));
            double ns = (double)(bench_now_ns() - t0), cpu = (double)(hle_back_thread_cpu_ns() - c0);
            draws[on] = vk_draws() - d0;
            best_ns[on] = ns < best_ns[on] ? ns : best_ns[on];
            best_cpu[on] = cpu < best_cpu[on] ? cpu : best_cpu[on];
        }
    }
    printf("strips: %u triangle strips a frame; Vulkan draws recorded: batched %llu, one by one %llu\n", STB_STRIPS,
           (unsigned long long)draws[1], (unsigned long long)draws[0]);
    bench_report("time per frame, strips batched", best_ns[1], best_ns[0], "one by one");
    bench_report("render thread CPU per frame, strips batched", best_cpu[1], best_cpu[0], "one by one");
}
