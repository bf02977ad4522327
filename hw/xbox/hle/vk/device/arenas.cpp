/*
 * Sets up the upload arena and the read-back landing buffer as mapped Vulkan buffers, leaving
 * memory selection, binding and mapping to hle_devmem_buffer. The accessors pair each arena's
 * allocator with the mapped base of its buffer. The upload arena is required and reports -1 on
 * failure; the landing buffer is optional, so its init returns 0 either way. Both need g_hvk to be
 * filled beforehand.
 */
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"
#include "native/core/settings.h"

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
    // hle_res_ram_direct tests this field, so zero keeps its callers on the copying path.
    g_hram.zero_copy = 0;
    hle_log(k_tag, "guest RAM not imported (%s): copy fallback", "RAM is not an AHB");
    return 0;
}

HleArenaMap hle_res_upload_arena()
{
    return {&g_harena.arena, (uint8_t *)g_harena.mapped};
}

HleArenaMap hle_res_land_arena()
{
    // The base stays null when hle_vk_land_init obtained no buffer, so check it before reading
    // through it.
    return {&g_hland.arena, (uint8_t *)g_hland.mapped};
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
    bi.usage = 0xF3;   // transfer source and destination, uniform, storage, index, vertex
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buf;
    if (t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &buf) != VK_SUCCESS)
        return -1;
    const char *mode = nc_settings()->morvo_hle_arena;
    // The mode's memory first, else any host-visible coherent memory.
    uint32_t want = strcmp(mode, "cached") == 0 ? MP_VISIBLE | MP_COHERENT | MP_CACHED
                    : strcmp(mode, "vram") == 0 ? MP_DEVICE | MP_VISIBLE | MP_COHERENT
                                                : MP_VISIBLE | MP_COHERENT;
    VkDeviceMemory mem;
    void *mapped;
    uint32_t type;
    if (!hle_devmem_buffer(t, buf, want, MP_VISIBLE | MP_COHERENT, nullptr, &mem, &mapped, &type)) {
        // Only the buffer is destroyed here. After a failed call mem, mapped and type must not be
        // read, as they have no initial value.
        t.vkDestroyBuffer(g_hvk.device, buf, nullptr);
        return -1;
    }
    // The globals are written once nothing can fail any more, so an early return leaves them
    // untouched.
    g_harena.buffer = buf;
    g_harena.memory = mem;
    g_harena.mapped = mapped;
    hle_arena_init(&g_harena.arena, size);
    hle_log(k_tag, "upload arena: %u MiB, memtype %d flags 0x%x", size >> 20, (int)type,
            g_hvk.mem_props.memoryTypes[type].propertyFlags);
    return 0;
}

int hle_vk_land_init(uint32_t size)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buf;
    if (t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &buf) != VK_SUCCESS)
        return 0;
    VkDeviceMemory mem;
    void *mapped;
    uint32_t type;
    // The fallback gives up coherence but keeps the cached bit, because the host reads this memory
    // and uncached reads are slow.
    if (!hle_devmem_buffer(t, buf, MP_VISIBLE | MP_COHERENT | MP_CACHED, MP_VISIBLE | MP_CACHED, nullptr, &mem, &mapped,
                           &type)) {
        t.vkDestroyBuffer(g_hvk.device, buf, nullptr);
        hle_log(k_tag, "readback landing: no host-cached memory, the arena serves");
        return 0;
    }
    // A type that is coherent as well was the first choice.
    bool coherent = (g_hvk.mem_props.memoryTypes[type].propertyFlags & MP_COHERENT) != 0;
    // Kept for the reading side: Vulkan requires an invalidate before the host reads GPU writes
    // from memory that is not coherent.
    g_hland_coherent = coherent;
    g_hland.memory = mem;
    g_hland.mapped = mapped;
    hle_arena_init(&g_hland.arena, size);
    g_hland.buffer = buf;
    hle_log(k_tag, "readback landing: %u MiB host-cached (type %d, %scoherent)", size >> 20, (int)type,
            coherent ? "" : "not ");
    return 0;
}
