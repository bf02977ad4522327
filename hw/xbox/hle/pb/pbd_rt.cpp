#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_clear.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_state.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-pb";

#define VIEW_KEY_WORDS 19u   // clip x, clip y, window-clip type and the 16 window-clip words

// Kelvin registers read here.
enum : uint32_t {
    K_COLOR_DMA = 0x0194,
    K_ZETA_DMA = 0x0198,
    K_CLIP_H = 0x0200,
    K_CLIP_V = 0x0204,
    K_SURF_FORMAT = 0x0208,
    K_SURF_PITCH = 0x020C,
    K_COLOR_ADDR = 0x0210,
    K_ZETA_ADDR = 0x0214,
    K_CONTROL = 0x0290,
    K_WINDOW_TYPE = 0x02B4,
    K_WINDOW_H = 0x02C0,
    K_WINDOW_V = 0x02E0,
};

static struct {
    HlePbdSurf surf[HLE_PBD_SURFS];
    uint32_t count;
    uint32_t next_id;
    uint32_t last_created;
    HlePbdTargets t;
    uint64_t bind_gen;
    uint64_t write_seq;
    uint8_t rt_dirty;
    uint8_t alias_due;                        // the next write into the colour target looks for aliases
    uint32_t modes_seen;
    uint8_t view_valid;
    uint32_t view_key[VIEW_KEY_WORDS];
    HleViewportCmd view;                      // the last viewport sent
    uint32_t nbands;                          // its exclusive-window bands (0: none)
    int32_t band[HLE_PBD_BANDS][4];
    uint8_t dev_ready, disp_moded;
    uint32_t disp_w, disp_h;
    uint32_t created;
} g_rt;

static uint32_t reg(uint32_t m)
{
    return hle_pbd_reg(m);
}

void pbd_rt_reset()
{
    memset(&g_rt, 0, sizeof g_rt);
    g_rt.next_id = 1;
    g_rt.rt_dirty = 1;
}

uint32_t pbd_new_id()
{
    return g_rt.next_id++;
}

void pbd_rt_dirty()
{
    g_rt.rt_dirty = 1;
}

HlePbdSurf *pbd_surf(uint32_t id)
{
    if (!id)
        return nullptr;
    for (uint32_t i = 0; i < g_rt.count; i++)
        if (g_rt.surf[i].def.id == id)
            return &g_rt.surf[i];
    return nullptr;
}

HlePbdSurf *pbd_surf_index(uint32_t i)
{
    return i < g_rt.count ? &g_rt.surf[i] : nullptr;
}

HlePbdSurf *pbd_surf_at(uint32_t addr)
{
    HlePbdSurf *best = nullptr;
    for (uint32_t i = 0; i < g_rt.count; i++) {
        HlePbdSurf *s = &g_rt.surf[i];
        const HleFmtInfo *f = hle_fmt_info(s->def.format);
        if (s->texture || s->def.addr != (addr & 0x0FFFFFFF) || (f && (f->flags & HLE_FMT_DEPTH)))
            continue;
        if (!best || s->bind_stamp > best->bind_stamp)
            best = s;
    }
    return best;
}

void pbd_content_changed(HlePbdSurf *s)
{
    if (!s)
        return;
    s->content_seq = ++g_rt.write_seq;
    if (s->def.id != g_rt.t.colour && s->def.id != g_rt.t.depth)
        g_rt.alias_due = 1;
}

// Bytes per texel of a pitched colour target of a plain format, 0 for any other surface.
static uint32_t alias_bytes(const HlePbdSurf *s)
{
    return s && s->def.id && s->def.pitch && pbd_coh_plain(s) ? hle_fmt_info(s->def.format)->bits / 8 : 0;
}

