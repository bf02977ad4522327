// The pixel history: records taken after every draw and clear of a captured swap, the GPU's copies of
// the pixel into a capture buffer, and the text file written once the swap completed.
#include "hw/xbox/hle/vk/diag/pixhist.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/shadow.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/diag/capture.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"
#include "native/core/props.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define PIX_POLL_EVERY 3u                          // swaps between two reads of the property
#define PIX_VERT_BYTES 128u                        // arena vertices kept: a few vertices of a small draw
#define PIX_GUEST_VERTEX 64u                       // bytes of the first vertex read in place
// Four constants of four floats, 16 bytes each.
#define PIX_CONST_HEAD 64u                         // constant bytes the GPU copy compares (c0-c3)
#define PIX_BUF_BYTES (HLE_PIX_RECORDS * HLE_PIX_SLOT)
// Offsets of one record's slot in the capture buffer.
#define PIX_AT_COLOUR 0u
#define PIX_AT_TEXEL 4u
#define PIX_AT_DEPTH 8u
#define PIX_AT_STENCIL 12u
#define PIX_AT_VERTS 16u
// This is 16 + 128 = 144, and the constants end at 208, so HLE_PIX_SLOT must be at least 208
// bytes.
#define PIX_AT_CONSTS (PIX_AT_VERTS + PIX_VERT_BYTES)

// What the CPU knew when the draw was recorded. The GPU's copies of the pixel, the vertices and
// the first constants lie in the capture buffer's slot with the same index.
struct HlePixRecord {
    uint64_t draw;                  // g_back.draws when taken
    uint32_t rt, ds;
    uint8_t clear;
    // The sizes are in bytes and zero means not copied; the slot's bytes must not be read then.
    uint8_t colour_bytes, depth_bytes, stencil, texel;   // what the capture buffer holds for it
    uint8_t has_cmd, has_consts;
    uint32_t vert_bytes;            // arena vertices kept (0: none)
    uint32_t guest_bytes;           // bytes of the first vertex read in place (0: none)
    HleDrawCmd cmd;
    uint32_t rs[HLE_RS_BRIEF];
    uint8_t verts[PIX_VERT_BYTES];
    uint8_t guest[PIX_GUEST_VERTEX];
    // Has to stay the last field: the clearing of a record stops here, and has_consts tells
    // whether the content is valid.
    float consts[HLE_CONSTS_COUNT][4];
};

// A changed property sets `armed`, the end of that swap turns it into `active`, and the draws and
// clears of the following swap add records, which are written out at its end.
struct HlePix {
    uint8_t armed;                  // capture the next swap
    uint8_t active;                 // the current swap is captured
    HlePixArgs args;
    uint64_t next_poll;             // swap at which the property is read next
    VkBuffer buffer;                // HLE_PIX_SLOT bytes per record
    VkDeviceMemory memory;
    HlePixRecord *records;          // HLE_PIX_RECORDS, made at the first capture and kept
    uint32_t count;
    // Also counts records skipped or beyond the table, so the file can tell how many there were.
    uint32_t seen;                  // matching records of the swap so far
    uint32_t swaps_left;
    uint8_t prop_seen;
    char prop[NC_PROP_VALUE_MAX];   // the property's text at the previous read
};

static HlePix g_pix;

// Resets the state but carries over the three allocations, which would leak if the struct were
// simply cleared. The property counts as unread again.
void hle_pixhist_init()
{
    HlePixRecord *records = g_pix.records;
    VkBuffer buffer = g_pix.buffer;
    VkDeviceMemory memory = g_pix.memory;
    g_pix = HlePix{};
    g_pix.records = records;
    g_pix.buffer = buffer;
    g_pix.memory = memory;
}

bool hle_pixhist_armed()
{
    return g_pix.armed || g_pix.active;
}

// --- The property

