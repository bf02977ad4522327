// Triangles with equal clip w in a fixed-function draw.
#include "hw/xbox/hle/pb/pbd_wequal.h"
#include "hw/xbox/hle/vk/renderer.h"

#include <cmath>
#include <cstring>

// The rounding allowance between two clip w, relative to the size of the terms summed into them: far
// above a four-term float dot product's error, far below what perspective gives neighbouring vertices.
#define WEQ_TOLERANCE (1.0 / 65536.0)
// The vertex stage keeps |w| within these (ffhw.cpp): w beyond them is equal to the bound.
#define WEQ_W_MIN 5.421011e-20
#define WEQ_W_MAX 1.8446744e19

struct WeqVertex {
    double w;     // clip w as the vertex stage keeps it
    double size;  // the sum of the magnitudes of its terms
};

struct WeqDraw {
    const uint8_t *base;     // vertex 0's position
    uint64_t room;           // bytes from base to the arena's end
    uint32_t stride, comps;
    double row[4];           // the composite matrix's w row
};

static bool vertex(const WeqDraw &d, uint32_t v, WeqVertex *out)
{
    uint64_t at = (uint64_t)d.stride * v;
    if (at + 4ull * d.comps > d.room)
        return false;
    float p[4] = {0, 0, 0, 1};
    memcpy(p, d.base + at, 4 * d.comps);
    double w = 0, size = 0;
    for (uint32_t i = 0; i < 4; i++) {
        double t = d.row[i] * p[i];
        w += t;
        size += std::fabs(t);
    }
    if (!std::isfinite(size))
        return false;
    double a = std::fmin(std::fmax(std::fabs(w), WEQ_W_MIN), WEQ_W_MAX);
    out->w = w < 0 ? -a : a;
    out->size = size;
    return true;
}

static bool apart(const WeqVertex &a, const WeqVertex &b)
{
    double d = std::fabs(a.w - b.w), s = std::fmax(std::fmax(a.size, b.size), std::fmax(std::fabs(a.w), std::fabs(b.w)));
    return d > s * WEQ_TOLERANCE;
}

bool pbd_wequal_none(const HleDrawCmd *cmd, const uint32_t *r)
{
    uint32_t topo = cmd->topology, fmt = hle_draw_attr_format(cmd->attr[0]), comps = (fmt >> 4) & 0xF;
    // Lists, strips and fans of triangles; a vertex program's w, skinning's blend, and packed or
    // integer positions are not worked out.
    if (topo < 3 || topo > 5 || (r[0x1E94 / 4] & 3) == 2 || (r[0x0328 / 4] & 7) || (fmt & 0xF) != 2 ||
        comps < 1 || comps > 4 || cmd->inplace_mask)
        return false;
    HleArenaMap am = hle_res_upload_arena();
    uint32_t b = hle_draw_attr_binding(cmd->attr[0]);
    if (!am.mapped || b >= cmd->nbind || b >= HLE_DRAW_BINDINGS)
        return false;
    uint64_t cap = am.arena->capacity, first = (uint64_t)cmd->bind_off[b] + hle_draw_attr_offset(cmd->attr[0]);
    if (first >= cap)
        return false;
    WeqDraw d{am.mapped + first, cap - first, cmd->bind_stride[b], comps, {}};
    for (uint32_t i = 0; i < 4; i++) {
        float f;
        memcpy(&f, &r[0x06B0 / 4 + i], 4);
        d.row[i] = f;
    }
    const uint16_t *ix = nullptr;
    if (cmd->index_off != HLE_DRAW_NO_INDEX) {
        if ((uint64_t)cmd->index_off + 2ull * cmd->count > cap)
            return false;
        ix = (const uint16_t *)(am.mapped + cmd->index_off);
    }
    uint32_t n = cmd->count;
    if (n < 3)
        return true;
    uint32_t tris = topo == 3 ? n / 3 : n - 2;
    for (uint32_t t = 0; t < tris; t++) {
        uint32_t k[3];
        if (topo == 3)
            k[0] = 3 * t, k[1] = 3 * t + 1, k[2] = 3 * t + 2;
        else if (topo == 4)
            k[0] = t, k[1] = t + 1, k[2] = t + 2;
        else
            k[0] = 0, k[1] = t + 1, k[2] = t + 2;
        WeqVertex v[3];
        for (uint32_t i = 0; i < 3; i++)
            if (!vertex(d, ix ? ix[k[i]] : k[i], &v[i]))
                return false;
        if (!apart(v[0], v[1]) && !apart(v[0], v[2]))
            return false;
    }
    return true;
}