// The rectangles of o's texels that lie in t's memory as t's texels (up to two: a row of o may run into
// t's next row), and where each lands in t; their count. Both have t's pitch and b bytes a texel.
static uint32_t alias_rects(const HlePbdSurf *o, const HlePbdSurf *t, uint32_t b, int32_t r[2][4], int32_t at[2][2])
{
    int64_t p = t->def.pitch, row = p / b, d = (int64_t)o->def.addr - (int64_t)t->def.addr;
    int64_t dy = d >= 0 ? d / p : -((-d + p - 1) / p), rem = d - dy * p, dx = rem / b;
    if (rem % b)
        return 0;
    uint32_t n = 0;
    // Columns of o before the pitch row's end land at (x + dx, y + dy); the rest at (x + dx - row, y + dy + 1).
    for (int k = 0; k < 2; k++) {
        int64_t ox0 = k ? std::max<int64_t>(0, row - dx) : 0, ox1 = k ? o->def.width : std::min<int64_t>(o->def.width, row - dx);
        int64_t sx = k ? dx - row : dx, sy = k ? dy + 1 : dy;
        ox1 = std::min<int64_t>(ox1, (int64_t)t->def.width - sx);
        ox0 = std::max<int64_t>(ox0, -sx);
        int64_t oy0 = std::max<int64_t>(0, -sy), oy1 = std::min<int64_t>(o->def.height, (int64_t)t->def.height - sy);
        if (ox0 >= ox1 || oy0 >= oy1)
            continue;
        r[n][0] = (int32_t)ox0;
        r[n][1] = (int32_t)oy0;
        r[n][2] = (int32_t)ox1;
        r[n][3] = (int32_t)oy1;
        at[n][0] = (int32_t)(ox0 + sx);
        at[n][1] = (int32_t)(oy0 + sy);
        n++;
    }
    return n;
}

// Targets of another texel size over t's memory that were written since `after`: their bytes reach t
// only through memory. False also where landing t would put its older image back over one of them that
// already landed.
static bool other_sizes_since(const HlePbdSurf *t, uint32_t b, uint64_t after)
{
    bool any = false;
    for (uint32_t i = 0; i < g_rt.count; i++) {
        const HlePbdSurf *o = &g_rt.surf[i];
        uint32_t ob = alias_bytes(o);
        if (o == t || !ob || ob == b || o->content_seq <= after)
            continue;
        uint64_t lo = std::max(o->def.addr, t->def.addr);
        uint64_t hi = std::min((uint64_t)o->def.addr + coh_bytes(o), (uint64_t)t->def.addr + coh_bytes(t));
        if (lo >= hi)
            continue;
        bool o_landed = o->content_seq <= o->coh.landed_seq;
        if (o_landed && t->coh.landed_seq < t->content_seq && t->content_seq < o->content_seq)
            return false;
        any = true;
    }
    return any;
}

void pbd_alias_sync(HlePbdSurf *t, bool whole)
{
    uint32_t b = alias_bytes(t);
    if (!b)
        return;
    uint64_t after = t->coh.alias_seq;
    // Unless this write replaces it whole, what targets of other texel sizes drew over its memory lands
    // there after its own image, and its image takes the memory back (same-size ones included, in order).
    if (!whole && other_sizes_since(t, b, after)) {
        // Each costs a wait for the GPU: logged, so a title that does it every frame shows.
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 4))
            hle_log(k_tag, "surface %u (%08x, %u-byte pixels): targets of another pixel size drew over its memory; "
                    "it takes them from memory (first 4 logged)", t->def.id, t->def.addr, b);
        coh_take_memory(t);
        pbd_content_changed(t);
        t->coh.landed_seq = t->content_seq;
        t->coh.alias_seq = g_rt.write_seq;
        return;
    }
    bool copied = false;
    for (;;) {
        HlePbdSurf *pick = nullptr;
        for (uint32_t i = 0; i < g_rt.count; i++) {
            HlePbdSurf *o = &g_rt.surf[i];
            if (o == t || o->content_seq <= after || o->def.pitch != t->def.pitch || alias_bytes(o) != b)
                continue;
            uint64_t lo = std::max(o->def.addr, t->def.addr);
            uint64_t hi = std::min((uint64_t)o->def.addr + coh_bytes(o), (uint64_t)t->def.addr + coh_bytes(t));
            if (lo < hi && (!pick || o->content_seq < pick->content_seq))
                pick = o;
        }
        if (!pick)
            break;
        after = pick->content_seq;
        int32_t r[2][4], at[2][2];
        uint32_t n = alias_rects(pick, t, b, r, at);
        // An image older than what the CPU wrote into its memory has nothing to give.
        if (!n || coh_mem_newer(pick))
            continue;
        if (!copied)
            coh_first_write(t, false);
        if (!coh_tracked(pick))
            rt_cpu_upload(pick->def.id, true);
        for (uint32_t k = 0; k < n; k++)
            pbd_copy_surface(pick->def.id, t->def.id, false, r[k][0], r[k][1], r[k][2], r[k][3], at[k][0], at[k][1]);
        copied = true;
    }
    if (copied) {
        pbd_content_changed(t);
        coh_drawn(t);
    }
    t->coh.alias_seq = g_rt.write_seq;
}