// A decimal number at *p; false when there is none.
static bool number(const char **p, uint32_t *out)
{
    // strtoull would accept leading spaces and signs, so the first character must be a digit.
    // Values above 32 bits are held at 0xFFFFFFFF.
    if (**p < '0' || **p > '9')
        return false;
    char *end;
    unsigned long long v = strtoull(*p, &end, 10);
    *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
    *p = end;
    return true;
}

// Takes "x,y" with an optional leading h, a third number for the target, and @skip, k and *swaps
// after it. "h100,50,3@10k*4" gives host pixel 100,50 on target 3, skips 10 matching records,
// keeps all constants and captures 4 swaps. `out` is written only on success.
bool hle_pixhist_parse(const char *text, HlePixArgs *out)
{
    HlePixArgs a{};
    const char *p = text;
    if (*p == 'h' || *p == 'H')
        a.host = 1, p++;
    uint32_t v[3];
    uint32_t n = 0;
    while (n < 3 && number(&p, &v[n])) {
        n++;
        if (*p != ',')
            break;
        p++;
    }
    // Both coordinates are required; a missing target becomes 0, which matches every render
    // target.
    if (n < 2)
        return false;
    a.x = v[0];
    a.y = v[1];
    a.target = n > 2 ? v[2] : 0;
    if (const char *at = strchr(text, '@')) {
        at++;
        number(&at, &a.skip);
    }
    a.keep = strchr(text, 'k') != nullptr;
    a.swaps = 1;
    if (const char *star = strchr(text, '*')) {
        star++;
        uint32_t m;
        // Missing, 0 and 1 all leave a single swap.
        if (number(&star, &m) && m >= 2)
            a.swaps = m;
    }
    *out = a;
    return true;
}

void hle_pixhist_swap_before(uint64_t swap)
{
    // After a read at swap 30 the next one is at swap 33, so a value set and replaced between two
    // reads goes unnoticed.
    if (swap < g_pix.next_poll)
        return;
    g_pix.next_poll = swap + PIX_POLL_EVERY;
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.pixhist", v);
    // The text found at the first read is only remembered, so a value left from an earlier run
    // starts no capture. Repeating one takes a different text, or an empty one that lasts until a
    // poll has seen it.
    bool changed = g_pix.prop_seen && strcmp(v, g_pix.prop) != 0;
    memcpy(g_pix.prop, v, sizeof v);
    g_pix.prop_seen = 1;
    HlePixArgs a;
    if (changed && v[0] && hle_pixhist_parse(v, &a)) {
        g_pix.args = a;
        g_pix.swaps_left = a.swaps;
        g_pix.armed = 1;
    }
}

// --- Records

static void copy_pixel(VkCommandBuffer cb, HleSurf *s, uint32_t aspect, uint32_t x, uint32_t y, uint64_t at)
{
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy bic{};
    bic.bufferOffset = at;
    // Vulkan copies one aspect at a time, so depth and stencil take separate calls.
    bic.imageSubresource = {aspect, 0, 0, 1};
    bic.imageOffset = {(int32_t)x, (int32_t)y, 0};
    bic.imageExtent = {1, 1, 1};
    VkImageLayout layout = s->multi ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    g_hvk.table.vkCmdCopyImageToBuffer(cb, s->image, layout, g_pix.buffer, 1, &bic);
}

// The copy runs on the GPU's timeline, while the record's own bytes are taken at recording time;
// comparing the two shows whether the arena was overwritten in between.
static void copy_arena(VkCommandBuffer cb, uint64_t from, uint32_t n, uint64_t at)
{
    VkBufferCopy c{from, at, n};
    g_hvk.table.vkCmdCopyBuffer(cb, g_harena.buffer, g_pix.buffer, 1, &c);
}

