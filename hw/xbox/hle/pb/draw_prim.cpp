#include "hw/xbox/hle/pb/draw_prim.h"

// Chip types: 1 points, 2 lines, 3 line loop, 4 line strip, 5 triangles, 6 strip, 7 fan, 8 quads,
// 9 quad strip, 10 polygon.
bool hle_draw_prim_listed(uint32_t type, uint32_t shade)
{
    if (type == HLE_PRIM_QUADS || type == HLE_PRIM_LINE_LOOP ||
        (type & (HLE_PRIM_EDGES | HLE_PRIM_OUTLINE | HLE_PRIM_LAST_FLAT)))
        return true;
    if (shade == HLE_SHADE_SMOOTH)
        return false;
    if (type == 9 || type == 10)
        return true;
    return shade == HLE_SHADE_FLAT_LAST && type >= 2 && type <= 7;
}

uint32_t hle_draw_prim_topology(uint32_t type, uint32_t shade)
{
    // By chip type 0..10: points, lines, line loop and strip as a line strip, then triangles, strip,
    // fan, quads as a list, quad strip as a strip, polygon as a fan.
    static const uint8_t k_topo[11] = {3, 0, 1, 2, 2, 3, 4, 5, 3, 4, 5};
    if (type & HLE_PRIM_EDGES)
        return type == (HLE_PRIM_POINTS | HLE_PRIM_EDGES) ? 0 : 1;
    if (type & HLE_PRIM_LAST_FLAT)
        return 6;   // lines with adjacency
    if (type >= 11)
        return 3;
    if (hle_draw_prim_listed(type, shade) && !(type == HLE_PRIM_LINE_LOOP && shade != HLE_SHADE_FLAT_LAST))
        return type <= 4 ? 1 : 3;
    return k_topo[type];
}

uint32_t hle_draw_prim_filled(uint32_t type, uint32_t mode, bool cull, bool hidden_edges)
{
    if (type < 5 || type > HLE_PRIM_POLYGON)
        return type;
    if (mode == HLE_FILL_POINTS)
        return cull ? type : hidden_edges ? HLE_PRIM_POINTS | HLE_PRIM_EDGES : HLE_PRIM_POINTS;
    if (mode == HLE_FILL_LINES && type >= HLE_PRIM_QUADS)
        return type | (cull ? HLE_PRIM_OUTLINE : HLE_PRIM_EDGES);
    if (mode == HLE_FILL_LINES && type == 5 && hidden_edges)
        return type | HLE_PRIM_OUTLINE;
    return type;
}

uint32_t hle_draw_prim_count(uint32_t type, uint32_t shade, uint32_t n)
{
    if (!hle_draw_prim_listed(type, shade))
        return n;
    switch (type) {
    case HLE_PRIM_POINTS | HLE_PRIM_EDGES: return n;
    case HLE_PRIM_QUADS | HLE_PRIM_EDGES: return n / 4 * 8;
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_EDGES: return n >= 4 ? 2 + (n / 2 - 1) * 6 : 0;
    case HLE_PRIM_POLYGON | HLE_PRIM_EDGES: return n >= 3 ? 2 * n : 0;
    case HLE_PRIM_QUADS | HLE_PRIM_OUTLINE: return n / 4 * 12;
    case 5 | HLE_PRIM_OUTLINE: return n / 3 * (shade == HLE_SHADE_SMOOTH ? 9 : 12);   // flat: groups of four
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_OUTLINE: return n >= 4 ? (n / 2 - 1) * 12 : 0;
    case HLE_PRIM_QUADS | HLE_PRIM_LAST_FLAT: return n / 4 * 8;
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_LAST_FLAT: return n >= 4 ? (n / 2 - 1) * 8 : 0;
    case HLE_PRIM_POLYGON | HLE_PRIM_OUTLINE:
        if (n < 3)
            return 0;
        return shade == HLE_SHADE_SMOOTH ? 3 * n : 12 * ((n - 1) / 2);   // flat: groups of four
    case 2: return n / 2 * 2;
    case HLE_PRIM_LINE_LOOP: return shade == HLE_SHADE_FLAT_LAST ? (n >= 2 ? 2 * n : 0) : (n ? n + 1 : 0);
    case 4: return n >= 2 ? 2 * (n - 1) : 0;
    case 5: return n / 3 * 3;
    case HLE_PRIM_QUADS: return n / 4 * 6;
    case 9: return n >= 4 ? (n - 2) / 2 * 6 : 0;
    default: return n >= 3 ? 3 * (n - 2) : 0;   // strip, fan, polygon
    }
}

// The list of hle_draw_prim_indices without edges left out.
static void indices(uint32_t type, uint32_t shade, const uint16_t *src, uint32_t n, uint32_t base, uint16_t *dst,
                    const HlePrimHidden *hidden);