void pbd_alias_sync_due(HlePbdSurf *t, bool whole)
{
    if (!g_rt.alias_due)
        return;
    g_rt.alias_due = 0;
    pbd_alias_sync(t, whole);
}

uint64_t pbd_write_seq()
{
    return g_rt.write_seq;
}

const HlePbdTargets *pbd_targets()
{
    return &g_rt.t;
}

bool pbd_dev_ready()
{
    return g_rt.dev_ready;
}

void pbd_display(uint32_t *width, uint32_t *height, bool *moded)
{
    *width = g_rt.disp_w;
    *height = g_rt.disp_h;
    *moded = g_rt.disp_moded;
}

uint32_t pbd_surface_count()
{
    return g_rt.count;
}

HlePbdSurf *pbd_surf_nth(uint32_t i)
{
    return i < g_rt.count ? &g_rt.surf[i] : nullptr;
}

uint64_t pbd_bind_gen()
{
    return g_rt.bind_gen;
}

// Bytes per texel of a format code; 0 for one the table does not list or of fewer than 8 bits.
static uint32_t texel_bytes(uint32_t code)
{
    const HleFmtInfo *f = hle_fmt_info(code);
    return f && f->bits >= 8 ? f->bits / 8u : 0;
}

// The smallest tile pitch that holds bytes; 0 above 16384.
static uint32_t tile_pitch(uint32_t bytes)
{
    static const uint32_t k_tiles[] = {512,  768,  1024, 1280,  1536,  1792,  2048,  2560,  3072, 3584,
                                       4096, 5120, 6144, 7168, 8192, 10240, 12288, 14336, 16384};
    for (uint32_t t : k_tiles)
        if (t >= bytes)
            return t;
    return 0;
}

bool pbd_mode_size(uint32_t height_hint, uint32_t *width, uint32_t *height, uint32_t *modes)
{
    uint32_t pitch, format, hz;
    *modes = hle_pb_display_mode_get(&pitch, &format, &hz);
    const HleFmtInfo *f = hle_fmt_info(format);
    if (!pitch || !f || (f->flags & (HLE_FMT_COMPRESSED | HLE_FMT_DEPTH)) || f->bits < 8)
        return false;
    uint32_t b = f->bits / 8u;
    for (uint32_t w : {640u, 720u, 1280u, 1920u}) {
        if (pitch != w * b && pitch != tile_pitch(w * b))
            continue;
        *width = w;
        if (w == 1280)
            *height = 720;
        else if (w == 1920)
            *height = 1080;
        else if (height_hint == 480 || height_hint == 576)
            *height = height_hint;
        else if (height_hint == 960 || height_hint == 1152)
            *height = height_hint / 2;
        else
            *height = hz == 50 ? 576 : 480;
        return true;
    }
    return false;
}

static uint8_t *ring(uint16_t op, uint32_t length)
{
    return pbd_ring(op, length);
}

void pbd_display_size(uint32_t width, uint32_t height)
{
    if (HleDeviceCmd *c = (HleDeviceCmd *)ring(op_display_size, sizeof(HleDeviceCmd))) {
        c->width = width;
        c->height = height;
    }
    g_rt.disp_w = width;
    g_rt.disp_h = height;
}

void pbd_device(uint32_t width, uint32_t height)
{
    if (g_rt.dev_ready)
        return;
    uint32_t w, h, modes, sw, sh;
    bool smoded;
    bool saved = pbd_saved_display(&sw, &sh, &smoded);
    g_rt.disp_moded = pbd_mode_size(saved ? sh : height, &w, &h, &modes);
    if (!g_rt.disp_moded) {
        w = saved ? sw : width;
        h = saved ? sh : height;
        g_rt.disp_moded = saved && smoded;
    }
    pbd_saved_display_used();
    if (HleDeviceCmd *c = (HleDeviceCmd *)ring(op_device, sizeof(HleDeviceCmd))) {
        c->width = w;
        c->height = h;
    }
    g_rt.dev_ready = 1;
    g_rt.disp_w = w;
    g_rt.disp_h = h;
    hle_log(k_tag, "device %ux%u", w, h);
}

static bool tile_width_on()
{
    static const bool s_on = [] {
        const char *e = nc_settings()->morvo_hle_pb_tilew;
        return !(e && strcmp(e, "0") == 0);
    }();
    return s_on;
}

