#include "hw/xbox/hle/pb/pbd_texdef.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/texdump.h"
#include "hw/xbox/hle/tex/texconv.h"
#include "hw/xbox/hle/tex/xg.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/core/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-front";

#define TEXDEF_KINDS 16u        // resource types logged once each
#define TEXDEF_FORMATS_LOGGED 8u

struct HlePbdTexdef {
    uint8_t *scratch;           // one level of 16-bit texels or palette indices before conversion
    uint64_t scratch_bytes;
    uint8_t kind_told[TEXDEF_KINDS];
    uint32_t formats_told[TEXDEF_FORMATS_LOGGED];
    uint32_t nformats_told;
    uint64_t defined, bytes;
};

static HlePbdTexdef g_td;   // decoder thread; the scratch buffer lives for the process

void hle_draw_texdef_counts(uint64_t *defined, uint64_t *bytes)
{
    *defined = g_td.defined;
    *bytes = g_td.bytes;
}

static uint8_t *scratch(uint64_t bytes)
{
    if (bytes > g_td.scratch_bytes) {
        void *p = realloc(g_td.scratch, bytes);
        if (!p)
            return nullptr;
        g_td.scratch = (uint8_t *)p;
        g_td.scratch_bytes = bytes;
    }
    return g_td.scratch;
}

static void log_header(const HleTexHeader *h)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 8))
        hle_log(k_tag, "texture header not understood: %08x %08x %08x %08x %08x (not bound; first 8 logged)", h->common,
                h->data, h->lock, h->format, h->size);
}

static void log_format(uint32_t format, uint32_t width, uint32_t height, uint32_t kind)
{
    for (uint32_t i = 0; i < g_td.nformats_told; i++)
        if (g_td.formats_told[i] == format)
            return;
    if (g_td.nformats_told == TEXDEF_FORMATS_LOGGED)
        return;
    g_td.formats_told[g_td.nformats_told++] = format;
    hle_log(k_tag, "texture format 0x%x not uploaded yet (%ux%u kind %u)", format, width, height, kind);
}

// Arena space for a texture: refused when it would not fit the arena at all (a wait could never free
// that much), before any forced submit.
static uint32_t arena_alloc(uint64_t bytes, uint8_t **p)
{
    if (!bytes || bytes > hle_res_upload_arena().arena->capacity)
        return HLE_ARENA_NONE;
    return hle_draw_arena_alloc16((uint32_t)bytes, p);
}

static bool send_texture(uint32_t id, uint32_t format, uint32_t w, uint32_t h, uint32_t d, uint32_t levels,
                         uint32_t faces, uint32_t off, uint64_t bytes, uint32_t flags = 0)
{
    HleTextureCmd *c = (HleTextureCmd *)pbd_ring(op_texture, sizeof(HleTextureCmd));
    if (!c)
        return false;
    *c = {id, format, w, h, d, levels, faces, off, (uint32_t)bytes, flags};
    hle_fe_commit();
    g_td.defined++;
    g_td.bytes += bytes;
    return true;
}

// Texel address of a header: bits 28-31 are ignored.
static uint32_t texel_addr(const HleTexHeader *h)
{
    return h->data & 0x0FFFFFFFu;
}

// YUV: converted to 32-bit texels at the arena offset; all ones on failure.
static uint32_t yuv_upload(const HleResDesc *d, const HleTexHeader *h, uint32_t *bytes_out)
{
    uint32_t pitch;
    hle_res_subresource(d, 0, 0, &pitch);
    uint64_t src_bytes = (uint64_t)d->height * pitch;
    const uint8_t *src = src_bytes <= 0xFFFFFFFFu ? hle_pa_ptr(texel_addr(h), (uint32_t)src_bytes) : nullptr;
    if (!src || d->width < 2 || (uint64_t)pitch < (uint64_t)d->width * 2)
        return HLE_ARENA_NONE;
    uint64_t texels = (uint64_t)d->width * d->height;
    uint8_t *p;
    uint32_t off = arena_alloc(texels * 4, &p);
    if (off == HLE_ARENA_NONE)
        return off;
    if (!hle_texconv_yuv_convert(src, src_bytes, pitch, d->width, d->height, d->format == 0x25, (uint32_t *)p,
                                 texels))
        return HLE_ARENA_NONE;   // the span is simply not named by any record
    *bytes_out = (uint32_t)(texels * 4);
    return off;
}

