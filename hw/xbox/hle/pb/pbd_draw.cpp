#include "hw/xbox/hle/pb/pbd_draw.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/draw_prim.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/pb/pbd_const.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_fogcarry.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_tex.h"
#include "hw/xbox/hle/pb/pbd_texrt.h"
#include "hw/xbox/hle/pb/pbd_vbrace.h"
#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "hw/xbox/hle/pb/pbd_wequal.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-pb";

#define KICK_EVERY 256u          // draws between two clock reads of the kick rule
#define KICK_DEFAULT_MS 4u
#define DLOG_EVERY 256u          // records between two reads of the draw-log property
#define DEVICE_STRIDE_MAX 2048u  // the vertex binding stride every Vulkan device takes

struct HlePbdDraw {
    uint32_t draw_mod;           // draws since the last kick check
    uint8_t repack_logged;
    uint64_t records;            // draw records sent
    uint32_t dlog_left;          // draws still to log
    bool dlog_read;              // the property was read once
    char dlog_prop[NC_PROP_VALUE_MAX];   // its value at the last read
    struct {
        uint32_t addr, len;
        uint64_t swap;           // swap count when last copied
        uint8_t twice;           // copied twice in one swap: the game rewrites it between draws
    } recopied;
};

static HlePbdDraw g_dr;          // reset by pbd_draw_reset

void pbd_draw_reset()
{
    g_dr = HlePbdDraw{};
    pbd_vbrace_reset();
}

static uint64_t kick_interval_ns()
{
    static const uint64_t ns = [] {
        const char *e = nc_settings()->morvo_hle_pb_kick_ms;
        return (e ? strtoull(e, nullptr, 10) : KICK_DEFAULT_MS) * 1000000ull;
    }();
    return ns;
}

uint32_t pbd_attr_bytes(uint32_t format)
{
    uint32_t type = format & 0xF, n = (format >> 4) & 0xF;
    if (type == 6)
        return 4;   // packed: one four-byte component
    uint32_t size = type == 0 || type == 4 ? 1 : type == 1 || type == 5 ? 2 : 4;
    return n * size;
}

static uint32_t attr_align(uint32_t format)
{
    uint32_t type = format & 0xF;
    return type == 0 || type == 4 ? 1 : type == 1 || type == 5 || type == 6 ? 2 : 4;
}

// The shading of the next draw: the shade model (0x037C) and the flat-shade convention (0x09FC).
static uint32_t shading(const uint32_t *r)
{
    if (r[0x037C / 4] != 0x1D00)
        return HLE_SHADE_SMOOTH;
    return r[0x09FC / 4] ? HLE_SHADE_FLAT_FIRST : HLE_SHADE_FLAT_LAST;
}

// The vertices of the draw whose edges are left out in line mode, and that are not drawn in point mode
// (edge flag clear): immediate ones each carry the flag they were given, the others share the one in
// force.
static HlePrimHidden hidden_edges(const HlePbdVtx *v, const uint32_t *r, bool *any)
{
    if (v->nimm) {
        *any = v->nedge_off != 0;
        return {v->edge_off, false};
    }
    *any = !r[0x16BC / 4] && hle_kelvin_written(0x16BC);
    return {nullptr, true};
}

// A 16-bit index list of n vertices numbered from 0 into the arena; false on failure.
static bool sequence_indices(HleDrawCmd *cmd, uint32_t prim, uint32_t n, const HlePrimHidden *hidden)
{
    uint32_t shade = shading(pbd_regs());
    uint32_t count = hle_draw_prim_count(prim, shade, n);
    uint8_t *p;
    uint32_t off = count ? hle_draw_arena_alloc16(count * 2 + 4, &p) : HLE_ARENA_NONE;
    if (off == HLE_ARENA_NONE)
        return false;
    count = hle_draw_prim_indices(prim, shade, nullptr, n, 0, (uint16_t *)p, hidden);
    cmd->count = count;
    cmd->index_off = off;
    return true;
}