uint32_t hle_draw_prim_indices(uint32_t type, uint32_t shade, const uint16_t *src, uint32_t n, uint32_t base,
                               uint16_t *dst, const HlePrimHidden *hidden)
{
    uint32_t count = hle_draw_prim_count(type, shade, n);
    if (!hidden || !(type & (HLE_PRIM_EDGES | HLE_PRIM_OUTLINE))) {
        indices(type, shade, src, n, base, dst, nullptr);
        return count;
    }
    // Every outline item leads with the vertex that starts its edge: a line list's pairs and a point
    // list's corners leave, a triangle's place (flat ones count in fours) holds that vertex three times,
    // which draws nothing.
    indices(type, shade, src, n, base, dst, hidden);
    if (!(type & HLE_PRIM_EDGES))
        return count;
    uint32_t kept = 0;
    if (type == (HLE_PRIM_POINTS | HLE_PRIM_EDGES)) {
        for (uint32_t i = 0; i < count; i++)
            if (dst[i] != 0xFFFFu)
                dst[kept++] = dst[i];
        return kept;
    }
    for (uint32_t i = 0; i + 2 <= count; i += 2)
        if (dst[i] != 0xFFFFu || dst[i + 1] != 0xFFFFu)
            dst[kept++] = dst[i], dst[kept++] = dst[i + 1];
    return kept;
}

