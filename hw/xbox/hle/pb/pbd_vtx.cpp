#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_draw.h"
#include "native/compat/glib.h"
#include "native/core/log.h"
#include "nv2a_vsh_cpu/nv2a_vsh_emu.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <xxhash.h>

static const char *const k_tag = "Morvo-hle-pb";

// A parsed state program by its start slot; replaced when the words there hash differently.
struct StateProg {
    Nv2aVshProgram prog;
    uint64_t hash;
    uint8_t valid, parsed;
};

static HlePbdVtx g_vx;                                  // reset by pbd_vtx_reset; buffers kept
static StateProg g_sprog[HLE_VTX_PROG_SLOTS];          // kept for the process
static std::atomic<uint32_t> g_sprog_bad;              // parse failures, for the log cap

// Methods the draw layer acts on, by method / 4.
static constexpr std::array<uint8_t, HLE_PBD_METHODS> k_pbd_acts = [] {
    std::array<uint8_t, HLE_PBD_METHODS> t{};
    const uint32_t ranges[][2] = {{0x012C, 0x012C}, {0x0200, 0x0214}, {0x0290, 0x0290}, {0x02B4, 0x02B4},
                                  {0x02C0, 0x02FC}, {0x0440, 0x07BC}, {0x0840, 0x093C}, {0x09D0, 0x09DC},
                                  {0x0A20, 0x0A2C}, {0x0A50, 0x0A5C}, {0x0AF0, 0x0BFC}, {0x1500, 0x16CC},
                                  {0x17C8, 0x17CC}, {0x17FC, 0x1800}, {0x1808, 0x1808}, {0x1810, 0x1810},
                                  {0x1818, 0x1818}, {0x1880, 0x1AFC}, {0x1D94, 0x1D94}, {0x1E80, 0x1E90},
                                  {0x1E9C, 0x1E9C}, {0x1EA4, 0x1EA4}, {0x147C, 0x14FC}};
    for (auto &r : ranges)
        for (uint32_t m = r[0]; m <= r[1]; m += 4)
            t[m / 4] = 1;
    return t;
}();

void pbd_vtx_reset()
{
    uint32_t *idx = g_vx.idx, *inl = g_vx.inl;
    uint16_t *scratch = g_vx.scratch;
    uint8_t *imm = g_vx.imm;
    g_vx = HlePbdVtx{};
    // Allocated once, never freed: a restart of push-buffer mode takes the same buffers.
    g_vx.idx = idx ? idx : (uint32_t *)ncg::g_malloc(HLE_PBD_INDEX_CAP * 4);
    g_vx.scratch = scratch ? scratch : (uint16_t *)ncg::g_malloc(0x300010);
    g_vx.imm = imm ? imm : (uint8_t *)ncg::g_malloc((size_t)HLE_PBD_IMM_VERTICES * HLE_VTX_IMM_BYTES);
    g_vx.inl = inl ? inl : (uint32_t *)ncg::g_malloc(HLE_PBD_INLINE_CAP * 4);
    g_vx.idx_cap = HLE_PBD_INDEX_CAP;
    for (auto &a : g_vx.cur)
        a[3] = 1.0f;
}

HlePbdVtx *pbd_vtx()
{
    return &g_vx;
}

bool pbd_vtx_acts(uint32_t method)
{
    return method / 4 < HLE_PBD_METHODS && k_pbd_acts[method / 4];
}

void pbd_vtx_log(uint32_t method, uint32_t value)
{
    if (g_vx.in_draw && g_vx.nlog < HLE_VTX_LOG)
        g_vx.method_log[g_vx.nlog++] = method << 16 | (value & 0xFFFF);
}

static float as_float(uint32_t v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}

static void add_index(uint32_t i)
{
    if (g_vx.nidx < g_vx.idx_cap)
        g_vx.idx[g_vx.nidx++] = i;
}

