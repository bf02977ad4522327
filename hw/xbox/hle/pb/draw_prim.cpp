#include "hw/xbox/hle/pb/draw_prim.h"

uint32_t hle_draw_prim_flat(uint32_t type, bool last)
{
    // Quads keep the device's split (a quad's last vertex is in one of its two triangles only).
    bool relist = type == 10 || (last && type >= 5 && type <= 7);
    return relist ? type | HLE_PRIM_FLAT : type;
}

bool hle_draw_prim_converted(uint32_t type)
{
    return type == HLE_PRIM_QUADS || type == HLE_PRIM_LINE_LOOP || (type & HLE_PRIM_FLAT);
}

// Triangles of n vertices of a triangle type (5..10).
static uint32_t triangles(uint32_t type, uint32_t n)
{
    switch (type) {
    case 5: return n / 3;
    case HLE_PRIM_QUADS: return n / 4 * 2;
    case 9: return n >= 4 ? (n - 2) / 2 * 2 : 0;
    default: return n >= 3 ? n - 2 : 0;
    }
}

uint32_t hle_draw_prim_topology(uint32_t type)
{
    if (type & HLE_PRIM_FLAT)
        return 3;
    // By chip type 0..10: points, lines, line loop and strip as a line strip, then triangles, strip,
    // fan, quads as a list, quad strip as a strip, polygon as a fan.
    static const uint8_t k_topo[11] = {3, 0, 1, 2, 2, 3, 4, 5, 3, 4, 5};
    return type < 11 ? k_topo[type] : 3;
}

uint32_t hle_draw_prim_count(uint32_t type, uint32_t n)
{
    if (type & HLE_PRIM_FLAT)
        return triangles(type & 0xFF, n) * 3;
    if (type == HLE_PRIM_LINE_LOOP)
        return n ? n + 1 : 0;
    if (type == HLE_PRIM_QUADS)
        return n / 4 * 6;
    return n;
}

void hle_draw_prim_indices(uint32_t type, const uint16_t *src, uint32_t n, uint32_t base, uint16_t *dst)
{
    auto at = [&](uint32_t i) { return (uint16_t)((src ? src[i] : i) - base); };
    if (type & HLE_PRIM_FLAT) {
        // Each triangle keeps the device's winding of the type, rotated so the chip's vertex leads.
        type &= 0xFF;
        uint32_t nt = triangles(type, n);
        for (uint32_t t = 0; t < nt; t++) {
            uint32_t i[3];
            switch (type) {
            case 5: i[0] = 3 * t + 2, i[1] = 3 * t, i[2] = 3 * t + 1; break;
            case 6: i[0] = t + 2, i[1] = t & 1 ? t + 1 : t, i[2] = t & 1 ? t : t + 1; break;
            case 7: i[0] = t + 2, i[1] = 0, i[2] = t + 1; break;
            case HLE_PRIM_QUADS: {
                uint32_t q = t / 2 * 4;
                i[0] = q + 3, i[1] = t & 1 ? q + 1 : q, i[2] = t & 1 ? q + 2 : q + 1;
                break;
            }
            case 9: {
                uint32_t q = t / 2 * 2;
                i[0] = q + 3, i[1] = t & 1 ? q + 2 : q, i[2] = t & 1 ? q : q + 1;
                break;
            }
            default: i[0] = 0, i[1] = t + 1, i[2] = t + 2; break;
            }
            for (uint32_t k = 0; k < 3; k++)
                *dst++ = at(i[k]);
        }
        return;
    }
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
