/*
 * Creates two host-mapped Vulkan buffers, one for uploads and one for image read-back, each with
 * an HleArena set up over its size, and records that guest RAM is not imported. The device, its
 * function table and its memory properties in g_hvk must be ready first. A failed upload arena
 * returns -1, while a failed landing buffer still returns 0. The globals are filled after
 * creation, binding and mapping have all succeeded, so a failure leaves them untouched.
 */
#include "hw/xbox/hle/vk/arenas.h"
#include "hw/xbox/hle/mem/guestmem.h"
#include "hw/xbox/hle/vk/vk.h"
#include "native/core/log.h"

#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define MP_DEVICE 1u
#define MP_VISIBLE 2u
#define MP_COHERENT 4u
#define MP_CACHED 8u

HleGpuArena g_harena;
HleGpuArena g_hland;
bool g_hland_coherent;
HleRamView g_hram;

int hle_vk_guest_ram_init()
{
    g_hram = {};
    g_hram.size = hle_ram_size();
    // Zero here makes hle_res_ram_direct answer false, which sends its callers to the copying
    // path.
    g_hram.zero_copy = 0;
    hle_log(k_tag, "guest RAM not imported (%s): copy fallback", "RAM is not an AHB");
    return 0;
}

bool hle_res_ram_direct()
{
    return g_hram.zero_copy != 0;
}

int hle_vk_arena_init(uint32_t size)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    // The bits add up as 0x1 + 0x2 + 0x10 + 0x20 + 0x40 + 0x80 = 0xF3; the two texel-buffer bits,
    // 0x4 and 0x8, stay out.
    bi.usage = 0xF3;   // transfer source and destination, uniform, storage, index, vertex
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buf;
    if (t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &buf) != VK_SUCCESS)
        return -1;
    VkMemoryRequirements req;
    t.vkGetBufferMemoryRequirements(g_hvk.device, buf, &req);
    const char *mode = getenv("MORVO_HLE_ARENA");
    if (!mode)
        mode = "cached";
    // This value means no type was found. A mode other than "cached" or "vram" leaves it in place
    // and so goes straight to the plain visible and coherent choice below.
    uint32_t type = 0xFFFFFFFFu;
    if (strcmp(mode, "cached") == 0)
        type = hle_vk_memtype(req.memoryTypeBits, MP_VISIBLE | MP_COHERENT | MP_CACHED, 0);
    else if (strcmp(mode, "vram") == 0)
        type = hle_vk_memtype(req.memoryTypeBits, MP_DEVICE | MP_VISIBLE | MP_COHERENT, 0);
    if (type == 0xFFFFFFFFu)
        type = hle_vk_memtype(req.memoryTypeBits, MP_VISIBLE | MP_COHERENT, 0);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    void *mapped = nullptr;
    // The order matters: the type test stops the chain before an allocation with an invalid index,
    // and mem starts null so that the cleanup frees memory only if there is some.
    if (type == 0xFFFFFFFFu || t.vkAllocateMemory(g_hvk.device, &ai, nullptr, &mem) != VK_SUCCESS ||
        t.vkBindBufferMemory(g_hvk.device, buf, mem, 0) != VK_SUCCESS ||
        t.vkMapMemory(g_hvk.device, mem, 0, size, 0, &mapped) != VK_SUCCESS || !mapped) {
        if (mem)
            t.vkFreeMemory(g_hvk.device, mem, nullptr);
        t.vkDestroyBuffer(g_hvk.device, buf, nullptr);
        return -1;
    }
    g_harena.buffer = buf;
    g_harena.memory = mem;
    g_harena.mapped = mapped;
    hle_arena_init(&g_harena.arena, size);
    // The shift turns bytes into MiB: 0x2000000 >> 20 is 32.
    hle_log(k_tag, "upload arena: %u MiB, memtype %d flags 0x%x", size >> 20, (int)type,
            g_hvk.mem_props.memoryTypes[type].propertyFlags);
    return 0;
}

int hle_vk_land_init(uint32_t size)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    // The GPU only copies into this buffer; the host does the reading, hence the demand for cached
    // memory below.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buf;
    if (t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &buf) != VK_SUCCESS)
        return 0;
    VkMemoryRequirements req;
    t.vkGetBufferMemoryRequirements(g_hvk.device, buf, &req);
    uint32_t type = hle_vk_memtype(req.memoryTypeBits, MP_VISIBLE | MP_COHERENT | MP_CACHED, 0);
    // Cached memory without coherence is still accepted, but Vulkan then requires an invalidate
    // before the host reads what the GPU wrote.
    bool coherent = type != 0xFFFFFFFFu;
    if (!coherent)
        type = hle_vk_memtype(req.memoryTypeBits, MP_VISIBLE | MP_CACHED, 0);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    if (type == 0xFFFFFFFFu || t.vkAllocateMemory(g_hvk.device, &ai, nullptr, &mem) != VK_SUCCESS) {
        t.vkDestroyBuffer(g_hvk.device, buf, nullptr);
        hle_log(k_tag, "readback landing: no host-cached memory, the arena serves");
        return 0;
    }
    void *mapped = nullptr;
    if (t.vkBindBufferMemory(g_hvk.device, buf, mem, 0) != VK_SUCCESS ||
        t.vkMapMemory(g_hvk.device, mem, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS || !mapped) {
        t.vkFreeMemory(g_hvk.device, mem, nullptr);
        t.vkDestroyBuffer(g_hvk.device, buf, nullptr);
        return 0;
    }
    g_hland_coherent = coherent;
    g_hland.memory = mem;
    g_hland.mapped = mapped;
    hle_arena_init(&g_hland.arena, size);
    g_hland.buffer = buf;
    hle_log(k_tag, "readback landing: %u MiB host-cached (type %d, %scoherent)", size >> 20, (int)type,
            coherent ? "" : "not ");
    return 0;
}