static bool draw_immediate(HleDrawCmd *cmd, const HlePbdVtx *v, uint32_t prim, const HlePrimHidden *hidden)
{
    uint8_t *p;
    uint32_t off = hle_draw_arena_alloc(v->nimm * HLE_VTX_IMM_BYTES, &p);
    if (off == HLE_ARENA_NONE || !sequence_indices(cmd, prim, v->nimm, hidden))
        return false;
    memcpy(p, v->imm, (size_t)v->nimm * HLE_VTX_IMM_BYTES);
    cmd->nbind = 1;
    cmd->bind_off[0] = off;
    cmd->bind_stride[0] = HLE_VTX_IMM_BYTES;
    for (uint32_t k = 0; k < HLE_VTX_ATTRS; k++)
        cmd->attr[k] = (16 * k) << 16 | 0x42;   // four floats each
    return true;
}

static bool draw_inline(HleDrawCmd *cmd, const HlePbdVtx *v, const uint32_t *r, uint32_t prim,
                        const HlePrimHidden *hidden)
{
    uint32_t u = 0;
    for (uint32_t k = 0; k < HLE_VTX_ATTRS; k++) {
        uint32_t f = r[0x1760 / 4 + k] & 0xFF;
        if (!(f >> 4))
            continue;
        cmd->attr[k] = u << 16 | f;
        u += (pbd_attr_bytes(f) + 3) & ~3u;
    }
    uint32_t n = u ? (uint32_t)((uint64_t)v->ninl * 4 / u) : 0;
    if (!n || n > 65535)
        return false;
    uint8_t *p;
    uint32_t off = hle_draw_arena_alloc(n * u, &p);
    if (off == HLE_ARENA_NONE || !sequence_indices(cmd, prim, n, hidden))
        return false;
    memcpy(p, v->inl, (size_t)n * u);
    cmd->nbind = 1;
    cmd->bind_off[0] = off;
    cmd->bind_stride[0] = u;
    return true;
}

struct Binding {
    uint32_t start, stride, extent;
};

// Lays the binding's attributes out one after the other, each aligned for its type, for a driver that
// can't fetch misaligned attributes; the vertices are copied into the arena. False on no space.
static bool repack(HleDrawCmd *cmd, uint32_t b, const Binding &bd, const uint8_t *src, uint32_t nv)
{
    uint32_t ks[HLE_VTX_ATTRS], nk = 0;
    for (uint32_t k = 0; k < HLE_VTX_ATTRS; k++)
        if ((cmd->attr[k] & 0xFF) >> 4 && hle_draw_attr_binding(cmd->attr[k]) == b)
            ks[nk++] = k;
    std::stable_sort(ks, ks + nk, [&](uint32_t a, uint32_t c) {
        return hle_draw_attr_offset(cmd->attr[a]) < hle_draw_attr_offset(cmd->attr[c]);
    });
    uint32_t at[HLE_VTX_ATTRS], size = 0;
    for (uint32_t i = 0; i < nk; i++) {
        uint32_t f = cmd->attr[ks[i]] & 0xFF, a = attr_align(f);
        size = (size + a - 1) / a * a;
        at[i] = size;
        size += pbd_attr_bytes(f);
    }
    uint32_t stride = bd.stride ? (size + 3) & ~3u : 0;
    uint64_t bytes = bd.stride ? (uint64_t)stride * nv : size;
    uint8_t *p;
    uint32_t off = bytes <= 0xFFFFFFFFu ? hle_draw_arena_alloc((uint32_t)bytes, &p) : HLE_ARENA_NONE;
    if (off == HLE_ARENA_NONE)
        return false;
    uint32_t copies = bd.stride ? nv : 1;
    for (uint32_t i = 0; i < nk; i++) {
        uint32_t a = cmd->attr[ks[i]], o = hle_draw_attr_offset(a), n = pbd_attr_bytes(a & 0xFF);
        for (uint32_t j = 0; j < copies; j++)
            memcpy(p + (size_t)j * stride + at[i], src + (size_t)j * bd.stride + o, n);
        cmd->attr[ks[i]] = at[i] << 16 | (a & 0xFFFF);
    }
    if (!g_dr.repack_logged) {
        g_dr.repack_logged = 1;
        hle_log(k_tag, "vb_align: a binding of stride %u at %08x copied with its attributes aligned (stride %u)",
                bd.stride, bd.start, stride);
    }
    cmd->bind_off[b] = off;
    cmd->bind_stride[b] = stride;
    return true;
}

