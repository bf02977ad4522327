#include "hw/xbox/hle/pb/draw_prim.h"

uint32_t hle_draw_prim_topology(uint32_t type)
{
    // By chip type 0..10: points, lines, line loop and strip as a line strip, then triangles, strip,
    // fan, quads as a list, quad strip as a strip, polygon as a fan.
    static const uint8_t k_topo[11] = {3, 0, 1, 2, 2, 3, 4, 5, 3, 4, 5};
    if (type & HLE_PRIM_EDGES)
        return 1;
    if (type & HLE_PRIM_OUTLINE)
        return 3;
    return type < 11 ? k_topo[type] : 3;
}

uint32_t hle_draw_prim_filled(uint32_t type, uint32_t mode, bool cull)
{
    if (type < 5 || type > HLE_PRIM_POLYGON)
        return type;
    if (mode == HLE_FILL_POINTS)
        return cull ? type : HLE_PRIM_POINTS;
    if (mode == HLE_FILL_LINES && type >= HLE_PRIM_QUADS)
        return type | (cull ? HLE_PRIM_OUTLINE : HLE_PRIM_EDGES);
    return type;
}

bool hle_draw_prim_converted(uint32_t type)
{
    return type == HLE_PRIM_LINE_LOOP || type == HLE_PRIM_QUADS || (type & (HLE_PRIM_EDGES | HLE_PRIM_OUTLINE));
}

uint32_t hle_draw_prim_count(uint32_t type, uint32_t n)
{
    switch (type) {
    case HLE_PRIM_LINE_LOOP: return n ? n + 1 : 0;
    case HLE_PRIM_QUADS: return n / 4 * 6;
    case HLE_PRIM_QUADS | HLE_PRIM_EDGES: return n / 4 * 8;
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_EDGES: return n >= 4 ? 2 + (n / 2 - 1) * 6 : 0;
    case HLE_PRIM_POLYGON | HLE_PRIM_EDGES: return n >= 3 ? 2 * n : 0;
    case HLE_PRIM_QUADS | HLE_PRIM_OUTLINE: return n / 4 * 12;
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_OUTLINE: return n >= 4 ? (n / 2 - 1) * 12 : 0;
    case HLE_PRIM_POLYGON | HLE_PRIM_OUTLINE: return n >= 3 ? 3 * n : 0;
    default: return n;
    }
}

void hle_draw_prim_indices(uint32_t type, const uint16_t *src, uint32_t n, uint32_t base, uint16_t *dst)
{
    auto at = [&](uint32_t i) { return (uint16_t)((src ? src[i] : i) - base); };
    auto edge = [&](uint32_t a, uint32_t b) { *dst++ = at(a), *dst++ = at(b); };
    // The triangle of a polygon's consecutive corners a, b, c (so it faces as the polygon does): its first
    // edge a-b is the one drawn.
    auto tri = [&](uint32_t a, uint32_t b, uint32_t c) { *dst++ = at(a), *dst++ = at(b), *dst++ = at(c); };
    // A quad's four outline edges, its corners p in their order round it: drawn in the order the chip draws
    // the edges of the quad's two triangles p0 p1 p2 and p0 p2 p3 (a triangle's second edge first).
    auto quad = [&](uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3) {
        tri(p1, p2, p3), tri(p0, p1, p2), tri(p2, p3, p0), tri(p3, p0, p1);
    };
    switch (type) {
    case HLE_PRIM_QUADS:
        for (uint32_t q = 0; q + 4 <= n; q += 4) {
            uint16_t a = at(q), b = at(q + 1), c = at(q + 2), d = at(q + 3);
            *dst++ = a, *dst++ = b, *dst++ = c, *dst++ = a, *dst++ = c, *dst++ = d;
        }
        return;
    case HLE_PRIM_QUADS | HLE_PRIM_EDGES:
        for (uint32_t q = 0; q + 4 <= n; q += 4)
            edge(q + 1, q + 2), edge(q, q + 1), edge(q + 2, q + 3), edge(q + 3, q);
        return;
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_EDGES:
        // Quad k of a strip a0 b0 a1 b1 ...: a_k+1 a_k, a_k b_k, b_k b_k+1, b_k+1 a_k+1.
        for (uint32_t q = 0; q + 4 <= n; q += 2)
            edge(q + 2, q), edge(q, q + 1), edge(q + 1, q + 3), edge(q + 3, q + 2);
        return;
    case HLE_PRIM_POLYGON | HLE_PRIM_EDGES:
        if (n < 3)
            return;
        edge(1, 2), edge(0, 1);
        for (uint32_t i = 2; i + 1 < n; i++)
            edge(i, i + 1);
        edge(n - 1, 0);
        return;
    case HLE_PRIM_QUADS | HLE_PRIM_OUTLINE:
        for (uint32_t q = 0; q + 4 <= n; q += 4)
            quad(q, q + 1, q + 2, q + 3);
        return;
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_OUTLINE:
        // Quad k of a strip a0 b0 a1 b1 ... is a_k b_k b_k+1 a_k+1 round its outline; as the strip's two
        // triangles a_k b_k a_k+1 and a_k+1 b_k b_k+1 it draws a_k+1 a_k first.
        for (uint32_t q = 0; q + 4 <= n; q += 2)
            tri(q + 2, q, q + 1), tri(q, q + 1, q + 3), tri(q + 1, q + 3, q + 2), tri(q + 3, q + 2, q);
        return;
    case HLE_PRIM_POLYGON | HLE_PRIM_OUTLINE:
        // As a fan's triangles: the second edge, the first, then the others in turn.
        if (n < 3)
            return;
        tri(1, 2, 0), tri(0, 1, 2);
        for (uint32_t i = 2; i < n; i++)
            tri(i, (i + 1) % n, (i + 2) % n);
        return;
    default:
        for (uint32_t i = 0; i < n; i++)
            dst[i] = at(i);
        if (type == HLE_PRIM_LINE_LOOP && n)
            dst[n] = at(0);
        return;
    }
}
