#include "hw/xbox/hle/pb/pbd_tex.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_texdef.h"
#include "hw/xbox/hle/pb/pbd_texrt.h"
#include "hw/xbox/hle/tex/format.h"
#include "native/core/log.h"
#include "native/hle/dirty.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <xxhash.h>

static const char *const k_tag = "Morvo-hle-pb";

#define PAL_CACHE 64u   // palettes remembered, by address bits 6-11
#define ZREADS 8u       // textures that read a depth target, converted to colour surfaces

struct HlePbdTex {
    uint32_t key[4];    // offset register, format register, rectangle word, palette register (P8) or
                        // whether the stage reads the border colour (bit 0) and a linear texture's
                        // bytes per row (bits 16-31) (other formats)
    uint32_t id;        // renderer surface id; 0 = empty slot
    uint32_t size : 31; // bytes in guest memory, all faces and levels (at key[0] & 0x0FFFFFFF)
    uint32_t tracked : 1;   // the last definition produced a texture
    uint32_t pal_hash;
    uint32_t checked;   // submit count at the last use (low bits)
    uint64_t span[2];   // content hashes of the texture's bytes (0 outside RAM)
    uint32_t seq_mid;   // write sequences when its bytes were last seen: the inner pages' sum (low bits),
    uint32_t seq_first, seq_last;   // the first and the last page's,
    uint32_t seq_blocks;            // and the sum over its 256 KiB blocks (low bits)
};
static_assert(sizeof(HlePbdTex) == HLE_PBD_TEX_ENTRY, "one table entry");

static uint32_t tex_addr(const HlePbdTex *e)
{
    return e->key[0] & 0x0FFFFFFFu;
}

struct HlePbdPal {
    uint32_t valid, addr, entries, hash;
    uint8_t bytes[1024];
};

// A texture that reads a depth target through a colour format.
struct HlePbdZread {
    uint32_t texture;   // the surface receiving the converted depth
    uint32_t depth;     // the depth surface last used as the source
    uint32_t addr, width, height, format;
    uint64_t span[2];
};

struct HlePbdTexState {
    HlePbdTex *table;                   // HLE_PBD_TEXTURES, in the draw layer's block
    uint32_t count;
    HlePbdPal pal[PAL_CACHE];
    uint32_t palette[256];              // the palette handed to a definition
    uint64_t when[HLE_PBD_TEXTURES];    // eviction: sorted check stamps
    HlePbdTex keep[HLE_PBD_TEXTURES];   // eviction: the entries kept
    uint64_t hits;
    HlePbdZread zread[ZREADS];
    uint32_t nzread;
    uint32_t zread_uploads;
};

static HlePbdTexState g_tx;   // decoder thread; reset by pbd_tex_reset

void pbd_tex_reset(uint8_t *block)
{
    memset(&g_tx, 0, sizeof g_tx);
    g_tx.table = (HlePbdTex *)block;
    if (block)
        memset(block, 0, HLE_PBD_TEXTURES * sizeof(HlePbdTex));
}

uint32_t pbd_tex_count()
{
    return g_tx.count;
}

uint64_t pbd_tex_hits()
{
    return g_tx.hits;
}

static uint32_t reg(uint32_t method, int stage)
{
    return pbd_regs()[(method + 0x40u * (uint32_t)stage) / 4];
}

#define PAGE 4096u

static uint64_t hash_range(uint32_t addr, uint32_t len)
{
    const uint8_t *p = len ? hle_pa_ptr(addr, len) : nullptr;
    return p ? XXH3_64bits(p, len) : 0;
}

// The pages a range touches: the first, the last, and the bytes of each that the range covers.
struct Span {
    uint32_t first, last;     // page addresses
    uint32_t head, tail;      // bytes of the range in the first and in the last page
};

static Span span_of(uint32_t addr, uint32_t len)
{
    uint64_t end = (uint64_t)addr + len;
    Span s;
    s.first = addr & ~(PAGE - 1);
    s.last = (uint32_t)((end - 1) & ~(uint64_t)(PAGE - 1));
    s.head = (uint32_t)(std::min<uint64_t>(end, (uint64_t)s.first + PAGE) - addr);
    s.tail = (uint32_t)(end - s.last);
    return s;
}

