#include "hw/xbox/hle/pb/draw_prim.h"

uint32_t hle_draw_prim_topology(uint32_t type)
{
    // By chip type 0..10: points, lines, line loop and strip as a line strip, then triangles, strip,
    // fan, quads as a list, quad strip as a strip, polygon as a fan.
    static const uint8_t k_topo[11] = {3, 0, 1, 2, 2, 3, 4, 5, 3, 4, 5};
    return type < 11 ? k_topo[type] : 3;
}

uint32_t hle_draw_prim_count(uint32_t type, uint32_t n)
{
    if (type == HLE_PRIM_LINE_LOOP)
        return n ? n + 1 : 0;
    if (type == HLE_PRIM_QUADS)
        return n / 4 * 6;
    return n;
}

void hle_draw_prim_indices(uint32_t type, const uint16_t *src, uint32_t n, uint32_t base, uint16_t *dst)
{
    auto at = [&](uint32_t i) { return (uint16_t)((src ? src[i] : i) - base); };
    if (type == HLE_PRIM_QUADS) {
        for (uint32_t q = 0; q + 4 <= n; q += 4) {
            uint16_t a = at(q), b = at(q + 1), c = at(q + 2), d = at(q + 3);
            *dst++ = a, *dst++ = b, *dst++ = c, *dst++ = a, *dst++ = c, *dst++ = d;
        }
        return;
    }
    for (uint32_t i = 0; i < n; i++)
        dst[i] = at(i);
    if (type == HLE_PRIM_LINE_LOOP && n)
        dst[n] = at(0);
}