// The draw's first vertex read in place from guest RAM (binding 0), at the first index when indexed.
static uint32_t guest_vertex(const HleDrawCmd *d, uint8_t *out)
{
    uint64_t first = 0;
    // The index is read only if its two bytes lie inside the arena; otherwise vertex 0 is used.
    if (d->index_off != HLE_DRAW_NO_INDEX && (uint64_t)d->index_off + 2 <= g_harena.arena.capacity) {
        uint16_t i;
        memcpy(&i, (const uint8_t *)g_harena.mapped + d->index_off, 2);
        first = i;
    }
    // With the binding at 0x100000, a stride of 32 and first index 5, the vertex is at 0x1000A0.
    // The sum is 64-bit so that an address beyond 32 bits is refused instead of wrapping.
    uint64_t pa = d->bind_off[0] + first * d->bind_stride[0];
    const uint8_t *p = pa <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)pa, PIX_GUEST_VERTEX) : nullptr;
    if (!p)
        return 0;
    memcpy(out, p, PIX_GUEST_VERTEX);
    return PIX_GUEST_VERTEX;
}

// Records the state of the pixel after a draw, or after a clear when d is null. It closes the
// current pass to be able to copy, so a captured swap has more passes than a normal one.
void hle_pixhist_after(const HleDrawCmd *d)
{
    if (!g_pix.active || !g_pix.buffer || !g_pix.records)
        return;
    HleSurf *t = hle_surf_get(g_back.rt);
    if (!t || t->def.parent || !t->image)
        return;
    const HlePixArgs &a = g_pix.args;
    uint32_t scale = t->scale ? t->scale : 1;
    // Both coordinate systems are worked out and checked against the surface. At scale 2, guest x
    // 100 is host x 200, and "h200" maps back to guest x 100.
    uint64_t hx = a.host ? a.x : (uint64_t)a.x * scale, hy = a.host ? a.y : (uint64_t)a.y * scale;
    uint64_t gx = a.host ? a.x / scale : a.x, gy = a.host ? a.y / scale : a.y;
    if ((a.target && a.target != g_back.rt) || gx >= t->def.width || gy >= t->def.height || hx >= t->width ||
        hy >= t->height)
        return;
    // Counted before the skip test: with a skip of 10, the eleventh match is the first one
    // recorded.
    uint32_t seen = g_pix.seen++;
    if (seen < a.skip || g_pix.count >= HLE_PIX_RECORDS)
        return;
    // A clear still waiting to become a pass's load operation is made here, so the copies see it.
    back_close_pass(PE_OTHER);
    // Layout 0 is VK_IMAGE_LAYOUT_UNDEFINED, whose content Vulkan does not preserve, so there is
    // nothing to copy.
    if (!t->layout)
        return;
    VkCommandBuffer cb = back_cb_get();
    uint64_t slot = (uint64_t)g_pix.count * HLE_PIX_SLOT;
    HlePixRecord &r = g_pix.records[g_pix.count++];
    // Leaves out the large constants array, which would be costly to clear for every record.
    memset(&r, 0, offsetof(HlePixRecord, consts));
    r.draw = g_back.draws;
    r.rt = g_back.rt;
    r.ds = g_back.ds;
    r.clear = !d;
    // The slot has four bytes for the colour; a wider texel would run into the texture texel
    // behind it.
    if (t->aspect == 1 && t->texel_bytes <= 4) {
        r.colour_bytes = (uint8_t)t->texel_bytes;
        copy_pixel(cb, t, VK_IMAGE_ASPECT_COLOR_BIT, (uint32_t)hx, (uint32_t)hy, slot + PIX_AT_COLOUR);
    }
    HleSurf *z = hle_surf_get(g_back.ds);
    if (z && !z->def.parent && z->image && z->layout && (z->aspect & 2) && hx < z->width && hy < z->height) {
        // Vulkan writes the depth aspect of D16 as 2 bytes and that of 24-bit and 32-bit formats
        // as 4.
        r.depth_bytes = z->vk_format == VK_FORMAT_D16_UNORM ? 2 : 4;
        copy_pixel(cb, z, VK_IMAGE_ASPECT_DEPTH_BIT, (uint32_t)hx, (uint32_t)hy, slot + PIX_AT_DEPTH);
        if (z->aspect & 4) {
            r.stencil = 1;
            copy_pixel(cb, z, VK_IMAGE_ASPECT_STENCIL_BIT, (uint32_t)hx, (uint32_t)hy, slot + PIX_AT_STENCIL);
        }
    }
    // A clear has no command, so its record ends with the pixel values.
    if (!d)
        return;
    r.has_cmd = 1;
    r.cmd = *d;
    hle_draw_rs_brief(r.rs);
    // The texel is taken at the pixel's own host position, so it is the one the draw sampled only
    // if the texture maps one to one onto the target. A texture that is the render target itself
    // is left out.
    HleSurf *t0 = d->textures[0] != g_back.rt ? hle_surf_get(d->textures[0]) : nullptr;
    if (hle_capture_surf_ok(t0) && t0->texel_bytes == 4 && hx < t0->width && hy < t0->height) {
        r.texel = 1;
        copy_pixel(cb, t0, VK_IMAGE_ASPECT_COLOR_BIT, (uint32_t)hx, (uint32_t)hy, slot + PIX_AT_TEXEL);
    }
    uint64_t cap = g_harena.arena.capacity;
    const uint8_t *arena = (const uint8_t *)g_harena.mapped;
    bool inplace = d->inplace_mask & 1;
    // Widened to 64 bits before multiplying. Four vertices of 24 bytes make 96 and are kept, six
    // make 144 and are not.
    uint64_t vbytes = (uint64_t)d->bind_stride[0] * d->count;
    if (d->nbind && !inplace && vbytes && vbytes <= PIX_VERT_BYTES && d->bind_off[0] + vbytes <= cap) {
        r.vert_bytes = (uint32_t)vbytes;
        memcpy(r.verts, arena + d->bind_off[0], vbytes);
        copy_arena(cb, d->bind_off[0], (uint32_t)vbytes, slot + PIX_AT_VERTS);
    }
    if (d->nbind && inplace)
        r.guest_bytes = guest_vertex(d, r.guest);
    // The CPU keeps all constants for the file, while the GPU copies only the first 64 bytes,
    // enough to notice a changed block head.
    if (d->program_hash && (uint64_t)d->consts_off + sizeof r.consts <= cap) {
        r.has_consts = 1;
        memcpy(r.consts, arena + d->consts_off, sizeof r.consts);
        copy_arena(cb, d->consts_off, PIX_CONST_HEAD, slot + PIX_AT_CONSTS);
    }
}