// A range copied twice within one swap is vertex data the game rewrites between draws: the barrier is
// told which bytes were copied, so a game write there first lets the decoder catch up.
static void recopied(uint32_t addr, uint32_t len)
{
    auto &r = g_dr.recopied;
    uint64_t swap = hle_pbd_swap_counts().swaps;
    if (r.addr == addr && r.len == len) {
        if (r.swap == swap)
            r.twice = 1;
        r.swap = swap;
        if (r.twice)
            hle_barrier_arm_copied(addr, len);
        return;
    }
    r = {addr, len, swap, 0};
}

static bool misaligned(const HleDrawCmd *cmd, uint32_t b, uint64_t range_start, uint32_t stride)
{
    for (uint32_t k = 0; k < HLE_VTX_ATTRS; k++) {
        uint32_t a = cmd->attr[k];
        if ((a & 0xFF) >> 4 && hle_draw_attr_binding(a) == b &&
            ((stride | (range_start + hle_draw_attr_offset(a))) & (attr_align(a & 0xFF) - 1)))
            return true;
    }
    return false;
}

// Vertex arrays read through the index list. Returns the skip reason, or -1 when the record is built.
static int draw_arrays(HleDrawCmd *cmd, HlePbdVtx *v, const uint32_t *r, uint32_t prim, const HlePrimHidden *hidden)
{
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (uint32_t i = 0; i < v->nidx; i++) {
        lo = std::min(lo, v->idx[i]);
        hi = std::max(hi, v->idx[i]);
    }
    if (hi - lo > 0xFFFE)
        return PBD_SKIP_ARRAYS_SPAN;
    uint32_t nv = hi - lo + 1;

    // Enabled attributes by array offset, ties in attribute order, grouped into bindings.
    uint32_t ks[HLE_VTX_ATTRS], nk = 0;
    for (uint32_t k = 0; k < HLE_VTX_ATTRS; k++)
        if ((r[0x1760 / 4 + k] >> 4) & 0xF)
            ks[nk++] = k;
    auto offset_of = [&](uint32_t k) { return r[0x1720 / 4 + k] & 0x7FFFFFFFu; };
    std::stable_sort(ks, ks + nk, [&](uint32_t a, uint32_t b) { return offset_of(a) < offset_of(b); });
    Binding bd[HLE_DRAW_BINDINGS];
    uint32_t nb = 0;
    for (uint32_t i = 0; i < nk; i++) {
        uint32_t k = ks[i], fmt = r[0x1760 / 4 + k], stride = fmt >> 8, off = offset_of(k), b = 0;
        while (b < nb && !(stride && bd[b].stride == stride && off - bd[b].start < stride &&
                           off - bd[b].start <= 0xFFFF))
            b++;
        if (b == nb)
            bd[nb++] = Binding{off, stride, 0};
        uint32_t rel = off - bd[b].start;
        cmd->attr[k] = rel << 16 | b << 8 | (fmt & 0xFF);
        bd[b].extent = std::max(bd[b].extent, rel + pbd_attr_bytes(fmt & 0xFF));
    }
    cmd->nbind = nb;

    bool vb_align = g_hle_quirks.load(std::memory_order_relaxed) & HLE_Q_VB_ALIGN;
    for (uint32_t b = 0; b < nb; b++) {
        // Guest ranges in 64 bits: an array whose vertices would reach past 4 GiB is outside RAM.
        uint64_t extent = bd[b].extent ? bd[b].extent : 1;
        uint64_t start = bd[b].start + (uint64_t)lo * bd[b].stride;
        uint64_t len = bd[b].stride ? (uint64_t)bd[b].stride * (nv - 1) + extent : extent;
        if (start + len <= 0x100000000ull)
            coh_pend_wait((uint32_t)start, (uint32_t)len);   // a queued guest copy may still write them
        uint8_t *src = start + len <= 0x100000000ull ? hle_pa_ptr((uint32_t)start, (uint32_t)len) : nullptr;
        if (!src)
            return PBD_SKIP_ARRAYS_ARENA;
        // A stride past what every device fetches (the format's stride field has 24 bits) is packed too.
        if ((vb_align && misaligned(cmd, b, start, bd[b].stride)) || bd[b].stride > DEVICE_STRIDE_MAX) {
            if (!repack(cmd, b, bd[b], src, nv))
                return PBD_SKIP_ARRAYS_ARENA;
        } else {
            uint8_t *p;
            uint32_t off = hle_draw_arena_alloc((uint32_t)len, &p);
            if (off == HLE_ARENA_NONE)
                return PBD_SKIP_ARRAYS_ARENA;
            memcpy(p, src, len);
            cmd->bind_off[b] = off;
            cmd->bind_stride[b] = bd[b].stride;
            if (pbd_vbrace_on()) {
                uint32_t a0 = cmd->attr[0];
                bool pos = (a0 & 0xFF) >> 4 && hle_draw_attr_binding(a0) == b;
                pbd_vbrace_copied((uint32_t)start, (uint32_t)len, p, bd[b].stride,
                                  pos ? (int32_t)hle_draw_attr_offset(a0) : -1);
            }
        }
        pbd_count(PBD_COPIED);
        recopied((uint32_t)start, (uint32_t)len);
    }

    uint32_t shade = shading(r);
    bool listed = hle_draw_prim_listed(prim, shade);
    bool seq = nv == v->nidx && !listed;
    for (uint32_t i = 0; seq && i < v->nidx; i++)
        seq = v->idx[i] == lo + i;
    if (seq) {
        cmd->count = v->nidx;
        cmd->index_off = HLE_DRAW_NO_INDEX;
        pbd_count(PBD_SEQUENTIAL);
        return -1;
    }
    uint32_t count = hle_draw_prim_count(prim, shade, v->nidx);
    uint8_t *p;
    uint32_t off = count ? hle_draw_arena_alloc16(count * 2 + 4, &p) : HLE_ARENA_NONE;
    if (off == HLE_ARENA_NONE)
        return PBD_SKIP_ARRAYS_ARENA2;
    uint16_t *dst = (uint16_t *)p;
    if (listed) {
        for (uint32_t i = 0; i < v->nidx; i++)
            v->scratch[i] = (uint16_t)(v->idx[i] - lo);
        count = hle_draw_prim_indices(prim, shade, v->scratch, v->nidx, 0, dst, hidden);
    } else {
        for (uint32_t i = 0; i < v->nidx; i++)
            dst[i] = (uint16_t)(v->idx[i] - lo);
    }
    cmd->count = count;
    cmd->index_off = off;
    return -1;
}

