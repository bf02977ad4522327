// Driver quirks: the workarounds some drivers need, as one word of bits that the renderer, presenter,
// timeline and draw layer test where they take the other road. Defaults come from the driver's
// identity; MORVO_HLE_QUIRKS edits them at start and the property debug.morvo.quirks while running.
//
// Threads: hle_quirks_init on the back end's start-up thread before the render thread exists;
// hle_quirks_poll on the render thread only; g_hle_quirks is read without a lock by every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <volk.h>

enum : uint32_t {
    HLE_Q_VI_AFTER_PIPELINE = 0x1,
    HLE_Q_STATE_AFTER_PIPELINE = 0x2,
    HLE_Q_EQ_DEPTH_STEP = 0x4,
    HLE_Q_LRZ_CLEAR = 0x8,
    HLE_Q_BLEND_CONST_RESET = 0x10,
    HLE_Q_NO_PUSH_DESC = 0x20,
    HLE_Q_DS_SAME_LOAD = 0x40,
    HLE_Q_Z_EQ_W = 0x80,
    HLE_Q_FRESH_CLEAR = 0x100,
    HLE_Q_SWAP_W32 = 0x200,
    HLE_Q_NO_TIMESTAMPS = 0x400,
    HLE_Q_PRESENT_CPU_WAIT = 0x800,
    HLE_Q_VB_ALIGN = 0x1000,
    HLE_Q_NO_WBUF = 0x2000,
    HLE_Q_NO_SEM_WAIT = 0x4000,
    HLE_Q_ALL = 0x7FFF,
};

// What the default rules read of the driver.
struct HleDriverId {
    uint32_t vendor;
    uint32_t driver_version;
    uint32_t driver_id;            // VkDriverId
    const char *device_name;
    const char *driver_info;
};

extern std::atomic<uint32_t> g_hle_quirks;

void hle_quirks_init(VkPhysicalDevice physical);
void hle_quirks_poll();
// The driver defaults the rules give for this identity.
uint32_t hle_quirks_defaults(const HleDriverId *id);
// bits edited by an override text ("all,-present_cpu_wait", "+lrz_clear").
uint32_t hle_quirks_apply(uint32_t bits, const char *text);
// The active names joined by "," ("-" for none).
void hle_quirks_names(uint32_t bits, char *out, uint32_t size);