// --- The file

// The file's text, grown as lines are added; a failed growth drops the file.
struct HlePixText {
    // Owned by write_file, which frees it on success and failure alike.
    char *p;
    size_t len, cap;
    bool failed;
};

static void add(HlePixText &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void add(HlePixText &out, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n <= 0 || out.failed)
        return;
    // A piece longer than the line buffer is cut to 511 characters.
    size_t k = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    if (out.len + k > out.cap) {
        size_t cap = out.cap ? out.cap * 2 : 65536;
        while (cap < out.len + k)
            cap *= 2;
        char *p = (char *)realloc(out.p, cap);
        // A failed realloc leaves the old block valid, so out.p is kept for the later free. The
        // flag stops further growth and keeps the cut text from being written.
        if (!p) {
            out.failed = true;
            return;
        }
        out.p = p;
        out.cap = cap;
    }
    memcpy(out.p + out.len, line, k);
    out.len += k;
}

static uint32_t word(const uint8_t *p, uint32_t bytes)
{
    // Bytes not copied stay zero; `bytes` must be at most 4.
    uint32_t v = 0;
    memcpy(&v, p, bytes);
    return v;
}

// The draw part of a record's line, after " | ".
static void draw_text(HlePixText &out, const HlePixRecord &r, const uint8_t *gpu)
{
    const HleDrawCmd &d = r.cmd;
    add(out, " | vsh %016llx count %u prim %u fvf %x tex %u,%u,%u,%u nbind %u", (unsigned long long)d.program_hash,
        d.count, d.topology, d.fvf, d.textures[0], d.textures[1], d.textures[2],
        d.textures[3], d.nbind);
    // Limits the loop to the size of the binding arrays, whatever count the command carries.
    uint32_t nb = d.nbind < HLE_DRAW_BINDINGS ? d.nbind : HLE_DRAW_BINDINGS;
    // 'g' marks a binding read in place from guest RAM and 'a' one in the arena.
    for (uint32_t b = 0; b < nb; b++)
        add(out, " %c%08x/%u", (d.inplace_mask >> b) & 1 ? 'g' : 'a', d.bind_off[b], d.bind_stride[b]);
    add(out, " attr0 %08x ib %08x atest %u/%x/%02x blend %u %x/%08x z %x/%x cw %x", d.attr[0], d.index_off, r.rs[0],
        r.rs[1], r.rs[2], r.rs[3], r.rs[4], r.rs[5], r.rs[6], r.rs[7], r.rs[8]);
    add(out, " attrs");
    for (uint32_t i = 0; i < HLE_DRAW_BINDINGS; i++)
        if (hle_draw_attr_format(d.attr[i]) & 0xF0)
            add(out, " v%u=%x", i, d.attr[i]);
    if (r.guest_bytes) {
        add(out, " vertex");
        for (uint32_t i = 0; i < r.guest_bytes; i += 4)
            add(out, " %08x", word(r.guest + i, 4));
    }
    if (r.texel)
        add(out, " t0 texel %08x", word(gpu + PIX_AT_TEXEL, 4));
    if (r.vert_bytes) {
        add(out, " verts%s", memcmp(r.verts, gpu + PIX_AT_VERTS, r.vert_bytes) ? " CHANGED" : "");
        uint32_t stride = d.bind_stride[0];
        // Prints the first 16 bytes of each vertex as floats, so strides below 16 are left out.
        // With stride 24 and 96 bytes the offsets are 0, 24, 48 and 72.
        for (uint32_t o = 0; stride >= 16 && o + 16 <= r.vert_bytes; o += stride) {
            float v[4];
            memcpy(v, r.verts + o, sizeof v);
            add(out, " (%.1f %.1f %.3g %.3g)", v[0], v[1], v[2], v[3]);
        }
    }
    if (r.has_consts) {
        if (memcmp(r.consts, gpu + PIX_AT_CONSTS, PIX_CONST_HEAD))
            add(out, " c0-3 CHANGED");
        add(out, " c0-3");
        for (uint32_t i = 0; i < 4; i++)
            add(out, " [%.4g %.4g %.4g %.4g]", r.consts[i][0], r.consts[i][1], r.consts[i][2], r.consts[i][3]);
    }
}

