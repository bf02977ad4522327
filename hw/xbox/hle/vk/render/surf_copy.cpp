// Surface copies and uploads: the dispatch's actions of op_surface_copy and op_upload.
#include "hw/xbox/hle/vk/render/surf_copy.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <atomic>

// Records the transfer commands that move pixels between surface images, or from a buffer into
// one. Each op closes the open pass, looks up its surfaces and counts a skip for what it cannot
// transfer. Rectangles arrive in guest pixels, are clipped in that unit and are multiplied by the
// render scale only when a command is built. A target is brought into its transfer layout before
// the command and reported to hle_surf_written. Colour uploads pass through a scratch image of
// guest size, so that a blit can enlarge them; depth uploads are converted on the CPU first.
static const char *const k_tag = "Morvo-hle-back";

static VkImageAspectFlags vk_aspect(uint32_t a)
{
    return a == 1 ? VK_IMAGE_ASPECT_COLOR_BIT
                  : a == 2 ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
}

// The layout a transfer names: multi-level images and their views stay in the general layout.
static VkImageLayout cur_layout(const HleSurf *s)
{
    return s->multi ? VK_IMAGE_LAYOUT_GENERAL : (VkImageLayout)s->layout;
}

// A view shares its parent's image, so its own level and face select the part to transfer. Any
// other surface is addressed at level 0, layer 0.
static VkImageSubresourceLayers subres(const HleSurf *s, uint32_t aspect)
{
    bool view = s->def.parent != 0;
    return {vk_aspect(aspect), view ? s->def.level : 0u, view ? s->def.face : 0u, 1};
}