void pbd_linear_size(uint32_t pitch, uint32_t format, uint32_t aa_x, uint32_t aa_y, uint32_t *width,
                     uint32_t *height)
{
    uint32_t b = texel_bytes(format);
    if (!b)
        return;
    uint32_t p = pitch / b < HLE_PBD_SURF_MAX ? pitch / b : HLE_PBD_SURF_MAX;
    if (p < *width)
        return;
    uint32_t w = *width, m = aa_x * g_rt.disp_w;
    bool tiles = tile_width_on();
    if (!g_rt.disp_w) {
        *width = p;
    } else if (tiles && aa_y == 1 && m && w <= m && m < p && pitch == tile_pitch(m * b)) {
        *width = m;
        *height = *height > g_rt.disp_h ? *height : g_rt.disp_h;
    } else if (tiles && aa_x >= 2 && w <= g_rt.disp_w && g_rt.disp_w < p && pitch == tile_pitch(g_rt.disp_w * b)) {
        *width = g_rt.disp_w;
        *height = *height > g_rt.disp_h ? *height : g_rt.disp_h;
    } else {
        *width = p;
        if (aa_y == 1 && p == m)
            *height = *height > g_rt.disp_h ? *height : g_rt.disp_h;
    }
}

static HlePbdSurf *find(uint32_t addr, uint32_t format, uint32_t pitch, uint32_t width, uint32_t height)
{
    HlePbdSurf *best = nullptr;
    for (uint32_t i = 0; i < g_rt.count; i++) {
        HlePbdSurf *s = &g_rt.surf[i];
        const HleSurfaceDef &d = s->def;
        if (s->texture || d.addr != addr || d.format != format || d.pitch != pitch || d.width != width)
            continue;
        if (!pitch) {
            if (d.height == height)
                return s;
        } else if (d.height >= height && (!best || (uint64_t)d.width * d.height > (uint64_t)best->def.width *
                                                                                    best->def.height)) {
            best = s;
        }
    }
    return best;
}

// An evicted record's guard goes with it, unless another colour record covers the same memory.
static void release_guard(const HlePbdSurf *s)
{
    uint32_t size = coh_bytes(s);
    if (!pbd_coh_plain(s))
        return;
    for (uint32_t i = 0; i < g_rt.count; i++) {
        const HlePbdSurf *o = &g_rt.surf[i];
        if (o != s && pbd_coh_plain(o) && o->def.addr == s->def.addr && coh_bytes(o) == size)
            return;
    }
    hle_barrier_unguard(s->def.addr, size);
}

// A new surface over a recently shown frame is itself part of that frame.
static void inherit_shown(HlePbdSurf *s)
{
    uint64_t lo = s->def.addr, hi = lo + coh_bytes(s);
    for (uint32_t i = 0; i < g_rt.count; i++) {
        const HlePbdSurf *o = &g_rt.surf[i];
        if (o != s && pbd_coh_plain(o) && coh_recently_shown(o) && o->def.addr < hi && lo < o->def.addr + (uint64_t)coh_bytes(o)) {
            s->coh.shown = 1;
            s->coh.shown_stamp = coh_show_count();
            return;
        }
    }
}

HlePbdSurf *pbd_surf_add()
{
    if (g_rt.count >= HLE_PBD_SURFS)
        return nullptr;
    HlePbdSurf *s = &g_rt.surf[g_rt.count++];
    *s = HlePbdSurf{};
    return s;
}

uint32_t pbd_surf_to_face(HlePbdSurf *s, uint32_t parent, uint32_t face)
{
    uint32_t old = s->def.id;
    release_guard(s);
    if (g_rt.t.colour == old) {
        g_rt.t.colour = 0;
        g_rt.rt_dirty = 1;
    }
    s->def.id = g_rt.next_id++;
    s->def.parent = parent;
    s->def.face = (uint16_t)face;
    s->def.level = 0;
    s->def.levels = 1;
    s->def.faces = 1;
    if (HleSurfaceDef *d = (HleSurfaceDef *)ring(op_surface_define, sizeof *d))
        *d = s->def;
    hle_fe_commit();
    return old;
}

// The least recently bound record that nothing else holds on to, or null.
static HlePbdSurf *victim()
{
    HlePbdSurf *v = nullptr;
    for (uint32_t i = 0; i < g_rt.count; i++) {
        HlePbdSurf *s = &g_rt.surf[i];
        uint32_t id = s->def.id;
        if (id == g_rt.t.colour || id == g_rt.t.depth || id == g_rt.t.cand || id == g_rt.last_created ||
            s->texture || s->def.parent)
            continue;
        if (!v || s->bind_stamp < v->bind_stamp)
            v = s;
    }
    return v;
}