// The attributes a draw read from memory (the fetched mask) keep its last vertex's values for later draws
// that don't read them.
static void carry_over(const HlePbdVtx *v, const uint32_t *r, uint32_t fetched)
{
    uint32_t at[HLE_VTX_ATTRS], size = 0;
    for (uint32_t m = fetched, k = 0; m; m >>= 1, k++)
        if (m & 1) {
            at[k] = size;
            size += (pbd_attr_bytes(r[0x1760 / 4 + k] & 0xFF) + 3) & ~3u;   // inline words: attributes in order
        }
    uint32_t n = v->ninl && size ? (uint32_t)((uint64_t)v->ninl * 4 / size) : 0;
    for (uint32_t m = fetched, k = 0; m; m >>= 1, k++) {
        if (!(m & 1))
            continue;
        uint32_t fmt = r[0x1760 / 4 + k], bytes = pbd_attr_bytes(fmt & 0xFF);
        const uint8_t *p = nullptr;
        if (n) {
            p = (const uint8_t *)v->inl + (size_t)(n - 1) * size + at[k];
        } else if (!v->ninl && v->nidx) {
            uint64_t a = (r[0x1720 / 4 + k] & 0x7FFFFFFFu) + (uint64_t)v->idx[v->nidx - 1] * (fmt >> 8);
            p = a + bytes <= 0x100000000ull ? hle_pa_ptr((uint32_t)a, bytes) : nullptr;
        }
        if (p)
            pbd_vtx_fetched(k, fmt & 0xFF, p);
    }
}

