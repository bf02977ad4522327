// Reads a back-end surface's image (colour, depth or stencil aspect) into host memory from the test
// thread, for tests that check what the render thread wrote. Call it only while the render thread is
// idle (its ring drained and the last submit's value reached): it reads the surface record.
#pragma once

#include "hw/xbox/hle/vk/render/surf.h"
#include "tests/support/vk_readback.h"

// Tightly packed rows of the aspect (VK_IMAGE_ASPECT_*_BIT) at texel_bytes per texel; empty when the
// surface has no rendered image.
inline std::vector<uint8_t> vk_surf_read(uint32_t id, VkImageAspectFlags aspect, uint32_t texel_bytes)
{
    HleSurf *s = hle_surf_get(id);
    if (!s || !s->image || !s->layout)
        return {};
    std::vector<uint8_t> out((size_t)s->width * s->height * texel_bytes);
    vk_one_time(
        out.size(),
        [&](VkCommandBuffer cb, VkBuffer buf) {
            hle_img_barrier(cb, s->image, s->aspect, s->layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            VkBufferImageCopy c{};
            c.imageSubresource = {aspect, 0, 0, 1};
            c.imageExtent = {s->width, s->height, 1};
            g_hvk.table.vkCmdCopyImageToBuffer(cb, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
            hle_img_barrier(cb, s->image, s->aspect, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->layout);
        },
        [](uint8_t *) {}, [&](uint8_t *p) { memcpy(out.data(), p, out.size()); });
    return out;
}