uint32_t pbd_object(uint32_t addr, uint32_t format, uint32_t pitch, uint32_t width, uint32_t height)
{
    static std::atomic<uint32_t> s_full_logged, s_pitch_logged;
    if (HlePbdSurf *s = find(addr, format, pitch, width, height))
        return s->def.id;
    // The renderer sizes copies of a pitched surface from its pitch: rows shorter than the width would
    // reach past them.
    if (pitch && (uint64_t)pitch < (uint64_t)width * texel_bytes(format)) {
        if (nc_log_cap(&s_pitch_logged, 8))
            hle_log(k_tag, "surface %08x: pitch %u is below its width %u x %u bytes: not made (first 8 logged)", addr,
                    pitch, width, texel_bytes(format));
        return 0;
    }
    HlePbdSurf *s;
    if (g_rt.count < HLE_PBD_SURFS) {
        s = &g_rt.surf[g_rt.count++];
    } else {
        s = victim();
        if (!s) {
            if (nc_log_cap(&s_full_logged, 8))
                hle_log(k_tag, "surface %08x: all %u objects in use (first 8 logged)", addr, HLE_PBD_SURFS);
            return 0;
        }
        release_guard(s);
        if (HleSurfaceDestroyCmd *c = (HleSurfaceDestroyCmd *)ring(op_surface_destroy, sizeof *c))
            c->id = s->def.id;
    }
    *s = HlePbdSurf{};
    s->def = {g_rt.next_id++, format, width, height, addr, pitch, 0, 0, 1, 1, 0, 0};
    inherit_shown(s);
    if (pitch) {
        // The CPU's writes from here on are what a later upload takes.
        hle_mem_written(addr, coh_bytes(s));
        span_store(addr, coh_bytes(s), s->coh.span);
    }
    g_rt.last_created = s->def.id;
    if (HleSurfaceDef *d = (HleSurfaceDef *)ring(op_surface_define, sizeof *d))
        *d = s->def;
    pbd_restored_fill(s);
    if (g_rt.created++ < 32)
        hle_log(k_tag, "surface %u: %08x format %02x %ux%u pitch %u", s->def.id, addr, format, width, height, pitch);
    return s->def.id;
}

// Bytes per pixel of a Kelvin colour surface format (bits 0-3 of the surface format register).
static uint32_t colour_bytes(uint32_t kfmt)
{
    return kfmt == 9 ? 1 : (kfmt < 4 || kfmt == 10) ? 2 : 4;
}

static void pitch_refused(const char *what, uint32_t pitch, uint32_t width, uint32_t bytes)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 8))
        hle_log(k_tag, "%s pitch %u is below the width %u x %u bytes: no %s target (first 8 logged)", what, pitch,
                width, bytes, what);
}

static bool is_32bit_colour(uint32_t code)
{
    const HleFmtInfo *f = hle_fmt_info(code);
    return f && f->bits == 32 && !(f->flags & (HLE_FMT_DEPTH | HLE_FMT_COMPRESSED | HLE_FMT_YUV));
}

// A pitched 24-bit depth buffer that shares its memory with a 32-bit colour surface of its size: the
// renderer mirrors depth writes into that colour surface.
static void zwrite_check(const HlePbdSurf *z)
{
    if (!z || !z->def.pitch || (z->def.format != 0x2A && z->def.format != 0x2E))
        return;
    for (uint32_t i = 0; i < g_rt.count; i++) {
        const HlePbdSurf *c = &g_rt.surf[i];
        if (c->texture || !is_32bit_colour(c->def.format) || c->def.addr != z->def.addr ||
            c->def.width != z->def.width || c->def.height != z->def.height)
            continue;
        if (HleZwriteCmd *w = (HleZwriteCmd *)ring(op_zwrite, sizeof *w))
            *w = {z->def.id, c->def.id};
        return;
    }
}

