// Reads a colour image of the renderer's device back to the host (tight rows of 4-byte texels) and
// writes a rectangle of one 4-byte texel into one, each with its own command buffer, submitted under
// the queue lock and waited for. The image is in `layout` before and after. Call only while the render
// thread is idle (its records drained and waited for).
#pragma once

#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

// Runs one transfer through a temporary host-visible buffer: host_before sees the mapped bytes
// first, record puts the commands into a fresh command buffer, and host_after sees the bytes once
// the queue is idle. vk_read_image uses host_after to take the texels out, vk_fill_rect uses
// host_before to put them in. Both record a copy between two vk_layout_barrier calls, the second
// undoing the first. A failed ASSERT returns early from here, so the callbacks after it do not run
// and the caller carries on.
inline void vk_one_time(VkDeviceSize bytes, const std::function<void(VkCommandBuffer, VkBuffer)> &record,
                        const std::function<void(uint8_t *)> &host_before, const std::function<void(uint8_t *)> &host_after)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buf;
    ASSERT_EQ(t.vkCreateBuffer(d, &bi, nullptr, &buf), VK_SUCCESS);
    VkDeviceMemory mem;
    void *p;
    // Coherent memory lets both callbacks use p directly, with no flush before the submit and no
    // invalidate after the wait.
    ASSERT_TRUE(hle_devmem_buffer(t, buf, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                  HLE_DEVMEM_NONE, nullptr, &mem, &p, nullptr));
    host_before((uint8_t *)p);
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.queueFamilyIndex = g_hvk.queue_family;
    VkCommandPool pool;
    ASSERT_EQ(t.vkCreateCommandPool(d, &pci, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb;
    ASSERT_EQ(t.vkAllocateCommandBuffers(d, &cai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    t.vkBeginCommandBuffer(cb, &cbi);
    record(cb, buf);
    t.vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    hle_vk_queue_lock();
    // EXPECT, not ASSERT: a failure here must not return while the queue lock is held.
    EXPECT_EQ(t.vkQueueSubmit(g_hvk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    // The copy has to be finished before host_after reads the buffer and before the objects it
    // uses are destroyed.
    EXPECT_EQ(t.vkQueueWaitIdle(g_hvk.queue), VK_SUCCESS);
    hle_vk_queue_unlock();
    host_after((uint8_t *)p);
    // Destroying the pool frees cb with it.
    t.vkDestroyCommandPool(d, pool, nullptr);
    t.vkDestroyBuffer(d, buf, nullptr);
    t.vkFreeMemory(d, mem, nullptr);
}

// Covers mip level 0 and layer 0 only. The wide stage and access masks make earlier writes on the
// queue visible to the copy, and the copy's writes visible to whatever comes later, without
// knowing who uses the image.
inline void vk_layout_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_hvk.table.vkCmdPipelineBarrier2(cb, &di);
}

// Texel (x, y) starts at byte 4 * (y * w + x): with w = 640, texel (3, 2) is at 5132. The result
// stays all zeros when vk_one_time stops early.
inline std::vector<uint8_t> vk_read_image(VkImage image, uint32_t w, uint32_t h, VkImageLayout layout)
{
    std::vector<uint8_t> out((size_t)w * h * 4);
    vk_one_time(
        out.size(),
        [&](VkCommandBuffer cb, VkBuffer buf) {
            vk_layout_barrier(cb, image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            // Row length and image height stay 0, which Vulkan takes as rows packed to
            // imageExtent.
            VkBufferImageCopy c{};
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {w, h, 1};
            g_hvk.table.vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
            vk_layout_barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout);
        },
        [](uint8_t *) {}, [&](uint8_t *p) { memcpy(out.data(), p, out.size()); });
    return out;
}

// w and h must not be 0, since a Vulkan buffer cannot have size 0, and the rectangle must lie
// inside the image.
inline void vk_fill_rect(VkImage image, VkImageLayout layout, int32_t x, int32_t y, uint32_t w, uint32_t h,
                         uint32_t texel)
{
    vk_one_time(
        (VkDeviceSize)w * h * 4,
        [&](VkCommandBuffer cb, VkBuffer buf) {
            // Naming the real old layout, not UNDEFINED, keeps the texels outside the rectangle.
            vk_layout_barrier(cb, image, layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkBufferImageCopy c{};
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageOffset = {x, y, 0};
            c.imageExtent = {w, h, 1};
            g_hvk.table.vkCmdCopyBufferToImage(cb, buf, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
            vk_layout_barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
        },
        [&](uint8_t *p) {
            // texel goes in as the host stores it: on a little-endian host 0x11223344 becomes
            // bytes 44 33 22 11.
            for (size_t i = 0; i < (size_t)w * h; i++)
                memcpy(p + 4 * i, &texel, 4);
        },
        [](uint8_t *) {});
}
