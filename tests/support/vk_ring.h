// Drives the renderer the way the front end does, for back-end tests: records written into the command
// ring, a submit at the end, and a wait until the render thread has taken everything and the GPU
// finished it. Start the back end with vk_ring_start() before anything else.
#pragma once

#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "tests/support/vk_layer.h"
#include "tests/support/wait.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

template <class T> T *vk_ring_rec(uint16_t op)
{
    return (T *)hle_fe_begin(op, sizeof(T));
}

// The back end on a small guest RAM, with the validation layer logging to the test's file.
inline void vk_ring_start(uint8_t *ram, uint32_t bytes)
{
    vk_layer_on();
    hle_guestmem_init(ram, bytes, 0);
    ASSERT_EQ(hle_gpu_start(), 0) << g_hle_unavailable;
}

// A plain surface (one level, one face) of NV2A format `fmt`; pitch 0 = swizzled.
inline void vk_ring_define(uint32_t id, uint32_t fmt, uint32_t w, uint32_t h, uint32_t pitch)
{
    *vk_ring_rec<HleSurfaceDef>(op_surface_define) = {id, fmt, w, h, 0x1000 * id, pitch, 0, 0, 1, 1, 0, 0};
}

inline void vk_ring_clear(uint32_t flags, uint32_t argb, float depth, uint32_t stencil, const int32_t *rect = nullptr)
{
    HleClearCmd *c = vk_ring_rec<HleClearCmd>(op_clear);
    c->flags = flags;
    c->colour = argb;
    c->depth = depth;
    c->stencil = stencil;
    if (rect) {
        c->rects = 1;
        memcpy(c->rect[0], rect, 16);
    }
}

inline void vk_ring_finish()
{
    uint64_t v = hle_fe_next_value();
    vk_ring_rec<HleSubmitCmd>(op_submit)->value = v;
    hle_fe_commit();
    hle_tl_wait(v);
    wait_until([&] { return hle_ring_used(hle_fe_ring()) == 0; });
}

inline uint32_t vk_texel32(const std::vector<uint8_t> &img, uint32_t w, uint32_t x, uint32_t y)
{
    uint32_t v;
    memcpy(&v, &img[4 * ((size_t)y * w + x)], 4);
    return v;
}

inline uint16_t vk_texel16(const std::vector<uint8_t> &img, uint32_t w, uint32_t x, uint32_t y)
{
    uint16_t v;
    memcpy(&v, &img[2 * ((size_t)y * w + x)], 2);
    return v;
}