// An attribute took its new value; a completed position adds an immediate vertex carrying the latest
// value of every attribute.
static void attr_written(uint32_t attr, bool completes)
{
    g_vx.const_gen++;
    if (attr == 0 && completes && g_vx.in_draw && g_vx.nimm < HLE_PBD_IMM_VERTICES) {
        // The edge flag in force goes with the vertex: it starts an edge drawn in line mode or not. It is
        // set until a title clears it.
        if (!pbd_regs()[0x16BC / 4] && hle_kelvin_written(0x16BC)) {
            g_vx.edge_off[g_vx.nimm / 32] |= 1u << (g_vx.nimm % 32);
            g_vx.nedge_off++;
        }
        memcpy(g_vx.imm + (size_t)g_vx.nimm++ * HLE_VTX_IMM_BYTES, g_vx.cur, HLE_VTX_IMM_BYTES);
    }
}

// The attribute methods of one attribute at a time that name the attribute by their method (normal,
// colours, texture coordinates, fog, weights, short positions): first method, attribute, words, the form
// of the words (F floats, S two shorts a word taken as they are, N two shorts a word normalised to -1..1,
// U a colour word giving x, y, z, w from its low byte up, red first) and the components given; the ones
// not given become 0, and w 1.
struct LegacyAttr {
    uint16_t method;
    uint8_t attr, words, form, comps;
};
static const LegacyAttr k_legacy[] = {
    {0x1528, 0, 2, 'S', 4},  {0x1530, 2, 3, 'F', 3},  {0x1540, 2, 2, 'N', 3},  {0x1550, 3, 4, 'F', 4},
    {0x1560, 3, 3, 'F', 3},  {0x156C, 3, 1, 'U', 4},  {0x1570, 4, 4, 'F', 4},  {0x1580, 4, 3, 'F', 3},
    {0x158C, 4, 1, 'U', 4},  {0x1590, 9, 2, 'F', 2},  {0x1598, 9, 1, 'S', 2},  {0x15A0, 9, 4, 'F', 4},
    {0x15B0, 9, 2, 'S', 4},  {0x15B8, 10, 2, 'F', 2}, {0x15C0, 10, 1, 'S', 2}, {0x15C8, 10, 4, 'F', 4},
    {0x15D8, 10, 2, 'S', 4}, {0x15E0, 11, 2, 'F', 2}, {0x15E8, 11, 1, 'S', 2}, {0x15F0, 11, 4, 'F', 4},
    {0x1600, 11, 2, 'S', 4}, {0x1608, 12, 2, 'F', 2}, {0x1610, 12, 1, 'S', 2}, {0x1620, 12, 4, 'F', 4},
    {0x1630, 12, 2, 'S', 4}, {0x1698, 5, 1, 'F', 1},  {0x169C, 1, 1, 'F', 1},  {0x16A0, 1, 2, 'F', 2},
    {0x16B0, 1, 3, 'F', 3},  {0x16C0, 1, 4, 'F', 4},
};

static bool legacy_method(uint32_t m, uint32_t v)
{
    const LegacyAttr *e = nullptr;
    for (const LegacyAttr &l : k_legacy)
        if (m >= l.method && m < l.method + 4u * l.words)
            e = &l;
    if (!e)
        return false;
    uint32_t w = (m - e->method) / 4;
    float *a = g_vx.cur[e->attr];
    for (uint32_t c = e->comps; c < 4; c++)   // any word of the method leaves them so
        a[c] = c == 3 ? 1.0f : 0.0f;
    if (e->form == 'F') {
        a[w] = as_float(v);
    } else if (e->form == 'S' || e->form == 'N') {
        // A normal's shorts span -1..1 with 32767 as 1; -32768 stays at -1.
        auto half = [e](uint32_t h) {
            float s = (float)(int16_t)(h & 0xFFFF);
            return e->form == 'N' ? std::max(s / 32767.0f, -1.0f) : s;
        };
        a[2 * w] = half(v);
        if (2 * w + 1 < e->comps)
            a[2 * w + 1] = half(v >> 16);
    } else {
        for (uint32_t c = 0; c < 4; c++)
            a[c] = (float)((v >> (8 * c)) & 0xFF) / 255.0f;
    }
    attr_written(e->attr, w + 1u == e->words);
    return true;
}