// The payload format of the guest format (format substitution). With argb, a format whose sampled form
// leaves out or repeats a channel is kept as A8R8G8B8 texels: a stage that reads the border colour then
// gets every channel of it as written, where the sampled form would replace or repeat some.
static uint32_t payload_format(uint32_t code, bool volume, bool palette, bool argb)
{
    const HleFmtInfo *f = hle_fmt_info(code);
    if (argb && hle_texconv_to_argb(code, nullptr, 0, nullptr))
        return f && (f->flags & HLE_FMT_LINEAR) ? 0x12 : 0x06;
    // DXT1 always: the chip's texture cache dithers its texels, which sampling the blocks cannot give.
    bool dxt = code == 0x0C || code == 0x0E || code == 0x0F;
    if (dxt && (!g_hle_render_caps.bc || volume || code == 0x0C))
        return 0x06;
    if (code == 0x0B && palette)
        return 0x06;
    if (code == 0x04 && !g_hle_render_caps.x4444)
        return 0x06;
    if (code == 0x1D && !g_hle_render_caps.x4444)
        return 0x12;
    // Packed formats without a Vulkan format every device samples: A8R8G8B8 texels.
    if (code == 0x27 || code == 0x38 || code == 0x39)
        return 0x06;
    if (code == 0x37 || code == 0x3D || code == 0x3E)
        return 0x12;
    return code;
}

// Texels of a format kept as 32-bit ones.
static void expand(uint32_t code, const uint8_t *src, size_t count, uint8_t *dst)
{
    if (code == 0x04 || code == 0x1D)
        hle_texconv_expand_4444((const uint16_t *)src, count, (uint32_t *)dst);
    else if (!hle_texconv_to_argb(code, src, count, (uint32_t *)dst))
        hle_texconv_expand_packed(code, (const uint16_t *)src, count, (uint32_t *)dst);
}

// Bytes of one depth slice of a w x h level in the payload format.
static uint64_t out_slice(const HleFmtInfo *f, uint32_t w, uint32_t h)
{
    if (f->flags & HLE_FMT_COMPRESSED)
        return ((w + 3) / 4) * 2ull * f->bits * ((h + 3) / 4);
    return (uint64_t)w * f->bits / 8 * h;
}

static uint32_t shr1(uint32_t v, uint32_t l)
{
    return v >> l ? v >> l : 1;
}