static int32_t min_i32(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

// --- Surface copy

static void copy_skipped(const HleSurfaceCopyCmd *c, const char *why)
{
    static std::atomic<uint32_t> s_logged;
    // Every skip is counted, while the log line is capped so that a copy refused each frame cannot
    // flood the log.
    g_back.copy_skips++;
    if (nc_log_cap(&s_logged, 8))
        hle_log(k_tag, "copy %u -> %u skipped: %s", c->src, c->dst, why);
}

void hle_surf_copy_op(const HleSurfaceCopyCmd *c)
{
    back_close_pass(PE_COPY);
    HleSurf *s = hle_surf_get(c->src), *t = hle_surf_get(c->dst);
    // A view draws on its parent's image, so the parent's record tells whether that image was ever
    // used. A view whose parent is gone leaves o null and is refused with the missing surfaces.
    HleSurf *o = s && s->def.parent ? hle_surf_get(s->def.parent) : s;
    if (!s || !t || !o)
        return copy_skipped(c, "no surface");
    if (!hle_surf_ensure(s) || !hle_surf_ensure(t))
        return copy_skipped(c, "no image");
    // Layout 0 means the image was never used, so its contents are undefined and there is nothing
    // to copy.
    if (!o->layout)
        return copy_skipped(c, "source never rendered");
    // Two views of one parent, or a view and its parent, share an image. It would need the source
    // and the destination layout at the same time.
    if (s->image == t->image)
        return copy_skipped(c, "same image");
    if (s->aspect != t->aspect)
        return copy_skipped(c, "depth and colour");
    // Vulkan blits depth and stencil only between identical formats; colour formats may differ
    // because the blit converts them.
    if (s->aspect != 1 && s->vk_format != t->vk_format)
        return copy_skipped(c, "depth formats differ");
    VkImageSubresourceLayers ss = subres(s, s->aspect), ts = subres(t, s->aspect);
    const VolkDeviceTable &tb = g_hvk.table;
    // The whole image is stretched from stored size to stored size, so differing scales need no
    // arithmetic here. Depth must use the nearest filter, as Vulkan allows no linear filtering in
    // a depth blit.
    if (c->whole) {
        VkImageBlit b{};
        b.srcSubresource = ss;
        b.srcOffsets[1] = {(int32_t)s->width, (int32_t)s->height, 1};
        b.dstSubresource = ts;
        b.dstOffsets[1] = {(int32_t)t->width, (int32_t)t->height, 1};
        VkCommandBuffer cb = back_cb_get();
        hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        hle_surf_transition(cb, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        hle_surf_written(t);
        tb.vkCmdBlitImage(cb, s->image, cur_layout(s), t->image, cur_layout(t), 1, &b,
                          s->aspect == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
        return;
    }
    uint32_t n = c->rects < HLE_COPY_RECTS ? c->rects : HLE_COPY_RECTS;
    if (!n)
        return;
    int32_t ss_ = (int32_t)(s->scale ? s->scale : 1), sd = (int32_t)(t->scale ? t->scale : 1);
    VkImageCopy cp[HLE_COPY_RECTS];
    VkImageBlit bl[HLE_COPY_RECTS];
    uint32_t kept = 0;
    // Each rectangle is left, top, right, bottom in guest pixels of the source, with dx, dy as its
    // target corner. One with a negative corner is dropped whole, not clipped.
    for (uint32_t i = 0; i < n; i++) {
        const int32_t *r = c->rect[i];
        int32_t dx = c->dx[i], dy = c->dy[i];
        if (r[0] < 0 || r[1] < 0 || dx < 0 || dy < 0)
            continue;
        // Widths in 64 bits: a guest rectangle near INT32_MAX must not wrap into a small positive size.
        int64_t w = (int64_t)min_i32(r[2], (int32_t)(s->width / ss_)) - r[0];
        int64_t h = (int64_t)min_i32(r[3], (int32_t)(s->height / ss_)) - r[1];
        // The size is also limited by the room right of and below the target corner. With both
        // surfaces 640 wide, a rectangle from 600 to 700 is first cut to 40, and dx 620 then
        // leaves 20.
        w = w < (int64_t)(t->width / sd) - dx ? w : (int64_t)(t->width / sd) - dx;
        h = h < (int64_t)(t->height / sd) - dy ? h : (int64_t)(t->height / sd) - dy;
        if (w <= 0 || h <= 0)
            continue;
        int32_t wi = (int32_t)w, hi = (int32_t)h;
        // Both offsets use the source scale because this form is used only when the scales are
        // equal. The blit form below scales each side by its own factor: 20 guest pixels from a
        // scale 2 source into a scale 1 target read 40 texels and write 20.
        cp[kept] = {ss, {r[0] * ss_, r[1] * ss_, 0}, ts, {dx * ss_, dy * ss_, 0}, {(uint32_t)(wi * ss_), (uint32_t)(hi * ss_), 1}};
        bl[kept] = {};
        bl[kept].srcSubresource = ss;
        bl[kept].srcOffsets[0] = {r[0] * ss_, r[1] * ss_, 0};
        bl[kept].srcOffsets[1] = {(r[0] + wi) * ss_, (r[1] + hi) * ss_, 1};
        bl[kept].dstSubresource = ts;
        bl[kept].dstOffsets[0] = {dx * sd, dy * sd, 0};
        bl[kept].dstOffsets[1] = {(dx + wi) * sd, (dy + hi) * sd, 1};
        kept++;
    }
    // Leaving here keeps layouts and the written state untouched when clipping removed everything;
    // Vulkan also requires at least one region.
    if (!kept)
        return;
    VkCommandBuffer cb = back_cb_get();
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    hle_surf_transition(cb, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    hle_surf_written(t);
    // A raw image copy neither converts nor resizes, so it needs equal formats and equal scales.
    if (s->vk_format == t->vk_format && ss_ == sd)
        tb.vkCmdCopyImage(cb, s->image, cur_layout(s), t->image, cur_layout(t), kept, cp);
    else
        tb.vkCmdBlitImage(cb, s->image, cur_layout(s), t->image, cur_layout(t), kept, bl, VK_FILTER_NEAREST);
}

// --- Upload

static void upload_skipped(const HleUploadCmd *c, const char *why)
{
    static std::atomic<uint32_t> s_logged;
    g_back.upload_skips++;
    if (nc_log_cap(&s_logged, 8))
        hle_log(k_tag, "upload into %u skipped: %s", c->surface, why);
}

// A depth buffer's words from the arena rows into its image: converted into the image's depth and
// stencil planes at its render scale in the space the decoder set aside, then copied in plane by plane.
static void upload_depth(const HleUploadCmd *c, HleSurf *n)
{
    uint8_t store = hle_surf_zstore(n);
    uint32_t gb = hle_zconv_word_bytes(n->def.format);
    // Example: at 1280 x 960 with 4-byte depth texels the depth plane takes 4,915,200 bytes, and a
    // stencil plane adds one byte per texel, 1,228,800.
    uint64_t texels = (uint64_t)n->width * n->height, plane = texels * hle_zstore_bytes(store);
    uint64_t need = plane + (hle_zstore_stencil(store) ? texels : 0);
    // The off1 fields hold the offset plus one, so 0 can mean absent. Rows starts at the arena
    // byte that holds guest address base, the copied block having begun at first.
    uint64_t rows = c->arena_off1 ? (uint64_t)c->arena_off1 - 1 + c->base - c->first : 0;
    uint64_t zoff = c->zplane_off1 ? (uint64_t)c->zplane_off1 - 1 : 0, cap = g_harena.arena.capacity;
    // Vulkan wants buffer offsets of depth copies in multiples of 4. The conversion covers the
    // full surface, so exactly one rectangle is accepted.
    if (!store || n->multi || !c->arena_off1 || !c->zplane_off1 || zoff % 4 || c->count != 1)
        return upload_skipped(c, "depth: no planes");
    uint32_t w = n->def.width, h = n->def.height;
    // Base below first is tested first because rows would have wrapped below zero. The last row
    // counts only its visible width, as its padding need not lie in the arena.
    if (c->base < c->first || c->pitch < (uint64_t)w * gb || need > c->zplane_bytes || zoff + need > cap ||
        rows + (uint64_t)c->pitch * (h - 1) + (uint64_t)w * gb > cap)
        return upload_skipped(c, "depth: outside the buffer");
    uint8_t *arena = (uint8_t *)g_harena.mapped, *depth = arena + zoff;
    if (!hle_zconv_from_guest(store, arena + rows, c->pitch, n->def.format, w, h, n->scale ? n->scale : 1, n->width,
                              n->height, depth, hle_zstore_stencil(store) ? depth + plane : nullptr))
        return upload_skipped(c, "depth: format");
    VkCommandBuffer cb = back_cb_get();
    hle_surf_transition(cb, n, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy bic[2];
    uint32_t planes = hle_surf_zplanes(n, zoff, bic);
    g_hvk.table.vkCmdCopyBufferToImage(cb, g_harena.buffer, n->image, cur_layout(n), planes, bic);
    hle_surf_written(n);
}

void hle_surf_upload_op(const HleUploadCmd *c)
{
    back_close_pass(PE_OTHER);
    HleSurf *n = hle_surf_get(c->surface);
    if (!n)
        return upload_skipped(c, "no surface");
    // Without zero copy there is no guest RAM buffer to copy from, so only rows placed in the
    // arena can be uploaded.
    if (!g_hram.zero_copy && !c->arena_off1)
        return upload_skipped(c, "guest RAM not mapped");
    if (n->def.parent)
        return upload_skipped(c, "a level or face");
    if (!hle_surf_ensure(n))
        return upload_skipped(c, "no image");
    if (n->aspect != 1)
        return upload_depth(c, n);
    uint32_t b = n->texel_bytes;
    // The buffer row length is given to Vulkan in texels, so the pitch must be a whole number of
    // them.
    if (!b || c->pitch % b)
        return upload_skipped(c, "pitch");
    uint32_t s = n->scale ? n->scale : 1;
    uint32_t count = c->count < HLE_UPLOAD_RECTS ? c->count : HLE_UPLOAD_RECTS;
    VkBuffer buf = c->arena_off1 ? g_harena.buffer : g_hram.buffer;
    uint64_t cap = c->arena_off1 ? g_harena.arena.capacity : g_hram.size;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    const VolkDeviceTable &tb = g_hvk.table;
    bool wrote = false;
    for (uint32_t i = 0; i < count; i++) {
        const int32_t *r = c->rect[i];
        int32_t dx = c->dx[i], dy = c->dy[i];
        if (r[0] < 0 || r[1] < 0 || dx < 0 || dy < 0)
            continue;
        int64_t w = (int64_t)r[2] - r[0], h = (int64_t)r[3] - r[1];
        w = w < (int64_t)(n->width / s) - dx ? w : (int64_t)(n->width / s) - dx;
        h = h < (int64_t)(n->height / s) - dy ? h : (int64_t)(n->height / s) - dy;
        if (w <= 0 || h <= 0)
            continue;
        // The rows must lie inside the buffer and start on a texel: a record that would read past the
        // arena or guest RAM is refused instead of handing the device an out-of-range copy.
        uint64_t a = (uint64_t)c->pitch * (uint32_t)r[1] + c->base + (uint64_t)b * (uint32_t)r[0];
        if (c->arena_off1 && a < c->first) {
            upload_skipped(c, "before the copied rows");
            continue;
        }
        uint64_t off = c->arena_off1 ? (uint64_t)c->arena_off1 - 1 + (a - c->first) : a;
        // One past the last byte read: h - 1 full pitches plus the visible part of the last row.
        uint64_t end = off + (uint64_t)c->pitch * (uint64_t)(h - 1) + (uint64_t)w * b;
        if (c->pitch / b < (uint64_t)w || off % b || end > cap) {
            upload_skipped(c, "outside the buffer");
            continue;
        }
        // A buffer cannot be blitted directly, so the texels first go into an image of exactly the
        // guest size. Failing here ends the loop instead of trying the next rectangle; those
        // already recorded still count as written.
        VkImage scratch = hle_surf_scratch(n->vk_format, (uint32_t)w, (uint32_t)h);
        if (!scratch) {
            upload_skipped(c, "no scratch image");
            break;
        }
        if (!cb)
            cb = back_cb_get();
        // Starting from the undefined layout discards the old texels, which is fine because the
        // copy fills the whole w x h image.
        hle_img_barrier(cb, scratch, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy bic{};
        bic.bufferOffset = off;
        bic.bufferRowLength = c->pitch / b;
        bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bic.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
        tb.vkCmdCopyBufferToImage(cb, buf, scratch, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bic);
        hle_img_barrier(cb, scratch, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        hle_surf_transition(cb, n, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageBlit bl{};
        bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bl.srcOffsets[1] = {(int32_t)w, (int32_t)h, 1};
        bl.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bl.dstOffsets[0] = {dx * (int32_t)s, dy * (int32_t)s, 0};
        // At scale 2 a 40 x 10 rectangle at (8, 4) fills (16, 8) to (96, 28), each guest texel
        // becoming a 2 x 2 block.
        bl.dstOffsets[1] = {(dx + (int32_t)w) * (int32_t)s, (dy + (int32_t)h) * (int32_t)s, 1};
        tb.vkCmdBlitImage(cb, scratch, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, n->image, cur_layout(n), 1, &bl,
                          VK_FILTER_NEAREST);
        wrote = true;
    }
    if (wrote)
        hle_surf_written(n);
}
