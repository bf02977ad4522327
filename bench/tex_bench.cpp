// The draw layer's texture table: a stage whose texture is unchanged since its definition (a hit), for
// a 64 x 64 and a 256 x 256 32-bit texture, against XXH3 of the texture's bytes (without the core's
// write tracking the first and last page count as dirty, so a hit hashes those two pages); and a definition of the
// 256 x 256 texture with its mip chain (unswizzle into the upload arena and the ring record), against
// memcpy of the same bytes.
#include "bench/bench.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_tex.h"
#include "hw/xbox/hle/pb/pbd_texdef.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/timeline.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <xxhash.h>

#define TEXB_RAM 0x400000u
#define TEXB_ADDR 0x100000u

static std::vector<uint8_t> g_ram;
static std::vector<uint8_t> g_copy;
static uint32_t g_side, g_bytes, g_id;

// Stage 0 samples a swizzled 32-bit side x side texture with its full chain at TEXB_ADDR.
static void stage(uint32_t side)
{
    uint32_t l = 0;
    while ((1u << l) < side)
        l++;
    hle_pbd_method(0x1B00, TEXB_ADDR);
    hle_pbd_method(0x1B04, 0x06u << 8 | 0x29u | l << 20 | l << 24);
    hle_pbd_method(0x1B0C, 1u << 30);
    g_side = side;
    g_bytes = 0;
    for (uint32_t s = side; s; s >>= 1)
        g_bytes += s * s * 4;
}

static void hit(uint64_t n)
{
    bool disabled, linear;
    for (uint64_t i = 0; i < n; i++)
        bench_keep(pbd_texture(0, &disabled, &linear));
}

static void hash(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        bench_keep(XXH3_64bits(g_ram.data() + TEXB_ADDR, g_bytes));
}

static void define(uint64_t n)
{
    uint32_t l = 0;
    while ((1u << l) < g_side)
        l++;
    HleTexHeader h{0x00040001u, TEXB_ADDR, 0, 0x06u << 8 | 0x29u | l << 20 | l << 24, 0};
    for (uint64_t i = 0; i < n; i++) {
        uint32_t bytes;
        bench_keep(hle_draw_tex_define(g_id, &h, nullptr, 0, &bytes, false, 0));
        if (i % 64 == 63) {
            // Let the renderer take the records so the ring and the arena keep room.
            uint64_t v = hle_fe_last_value() + 1;
            hle_pbd_boundary(v);
            hle_fe_commit();
            hle_tl_wait(v);
        }
    }
}

static void copy(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        memcpy(g_copy.data(), g_ram.data() + TEXB_ADDR, g_bytes);
        bench_keep(g_copy[i % g_bytes]);
    }
}

void bench_tex()
{
    g_ram.assign(TEXB_RAM, 0);
    g_copy.assign(TEXB_RAM, 0);
    for (uint32_t i = 0; i < TEXB_RAM; i++)
        g_ram[i] = (uint8_t)(i * 131 + (i >> 9));
    hle_guestmem_init(g_ram.data(), g_ram.size(), 0);
    hle_barrier_init(g_ram.size());   // pages inside a texture: the write tracking's record
    if (hle_gpu_start() != 0 || !hle_pbd_start()) {
        printf("tex: no back end (%s)\n", g_hle_unavailable);
        return;
    }
    for (uint32_t side : {64u, 256u}) {
        stage(side);
        bool disabled, linear;
        if (!pbd_texture(0, &disabled, &linear)) {
            printf("tex: the %ux%u texture was not defined\n", side, side);
            return;
        }
        char what[96];
        snprintf(what, sizeof what, "texture table hit, %ux%u 32-bit with its chain", side, side);
        bench_report(what, bench_ns_per_op(hit), bench_ns_per_op(hash), "XXH3 of its bytes");
    }
    g_id = 0x7FFF0000u;
    bench_report("definition of a 256x256 32-bit chain", bench_ns_per_op(define), bench_ns_per_op(copy),
                 "memcpy of its bytes");
    uint64_t v = hle_fe_last_value() + 1;
    hle_pbd_boundary(v);
    hle_fe_commit();
    hle_tl_wait(v);
    hle_pbd_stop();
}