// The vertex-attribute methods; false when the method is none of them.
static bool attr_method(uint32_t m, uint32_t v)
{
    float *a;
    bool attribute = m <= 0x16CC || m >= 0x1880;   // not begin/end, indices or inline words
    if (attribute && g_vx.carry_mask)
        pbd_vtx_carry_apply(~0u);   // a write starts from the value an earlier draw left
    if (m >= 0x1500 && m <= 0x1508) {
        a = g_vx.cur[0];
        a[(m - 0x1500) / 4] = as_float(v);
        a[3] = 1.0f;
        attr_written(0, m == 0x1508);
    } else if (m >= 0x1518 && m <= 0x1524) {
        g_vx.cur[0][(m - 0x1518) / 4] = as_float(v);
        attr_written(0, m == 0x1524);
    } else if (m >= 0x1528 && m <= 0x16CC) {
        return legacy_method(m, v);
    } else if (m >= 0x150C && m <= 0x1514) {
        g_vx.const_gen++;
    } else if (m >= 0x1880 && m <= 0x18FC) {
        uint32_t k = (m - 0x1880) / 8, c = (m / 4) & 1;
        a = g_vx.cur[k];
        a[c] = as_float(v);
        a[2] = 0.0f;
        a[3] = 1.0f;
        attr_written(k, c == 1);
    } else if (m >= 0x1900 && m <= 0x193C) {
        uint32_t k = (m - 0x1900) / 4;
        a = g_vx.cur[k];
        a[0] = (float)(int16_t)(v & 0xFFFF);
        a[1] = (float)(int16_t)(v >> 16);
        a[2] = 0.0f;
        a[3] = 1.0f;
        attr_written(k, true);
    } else if (m >= 0x1940 && m <= 0x197C) {
        uint32_t k = (m - 0x1940) / 4;
        for (uint32_t c = 0; c < 4; c++)
            g_vx.cur[k][c] = (float)((v >> (8 * c)) & 0xFF) / 255.0f;
        attr_written(k, true);
    } else if (m >= 0x1980 && m <= 0x19FC) {
        uint32_t k = (m - 0x1980) / 8, h = (m / 4) & 1;
        a = g_vx.cur[k];
        a[2 * h] = (float)(int16_t)(v & 0xFFFF);
        a[2 * h + 1] = (float)(int16_t)(v >> 16);
        attr_written(k, h == 1);
    } else if (m >= 0x1A00 && m <= 0x1AFC) {
        uint32_t k = (m - 0x1A00) / 16, c = (m / 4) & 3;
        g_vx.cur[k][c] = as_float(v);
        attr_written(k, c == 3);
    } else {
        return false;
    }
    return true;
}