// Hashes of the range's bytes in its first page and in its last page (0 when that is the first).
// Pages between them are followed by the write tracking; these two may be shared with other data the
// CPU writes, so their bytes decide.
static void span_hashes(uint32_t addr, uint32_t len, uint64_t out[2])
{
    out[0] = out[1] = 0;
    if (!len)
        return;
    Span s = span_of(addr, len);
    out[0] = hash_range(addr, s.head);
    if (s.last != s.first)
        out[1] = hash_range(s.last, s.tail);
}

// The write sequences of a range's pages: the inner pages' sum, the first and the last page's (0 when
// sequences are off), and the low bits of its blocks' sum read before them.
struct SpanSeqs {
    uint32_t mid, first, last, blocks;
};

static SpanSeqs span_seqs(uint32_t addr, uint32_t len)
{
    SpanSeqs q{0, 0, 0, (uint32_t)hle_mem_wseq_blocks(addr, len)};
    if (!len)
        return q;
    Span s = span_of(addr, len);
    uint64_t sum = hle_mem_wseq_sum(s.first, s.last + PAGE - s.first, &q.first, &q.last);
    q.mid = (uint32_t)(sum - q.first - (s.last != s.first ? q.last : 0));
    return q;
}

// Whether the CPU wrote the range since its hashes were taken (and the write tracking re-armed over
// it): whole pages inside by the barrier's record, the first and last page by their bytes when the
// host reports them dirty. With seen (a texture table entry's sequences), also when the pages' write
// sequences moved since: the record and the dirty flags are cleared by whichever reader looks first,
// and another texture over the same memory (a volume and its first slice as a 2D texture) looks
// first as often as not. seen takes the sequences of the bytes found unchanged.
static bool tex_span_written(uint32_t addr, uint32_t len, const uint64_t span[2], SpanSeqs *seen)
{
    if (!len)
        return false;
    Span s = span_of(addr, len);
    // While no page of its blocks was written (their sum stands) the pages' sequences stand too.
    SpanSeqs now{0, 0, 0, 0};
    if (seen)
        now = seen->blocks == (uint32_t)hle_mem_wseq_blocks(addr, len) ? *seen : span_seqs(addr, len);
    bool moved_first = seen && now.first != seen->first, moved_last = seen && now.last != seen->last;
    bool changed = seen && now.mid != seen->mid;
    if (s.last > s.first + PAGE && hle_mem_written(s.first + PAGE, s.last - s.first - PAGE))
        changed = true;
    uint32_t base = (uint32_t)hle_ram_addr_base();
    if ((moved_first || hle_host_mem_dirty(base + s.first)) && hash_range(addr, s.head) != span[0])
        changed = true;
    if (s.last != s.first && (moved_last || hle_host_mem_dirty(base + s.last)) &&
        hash_range(s.last, s.tail) != span[1])
        changed = true;
    if (seen && !changed)
        *seen = now;
    return changed;
}

static uint32_t palette_hash(const uint8_t *p, uint32_t bytes)
{
    uint64_t w = 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i + 8 <= bytes; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        w ^= v;
        w *= 0x100000001B3ull;
        w ^= w >> 29;
    }
    return (uint32_t)(w ^ (w >> 32));
}

void pbd_tex_destroy(uint32_t id)
{
    HleSurfaceDestroyCmd *c = (HleSurfaceDestroyCmd *)pbd_ring(op_surface_destroy, sizeof(HleSurfaceDestroyCmd));
    if (!c)
        return;
    c->value = 0;
    c->id = id;
    hle_fe_commit();
}

static uint32_t slot_of(const uint32_t key[4])
{
    return (uint32_t)XXH3_64bits(key, 16) & (HLE_PBD_TEXTURES - 1);
}