static float depth_scale(const uint32_t *r)
{
    bool z16 = ((r[0x0208 / 4] >> 4) & 0xF) == 1, z24 = ((r[0x0208 / 4] >> 4) & 0xF) == 2;
    if (!(r[0x0290 / 4] & 0x1000))
        return z16 ? 1.0f / 65536.0f : 1.0f / 16777216.0f;
    return hle_zfloat_scale(z24);
}

// Texture stages: the surface each samples, disabled when control 0 bit 30 is clear, linear by the
// format table, and the channel order of a reordered format reading a target.
static void stages(HleDrawCmd *cmd, const uint32_t *r)
{
    for (uint32_t s = 0; s < HLE_DRAW_STAGES; s++) {
        bool disabled, linear;
        cmd->textures[s] = pbd_texture((int)s, &disabled, &linear);
        cmd->stage_flags |= (uint64_t)disabled << s | (uint64_t)linear << (32 + s);
        if (linear)
            cmd->image_rects[s] = r[(0x1B1C + 0x40 * s) / 4];
        cmd->channel_orders |= pbd_texrt_order(r[(0x1B04 + 0x40 * s) / 4], cmd->textures[s]) << (2 * s);
        cmd->channel_orders |= (uint32_t)pbd_texrt_xalpha(r[(0x1B04 + 0x40 * s) / 4], cmd->textures[s]) << (8 + s);
    }
}

bool pbd_draw_log_armed()
{
    return g_dr.dlog_left != 0;
}

// The draw log: "debug.morvo.pbdraws" read every 256th record arms it for that many draws when its
// value changes (the first reading is only remembered); each armed draw logs its record and state.
static void draw_log(const HleDrawCmd *cmd, const uint32_t *r)
{
    if (g_dr.records++ % DLOG_EVERY == 0) {
        char v[NC_PROP_VALUE_MAX];
        hle_prop_get("debug.morvo.pbdraws", v);
        if (strcmp(v, g_dr.dlog_prop) != 0) {
            if (g_dr.dlog_read && v[0])
                g_dr.dlog_left = (uint32_t)strtoul(v, nullptr, 10);
            memcpy(g_dr.dlog_prop, v, sizeof v);
        }
        g_dr.dlog_read = true;
    }
    if (!g_dr.dlog_left)
        return;
    g_dr.dlog_left--;
    char st[HLE_DRAW_STAGES * 96];
    size_t n = 0;
    st[0] = 0;
    for (uint32_t s = 0; s < HLE_DRAW_STAGES; s++) {
        const uint32_t *t = r + (0x1B00 + 0x40 * s) / 4;
        if (!t[0x0C / 4] && !t[0x04 / 4])
            continue;
        n += (size_t)snprintf(st + n, sizeof st - n, " t%u=%u%s[%08x f%08x c0 %08x c1 %08x r %08x a %08x b %08x]", s,
                              cmd->textures[s], (cmd->stage_flags >> s & 1) ? "(off)" : "", t[0], t[0x04 / 4],
                              t[0x0C / 4], t[0x10 / 4], t[0x14 / 4], t[0x08 / 4], t[0x24 / 4]);
        if (n >= sizeof st)
            break;
    }
    const HlePbdTargets *tg = pbd_targets();
    hle_log(k_tag,
            "draw %llu: %s prim %u count %u rt %u ds %u nbind %u stride %u surf [f%08x c%08x z%08x p%08x clip "
            "%08x %08x mask %08x] f0 %08x %08x %08x %08x n %08x at %x/%x/%x bl %x/%08x z %x/%x/%x po %x %08x %08x "
            "skin %x va01 %08x %08x zclip %08x %08x zmm %x%s",
            (unsigned long long)g_dr.records - 1, (r[0x1E94 / 4] & 3) == 2 ? "prog" : "ff", pbd_vtx()->prim,
            cmd->count, tg->colour, tg->depth, cmd->nbind, cmd->bind_stride[0], r[0x0208 / 4], r[0x0210 / 4],
            r[0x0214 / 4], r[0x020C / 4], r[0x0200 / 4], r[0x0204 / 4], r[0x0358 / 4], r[0x1760 / 4],
            r[0x1764 / 4], r[0x1768 / 4], r[0x176C / 4], r[0x03A4 / 4], r[0x0300 / 4], r[0x033C / 4],
            r[0x0340 / 4], r[0x0304 / 4], r[0x0344 / 4] << 16 | (r[0x0348 / 4] & 0xFFFF), r[0x030C / 4],
            r[0x0354 / 4], r[0x035C / 4], r[0x037C / 4], r[0x0384 / 4], r[0x0388 / 4], r[0x0328 / 4],
            r[0x1720 / 4], r[0x1724 / 4], r[0x0394 / 4], r[0x0398 / 4], r[0x0290 / 4], st);
}

