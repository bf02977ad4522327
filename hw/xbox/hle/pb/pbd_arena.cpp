#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hitch.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/vk/renderer.h"

#include <atomic>

static std::atomic<uint64_t> g_forced;   // written by the decoder, read by any thread
static HleArena *g_held;                 // the arena of the draw being built (decoder thread)

void pbd_arena_hold(HleArena *arena)
{
    if (g_held && g_held != arena) {
        // The draw is recorded: the next boundary covers it, and its data with it.
        HleArena *a = g_held;
        uint64_t value = hle_fe_last_value() + 1, k = a->made - a->count;
        for (k = k > a->held - 1 ? k : a->held - 1; k < a->made; k++) {
            HleArenaSpan &s = a->spans[k % HLE_ARENA_SPANS];
            s.value = s.value > value ? s.value : value;
        }
        a->held = 0;
    }
    g_held = arena;
    if (arena && !arena->held) {
        arena->held = arena->made + 1;
        arena->sealed = 1;   // its data opens a span apart from recorded draws' data
    }
}

uint32_t pbd_ring_alloc(HleArena *arena, uint32_t size, uint32_t align)
{
    uint32_t forced = 0;
    for (;;) {
        hle_arena_retire(arena, hle_tl_completed());
        uint32_t off = hle_arena_alloc(arena, size, align, hle_fe_last_value() + 1);
        if (off != HLE_ARENA_NONE)
            return off;
        if (forced >= 2)
            return HLE_ARENA_NONE;
        // Wait for the oldest span when its work already has a boundary; otherwise give the data that
        // fills the arena a boundary of its own first, or the wait would never end.
        uint32_t hitch = hle_hitch_mark(HLE_HITCH_ARENA);
        uint64_t last = hle_fe_last_value(), wait;
        const HleArenaSpan *oldest = arena->count ? &arena->spans[arena->first] : nullptr;
        if (oldest && arena->held && arena->made - arena->count >= arena->held - 1)
            return HLE_ARENA_NONE;   // only the draw being built fills it: no wait can make room
        if (oldest && oldest->value != 0 && oldest->value <= last) {
            wait = oldest->value;
        } else {
            HleSubmitCmd *c = (HleSubmitCmd *)pbd_ring(op_submit, sizeof(HleSubmitCmd));
            wait = hle_fe_next_value();
            if (c)
                c->value = wait;
            hle_fe_commit();
            forced++;
            g_forced.store(g_forced.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        hle_tl_wait(wait);
        hle_hitch_restore(hitch);
    }
}

static uint32_t upload(uint32_t size, uint32_t align, uint8_t **ptr)
{
    pbd_set_phase(1);
    HleArenaMap a = hle_res_upload_arena();
    uint32_t off = pbd_ring_alloc(a.arena, size, align);
    pbd_set_phase(0);
    if (off != HLE_ARENA_NONE && ptr)
        *ptr = a.mapped + off;
    return off;
}

uint32_t hle_draw_arena_alloc(uint32_t size, uint8_t **ptr)
{
    return upload(size, 256, ptr);
}

uint32_t hle_draw_arena_alloc16(uint32_t size, uint8_t **ptr)
{
    return upload(size, 16, ptr);
}

uint32_t hle_res_land_alloc(uint32_t size)
{
    if (!size)
        return 0;
    HleArenaMap a = hle_res_land_arena();
    if (!a.mapped)
        a = hle_res_upload_arena();
    pbd_set_phase(1);
    uint32_t off = pbd_ring_alloc(a.arena, size, 256);
    pbd_set_phase(0);
    return off == HLE_ARENA_NONE ? 0 : off + 1;
}

uint32_t hle_res_rb_fb(uint32_t size)
{
    return hle_res_ram_direct() ? 0 : hle_res_land_alloc(size);
}

void hle_res_rb_land(HleReadbackCmd *rb, uint32_t off1, uint32_t size, uint64_t value)
{
    if (off1 && hle_tl_land(value, off1 - 1, rb->addr, size)) {
        rb->land_off1 = off1;
        rb->land_bytes = size;
    }
}

uint64_t pbd_arena_forced()
{
    return g_forced.load(std::memory_order_relaxed);
}