static int cmp_u64(const void *a, const void *b)
{
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

// Drops the quarter of the table checked longest ago (never an entry used in the current submit).
static void tex_evict()
{
    uint32_t now = (uint32_t)hle_pbd_submits();
    uint32_t n = 0;
    for (uint32_t i = 0; i < HLE_PBD_TEXTURES; i++)
        if (g_tx.table[i].id)
            g_tx.when[n++] = g_tx.table[i].checked;
    qsort(g_tx.when, n, sizeof(uint64_t), cmp_u64);
    uint64_t cut = g_tx.when[n / 4];
    uint32_t quota = n / 4;
    for (uint32_t i = 0; i < n && g_tx.when[i] < cut; i++)
        quota--;
    uint32_t kept = 0, dropped = 0;
    for (uint32_t i = 0; i < HLE_PBD_TEXTURES; i++) {
        HlePbdTex &e = g_tx.table[i];
        if (!e.id)
            continue;
        bool drop = e.checked != now && (e.checked < cut || (e.checked == cut && quota > 0));
        if (drop) {
            if (e.checked == cut)
                quota--;
            pbd_tex_destroy(e.id);
            dropped++;
        } else {
            g_tx.keep[kept++] = e;
        }
    }
    if (!dropped) {
        // Every entry was used in this submit: they all go.
        for (uint32_t i = 0; i < kept; i++)
            pbd_tex_destroy(g_tx.keep[i].id);
        kept = 0;
    }
    memset(g_tx.table, 0, HLE_PBD_TEXTURES * sizeof(HlePbdTex));
    for (uint32_t i = 0; i < kept; i++) {
        uint32_t s = slot_of(g_tx.keep[i].key);
        while (g_tx.table[s].id)
            s = (s + 1) & (HLE_PBD_TEXTURES - 1);
        g_tx.table[s] = g_tx.keep[i];
    }
    g_tx.count = kept;
    if (dropped)
        hle_log(k_tag, "textures: table full, the %u checked longest ago dropped (%u kept)", dropped, kept);
}

// The texture's palette into g_tx.palette when it changed; its entry count (0 outside RAM) and hash.
static uint32_t palette_load(uint32_t pal_reg, uint32_t *hash)
{
    uint32_t addr = pal_reg & 0x0FFFFFC0u, n = 256u >> ((pal_reg >> 2) & 3);
    coh_pend_wait(addr, 4 * n);   // a queued guest copy may still write the palette
    const uint8_t *p = hle_pa_ptr(addr, 4 * n);
    if (!p) {
        *hash = 0;
        return 0;
    }
    HlePbdPal &c = g_tx.pal[(addr >> 6) & (PAL_CACHE - 1)];
    if (!(c.valid && c.addr == addr && c.entries == n && !memcmp(c.bytes, p, 4 * n))) {
        c.valid = 1;
        c.addr = addr;
        c.entries = n;
        c.hash = palette_hash(p, 4 * n);
        memcpy(c.bytes, p, 4 * n);
    }
    *hash = c.hash;
    memcpy(g_tx.palette, p, 4 * n);
    return n;
}

static void define(HlePbdTex *e, uint32_t entries, uint32_t pal_hash)
{
    HleTexHeader h{0x00040001u, e->key[0], 0, e->key[1], e->key[2]};
    uint32_t bytes = 0;
    bool p8 = (e->key[1] >> 8 & 0xFF) == 0x0B;
    uint32_t got = hle_draw_tex_define(e->id, &h, g_tx.palette, entries, &bytes, !p8 && (e->key[3] & 1),
                                       p8 ? 0 : e->key[3] >> 16);
    e->tracked = got != 0;
    e->size = bytes;
    e->pal_hash = pal_hash;
    if (e->tracked) {
        uint32_t addr = tex_addr(e);
        hle_mem_written(addr, e->size);   // re-arms the write tracking over the texture
        // The CPU may refill the texels for its next draw before the decoder takes it: its first write
        // there lets the decoder take what was pushed, as for vertex data.
        hle_barrier_arm_copied(addr, e->size);
        span_hashes(addr, e->size, e->span);
        SpanSeqs q = span_seqs(addr, e->size);
        e->seq_mid = q.mid;
        e->seq_first = q.first;
        e->seq_last = q.last;
        e->seq_blocks = q.blocks;
        pbd_texrt_read(addr, e->size);
        pbd_count(PBD_TEXTURE);
    }
}

static bool colour_format(uint32_t code)
{
    const HleFmtInfo *f = hle_fmt_info(code);
    return f && !(f->flags & HLE_FMT_DEPTH);
}

// A linear texture over a depth target that the GPU drew: a colour surface made from the depth values
// by the renderer (op_zread); 0 when no depth target lies there or colour drawn there is newer.
static uint32_t zread(uint32_t addr, uint32_t width, uint32_t height, const uint8_t map[4], uint32_t format)
{
    bool halves = map[0] == 5;
    HlePbdSurf *src = nullptr;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_nth(i);
        if (s->def.addr == addr && s->def.width == (halves ? width * 2 : width) && s->def.height == height &&
            (s->def.format == 0x2A || s->def.format == 0x2E) && (!src || s->bind_stamp > src->bind_stamp))
            src = s;
    }
    if (!src)
        return 0;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_nth(i);
        if (!s->texture && s->def.addr == addr && colour_format(s->def.format) &&
            (s->bind_stamp > src->bind_stamp || s->content_seq > src->content_seq))
            return 0;
    }
    uint32_t pitch = halves ? width * 2 : width * 4;
    HlePbdZread *e = nullptr;
    for (uint32_t i = 0; i < g_tx.nzread && !e; i++) {
        HlePbdZread &z = g_tx.zread[i];
        if (z.addr == addr && z.width == width && z.height == height && z.format == format)
            e = &z;
    }
    bool upload;
    if (!e) {
        if (g_tx.nzread == ZREADS) {
            e = &g_tx.zread[pbd_bind_gen() & (ZREADS - 1)];
            pbd_tex_destroy(e->texture);
        } else {
            e = &g_tx.zread[g_tx.nzread++];
        }
        *e = HlePbdZread{pbd_new_id(), 0, addr, width, height, format, {0, 0}};
        HleSurfaceDef *d = (HleSurfaceDef *)pbd_ring(op_surface_define, sizeof(HleSurfaceDef));
        if (d) {
            *d = {e->texture, halves ? format : 0x12u, width, height, addr, pitch, 0, 0, 1, 1, 0, 0};
            hle_fe_commit();
        }
        hle_log(k_tag, "texture %08x (%ux%u) reads depth target %u", addr, width, height, src->def.id);
        // At first sight the memory is the depth target's own: the renderer holds what was drawn there,
        // and the guest's bytes (never landed) are older. Only CPU writes seen from now on are uploaded;
        // uploading them now would stamp the texture newer than the depth and the depth would never show.
        hle_mem_written(addr, pitch * height);
        span_hashes(addr, pitch * height, e->span);
        upload = false;
    } else {
        upload = tex_span_written(addr, pitch * height, e->span, nullptr);
    }
    if (upload) {
        // The CPU wrote into the depth target's memory: its bytes go into the texture first.
        const int32_t rect[1][4] = {{0, 0, (int32_t)width, (int32_t)height}};
        const int32_t at[1][2] = {{0, 0}};
        hle_res_upload(e->texture, addr, pitch, 1, rect, at);
        if (g_tx.zread_uploads++ < 8)
            hle_log(k_tag, "texture %08x over depth target %u: the CPU's writes (%ux%u, first 8 logged)", addr,
                    src->def.id, width, height);
        span_hashes(addr, pitch * height, e->span);
    }
    e->depth = src->def.id;
    HleZreadCmd *z = (HleZreadCmd *)pbd_ring(op_zread, sizeof(HleZreadCmd));
    if (z) {
        z->texture = e->texture;
        z->depth = e->depth;
        memcpy(z->map, map, 4);
        hle_fe_commit();
    }
    return e->texture;
}