static void emit(HleDrawCmd *cmd)
{
    // A slow GPU on demand: the draw, its texels among them, is taken that much later.
    if (int64_t lag_ms = nc_settings()->morvo_hle_pb_draw_lag; lag_ms > 0)
        nc_usleep((uint64_t)lag_ms * 1000);
    const uint32_t *r = pbd_regs();
    if (!pbd_const_block(&cmd->consts_off)) {
        pbd_skip(PBD_SKIP_EMIT_ARENA);
        return;
    }
    const HlePbdTargets *t = pbd_targets();
    pbd_alias_sync_due(pbd_surf(t->colour));
    pbd_coh_before_write(pbd_surf(t->colour), false);
    if (t->colour)
        pbd_content_changed(pbd_surf(t->colour));
    if (t->depth && (r[0x030C / 4] || r[0x032C / 4]))
        pbd_coh_before_depth(pbd_surf(t->depth), false);
    bool depth_writes = (r[0x030C / 4] && r[0x035C / 4]) || (r[0x032C / 4] && (r[0x0360 / 4] & 0xFF));
    if (t->depth && depth_writes)
        pbd_content_changed(pbd_surf(t->depth));
    stages(cmd, r);
    pbd_const_state(std::max(1u, t->aa_x), std::max(1u, t->aa_y));
    cmd->program_hash = pbd_const_program();
    cmd->light = pbd_const_lit_program(r) ? HLE_DRAW_LIT_PROGRAM : 0;
    cmd->depth_scale = depth_scale(r);
    cmd->ff_consts = -1;
    draw_log(cmd, r);
    uint8_t *p = pbd_ring(op_draw, sizeof(HleDrawCmd));
    if (!p)
        return;
    memcpy(p, cmd, sizeof *cmd);
    hle_fe_commit();
    coh_drawn(pbd_surf(t->colour));
    if (t->depth && depth_writes)
        coh_drawn(pbd_surf(t->depth));
    pbd_count(PBD_DRAW);
    if ((r[0x1E94 / 4] & 3) != 2)
        pbd_count(PBD_FF_DRAW);
    if (++g_dr.draw_mod >= KICK_EVERY) {
        g_dr.draw_mod = 0;
        if (pbd_kick_due(kick_interval_ns()))
            pbd_submit();
    }
}

// The type a begin's primitive is drawn as under the front faces' polygon mode (it stands for both);
// flat quads through the geometry stage where the device has one.
static uint32_t drawn_type(uint32_t prim, const uint32_t *r, bool hidden)
{
    uint32_t type = hle_draw_prim_filled(prim, r[0x038C / 4], r[0x0308 / 4] != 0, hidden);
    if ((type == HLE_PRIM_QUADS || type == HLE_PRIM_QUAD_STRIP) && shading(r) != HLE_SHADE_SMOOTH &&
        g_hle_render_caps.gs)
        type |= HLE_PRIM_LAST_FLAT;
    return type;
}