static void indices(uint32_t type, uint32_t shade, const uint16_t *src, uint32_t n, uint32_t base, uint16_t *dst,
                    const HlePrimHidden *hidden)
{
    auto at = [&](uint32_t i) { return (uint16_t)((src ? src[i] : i) - base); };
    auto off = [&](uint32_t i) {
        return hidden && (hidden->all || (hidden->bits && (hidden->bits[i / 32] >> (i % 32) & 1)));
    };
    auto tri = [&](uint32_t a, uint32_t b, uint32_t c) {
        if (off(a))
            b = c = a;
        *dst++ = at(a), *dst++ = at(b), *dst++ = at(c);
    };
    // A line left out is marked for hle_draw_prim_indices to drop (a line from 0xFFFF to itself that
    // goes with it draws nothing anyway).
    auto line = [&](uint32_t a, uint32_t b) {
        if (off(a))
            *dst++ = 0xFFFFu, *dst++ = 0xFFFFu;
        else
            *dst++ = at(a), *dst++ = at(b);
    };
    bool flat = shade != HLE_SHADE_SMOOTH;
    if (!hle_draw_prim_listed(type, shade)) {
        for (uint32_t i = 0; i < n; i++)
            dst[i] = at(i);
        return;
    }
    // A quad's four outline edges, its corners p in their order round it, as triangles whose first edges
    // they are: drawn in the order the chip draws the edges of the quad's two triangles p0 p1 p2 and
    // p0 p2 p3 (a triangle's second edge first).
    auto quad = [&](uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3) {
        tri(p1, p2, p3), tri(p0, p1, p2), tri(p2, p3, p0), tri(p3, p0, p1);
    };
    // Flat outlines: the chip colours every edge of a face from one vertex. The geometry stage takes
    // it from places 0, 1, 2, 2 of the triangles of each group of four, so a face's
    // corners c0 c1 c2 c (c colouring it, in their order round it) become (c, c0, c1), (c2, c, c0),
    // (c1, c2, c) and (c0, c1, c): each keeps the face's winding and leads with the edge it draws.
    auto flat_quad = [&](uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c) {
        tri(c, c0, c1), tri(c2, c, c0), tri(c1, c2, c), tri(c0, c1, c);
    };
    // A triangle and the vertex colouring it.
    auto tri_by = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t by) {
        *dst++ = at(a), *dst++ = at(b), *dst++ = at(c), *dst++ = at(by);
    };
    if (type == (HLE_PRIM_QUADS | HLE_PRIM_LAST_FLAT)) {
        for (uint32_t q = 0; q + 4 <= n; q += 4)
            tri_by(q, q + 1, q + 2, q + 3), tri_by(q, q + 2, q + 3, q + 3);
        return;
    }
    if (type == (HLE_PRIM_QUAD_STRIP | HLE_PRIM_LAST_FLAT)) {
        // The strip's triangles a_k b_k a_k+1 and b_k b_k+1 a_k+1, b_k+1 colouring both.
        for (uint32_t q = 0; q + 4 <= n; q += 2)
            tri_by(q, q + 1, q + 2, q + 3), tri_by(q + 1, q + 3, q + 2, q + 3);
        return;
    }
    if (flat && (type & HLE_PRIM_OUTLINE)) {
        switch (type & ~HLE_PRIM_OUTLINE) {
        case 5:
            // A triangle a b c coloured by its first or last vertex k: its three edges lead, the one
            // from k first, at the places that take k's colour; the fourth place draws nothing.
            for (uint32_t t = 0; t + 3 <= n; t += 3) {
                uint32_t a = t, b = t + 1, c = t + 2;
                if (shade == HLE_SHADE_FLAT_FIRST)
                    tri(a, b, c), tri(c, a, b), tri(b, c, a), tri(a, a, a);
                else
                    tri(c, a, b), tri(b, c, a), tri(a, b, c), tri(c, c, c);
            }
            return;
        case HLE_PRIM_QUADS:
            for (uint32_t q = 0; q + 4 <= n; q += 4)
                flat_quad(q, q + 1, q + 2, q + 3);
            return;
        case HLE_PRIM_QUAD_STRIP:
            // Quad k is a_k b_k b_k+1 a_k+1 round its outline, b_k+1 colouring it.
            for (uint32_t q = 0; q + 4 <= n; q += 2)
                flat_quad(q + 2, q, q + 1, q + 3);
            return;
        default:
            // A polygon is coloured by its first corner: its two edges first, then the others in pairs;
            // a place left over holds v0 three times, which draws nothing.
            if (n < 3)
                return;
            tri(0, 1, 2), tri(n - 1, 0, 1);
            for (uint32_t place = 2, next = 1; place < 4 * ((n - 1) / 2); place++) {
                if (place % 4 >= 2 && next + 1 < n)
                    tri(next, next + 1, 0), next++;
                else
                    tri(0, 0, 0);
            }
            return;
        }
    }
    // Each face keeps the winding of the chip's and leads with the vertex that colours it flat.
    switch (type) {
    case HLE_PRIM_POINTS | HLE_PRIM_EDGES:
        for (uint32_t i = 0; i < n; i++)
            *dst++ = off(i) ? 0xFFFFu : at(i);
        return;
    case HLE_PRIM_QUADS | HLE_PRIM_EDGES:
        for (uint32_t q = 0; q + 4 <= n; q += 4)
            line(q + 1, q + 2), line(q, q + 1), line(q + 2, q + 3), line(q + 3, q);
        return;
    case HLE_PRIM_QUAD_STRIP | HLE_PRIM_EDGES:
        // Quad k of a strip a0 b0 a1 b1 ...: a_k+1 a_k, a_k b_k, b_k b_k+1, b_k+1 a_k+1.
        for (uint32_t q = 0; q + 4 <= n; q += 2)
            line(q + 2, q), line(q, q + 1), line(q + 1, q + 3), line(q + 3, q + 2);
        return;
    case HLE_PRIM_POLYGON | HLE_PRIM_EDGES:
        if (n < 3)
            return;
        line(1, 2), line(0, 1);
        for (uint32_t i = 2; i + 1 < n; i++)
            line(i, i + 1);
        line(n - 1, 0);
        return;
    case HLE_PRIM_QUADS | HLE_PRIM_OUTLINE:
        for (uint32_t q = 0; q + 4 <= n; q += 4)
            quad(q, q + 1, q + 2, q + 3);
        return;
    case 5 | HLE_PRIM_OUTLINE:
        // The chip draws a triangle's second edge first.
        for (uint32_t t = 0; t + 3 <= n; t += 3)
            tri(t + 1, t + 2, t), tri(t + 2, t, t + 1), tri(t, t + 1, t + 2);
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
    case 2:
        for (uint32_t i = 0; i + 2 <= n; i += 2)
            line(i + 1, i);
        return;
    case HLE_PRIM_LINE_LOOP:
        if (shade != HLE_SHADE_FLAT_LAST) {
            for (uint32_t i = 0; i < n; i++)
                *dst++ = at(i);
            if (n)
                *dst = at(0);
            return;
        }
        for (uint32_t i = 0; n >= 2 && i < n; i++)
            line((i + 1) % n, i);
        return;
    case 4:
        for (uint32_t i = 0; i + 2 <= n; i++)
            line(i + 1, i);
        return;
    case 5:
        for (uint32_t i = 0; i + 3 <= n; i += 3)
            tri(i + 2, i, i + 1);
        return;
    case 6:
        for (uint32_t k = 0; k + 3 <= n; k++)
            k & 1 ? tri(k + 2, k + 1, k) : tri(k + 2, k, k + 1);
        return;
    case 7:
        for (uint32_t k = 0; k + 3 <= n; k++)
            tri(k + 2, 0, k + 1);
        return;
    case HLE_PRIM_QUADS:
        for (uint32_t q = 0; q + 4 <= n; q += 4)
            flat ? (tri(q + 3, q, q + 1), tri(q + 3, q + 1, q + 2)) : (tri(q, q + 1, q + 2), tri(q, q + 2, q + 3));
        return;
    case 9:
        // Quad i is 2i, 2i + 1, 2i + 3, 2i + 2 around its edge; 2i + 3 colours it.
        for (uint32_t i = 0; 2 * i + 4 <= n; i++)
            tri(2 * i + 3, 2 * i + 2, 2 * i), tri(2 * i + 3, 2 * i, 2 * i + 1);
        return;
    default:
        for (uint32_t k = 0; k + 3 <= n; k++)
            tri(0, k + 1, k + 2);
        return;
    }
}
