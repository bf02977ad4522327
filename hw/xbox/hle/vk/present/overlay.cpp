#include "hw/xbox/hle/vk/present/overlay.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <algorithm>
#include <atomic>
#include <cmath>

static const char *const k_tag = "Morvo-hle-back";

#define OVL_SIDE_MAX 4096u   // every device blits 2D images this large; the registers give at most 2047

static struct {
    HleOverlayCmd ovl;       // the last accepted payload, whole
    VkImage image;           // VK_NULL_HANDLE = none
    VkDeviceMemory memory;
    uint32_t width, height;
    uint8_t logged;          // the first placement was logged
} g_ov;

static void destroy_image()
{
    const VolkDeviceTable &t = g_hvk.table;
    if (g_ov.image)
        t.vkDestroyImage(g_hvk.device, g_ov.image, nullptr);
    if (g_ov.memory)
        t.vkFreeMemory(g_hvk.device, g_ov.memory, nullptr);
    g_ov.image = VK_NULL_HANDLE;
    g_ov.memory = VK_NULL_HANDLE;
    g_ov.width = g_ov.height = 0;
}

static bool create_image(uint32_t w, uint32_t h)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_B8G8R8A8_UNORM;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (!hle_vk_check(t.vkCreateImage(d, &ci, nullptr, &g_ov.image), "vkCreateImage (overlay)")) {
        g_ov.image = VK_NULL_HANDLE;
        return false;
    }
    if (!hle_devmem_image(t, g_ov.image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HLE_DEVMEM_NONE, "overlay",
                          &g_ov.memory)) {
        destroy_image();
        return false;
    }
    g_ov.width = w;
    g_ov.height = h;
    return true;
}

// A shown payload whose pixels lie inside the upload arena, in a size the image can take.
static bool payload_fits(const HleOverlayCmd *c)
{
    uint64_t end = (uint64_t)c->offset + (uint64_t)c->width * c->height * 4;
    return c->width && c->height && c->width <= OVL_SIDE_MAX && c->height <= OVL_SIDE_MAX && c->offset % 4 == 0 &&
           end <= g_harena.arena.capacity;
}

void hle_overlay_op(const HleOverlayCmd *c)
{
    if (c->show && !payload_fits(c)) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 4))
            hle_log(k_tag, "overlay %ux%u at arena offset %u: outside the arena; the overlay is hidden", c->width,
                    c->height, c->offset);
        g_ov.ovl.show = 0;
        return;
    }
    g_ov.ovl = *c;
    if (!c->show)
        return;
    VkImageLayout old = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    if (g_ov.image && (g_ov.width != c->width || g_ov.height != c->height)) {
        // The old image may still be read by submitted swaps.
        hle_back_flush_idle();
        destroy_image();
    }
    if (!g_ov.image) {
        if (!create_image(c->width, c->height))
            return;
        old = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    back_close_pass(PE_OTHER);
    VkCommandBuffer cb = back_cb_get();
    hle_img_barrier(cb, g_ov.image, 1, old, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy bic{};
    bic.bufferOffset = c->offset;
    bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bic.imageExtent = {c->width, c->height, 1};
    g_hvk.table.vkCmdCopyBufferToImage(cb, g_harena.buffer, g_ov.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bic);
    hle_img_barrier(cb, g_ov.image, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

// One axis of the placement: the destination [a0, a1) in display pixels (a1 below a0 mirrors) cut to
// [0, limit], and the source [*s0, *s1) cut in the same proportion, so a partly visible overlay is
// cropped rather than squeezed into what is left. False when none of it is on the display.
static bool cut(int64_t a0, int64_t a1, uint32_t limit, int32_t *s0, int32_t *s1, int32_t *d0, int32_t *d1)
{
    int64_t c0 = std::clamp<int64_t>(a0, 0, limit), c1 = std::clamp<int64_t>(a1, 0, limit);
    if (c0 == c1)
        return false;
    double k = (double)(*s1 - *s0) / (double)(a1 - a0);
    int32_t n0 = (int32_t)std::lround(*s0 + (double)(c0 - a0) * k);
    int32_t n1 = (int32_t)std::lround(*s0 + (double)(c1 - a0) * k);
    if (n0 == n1)
        n1 = n0 + 1;   // a sliver on the display still shows the texel under it
    *s0 = n0;
    *s1 = n1;
    *d0 = (int32_t)c0;
    *d1 = (int32_t)c1;
    return true;
}

void hle_overlay_blit(VkCommandBuffer cb, VkImage image, uint32_t dw, uint32_t dh)
{
    const HleOverlayCmd &o = g_ov.ovl;
    if (!o.show || !g_ov.image || !o.shown_width || !o.shown_height)
        return;
    double sx = (double)dw / o.shown_width, sy = (double)dh / o.shown_height;
    int32_t x0 = std::max(0, o.src[0]), y0 = std::max(0, o.src[1]);
    int32_t x1 = (int32_t)std::min<int64_t>(o.src[2], g_ov.width);
    int32_t y1 = (int32_t)std::min<int64_t>(o.src[3], g_ov.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    int64_t ax0 = (int64_t)(o.dst[0] * sx), ax1 = (int64_t)(o.dst[2] * sx);
    int64_t ay0 = (int64_t)(o.dst[1] * sy), ay1 = (int64_t)(o.dst[3] * sy);
    int32_t X0, X1, Y0, Y1;
    if (ax0 >= ax1 || !cut(ax0, ax1, dw, &x0, &x1, &X0, &X1) || !cut(ay0, ay1, dh, &y0, &y1, &Y0, &Y1))
        return;
    hle_img_barrier(cb, image, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {x0, y0, 0};
    b.srcOffsets[1] = {x1, y1, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[0] = {X0, Y0, 0};
    b.dstOffsets[1] = {X1, Y1, 1};
    g_hvk.table.vkCmdBlitImage(cb, g_ov.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
    if (!g_ov.logged) {
        g_ov.logged = 1;
        hle_log(k_tag, "overlay: %ux%u drawn at %d,%d-%d,%d", g_ov.width, g_ov.height, X0, Y0, X1, Y1);
    }
    hle_img_barrier(cb, image, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}
