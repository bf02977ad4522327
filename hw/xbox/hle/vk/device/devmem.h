// Device memory for the renderer's and the presenter's images and buffers: the choice of a memory type by
// its properties, and memory allocated for one image or buffer and bound to it (a buffer's mapped when
// asked). A failure frees whatever the call allocated: the caller has only its image or buffer to destroy.
//
// Threads: any thread that may use the device (after hle_vk_init); the module keeps no state.
#pragma once

#include <cstdint>
#include <volk.h>

// No memory type fits; as a second choice, none (no type has every property bit).
#define HLE_DEVMEM_NONE 0xFFFFFFFFu

// The first type among type_bits with every property of want, else the first with every property of
// fallback (0: any type; HLE_DEVMEM_NONE: no second choice); HLE_DEVMEM_NONE when none fits.
uint32_t hle_devmem_type(uint32_t type_bits, uint32_t want, uint32_t fallback);

// Memory of that type for the image, allocated and bound through t. `what` names the object in the lines
// of the calls that fail ("vkAllocateMemory (what)", "vkBindImageMemory (what)") through hle_vk_check,
// which also reports device loss; a null `what` fails quietly. False leaves *memory VK_NULL_HANDLE.
bool hle_devmem_image(const VolkDeviceTable &t, VkImage image, uint32_t want, uint32_t fallback, const char *what,
                      VkDeviceMemory *memory);

// The same for a buffer ("vkBindBufferMemory (what)"), then mapped whole into *map unless map is null
// ("vkMapMemory (what)"); *type, unless null, gets the type chosen.
bool hle_devmem_buffer(const VolkDeviceTable &t, VkBuffer buffer, uint32_t want, uint32_t fallback, const char *what,
                       VkDeviceMemory *memory, void **map, uint32_t *type);
