// Reads a back-end surface's image (colour, depth or stencil aspect) into host memory from the test
// thread, for tests that check what the render thread wrote. Call it only while the render thread is
// idle (its ring drained and the last submit's value reached): it reads the surface record and records
// its own command buffer under the queue lock.
#pragma once

#include "hw/xbox/hle/vk/surf.h"
#include "hw/xbox/hle/vk/vk.h"

#include <cstring>
#include <vector>

// Tightly packed rows of the aspect (VK_IMAGE_ASPECT_*_BIT) at texel_bytes per texel; empty on failure.
inline std::vector<uint8_t> vk_surf_read(uint32_t id, VkImageAspectFlags aspect, uint32_t texel_bytes)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    HleSurf *s = hle_surf_get(id);
    if (!s || !s->image || !s->layout)
        return {};
    VkDeviceSize size = (VkDeviceSize)s->width * s->height * texel_bytes;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buf;
    t.vkCreateBuffer(d, &bi, nullptr, &buf);
    VkMemoryRequirements req;
    t.vkGetBufferMemoryRequirements(d, buf, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = hle_vk_memtype(req.memoryTypeBits,
                                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
    VkDeviceMemory mem;
    t.vkAllocateMemory(d, &ai, nullptr, &mem);
    t.vkBindBufferMemory(d, buf, mem, 0);
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.queueFamilyIndex = g_hvk.queue_family;
    VkCommandPool pool;
    t.vkCreateCommandPool(d, &pci, nullptr, &pool);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb;
    t.vkAllocateCommandBuffers(d, &cai, &cb);
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    t.vkBeginCommandBuffer(cb, &cbi);
    VkImageLayout was = (VkImageLayout)s->layout;
    hle_img_barrier(cb, s->image, s->aspect, was, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy bic{};
    bic.imageSubresource = {aspect, 0, 0, 1};
    bic.imageExtent = {s->width, s->height, 1};
    t.vkCmdCopyImageToBuffer(cb, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &bic);
    hle_img_barrier(cb, s->image, s->aspect, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, was);
    t.vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    hle_vk_queue_lock();
    t.vkQueueSubmit(g_hvk.queue, 1, &si, VK_NULL_HANDLE);
    t.vkQueueWaitIdle(g_hvk.queue);
    hle_vk_queue_unlock();
    std::vector<uint8_t> out(size);
    void *p;
    t.vkMapMemory(d, mem, 0, size, 0, &p);
    memcpy(out.data(), p, size);
    t.vkUnmapMemory(d, mem);
    t.vkDestroyCommandPool(d, pool, nullptr);
    t.vkDestroyBuffer(d, buf, nullptr);
    t.vkFreeMemory(d, mem, nullptr);
    return out;
}
