// The GPU arenas and the guest-RAM view: the upload arena, one host-mapped buffer through which the
// front end hands the renderer bulk data, and the landing buffer into which the render thread copies
// read-back images for the timeline to land in guest RAM. Guest RAM itself is never imported on this
// platform: every consumer takes its copying path.
//
// Threads: created once at back-end start before the render and timeline threads exist; afterwards
// the records are read-only, and each arena's allocator belongs to the decoder thread.
#pragma once

#include "hw/xbox/hle/util/arena.h"
#include "hw/xbox/hle/vk/renderer.h"

#include <cstdint>
#include <volk.h>

#define HLE_ARENA_BC_BYTES 0x2000000u      // 32 MiB upload arena when block-compressed textures stay compressed
#define HLE_ARENA_PLAIN_BYTES 0x4000000u   // 64 MiB when they are expanded to 32-bit texels
#define HLE_LAND_BYTES 0x1000000u          // 16 MiB landing buffer: a few full-size render targets

struct HleGpuArena {
    VkBuffer buffer;
    VkDeviceMemory memory;
    void *mapped;
    HleArena arena;
};

struct HleRamView {
    VkBuffer buffer;
    VkDeviceMemory memory;
    void *third;
    uint64_t size;
    uint8_t zero_copy;
};

extern HleGpuArena g_harena;
extern HleGpuArena g_hland;
extern bool g_hland_coherent;
extern HleRamView g_hram;

int hle_vk_guest_ram_init();
int hle_vk_arena_init(uint32_t size);
int hle_vk_land_init(uint32_t size);
