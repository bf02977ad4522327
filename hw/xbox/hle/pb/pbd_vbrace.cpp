// The copy-race diagnostic of the draw layer.
#include "hw/xbox/hle/pb/pbd_vbrace.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/fnv.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <cstdlib>

// Compares each copied vertex range with the previous copy of the same address and length, and
// logs when the bytes changed within one swap. pbd_vbrace_copied hashes the copy, looks up its
// slot in g_vr and leaves the new record there. It does not test the switch itself; pbd_vbrace_on
// reports it.
static const char *const k_tag = "Morvo-hle-pb";

#define LOG_EVERY 256u
#define POSITION_BYTES 12u

struct HleVbraceRange {
    uint32_t addr, len;
    uint64_t swap, draw;
    uint64_t bytes, positions;   // hashes of the copy
    uint64_t ns;
    uint32_t get, put;
};

static struct {
    uint8_t on;
    uint64_t events;
    HleVbraceRange t[HLE_VBRACE_RANGES];
} g_vr;

void pbd_vbrace_reset()
{
    g_vr = {};
    g_vr.on = nc_settings()->morvo_hle_pb_vbrace > 0;
}

bool pbd_vbrace_on()
{
    return g_vr.on;
}

// The positions of every vertex whose position lies in the range, each hashed, folded in order.
static uint64_t positions(const uint8_t *bytes, uint32_t len, uint32_t stride, int32_t pos)
{
    uint64_t h = 0;
    if (pos < 0 || !stride)
        return h;
    // Only whole positions count: with len 64, stride 24 and pos 8, offsets 8 and 32 are hashed,
    // while 56 would end at 68. The 64-bit offset cannot wrap.
    for (uint64_t at = (uint32_t)pos; at + POSITION_BYTES <= len; at += stride)
        h = (h ^ hle_fnv64(bytes + at, POSITION_BYTES)) * HLE_FNV64_PRIME;
    return h;
}

void pbd_vbrace_copied(uint32_t addr, uint32_t len, const uint8_t *bytes, uint32_t stride, int32_t pos)
{
    uint64_t draws, ff, skipped, textures;
    hle_pbd_draw_counts(&draws, &ff, &skipped, &textures);
    HleVbraceRange now = {addr, len, hle_pbd_swap_counts().swaps, draws, hle_fnv64(bytes, len),
                          positions(bytes, len, stride, pos), nc_mono_ns(), 0, 0};
    hle_pb_debug_pos(&now.get, &now.put);
    // One slot per hash: a colliding range evicts the older one, which loses a comparison but
    // cannot raise a false event.
    HleVbraceRange &was = g_vr.t[(addr ^ (addr >> 12) ^ len * 31u) & (HLE_VBRACE_RANGES - 1)];
    if (was.addr == addr && was.len == len && was.swap == now.swap && was.bytes != now.bytes) {
        uint64_t n = ++g_vr.events;
        if (n <= HLE_VBRACE_LOGGED || n % LOG_EVERY == 0)
            hle_log(k_tag,
                    "vbrace: %08x+%u stride %u copied for draw %llu with other %s than for draw %llu, %.3f ms before "
                    "(swap %llu; GET/PUT then %08x/%08x, now %08x/%08x)",
                    addr, len, stride, (unsigned long long)now.draw,
                    was.positions == now.positions ? "bytes (positions same)" : "positions",
                    (unsigned long long)was.draw, (double)(now.ns - was.ns) / 1e6, (unsigned long long)now.swap,
                    was.get, was.put, now.get, now.put);
    }
    // Stored even without an event, so the next copy is compared with this one.
    was = now;
}
