// The renderer's one Vulkan instance, GPU, device and queue: loading through volk, the choice of GPU and
// queue family, the capability record measured against the floor the renderer needs, device creation,
// the queue lock every queue use takes, and the device-loss state every other renderer module consults.
//
// Threads: hle_vk_init once, on the thread that starts the back end, before the render thread exists;
// g_hvk and its caps are read-only afterwards. hle_vk_queue_lock/unlock around every submit, present
// and idle wait, from any thread. hle_vk_lose, hle_vk_lost and hle_vk_check from any thread.
#pragma once

#include <cstdint>
#include <volk.h>

#define HLE_VK_MAX_GPUS 16       // physical devices considered; enough for any host
#define HLE_VK_MAX_FAMILIES 16   // queue-family records read
#define HLE_VK_TEXT 256          // the sentence for the user, and the missing-items list
// VK_IMAGE_LAYOUT_RENDERING_LOCAL_READ_KHR, newer than the headers: an attachment that draws of the same
// pass also read as an input attachment (frame-buffer fetch).
#define HLE_LAYOUT_LOCAL_READ 1000232000u

// What the renderer may use on this device; a flag at 0 runs the renderer's substitute path.
struct HleVkCaps {
    uint8_t floor_ok;
    char missing[HLE_VK_TEXT];   // missing floor items, joined by ","
    uint8_t bc, vids, push, pushdesc, cbc, cbc_any, x4444, bindless, dclamp, d24s8, bda, ahb, vk13, dynrender,
        sync2, eds1, eds2, gpl, eds3, dbuf, m5, sscaled, local_read, fbfetch, exec_props, anisotropy,
        host_query_reset, precise_occlusion, wide_lines, cache_control, swapchain;
    uint8_t fill_nonsolid;   // polygons drawn as their edges or corners
    uint8_t gs;              // geometry shaders: lines drawn as the chip draws them (lines.h)
    uint8_t f64;             // double precision in shaders: the w-buffered slope offset to the chip's
                             // precision (wslope.h)
    uint8_t dual_src;        // dual-source blending: blended draws store a target's X bits
    uint8_t scalar_blocks;   // uniform blocks in scalar layout: a Push block too large for push constants
                             // goes in a uniform buffer rather than a storage buffer
    float max_lod_bias;
    float max_anisotropy;
    // Neither bindless arrays nor dynamic indexing of sampled-image arrays: every texture stage gets its
    // own fixed binding and the generated shaders index stages with literal numbers. Part of the shader
    // text and of every cache key.
    uint8_t const_tex_slots;
    uint8_t dyn_indexing;   // shaderSampledImageArrayDynamicIndexing as the device reports it
};

struct HleVkDevice {
    VkInstance instance;
    VkPhysicalDevice physical;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;   // 0xFFFFFFFF when none qualifies
    VolkDeviceTable table;   // every device call of the renderer goes through it
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem_props;
    void *ahb_props;         // never set on this platform
    HleVkCaps caps;
};

extern HleVkDevice g_hvk;
extern char g_hle_unavailable[HLE_VK_TEXT];   // the sentence for the user when the GPU can't run the renderer

// 0 on success (and at once when the device exists); -1 loader, instance, enumeration or device
// failure; -2 the GPU is refused (g_hle_unavailable filled).
int hle_vk_init();
void hle_vk_lose(VkResult r, const char *where);
bool hle_vk_lost();
bool hle_vk_check(VkResult r, const char *what);
int64_t hle_vk_queue_lock();   // ns waited for the lock (0 when it was free)
void hle_vk_queue_unlock();
int64_t hle_vk_queue_wait_ns();
bool hle_vk_ready();
void hle_vk_set_ready();
// The short name of a Vulkan result ("VK_ERROR_DEVICE_LOST"), for messages.
const char *hle_vk_result_text(VkResult r);
// The capability record's two log lines' worth of flags, as one line (tests and diagnostics).
void hle_vk_caps_text(char *out, uint32_t size);