// Writes one face's level into dst (out_bytes long). False when the guest data cannot supply it. ring:
// the level of a bordered texture with the ring of border texels round its texels.
static bool level_copy(const HleResDesc *d, const HleFmtInfo *gf, uint32_t pf_code, const uint8_t *guest,
                       uint64_t guest_bytes, uint32_t face, uint32_t l, const uint32_t *palette, uint8_t *dst,
                       uint64_t out_bytes, uint32_t row_pitch, bool ring)
{
    bool volume = d->type == HLE_RES_VOLUME, linear = gf->flags & HLE_FMT_LINEAR;
    uint32_t w = shr1(d->width, l), h = shr1(d->height, l), dd = volume ? shr1(d->depth, l) : 1;
    uint32_t pitch, pw, ph, border;
    uint64_t off = hle_res_subresource(d, face, l, &pitch);
    hle_res_level(d, l, &pw, &ph, &border);
    if (ring && border) {
        w += 2 * border;
        h += 2 * border;
        dd += volume ? 2 * border : 0;
        border = 0;
    }
    uint32_t pd = volume ? hle_res_level_depth(d, l) : 1;
    uint32_t gb = gf->bits / 8;
    const uint8_t *src = guest + off;
    uint64_t avail = off < guest_bytes ? guest_bytes - off : 0;
    bool p8 = d->format == 0x0B;
    bool widen = pf_code != d->format && !p8;

    if (gf->flags & HLE_FMT_COMPRESSED) {
        uint64_t need = hle_texconv_dxt_bytes(d->format, w, h, dd);
        if (need > avail)
            return false;
        if (pf_code == d->format) {   // kept as blocks
            if (need != out_bytes)
                return false;
            memcpy(dst, src, need);
            return true;
        }
        return hle_texconv_dxt_volume(d->format, src, avail, w, h, dd, (uint32_t *)dst, out_bytes / 4);
    }
    if (linear) {
        // Rows read at the guest pitch: a pitch narrower than the copied row is refused, not overread.
        uint64_t row = (uint64_t)w * gb, gp = row_pitch ? row_pitch : pitch ? pitch : row;
        if (gp < row || (h ? (uint64_t)(h - 1) * gp + row : 0) > avail)
            return false;
        uint8_t *out = widen ? scratch(row * h) : dst;
        if (!out || (!widen && row * h != out_bytes))
            return false;
        for (uint32_t y = 0; y < h; y++)
            memcpy(out + y * row, src + y * gp, row);
        if (widen)
            expand(d->format, out, (size_t)w * h, dst);
        return true;
    }
    // Swizzled: the padded level must lie in the guest data, and the texels taken must fill dst exactly.
    uint64_t level_bytes = (uint64_t)pw * ph * pd * gb;
    const HleFmtInfo *pf = hle_fmt_info(pf_code);
    if (level_bytes > avail || !pf || (uint64_t)w * h * dd * (pf->bits / 8) != out_bytes)
        return false;
    if (volume) {
        HleXgBox box{border, border, border, w, h, dd};
        if (p8) {
            uint8_t *idx = scratch((uint64_t)w * h * dd);
            if (!idx)
                return false;
            hle_xg_unswizzle_box(src, pw, ph, pd, &box, idx, w, (uint32_t)w * h, 0, 0, 0, 1);
            uint32_t *o = (uint32_t *)dst;
            for (uint64_t i = 0, n = (uint64_t)w * h * dd; i < n; i++)
                o[i] = palette[idx[i]];
            return true;
        }
        uint8_t *out = widen ? scratch((uint64_t)w * h * dd * gb) : dst;
        if (!out)
            return false;
        hle_xg_unswizzle_box(src, pw, ph, pd, &box, out, w * gb, w * gb * h, 0, 0, 0, gb);
        if (widen)
            expand(d->format, out, (size_t)w * h * dd, dst);
        return true;
    }
    HleXgRect rect{border, border, w, h};
    if (p8) {
        hle_xg_unswizzle_rect_p8(src, pw, ph, &rect, palette, dst, w * 4, 0, 0);
        return true;
    }
    uint8_t *out = widen ? scratch((uint64_t)w * h * gb) : dst;
    if (!out)
        return false;
    hle_xg_unswizzle_rect(src, pw, ph, &rect, out, w * gb, 0, 0, gb);
    if (widen)
        expand(d->format, out, (size_t)w * h, dst);
    return true;
}