// False when the registers give no usable size (the previous targets stay bound).
// The depth buffer's memory read the other way (integer or float) is another record: a whole clear
// made through that record, and nothing drawn since, is what the memory holds, so the bound record
// takes the same word as its own clear (the console's clear writes the bits both read). A pitched
// record is reused by targets of fewer rows, so the other record may be taller (the rows the bound one
// has are cleared) or shorter (only its rows are).
static void zclear_from_sibling(HlePbdSurf *z)
{
    if (!z || !hle_zconv_format(z->def.format))
        return;
    const HlePbdSurf *best = nullptr;
    for (uint32_t i = 0; i < g_rt.count; i++) {
        const HlePbdSurf *o = &g_rt.surf[i];
        const HleSurfaceDef &d = o->def;
        if (o == z || o->texture || d.format != (z->def.format ^ 1) || d.addr != z->def.addr ||
            d.pitch != z->def.pitch || d.width != z->def.width || (!d.pitch && d.height != z->def.height))
            continue;
        if (o->content_seq > z->content_seq && (!best || o->content_seq > best->content_seq))
            best = o;
    }
    if (!best || best->zclear_seq != best->content_seq)
        return;
    HleClearCmd c{};
    pbd_clear_values(reg(K_SURF_FORMAT), reg(K_CONTROL), best->zclear_word, 0, &c);
    const HleFmtInfo *f = hle_fmt_info(z->def.format);
    c.flags = f && f->bits == 32 ? 3 : 1;   // a 24-bit buffer's stencil shares the word
    c.colour = 0;
    bool whole = best->def.height >= z->def.height;
    if (!whole) {
        c.rects = 1;
        c.rect[0][2] = (int32_t)z->def.width;
        c.rect[0][3] = (int32_t)best->def.height;
    }
    if (HleClearCmd *r = (HleClearCmd *)ring(op_clear, sizeof c))
        *r = c;
    pbd_content_changed(z);
    coh_drawn(z);
    if (whole) {
        z->zclear_seq = z->content_seq;
        z->zclear_word = best->zclear_word;
    }
}

static bool derive_targets()
{
    uint32_t fmt = reg(K_SURF_FORMAT), ch = reg(K_CLIP_H), cv = reg(K_CLIP_V), ctl = reg(K_CONTROL);
    bool swz = ((fmt >> 8) & 0xF) == 2;
    uint32_t w = (ch & 0xFFFF) + (ch >> 16), h = (cv & 0xFFFF) + (cv >> 16);
    if (swz) {
        w = 1u << ((fmt >> 16) & 0xF);
        h = 1u << ((fmt >> 24) & 0xF);
    }
    if (!w || !h || w > HLE_PBD_SURF_MAX || h > HLE_PBD_SURF_MAX)
        return false;
    uint32_t a = (fmt >> 12) & 0xF;
    uint32_t aa_x = swz ? 1 : a ? 2 : 1, aa_y = swz ? 1 : a == 2 ? 2 : 1;
    uint32_t sw = w * aa_x, sh = h * aa_y;   // the pitched target's size in samples
    pbd_device(w, h);
    uint32_t ccode = hle_kelvin_color_xfmt(fmt & 0xF, swz), zeta = (fmt >> 4) & 0xF;
    uint32_t zcode = zeta == 1 || zeta == 2 ? hle_kelvin_depth_xfmt(zeta == 2, (ctl >> 12) & 1, swz) : 0;
    // Surface offsets are within the colour and zeta DMA objects.
    uint32_t caddr = (hle_pb_dma_base(reg(K_COLOR_DMA)) + reg(K_COLOR_ADDR)) & 0x0FFFFFFF;
    uint32_t zaddr = (hle_pb_dma_base(reg(K_ZETA_DMA)) + reg(K_ZETA_ADDR)) & 0x0FFFFFFF;
    uint32_t cpitch = reg(K_SURF_PITCH) & 0xFFFF, zpitch = reg(K_SURF_PITCH) >> 16;
    uint32_t colour = 0, depth = 0;
    if (swz) {
        colour = caddr && ccode ? pbd_object(caddr, ccode, 0, w, h) : 0;
        depth = zaddr && zcode ? pbd_object(zaddr, zcode, 0, w, h) : 0;
    } else {
        uint32_t cb = colour_bytes(fmt & 0xF), zb = zeta == 1 ? 2 : 4;
        if (ccode && (uint64_t)cpitch < (uint64_t)w * cb) {
            pitch_refused("colour", cpitch, w, cb);
        } else if (ccode) {
            uint32_t cw = sw, chh = sh;
            pbd_linear_size(cpitch, ccode, aa_x, aa_y, &cw, &chh);
            colour = pbd_object(caddr, ccode, cpitch, cw, chh);
        }
        if (zcode && (uint64_t)zpitch < (uint64_t)w * zb) {
            pitch_refused("depth", zpitch, w, zb);
        } else if (zcode) {
            // A depth buffer is as wide as its rows, like a colour target, and at least as large as the
            // colour target: targets of other widths over the same depth memory (a 16-bit buffer under a
            // 32-bit target, a multisampled pass and the frame it resolves into) share one image and see
            // each other's depth.
            uint32_t zw = sw, zh = sh;
            pbd_linear_size(zpitch, zcode, aa_x, aa_y, &zw, &zh);
            if (const HlePbdSurf *c = pbd_surf(colour)) {
                // No wider than its rows hold: a target of smaller pixels (8 or 16 bits over a 32-bit
                // buffer) counts more of them in the same pitch.
                uint32_t cw = c->def.width < zpitch / zb ? c->def.width : zpitch / zb;
                zw = zw > cw ? zw : cw;
                zh = c->def.height;
            }
            depth = pbd_object(zaddr, zcode, zpitch, zw, zh);
        }
    }
    HlePbdSurf *cs = pbd_surf(colour), *zs = pbd_surf(depth);
    g_rt.bind_gen++;
    if (cs)
        cs->bind_stamp = g_rt.bind_gen;
    if (zs)
        zs->bind_stamp = g_rt.bind_gen;
    uint32_t old_depth = g_rt.t.depth;
    if (depth != old_depth)
        zwrite_check(zs);
    g_rt.t.aa_x = aa_x;
    g_rt.t.aa_y = aa_y;
    if (colour == g_rt.t.colour && depth == g_rt.t.depth)
        return true;
    if (colour != g_rt.t.colour) {
        pbd_wb_unbound(pbd_surf(g_rt.t.colour));
        g_rt.alias_due = 1;
    }
    g_rt.t.colour = colour;
    g_rt.t.depth = depth;
    g_rt.t.width = cs ? cs->def.width : zs ? zs->def.width : w;
    g_rt.t.height = cs ? cs->def.height : zs ? zs->def.height : h;
    if (HleBindTargetsCmd *b = (HleBindTargetsCmd *)ring(op_bind_targets, sizeof *b))
        *b = {colour, depth};
    if (zs && depth != old_depth)
        zclear_from_sibling(zs);
    rt_cpu_upload(colour, true);
    pbd_coh_note_idle();
    g_rt.view_valid = 0;
    if (cs && cs->def.pitch && g_rt.disp_moded && cs->def.width >= g_rt.disp_w && cs->def.height >= g_rt.disp_h) {
        g_rt.t.cand = colour;
        g_rt.t.cand_aa_x = aa_x;
        g_rt.t.cand_aa_y = aa_y;
    }
    return true;
}