void pbd_vtx_fetched(uint32_t attr, uint32_t format, const uint8_t *p)
{
    uint32_t type = format & 0xF, n = (format >> 4) & 0xF;
    if (attr >= HLE_VTX_ATTRS || !n)
        return;
    n = n == 7 ? 3 : n > 4 ? 4 : n;
    float a[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    for (uint32_t c = 0; c < n && type != 6; c++) {
        int16_t h;
        memcpy(&h, p + 2 * c, 2);
        switch (type) {
        case 0:
        case 4: a[c] = (float)p[type == 0 && n == 4 && c < 3 ? 2 - c : c] / 255.0f; break;
        case 1: a[c] = h < -32767 ? -1.0f : (float)h / 32767.0f; break;
        case 5: a[c] = (float)h; break;
        default: memcpy(&a[c], p + 4 * c, 4); break;
        }
    }
    if (type == 6) {
        int32_t w;
        memcpy(&w, p, 4);
        a[0] = (float)(w << 21 >> 21) / 1023.0f;
        a[1] = (float)(w << 10 >> 21) / 1023.0f;
        a[2] = (float)(w >> 22) / 511.0f;
    }
    memcpy(g_vx.carry[attr], a, sizeof a);
    g_vx.carry_mask |= 1u << attr;
}

void pbd_vtx_carry_apply(uint32_t mask)
{
    bool changed = false;
    for (uint32_t k = 0, m = mask & g_vx.carry_mask; m; k++, m >>= 1) {
        if (!(m & 1) || !memcmp(g_vx.cur[k], g_vx.carry[k], sizeof g_vx.cur[k]))
            continue;
        memcpy(g_vx.cur[k], g_vx.carry[k], sizeof g_vx.cur[k]);
        changed = true;
    }
    g_vx.carry_mask &= ~mask;
    if (changed)
        g_vx.const_gen++;
}

int pbd_vtx_xf_slot(uint32_t m)
{
    uint32_t row = (m / 16) & 3;
    if (m >= 0x0440 && m <= 0x047F)
        return 4 + (int)(m - 0x440) / 16;
    if (m >= 0x0480 && m <= 0x067F) {
        uint32_t t = (m - 0x480) / 0x40;
        return (int)(8 + row + (t >= 4 ? 4 : 0) + (t & 3) * 8);
    }
    if (m >= 0x0680 && m <= 0x06BF)
        return (int)(m - 0x680) / 16;
    if (m >= 0x06C0 && m <= 0x07BF)
        return (int)(68 + (m - 0x6C0) / 0x40 * 8 + row);
    if (m >= 0x0840 && m <= 0x093F)
        return (int)(64 + (m - 0x840) / 0x40 * 8 + row);
    if (m >= 0x09D0 && m <= 0x09DF)
        return 57;
    if (m >= 0x0A50 && m <= 0x0A5F)
        return 56;
    return -1;
}

static void const_word(uint32_t slot, uint32_t c, uint32_t v)
{
    g_vx.consts[slot][c] = v;
    g_vx.const_gen++;
}

uint32_t pbd_vtx_program_slots(uint32_t start)
{
    uint32_t end = start;
    while (end < HLE_VTX_PROG_SLOTS - 1 && !(g_vx.pmem[end][3] & 1))
        end++;
    return end - start + 1;
}

void pbd_vtx_state_program(uint32_t s)
{
    if (s >= HLE_VTX_PROG_SLOTS)
        return;
    uint32_t steps = pbd_vtx_program_slots(s);
    uint64_t hash = XXH3_64bits(g_vx.pmem[s], (size_t)steps * 16);
    StateProg &e = g_sprog[s];
    if (!e.valid || e.hash != hash) {
        if (e.parsed)
            nv2a_vsh_program_destroy(&e.prog);
        e.parsed = nv2a_vsh_parse_program(&e.prog, &g_vx.pmem[s][0], steps) == 0;
        e.valid = 1;
        e.hash = hash;
        if (!e.parsed) {
            if (nc_log_cap(&g_sprog_bad, 4))
                hle_log(k_tag, "state program at %u: not a program it can run", s);
            return;
        }
    }
    if (!e.parsed)
        return;
    // The program computes on a scratch image; only constants it wrote with new bytes are taken back.
    alignas(16) static float consts[HLE_VTX_CONSTS][4];
    alignas(16) static uint8_t regs[NV2A_VSH_XSS_STATE_BYTES];
    uint8_t written[NV2A_VSH_CONSTS] = {};
    memcpy(consts, g_vx.consts, sizeof consts);
    Nv2aVshExecutionState st;
    nv2a_vsh_emu_initialize_xss_execution_state(&st, regs, &consts[0][0]);
    memcpy(st.input_regs, g_vx.xform_data, 16);
    nv2a_vsh_emu_execute_track_context_writes(&st, &e.prog, written);
    for (uint32_t i = 0; i < HLE_VTX_CONSTS; i++)
        if (written[i] && memcmp(g_vx.consts[i], consts[i], 16) != 0) {
            memcpy(g_vx.consts[i], consts[i], 16);
            g_vx.const_gen++;
        }
}

bool pbd_vtx_method(uint32_t m, uint32_t v)
{
    if (m >= 0x1500 && m <= 0x1AFC && attr_method(m, v))
        return true;
    if (m >= 0x0B00 && m <= 0x0B7C) {
        uint32_t c = (m / 4) & 3;
        if (g_vx.pload < HLE_VTX_PROG_SLOTS) {
            g_vx.pmem[g_vx.pload][c] = v;
            g_vx.prog_gen++;
        }
        if (c == 3)
            g_vx.pload++;
    } else if (m >= 0x0B80 && m <= 0x0BFC) {
        uint32_t c = (m / 4) & 3;
        if (g_vx.cload < HLE_VTX_CONSTS)
            const_word(g_vx.cload, c, v);
        if (c == 3)
            g_vx.cload++;
    } else if (m >= 0x0A20 && m <= 0x0A2C) {
        const_word(59, (m / 4) & 3, v);
    } else if (m >= 0x0440 && m <= 0x0A5C) {
        int slot = pbd_vtx_xf_slot(m);
        if (slot < 0)
            return false;
        if (g_vx.consts[slot][(m / 4) & 3] != v)
            const_word((uint32_t)slot, (m / 4) & 3, v);
    } else if (m >= 0x0AF0 && m <= 0x0AFC) {
        const_word(58, (m / 4) & 3, v);
    } else if (m >= 0x1E80 && m <= 0x1E8C) {
        g_vx.xform_data[(m / 4) & 3] = v;
    } else if (m == 0x1E90) {
        pbd_vtx_state_program(v);
    } else if (m == 0x1E9C) {
        g_vx.pload = v;
    } else if (m == 0x1EA4) {
        g_vx.cload = v;
    } else if (m == 0x17FC) {
        // A begin while a primitive is open changes nothing: the open one keeps its type and its
        // vertices, and the next end draws them all.
        if (v && !g_vx.in_draw) {
            g_vx.in_draw = 1;
            g_vx.prim = v;
            g_vx.ninl = g_vx.nimm = g_vx.nidx = g_vx.nlog = 0;
            if (g_vx.nedge_off) {
                memset(g_vx.edge_off, 0, sizeof g_vx.edge_off);
                g_vx.nedge_off = 0;
            }
        } else if (!v && g_vx.in_draw) {
            g_vx.in_draw = 0;
            pbd_draw();
        }
    } else if (m == 0x1800) {
        if (g_vx.in_draw) {
            add_index(v & 0xFFFF);
            add_index(v >> 16);
        }
    } else if (m == 0x1808) {
        if (g_vx.in_draw)
            add_index(v);
    } else if (m == 0x1810) {
        if (g_vx.in_draw)
            for (uint32_t i = 0, n = (v >> 24) + 1; i < n; i++)
                add_index((v & 0xFFFFFF) + i);
    } else if (m == 0x1818) {
        if (g_vx.in_draw && g_vx.ninl < HLE_PBD_INLINE_CAP)
            g_vx.inl[g_vx.ninl++] = v;
    } else if (m >= 0x147C && m <= 0x14FC) {
        // Polygon stipple: the constants block carries its rows while it is on.
        g_vx.const_gen++;
    } else {
        return false;
    }
    return true;
}

void pbd_vtx_index_pairs(const uint32_t *words, uint32_t count)
{
    if (!g_vx.in_draw)
        return;
    uint32_t room = g_vx.idx_cap - g_vx.nidx, whole = room / 2 < count ? room / 2 : count;
    for (uint32_t i = 0; i < whole; i++) {
        g_vx.idx[g_vx.nidx++] = words[i] & 0xFFFF;
        g_vx.idx[g_vx.nidx++] = words[i] >> 16;
    }
    if (whole < count && g_vx.nidx < g_vx.idx_cap)
        g_vx.idx[g_vx.nidx++] = words[whole] & 0xFFFF;
}

void pbd_vtx_inline(const uint32_t *words, uint32_t count)
{
    if (!g_vx.in_draw)
        return;
    uint32_t room = HLE_PBD_INLINE_CAP - g_vx.ninl, n = room < count ? room : count;
    memcpy(g_vx.inl + g_vx.ninl, words, (size_t)n * 4);
    g_vx.ninl += n;
}
