// The draw layer's bookkeeping of an image blit into plain memory (not a render target's), with eight
// drawn targets in the surface table: the checks before the copy, the copy's rows moved by memmove and
// the checks after it, against the memmove of the same 64 rows of 256 bytes alone.
#include "bench/bench.h"
#include "bench/pbfeed.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/timeline.h"

#include <cstdio>
#include <cstring>
#include <vector>

#define PBC_RAM 0x400000u
#define PBC_TARGETS 0x100000u   // eight 128 x 64 targets, 64 KiB apart
#define PBC_SRC 0x300000u
#define PBC_DST 0x340000u
#define PBC_PITCH 1024u
#define PBC_ROW 256u
#define PBC_ROWS 64u

static std::vector<uint8_t> g_ram;

static void m(uint32_t method, uint32_t value)
{
    bench_pb_method(method, value);
}

static void rows()
{
    for (uint32_t i = 0; i < PBC_ROWS; i++)
        memmove(&g_ram[PBC_DST + i * PBC_PITCH], &g_ram[PBC_SRC + i * PBC_PITCH], PBC_ROW);
}

static void blit(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        uint64_t v = hle_pbd_copy_begin(PBC_SRC, PBC_PITCH, PBC_DST, PBC_PITCH, PBC_ROW, PBC_ROWS, PBC_DST);
        if (!v)
            rows();
        hle_pbd_copy_done(PBC_DST, PBC_PITCH, PBC_ROW, PBC_ROWS, v);
        hle_pbd_blit(PBC_DST, PBC_PITCH, 4, 0, 0, PBC_ROW / 4, PBC_ROWS, v);
        bench_keep(v);
    }
}

static void plain(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        rows();
        bench_keep(g_ram[PBC_DST + i % PBC_ROW]);
    }
}

void bench_pbcopy()
{
    if (!bench_pb_start(&g_ram, PBC_RAM, "pbcopy"))
        return;
    m(0x0200, 128u << 16);
    m(0x0204, 64u << 16);
    m(0x0208, 0x108);   // A8R8G8B8, no depth, pitched
    m(0x020C, 512);
    for (uint32_t t = 0; t < 8; t++) {
        m(0x0210, PBC_TARGETS + t * 0x10000);
        m(0x1D98, 127u << 16);
        m(0x1D9C, 63u << 16);
        m(0x1D90, 0xFF000000u | t);
        m(0x1D94, 0xF0);
    }
    uint64_t v = hle_fe_last_value() + 1;
    hle_pbd_boundary(v);
    hle_fe_commit();
    hle_tl_wait(v);
    bench_report("blit of 64 rows of 256 bytes into plain memory", bench_ns_per_op(blit), bench_ns_per_op(plain),
                 "memmove of the rows");
    v = hle_fe_last_value() + 1;
    hle_pbd_boundary(v);
    hle_fe_commit();
    hle_tl_wait(v);
    hle_pbd_stop();
}