// An exclusive clip (bit 0 of 0x02B4) cuts window 0 out of the drawing area, as an inclusive one keeps
// window 0 alone: windows 1-7 are left out in both modes, so those set up once at start-up over the whole
// target do not cut everything. The area outside it is at most four bands (above, left, right, below),
// each one scissor. 0 bands: not exclusive or window 0 unused (the viewport's own scissor stands).
static uint32_t exclusive_bands(const uint32_t key[VIEW_KEY_WORDS], const HleViewportCmd &v, int32_t out[][4])
{
    uint32_t hw = key[3], vw = key[11];
    if (!(key[2] & 1) || (!hw && !vw))
        return 0;
    const HlePbdTargets &t = g_rt.t;
    int64_t ax = t.aa_x ? t.aa_x : 1, ay = t.aa_y ? t.aa_y : 1;
    int64_t vx0 = v.x, vy0 = v.y, vx1 = vx0 + v.width, vy1 = vy0 + v.height;
    auto clamp = [](int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : x > hi ? hi : x; };
    int64_t wx0 = clamp((hw & 0xFFF) * ax, vx0, vx1), wx1 = clamp((((hw >> 16) & 0xFFF) + 1) * ax, vx0, vx1);
    int64_t wy0 = clamp((vw & 0xFFF) * ay, vy0, vy1), wy1 = clamp((((vw >> 16) & 0xFFF) + 1) * ay, vy0, vy1);
    if (wx1 < wx0)
        wx1 = wx0;
    if (wy1 < wy0)
        wy1 = wy0;
    const int64_t cand[4][4] = {
        {vx0, vy0, vx1, wy0}, {vx0, wy0, wx0, wy1}, {wx1, wy0, vx1, wy1}, {vx0, wy1, vx1, vy1}};
    uint32_t n = 0;
    for (const auto &c : cand)
        if (c[2] > c[0] && c[3] > c[1]) {
            for (int k = 0; k < 4; k++)
                out[n][k] = (int32_t)c[k];
            n++;
        }
    if (!n)   // the window covers the whole area: one empty band
        out[n][0] = out[n][1] = out[n][2] = out[n][3] = (int32_t)vx0, n = 1;
    return n;
}