uint32_t hle_draw_tex_define(uint32_t id, const HleTexHeader *header, const uint32_t palette[256],
                             uint32_t palette_entries, uint32_t *bytes, bool argb, uint32_t row_pitch)
{
    HleResDesc d;
    HleResInfo info;
    if (!hle_res_from_header(header->common, header->format, header->size, &d) || !hle_res_info(&d, &info)) {
        log_header(header);
        return 0;
    }
    if (d.type < HLE_RES_TEXTURE || d.type > HLE_RES_SURFACE) {
        if (d.type < TEXDEF_KINDS && !g_td.kind_told[d.type]) {
            g_td.kind_told[d.type] = 1;
            hle_log(k_tag, "texture kind %u not bound (%08x %08x %08x %08x %08x)", d.type, header->common,
                    header->data, header->lock, header->format, header->size);
        }
        return 0;
    }
    *bytes = info.data_size;
    if (!id)
        return 0;
    // A cube's faces are square; one word with unequal sides has no image the device can sample as a cube.
    if (d.type == HLE_RES_CUBE && d.width != d.height) {
        static std::atomic<bool> s_told;
        if (!s_told.exchange(true, std::memory_order_relaxed))
            hle_log(k_tag, "cube texture %u: %ux%u faces are not square, not bound", id, d.width, d.height);
        return 0;
    }
    const HleFmtInfo *gf = hle_fmt_info(d.format);
    if (d.format == 0x24 || d.format == 0x25) {
        uint32_t n = 0, off = yuv_upload(&d, header, &n);
        if (off == HLE_ARENA_NONE)
            return 0;
        static std::atomic<uint32_t> s_logged;
        uint32_t k = s_logged.load(std::memory_order_relaxed);
        if (k < 4) {
            s_logged.store(k + 1, std::memory_order_relaxed);
            hle_log(k_tag, "YUV texture %u: %ux%u %s converted (#%u of 4 logged)", id, d.width, d.height,
                    d.format == 0x25 ? "UYVY" : "YUY2", k + 1);
        }
        return send_texture(id, 0x12, d.width, d.height, 1, 1, 1, off, n) ? id : 0;
    }
    if (!gf || (d.format == 0x0B && !palette_entries) || (gf->flags & (HLE_FMT_DEPTH | HLE_FMT_YUV))) {
        log_format(d.format, d.width, d.height, d.type);
        return 0;
    }
    coh_pend_wait(texel_addr(header), info.data_size);   // a queued guest copy may still write the texels
    coh_land_range(texel_addr(header), info.data_size);  // so may a target the GPU drew there
    const uint8_t *guest = hle_pa_ptr(texel_addr(header), info.data_size);
    if (!guest)
        return 0;
    bool volume = d.type == HLE_RES_VOLUME;
    uint32_t faces = d.type == HLE_RES_CUBE ? 6 : 1, levels = info.levels ? info.levels : 1;
    uint32_t depth = volume ? std::max(1u, d.depth) : 1;
    // A stage clamping to the border of a texture that stores border texels reads them: its image holds
    // the ring round the texels, 4 texels wide at level 0, then 2 and 1, each level halving the last as
    // long as every side halves whole; past level 2 the texture stores no ring, so the chain stops there.
    bool ring = argb && d.border && (d.type == HLE_RES_TEXTURE || volume) && d.format != 0x0B;
    uint32_t rw = d.width, rh = d.height, rd = depth;
    if (ring) {
        uint32_t side = std::min(std::min(d.width, d.height), volume ? depth : d.width);
        levels = std::min(levels, 1 + std::min(2u, (uint32_t)__builtin_ctz(side)));
        rw += 8;
        rh += 8;
        rd += volume ? 8 : 0;
    }
    uint32_t pcode = payload_format(d.format, volume, palette_entries != 0, argb);
    const HleFmtInfo *pf = hle_fmt_info(pcode);
    // Sizes in 64 bits: a texture larger than guest RAM or the arena is refused before any copy.
    auto payload_bytes = [&](const HleFmtInfo *f) {
        uint64_t face_bytes = 0;
        for (uint32_t l = 0; l < levels; l++)
            face_bytes += out_slice(f, shr1(rw, l), shr1(rh, l)) * (volume ? shr1(rd, l) : 1);
        return face_bytes * faces;
    };
    uint64_t total = payload_bytes(pf), capacity = hle_res_upload_arena().arena->capacity;
    if (d.format == 0x0C && pcode != d.format && total > capacity && g_hle_render_caps.bc && !volume) {
        // Eight times the blocks' size does not fit the arena: the blocks go as they are, undithered.
        pcode = d.format;
        pf = gf;
        total = payload_bytes(pf);
    }
    if (total > hle_ram_size() || total > capacity)
        return 0;
    uint8_t *p;
    uint32_t off = arena_alloc(total, &p);
    if (off == HLE_ARENA_NONE)
        return 0;
    uint8_t *dst = p;
    for (uint32_t f = 0; f < faces; f++)
        for (uint32_t l = 0; l < levels; l++) {
            uint64_t n = out_slice(pf, shr1(rw, l), shr1(rh, l)) * (volume ? shr1(rd, l) : 1);
            if (!level_copy(&d, gf, pcode, guest, info.data_size, f, l, palette, dst, n, row_pitch, ring))
                return 0;   // the arena span is named by no record and comes back with its value
            dst += n;
        }
    hle_texdump_defined(id, pcode, rw, rh, levels, p, total);
    return send_texture(id, pcode, rw, rh, rd, levels, faces, off, total, ring ? HLE_TEX_RING : 0) ? id : 0;
}

