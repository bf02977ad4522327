// Feeding the draw layer from a benchmark.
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

// Sets up the draw layer over a RAM buffer the caller owns, passes method words to it and ends a
// batch of work. Start comes first, and the callers go on only when it returns true; they stop the
// layer themselves with hle_pbd_stop.
bool bench_pb_start(std::vector<uint8_t> *ram, uint32_t bytes, const char *name)
{
    ram->assign(bytes, 0);
    hle_guestmem_init(ram->data(), ram->size(), 0);
    hle_barrier_init(ram->size());
    hle_barrier_guard_init(ram->size());
    hle_kelvin_init();
    if (hle_gpu_start() != 0 || !hle_pbd_start()) {
        printf("%s: no back end (%s)\n", name, g_hle_unavailable);
        return false;
    }
    return true;
}

void bench_pb_method(uint32_t method, uint32_t value)
{
    hle_kelvin_method(method, value);
    hle_pbd_method(method, value);
}

uint32_t bench_fbits(float f)
{
    uint32_t b;
    // Copies the bit pattern, not the value: 1.0f gives 0x3F800000.
    memcpy(&b, &f, 4);
    return b;
}

void bench_pb_drain()
{
    uint64_t v = hle_fe_last_value() + 1;
    hle_pbd_boundary(v);
    hle_fe_commit();
    hle_tl_wait(v);
}