static void viewport()
{
    uint32_t key[VIEW_KEY_WORDS];
    key[0] = reg(K_CLIP_H);
    key[1] = reg(K_CLIP_V);
    key[2] = reg(K_WINDOW_TYPE);
    for (uint32_t i = 0; i < 16; i++)
        key[3 + i] = reg(K_WINDOW_H + 4 * i);
    if (g_rt.view_valid && memcmp(key, g_rt.view_key, sizeof key) == 0)
        return;
    memcpy(g_rt.view_key, key, sizeof key);
    g_rt.view_valid = 1;
    const HlePbdTargets &t = g_rt.t;
    uint32_t fmt = reg(K_SURF_FORMAT), a = (fmt >> 12) & 0xF;
    bool swz = ((fmt >> 8) & 0xF) == 2;
    HleViewportCmd v{};
    if (swz) {
        v.width = t.width;
        v.height = t.height;
    } else {
        uint32_t sx = a ? 1 : 0, sy = a == 2 ? 1 : 0;
        v.x = (int32_t)((key[0] & 0xFFFF) << sx);
        v.y = (int32_t)((key[1] & 0xFFFF) << sy);
        v.width = (key[0] >> 16) << sx;
        v.height = (key[1] >> 16) << sy;
    }
    v.max_depth = 1.0f;
    // An inclusive clip is window 0 alone: the chip keeps the pixels inside it whatever windows 1-7 hold,
    // so windows left over from an exclusive cut or set up once at start-up do not narrow it. Both of its
    // registers 0 = unused; covering the whole unscaled target = absent.
    uint32_t ax = t.aa_x ? t.aa_x : 1, ay = t.aa_y ? t.aa_y : 1, uw = t.width / ax, uh = t.height / ay;
    int64_t x0 = INT64_MAX, y0 = 0, x1 = 0, y1 = 0;
    if (key[3] || key[11]) {
        uint32_t hw = key[3], vw = key[11];
        uint32_t l = hw & 0xFFF, r = ((hw >> 16) & 0xFFF) + 1, tp = vw & 0xFFF, b = ((vw >> 16) & 0xFFF) + 1;
        if (!(l == 0 && tp == 0 && r >= uw && b >= uh))
            x0 = l, y0 = tp, x1 = r, y1 = b;
    }
    if (x0 != INT64_MAX && !(key[2] & 1)) {
        int64_t vx1 = (int64_t)v.x + v.width, vy1 = (int64_t)v.y + v.height;
        auto clamp = [](int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : x > hi ? hi : x; };
        v.scissor = 1;
        v.sx0 = (int32_t)clamp(x0 * ax, v.x, vx1);
        v.sy0 = (int32_t)clamp(y0 * ay, v.y, vy1);
        v.sx1 = (int32_t)clamp(x1 * ax, v.x, vx1);
        v.sy1 = (int32_t)clamp(y1 * ay, v.y, vy1);
    }
    g_rt.view = v;
    g_rt.nbands = exclusive_bands(key, v, g_rt.band);
    if (HleViewportCmd *c = (HleViewportCmd *)ring(op_viewport, sizeof *c))
        *c = v;
}

uint32_t pbd_window_bands()
{
    return g_rt.nbands;
}

void pbd_window_band(uint32_t i)
{
    HleViewportCmd v = g_rt.view;
    if (i < g_rt.nbands) {
        v.scissor = 1;
        v.sx0 = g_rt.band[i][0], v.sy0 = g_rt.band[i][1], v.sx1 = g_rt.band[i][2], v.sy1 = g_rt.band[i][3];
    }
    if (HleViewportCmd *c = (HleViewportCmd *)ring(op_viewport, sizeof *c))
        *c = v;
}

void pbd_mode_sync()
{
    uint32_t w, h, modes;
    bool moded = pbd_mode_size(g_rt.disp_h, &w, &h, &modes);
    if (modes == g_rt.modes_seen || !g_rt.dev_ready)
        return;
    g_rt.modes_seen = modes;
    g_rt.disp_moded = moded;
    if (moded && (w != g_rt.disp_w || h != g_rt.disp_h)) {
        hle_log(k_tag, "display %ux%u: the video mode's (was %ux%u, the first target bound)", w, h, g_rt.disp_w,
                g_rt.disp_h);
        pbd_display_size(w, h);
    }
}

void pbd_sync_rt()
{
    pbd_mode_sync();
    if (g_rt.rt_dirty) {
        g_rt.rt_dirty = 0;
        if (!derive_targets())
            return;
    }
    if (g_rt.dev_ready)
        viewport();
}
