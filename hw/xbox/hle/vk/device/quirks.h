// Driver quirks: the workarounds some drivers need, as one word of bits that the renderer, presenter,
// timeline and draw layer test where they take the other road. Defaults come from the driver's
// identity; MORVO_HLE_QUIRKS edits them at start and the property debug.morvo.quirks while running.
//
// Threads: hle_quirks_init on the back end's start-up thread before the render thread exists;
// hle_quirks_poll on the render thread only; g_hle_quirks is read without a lock by every thread.
#pragma once

#include "hw/xbox/hle/vk/renderer.h"

#include <atomic>
#include <cstdint>
#include <volk.h>

// What the default rules read of the driver.
struct HleDriverId {
    uint32_t vendor;
    uint32_t driver_version;
    uint32_t driver_id;            // VkDriverId
    const char *device_name;
    const char *driver_info;
};

void hle_quirks_init(VkPhysicalDevice physical);
void hle_quirks_poll();
// The driver defaults the rules give for this identity.
uint32_t hle_quirks_defaults(const HleDriverId *id);
// bits edited by an override text ("all,-present_cpu_wait", "+lrz_clear").
uint32_t hle_quirks_apply(uint32_t bits, const char *text);
// The active names joined by "," ("-" for none).
void hle_quirks_names(uint32_t bits, char *out, uint32_t size);