uint32_t hle_draw_overlay_upload(const HleTexHeader *header, uint32_t *width, uint32_t *height)
{
    HleResDesc d;
    HleResInfo info;
    if (!hle_res_from_header(header->common, header->format, header->size, &d) || !hle_res_info(&d, &info) ||
        (d.format != 0x24 && d.format != 0x25) || d.width < 2 || !d.height)
        return HLE_ARENA_NONE;
    uint32_t n = 0, off = yuv_upload(&d, header, &n);
    if (off != HLE_ARENA_NONE) {
        *width = d.width;
        *height = d.height;
    }
    return off;
}

void hle_res_upload(uint32_t surface, uint32_t base, uint32_t pitch, uint32_t count, const int32_t (*rects)[4],
                    const int32_t (*dest)[2])
{
    // Rows read in place by the renderer are armed once the groups are sent: a guest write there then
    // waits for the GPU.
    uint64_t in_lo = ~0ull, in_hi = 0;
    bool direct = hle_res_ram_direct();
    for (uint32_t g = 0; g < count; g += HLE_UPLOAD_RECTS) {
        uint32_t n = std::min(count - g, HLE_UPLOAD_RECTS);
        uint64_t s = ~0ull, e = 0;
        for (uint32_t i = 0; i < n; i++) {
            const int32_t *r = rects[g + i];
            s = std::min<uint64_t>(s, r[1] <= 0 ? base : (uint32_t)(base + pitch * (uint32_t)r[1]));
            e = std::max<uint64_t>(e, r[3] <= 0 ? base : (uint32_t)(base + pitch * (uint32_t)r[3]));
        }
        uint32_t off1 = 0;
        if (direct && s < e && !hle_barrier_contended((uint32_t)s, (uint32_t)(e - s))) {
            in_lo = std::min(in_lo, s);
            in_hi = std::max(in_hi, e);
        } else if (s < e) {
            const uint8_t *src = hle_pa_ptr((uint32_t)s, (uint32_t)(e - s));
            uint8_t *p;
            uint32_t off = src && e - s <= hle_res_upload_arena().arena->capacity ? hle_draw_arena_alloc((uint32_t)(e - s), &p)
                                                                   : HLE_ARENA_NONE;
            if (off == HLE_ARENA_NONE)
                continue;   // the group is dropped; the next one follows
            memcpy(p, src, e - s);
            off1 = off + 1;
        }
        HleUploadCmd *c = (HleUploadCmd *)pbd_ring(op_upload, sizeof(HleUploadCmd));
        if (!c)
            break;
        c->surface = surface;
        c->base = base;
        c->pitch = pitch;
        c->first = (uint32_t)s;
        c->arena_off1 = off1;
        c->count = n;
        for (uint32_t i = 0; i < n; i++) {
            memcpy(c->rect[i], rects[g + i], 16);
            c->dx[i] = dest[g + i][0];
            c->dy[i] = dest[g + i][1];
        }
        hle_fe_commit();
    }
    if (in_lo < in_hi)
        hle_barrier_arm((uint32_t)in_lo, (uint32_t)(in_hi - in_lo), hle_fe_last_value() + 1);
}