// The rectangle word of a linear texture: the header's Size word from the image rectangle and pitch.
static uint32_t rect_word(uint32_t image_rect, uint32_t control1)
{
    uint32_t w = image_rect >> 16, h = image_rect & 0xFFFF;
    uint32_t pitch = (control1 >> 16) & ~63u;
    if (pitch < 64)
        pitch = 64;
    return (w ? w - 1 : 0) | (h ? h - 1 : 0) << 12 | (pitch / 64 - 1) << 24;
}

uint32_t pbd_texture(int stage, bool *disabled, bool *linear)
{
    *disabled = false;
    *linear = false;
    if (!(reg(0x1B0C, stage) >> 30 & 1)) {
        *disabled = true;
        return 0;
    }
    uint32_t offset = reg(0x1B00, stage), format = reg(0x1B04, stage), pal = reg(0x1B20, stage);
    uint32_t code = (format >> 8) & 0xFF;
    const HleFmtInfo *fi = hle_fmt_info(code);
    uint32_t rect = 0;
    if (fi) {
        *linear = fi->flags & HLE_FMT_LINEAR;
        if (*linear) {
            uint32_t image = reg(0x1B1C, stage), map;
            rect = rect_word(image, reg(0x1B10, stage));
            static const uint8_t k_halves[4] = {5, 0, 0, 0};   // each depth word read as two 16-bit texels
            uint8_t bytes[4];
            const uint8_t *mp = nullptr;
            if (hle_res_zread_map(code, &map)) {
                memcpy(bytes, &map, 4);
                mp = bytes;
            } else if (code == 0x35) {
                mp = k_halves;
            }
            if (mp)
                if (uint32_t id = zread(offset & 0x0FFFFFFFu, image >> 16, image & 0xFFFF, mp, code))
                    return id;
        }
    }
    if (uint32_t id = pbd_texrt_cube(offset, format))
        return id;
    coh_finish();
    if (uint32_t id = pbd_texrt_surface(offset, format, reg(0x1B10, stage), reg(0x1B1C, stage)))
        return id;

    // A stage that reads the border colour (an address mode of 4) gets an entry of its own: some formats
    // are then kept as A8R8G8B8 texels so the colour reaches it as written.
    uint32_t address = reg(0x1B08, stage);
    bool border = (address & 0xF) == 4 || (address >> 8 & 0xF) == 4 || (address >> 16 & 0xF) == 4;
    // A linear texture's rows lie at the stage's pitch, which need not be the rectangle word's (in 64 bytes).
    uint32_t row_pitch = *linear ? reg(0x1B10, stage) >> 16 : 0;
    uint32_t key[4] = {offset, format, rect, code == 0x0B ? pal : (uint32_t)border | row_pitch << 16};
    for (;;) {
        uint32_t s = slot_of(key);
        while (g_tx.table[s].id && memcmp(g_tx.table[s].key, key, 16))
            s = (s + 1) & (HLE_PBD_TEXTURES - 1);
        HlePbdTex *e = &g_tx.table[s];
        bool changed;
        if (e->id) {
            changed = false;
            if (e->tracked) {
                uint32_t addr = tex_addr(e);
                e->checked = (uint32_t)hle_pbd_submits();
                if (e->size) {
                    coh_pend_wait(addr, e->size);   // a queued guest copy's bytes count as a write
                    changed = coh_land_range(addr, e->size);   // so does a target the GPU drew there since
                }
                SpanSeqs seen{e->seq_mid, e->seq_first, e->seq_last, e->seq_blocks};
                changed |= tex_span_written(addr, e->size, e->span, &seen);
                e->seq_mid = seen.mid;
                e->seq_first = seen.first;
                e->seq_last = seen.last;
                e->seq_blocks = seen.blocks;
            } else if (code != 0x0B) {
                return 0;   // a definition that failed is not tried again until evicted
            }
        } else {
            if (g_tx.count > HLE_PBD_TEX_FILL) {
                tex_evict();
                continue;
            }
            memcpy(e->key, key, 16);
            e->id = pbd_new_id();
            e->checked = (uint32_t)hle_pbd_submits();
            g_tx.count++;
            changed = true;
        }
        if (code == 0x0B) {
            uint32_t hash;
            uint32_t n = palette_load(pal, &hash);
            if (e->tracked && hash != e->pal_hash)
                changed = true;
            if (!changed)
                return e->tracked ? e->id : 0;
            define(e, n, hash);
        } else if (changed) {
            define(e, 0, 0);
        } else {
            g_tx.hits++;
        }
        return e->tracked ? e->id : 0;
    }
}