void pbd_draw()
{
    HlePbdVtx *v = pbd_vtx();
    const uint32_t *r = pbd_regs();
    pbd_sync_rt();
    const HlePbdTargets *t = pbd_targets();
    if (!t->colour && !t->depth) {
        pbd_skip(PBD_SKIP_NO_TARGET);
        if (g_dr.dlog_left)
            hle_log(k_tag, "skipped draw: no target (surface format %08x colour %08x zeta %08x pitch %08x clip %08x %08x)",
                    r[0x0208 / 4], r[0x0210 / 4], r[0x0214 / 4], r[0x020C / 4], r[0x0200 / 4], r[0x0204 / 4]);
        return;
    }
    if (!v->nidx && !v->nimm && !v->ninl) {
        pbd_skip(PBD_SKIP_EMPTY);
        if (g_dr.dlog_left) {
            char methods[160];
            size_t n = 0;
            methods[0] = 0;
            for (uint32_t i = 0; i < v->nlog && n + 10 <= 148; i++)
                n += (size_t)snprintf(methods + n, sizeof methods - n, " %04x:%04x", v->method_log[i] >> 16,
                                      v->method_log[i] & 0xFFFF);
            hle_log(k_tag, "skipped draw: no vertices (prim %u, methods%s)", v->prim, methods);
        }
        return;
    }
    rt_first_land(false);
    HleDrawCmd cmd{};
    int skip = -1;
    pbd_arena_hold(hle_res_upload_arena().arena);
    bool any_hidden;
    HlePrimHidden hidden = hidden_edges(v, r, &any_hidden);
    // Only triangles, quads and polygons have edge flags.
    any_hidden &= v->prim == 5 || v->prim == HLE_PRIM_QUADS || v->prim == HLE_PRIM_POLYGON;
    uint32_t prim = drawn_type(v->prim, r, any_hidden);
    const HlePrimHidden *hide = any_hidden && (prim & (HLE_PRIM_EDGES | HLE_PRIM_OUTLINE)) ? &hidden : nullptr;
    if (v->nimm) {
        if (!draw_immediate(&cmd, v, prim, hide))
            skip = PBD_SKIP_IMM_ARENA;
    } else if (v->ninl) {
        if (!draw_inline(&cmd, v, r, prim, hide))
            skip = PBD_SKIP_INLINE_ARENA;
    } else {
        skip = draw_arrays(&cmd, v, r, prim, hide);
    }
    if (skip < 0) {
        cmd.topology = hle_draw_prim_topology(prim, shading(r));
        cmd.edges = (prim & HLE_PRIM_OUTLINE) != 0;
        cmd.quads = prim == HLE_PRIM_QUADS && cmd.topology == 3;   // smooth quads as a triangle list
        bool textured = false;
        for (uint32_t s = 0; s < HLE_DRAW_STAGES; s++)
            textured |= (r[(0x1B0C + 0x40 * s) / 4] >> 30) & 1;
        cmd.w_apart = textured && pbd_wequal_none(&cmd, r);
        uint32_t fetched = 0;
        for (uint32_t k = 0; k < HLE_VTX_ATTRS && !v->nimm; k++)
            fetched |= (uint32_t)(((r[0x1760 / 4 + k] >> 4) & 0xF) != 0) << k;
        pbd_vtx_carry_apply(~fetched);
        uint32_t bands = pbd_window_bands();
        for (uint32_t b = 0; b < bands; b++) {
            pbd_window_band(b);
            emit(&cmd);
        }
        if (bands)
            pbd_window_band(bands);
        else
            emit(&cmd);
        carry_over(v, r, fetched);
        pbd_fogcarry_drawn(r, v, fetched);
    } else {
        pbd_skip((uint32_t)skip);
    }
    pbd_arena_hold(nullptr);
}
