// The Vulkan compatibility layer: the renderer and the presenter are written against Vulkan 1.3 with
// dynamic rendering, synchronization2 and the copy2/blit2 commands. On an older device, or with those
// capabilities turned off, this layer rewrites entries of a device function table: core names take
// their extension aliases, and emulations stand in for dynamic rendering (cached render passes and
// framebuffers), synchronization2 (1.0 barriers and submits) and copy2/blit2.
//
// Threads: hle_compat_install on the start-up threads (renderer, presenter); the emulations run on the
// render thread and the main thread, a mutex guarding their caches.
#pragma once

#include <cstdint>
#include <volk.h>

#define HLE_COMPAT_KEY 64   // render-pass and framebuffer keys, in bytes

void hle_compat_install(VolkDeviceTable *table);

// Counters of what the emulations made (tests).
struct HleCompatStats {
    uint64_t passes, framebuffers;
    uint32_t views, cached_fbs;
};
HleCompatStats hle_compat_stats();