// The values of one record as the GPU copied them.
struct HlePixValues {
    uint32_t colour, depth, stencil;
};

// Must run only after the GPU has finished the swap's copies, as it reads the capture buffer
// directly.
static void write_file(uint64_t swap)
{
    void *map = nullptr;
    if (g_hvk.table.vkMapMemory(g_hvk.device, g_pix.memory, 0, VK_WHOLE_SIZE, 0, &map) != VK_SUCCESS)
        return;
    const uint8_t *buf = (const uint8_t *)map;
    const HlePixArgs &a = g_pix.args;
    HlePixText out{};
    add(out, "pixel %s%u,%u target %u, swap %llu, %u records from the %u-th (of %u)\n", a.host ? "h" : "", a.x, a.y,
        a.target, (unsigned long long)swap, g_pix.count, a.skip, g_pix.seen);
    uint32_t dumps = 0;
    for (uint32_t i = 0; i < g_pix.count; i++) {
        const HlePixRecord &r = g_pix.records[i];
        const uint8_t *gpu = buf + (uint64_t)i * HLE_PIX_SLOT;
        // A value that was not copied reads as zero, so the slot's stale bytes never reach the
        // file.
        HlePixValues now = {r.colour_bytes ? word(gpu + PIX_AT_COLOUR, r.colour_bytes) : 0,
                            r.depth_bytes ? word(gpu + PIX_AT_DEPTH, r.depth_bytes) : 0,
                            r.stencil ? gpu[PIX_AT_STENCIL] : 0u};
        HlePixValues was{};
        // Searches backwards for the last record on the same render target, because records of
        // several targets can be interleaved. The first record of a target is compared with zeros.
        for (uint32_t k = i; k-- > 0;)
            if (g_pix.records[k].rt == r.rt) {
                const HlePixRecord &p = g_pix.records[k];
                const uint8_t *pg = buf + (uint64_t)k * HLE_PIX_SLOT;
                was = {p.colour_bytes ? word(pg + PIX_AT_COLOUR, p.colour_bytes) : 0,
                       p.depth_bytes ? word(pg + PIX_AT_DEPTH, p.depth_bytes) : 0, p.stencil ? pg[PIX_AT_STENCIL] : 0u};
                break;
            }
        bool changed = memcmp(&now, &was, sizeof now) != 0;
        add(out, "%s draw %u rt %u ds %u %s: colour %08x -> %08x depth %08x -> %08x stencil %02x -> %02x",
            changed ? "*" : " ", (uint32_t)r.draw, r.rt, r.ds, r.clear ? "CLEAR" : "", was.colour, now.colour, was.depth,
            now.depth, was.stencil, now.stencil);
        if (r.has_cmd)
            draw_text(out, r, gpu);
        add(out, "\n");
        // Constants are listed only for program draws that changed the pixel, unless "k" asked for
        // all of them.
        if (r.has_consts && (changed || a.keep)) {
            dumps++;
            for (uint32_t c = 0; c < HLE_CONSTS_COUNT; c++) {
                const float *v = r.consts[c];
                // Constants that are all zero are omitted. The number in brackets is the index
                // less 96, so c0 is shown as -96 and c96 as 0.
                if (v[0] != 0 || v[1] != 0 || v[2] != 0 || v[3] != 0)
                    add(out, "    c%u (%d) = %g %g %g %g\n", c, (int)c - 96, v[0], v[1], v[2], v[3]);
            }
        }
    }
    g_hvk.table.vkUnmapMemory(g_hvk.device, g_pix.memory);
    char name[64], path[HLE_SHADOW_PATH];
    snprintf(name, sizeof name, "pix_%llu.txt", (unsigned long long)swap);
    if (!out.failed && hle_shadow_write(name, out.p, out.len, path))
        hle_log(k_tag, "pixhist: %u records, %u program draws changed %u,%u, in %s", g_pix.count, dumps, a.x, a.y,
                path);
    free(out.p);
}

