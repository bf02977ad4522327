/*
 * Finds a memory type by its property flags, then gives each image or buffer a block of its own,
 * bound at offset 0. Both public allocators go through allocate, and their Vulkan results pass
 * through step, which decides whether a failure is reported. The output handle is written only
 * after the last step succeeds, so a caller never sees memory that has already been freed.
 */
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"

#include <cstdio>

// The lowest fitting index wins. With type_bits 0b110, required flags 0x6, type 1 having 0x1 and
// type 2 having 0x7, bit 0 is skipped, type 1 fails and 2 is returned.
static uint32_t first_type(uint32_t type_bits, uint32_t required)
{
    const VkPhysicalDeviceMemoryProperties &m = g_hvk.mem_props;
    for (uint32_t i = 0; i < m.memoryTypeCount && i < 32; i++)
        if ((type_bits >> i & 1) && (m.memoryTypes[i].propertyFlags & required) == required)
            return i;
    return HLE_DEVMEM_NONE;
}

uint32_t hle_devmem_type(uint32_t type_bits, uint32_t want, uint32_t fallback)
{
    uint32_t type = first_type(type_bits, want);
    // A fallback of HLE_DEVMEM_NONE sets all 32 flag bits, which no type has, so the second scan
    // finds nothing.
    return type != HLE_DEVMEM_NONE ? type : first_type(type_bits, fallback);
}

// A call's result; a failure goes through hle_vk_check under "call (what)" unless what is null.
static bool step(VkResult r, const char *call, const char *what)
{
    if (r == VK_SUCCESS)
        return true;
    // With a null what, even a device loss goes unreported here.
    if (!what)
        return false;
    char label[96];
    snprintf(label, sizeof label, "%s (%s)", call, what);
    return hle_vk_check(r, label);
}

// Memory for the requirements; VK_NULL_HANDLE when no type fits or the allocation fails (a failed call's
// output handle is undefined, so it is never kept or freed).
static VkDeviceMemory allocate(const VolkDeviceTable &t, const VkMemoryRequirements &req, uint32_t want,
                               uint32_t fallback, const char *what, uint32_t *type)
{
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = hle_devmem_type(req.memoryTypeBits, want, fallback);
    // Written before the allocation, so it may be HLE_DEVMEM_NONE after a failure.
    if (type)
        *type = ai.memoryTypeIndex;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    if (ai.memoryTypeIndex == HLE_DEVMEM_NONE ||
        !step(t.vkAllocateMemory(g_hvk.device, &ai, nullptr, &mem), "vkAllocateMemory", what))
        return VK_NULL_HANDLE;
    return mem;
}

bool hle_devmem_image(const VolkDeviceTable &t, VkImage image, uint32_t want, uint32_t fallback, const char *what,
                      VkDeviceMemory *memory)
{
    *memory = VK_NULL_HANDLE;
    VkMemoryRequirements req;
    t.vkGetImageMemoryRequirements(g_hvk.device, image, &req);
    VkDeviceMemory mem = allocate(t, req, want, fallback, what, nullptr);
    if (!mem)
        return false;
    if (!step(t.vkBindImageMemory(g_hvk.device, image, mem, 0), "vkBindImageMemory", what)) {
        t.vkFreeMemory(g_hvk.device, mem, nullptr);
        return false;
    }
    *memory = mem;
    return true;
}

bool hle_devmem_buffer(const VolkDeviceTable &t, VkBuffer buffer, uint32_t want, uint32_t fallback, const char *what,
                       VkDeviceMemory *memory, void **map, uint32_t *type)
{
    *memory = VK_NULL_HANDLE;
    if (map)
        *map = nullptr;
    VkMemoryRequirements req;
    t.vkGetBufferMemoryRequirements(g_hvk.device, buffer, &req);
    VkDeviceMemory mem = allocate(t, req, want, fallback, what, type);
    if (!mem)
        return false;
    void *p = nullptr;
    // Mapping runs only once the bind has succeeded. Freeing the memory also ends a mapping, so no
    // unmap is needed.
    if (!step(t.vkBindBufferMemory(g_hvk.device, buffer, mem, 0), "vkBindBufferMemory", what) ||
        (map && (!step(t.vkMapMemory(g_hvk.device, mem, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory", what) || !p))) {
        t.vkFreeMemory(g_hvk.device, mem, nullptr);
        return false;
    }
    *memory = mem;
    if (map)
        *map = p;
    return true;
}
