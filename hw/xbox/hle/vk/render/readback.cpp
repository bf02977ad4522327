#include "hw/xbox/hle/vk/render/readback.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <atomic>

static const char *const k_tag = "Morvo-hle-back";

// The level and layer of image (in layout, at stored size sw x sh) scaled down to width x height in a
// scratch image left in transfer-source layout; null when none can be had.
static VkImage scaled_down(VkCommandBuffer cb, const HleSurf *o, VkImage image, uint32_t layout, uint32_t level,
                           uint32_t layer, uint32_t width, uint32_t height)
{
    VkImage dst = hle_surf_scratch(o->vk_format, width, height);
    if (!dst)
        return VK_NULL_HANDLE;
    uint32_t sw = o->width >> level, sh = o->height >> level;
    hle_img_barrier(cb, dst, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
    b.srcOffsets[1] = {(int32_t)(sw ? sw : 1), (int32_t)(sh ? sh : 1), 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[1] = {(int32_t)width, (int32_t)height, 1};
    g_hvk.table.vkCmdBlitImage(cb, image, (VkImageLayout)layout, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                               VK_FILTER_LINEAR);
    hle_img_barrier(cb, dst, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    return dst;
}

// The landing space: the landing buffer, or the upload arena standing in for it.
static VkBuffer land_buffer(uint64_t *capacity)
{
    *capacity = g_hland.buffer ? g_hland.arena.capacity : g_harena.arena.capacity;
    return g_hland.buffer ? g_hland.buffer : g_harena.buffer;
}

// The copy's writes become visible to the host that reads the bytes once the submit completed.
static void host_read_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    g_hvk.table.vkCmdPipelineBarrier2(cb, &di);
}

// A refused image-mode read-back of a surface that holds a picture: the guest keeps its memory.
static void refused(const HleReadbackCmd *rb, const HleSurf *s, uint32_t w, uint32_t h)
{
    static std::atomic<uint32_t> s_logged;
    g_back.readback_skips++;
    if (!s || !s->image || !s->layout || !nc_log_cap(&s_logged, 8))
        return;
    const HleFmtInfo *f = hle_fmt_info(s->def.format);
    bool linear = s->def.pitch && f && (f->flags & HLE_FMT_LINEAR);
    uint64_t need = (uint64_t)rb->pitch * (h ? h - 1 : 0) + (uint64_t)w * s->texel_bytes;
    const char *fits = !rb->land_off1 ? "none" : need <= rb->land_bytes ? "yes" : "too small";
    hle_log(k_tag,
            "readback of surface %u skipped (linear=%d zero_copy=%d arena copy=%s fmt=0x%x %ux%u aspect %x pitch %u "
            "fb_len %u) - guest keeps its memory (P4: swizzled)",
            s->id, linear ? 1 : 0, hle_res_ram_direct() ? 1 : 0, fits, s->def.format, s->def.width, s->def.height,
            s->aspect, rb->pitch, rb->land_bytes);
}

// Image mode: level 0 as rows of the payload's pitch into the landing space, scaled down first when
// the surface is stored above guest resolution or another size is asked for. A pitch that is not a
// whole number of texels, a surface whose format is not linear, or rows that would not fit the landing
// length or the buffer, are refused before anything is recorded.
static void image_mode(const HleReadbackCmd *rb)
{
    HleSurf *s = hle_surf_get(rb->surface);
    uint32_t w = s ? (rb->width ? rb->width : s->def.width) : 0;
    uint32_t h = s ? (rb->height ? rb->height : s->def.height) : 0;
    bool rendered = s && s->image && s->layout;
    uint32_t b = s ? s->texel_bytes : 0;
    uint64_t cap;
    VkBuffer buf = land_buffer(&cap);
    uint64_t need = (uint64_t)rb->pitch * (h ? h - 1 : 0) + (uint64_t)w * b;
    bool fits = rb->land_off1 && b && h && need <= rb->land_bytes && rb->land_off1 - 1 + need <= cap;
    // Rows of a pitch are only the guest's layout for a linear format; a swizzled or compressed one
    // written as rows would scramble guest memory.
    const HleFmtInfo *f = s ? hle_fmt_info(s->def.format) : nullptr;
    bool linear = s && s->def.pitch && f && (f->flags & HLE_FMT_LINEAR);
    bool ok = linear && rendered && fits && hle_surf_ensure(s) && s->aspect == 1 && !s->multi && b &&
              rb->pitch % b == 0 && (uint64_t)w * b <= rb->pitch;
    if (!ok) {
        if (rendered || !s)
            refused(rb, s, w, h);
        return;
    }
    uint32_t off = rb->land_off1 - 1;
    VkCommandBuffer cb = back_cb_get();
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The image as it stands when it is stored at guest size; else scaled down to the asked size.
    VkImage src = s->image;
    if (w != s->width || h != s->height)
        src = scaled_down(cb, s, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, 0, w, h);
    if (src) {
        VkBufferImageCopy bic{};
        bic.bufferOffset = off;
        bic.bufferRowLength = rb->pitch / b;
        bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bic.imageExtent = {w, h, 1};
        g_hvk.table.vkCmdCopyImageToBuffer(cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &bic);
        host_read_barrier(cb);
        hle_tl_land_copied(off, rb->pitch, w * b, h);
    }
}

// Depth mode: level 0's depth plane, then its stencil plane, tightly packed at the stored size, into the
// landing space; the landing converts them into the guest's layout. Planes that would not fit the
// landing length or the buffer are refused before anything is recorded.
static void depth_mode(const HleReadbackCmd *rb)
{
    HleSurf *s = hle_surf_get(rb->surface);
    bool rendered = s && s->image && s->layout;
    uint8_t store = s ? hle_surf_zstore(s) : (uint8_t)HLE_ZSTORE_NONE;
    uint64_t cap;
    VkBuffer buf = land_buffer(&cap);
    uint64_t texels = s ? (uint64_t)s->width * s->height : 0, plane = texels * hle_zstore_bytes(store);
    uint64_t need = plane + (hle_zstore_stencil(store) ? texels : 0);
    bool ok = rendered && store && !s->multi && rb->land_off1 && need && need <= rb->land_bytes &&
              rb->land_off1 - 1 + need <= cap && s->def.width == rb->width && s->def.height == rb->height &&
              s->scale >= 1 && s->scale <= 255 && hle_surf_ensure(s);
    if (!ok) {
        if (rendered || !s)
            g_back.readback_skips++;
        return;
    }
    uint32_t off = rb->land_off1 - 1;
    VkCommandBuffer cb = back_cb_get();
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy bic[2];
    uint32_t n = hle_surf_zplanes(s, off, bic);
    g_hvk.table.vkCmdCopyImageToBuffer(cb, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, n, bic);
    host_read_barrier(cb);
    hle_tl_land_copied_depth(off, store, s->scale);
}

bool hle_readback_packed(const HleReadbackCmd *cmd, VkBuffer buffer, uint32_t offset)
{
    HleSurf *s = hle_surf_get(cmd->surface);
    if (!s || !hle_surf_ensure(s) || s->aspect != 1)
        return false;
    HleSurf *o = s->def.parent ? hle_surf_get(s->def.parent) : s;
    uint32_t level = s->def.parent ? s->def.level : cmd->level, layer = s->def.parent ? s->def.face : cmd->layer;
    if (!o || !o->image || level >= o->levels || layer >= o->layers || !o->layout)
        return false;
    uint32_t w = o->def.width >> level, h = o->def.height >> level;   // at guest size
    if ((w ? w : 1) != cmd->width || (h ? h : 1) != cmd->height || !o->texel_bytes)
        return false;
    // The copy must stay inside the buffer: sizes from the payload, summed in 64 bits.
    uint64_t cap = buffer == g_hland.buffer ? g_hland.arena.capacity : g_harena.arena.capacity;
    if ((uint64_t)offset + (uint64_t)cmd->width * cmd->height * o->texel_bytes > cap)
        return false;
    VkCommandBuffer cb = back_cb_get();
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    uint32_t layout = o->multi ? (uint32_t)VK_IMAGE_LAYOUT_GENERAL : o->layout;
    VkImage src = o->image;
    if (o->scale > 1) {
        src = scaled_down(cb, o, o->image, layout, level, layer, cmd->width, cmd->height);
        if (!src)
            return false;
        level = layer = 0;
        layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    VkBufferImageCopy bic{};
    bic.bufferOffset = offset;
    bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
    bic.imageExtent = {cmd->width, cmd->height, 1};
    g_hvk.table.vkCmdCopyImageToBuffer(cb, src, (VkImageLayout)layout, buffer, 1, &bic);
    host_read_barrier(cb);
    return true;
}

void hle_readback_run(const HleReadbackCmd *rb)
{
    back_close_pass(PE_OTHER);
    if (rb->mode == HLE_RB_ROWS) {
        image_mode(rb);
    } else if (rb->mode == HLE_RB_DEPTH) {
        depth_mode(rb);
    } else if (rb->mode == HLE_RB_PACKED) {
        uint64_t cap;
        VkBuffer buf = land_buffer(&cap);
        if (rb->land_off1 && hle_readback_packed(rb, buf, rb->land_off1 - 1))
            hle_tl_land_copied(rb->land_off1 - 1, 0, 0, 0);
        else
            g_back.readback_skips++;
    } else if (rb->mode >= 0) {
        if (!hle_readback_packed(rb, g_harena.buffer, (uint32_t)rb->mode))
            g_back.readback_skips++;
    } else {
        g_back.readback_skips++;
    }
    // The guest waits for this value: submitted now, with whatever boundaries were pending.
    if (rb->value) {
        g_pend.urgent.store(1, std::memory_order_relaxed);
        back_op_submit(rb->value);
    }
}