// Finishes the captured swap, then decides whether the next one is captured. The file comes first
// because the counts it needs are reset below.
void hle_pixhist_swap_after(uint64_t swap, uint64_t value)
{
    if (g_pix.active && g_pix.count) {
        hle_tl_wait(value);
        // The copies are known to have run only if the timeline reached the value and the device
        // is not lost; otherwise no file is written.
        if (hle_tl_completed() >= value && !hle_vk_lost())
            write_file(swap);
    }
    // With three swaps asked for, swaps_left goes 3, 2, 1 and the capture stops after the third. A
    // swap without records uses one up as well.
    bool more = g_pix.active && g_pix.swaps_left > 1;
    if (more)
        g_pix.swaps_left--;
    // Clearing `armed` here makes each property change start one capture.
    g_pix.active = more || g_pix.armed;
    g_pix.armed = 0;
    g_pix.count = 0;
    g_pix.seen = 0;
    if (!g_pix.active || g_pix.buffer)
        return;
    // The first capture makes the records and the buffer, kept for later ones.
    if (!g_pix.records)
        g_pix.records = (HlePixRecord *)calloc(HLE_PIX_RECORDS, sizeof(HlePixRecord));
    // On failure this capture is dropped and a new property change is needed to try again; records
    // that were allocated stay for that attempt.
    if (!g_pix.records || !hle_capture_buf(PIX_BUF_BYTES, &g_pix.buffer, &g_pix.memory)) {
        hle_log(k_tag, "pixhist: no memory for the capture; not taken");
        g_pix.active = 0;
    }
}
