// The GPU timeline: one Vulkan timeline semaphore that the render thread signals at each submit with the
// front end's values, the highest submitted and completed values, blocking waits by value, the watch
// thread "hle.timeline" that follows the semaphore, and landings: copies into guest RAM and callbacks
// that may only run once the GPU reached a value, run by whichever thread first sees it reached.
// Device loss ends the timeline: pending landings run once and every later wait returns at once.
//
// Threads: hle_tl_init once at back-end start. hle_tl_signaled and hle_tl_land_copied on the render
// thread; waits, queuing and queries on any thread. Landings and their callbacks run with the landing
// mutex held: a callback must not queue landings.
#pragma once

#include "hw/xbox/hle/vk/renderer.h"

#include <cstdint>
#include <volk.h>

#define HLE_TL_LOST 0xFFFFFFFFFFFFFFFFull   // the completed value once the GPU is lost
#define HLE_TL_LANDINGS 256u                 // pending landings: a few frames of read-backs
#define HLE_TL_SLICE_NS 100000000ull         // waits are cut into 100 ms slices

enum HleLandKind : uint8_t { HLE_LAND_ROWS = 0, HLE_LAND_SWZ = 1, HLE_LAND_COPY = 2, HLE_LAND_NOTE = 3, HLE_LAND_DEPTH = 4 };

struct HleLanding {
    uint64_t value;
    uint8_t kind;
    uint8_t copied;
    uint32_t src, dst, size, src_pitch, row_bytes, rows;
    uint32_t width, height, bpp;
    uint32_t dst_pitch;
    uint8_t zcode, zstore, zscale;   // depth: the guest's format code; the renderer's store and scale
    HleLandFn done;
    uint32_t arg;
};

int hle_tl_init(void (*on_complete)(uint64_t completed));
VkSemaphore hle_tl_sem();
void hle_tl_signaled(uint64_t value);
uint64_t hle_tl_submitted();
VkResult hle_tl_sem_wait(VkSemaphore sem, uint64_t value, uint64_t timeout_ns);
void hle_tl_lose();
void hle_tl_land_copied(uint32_t land_off, uint32_t pitch, uint32_t row_bytes, uint32_t rows);
// The render thread copied the depth planes (HleZStore store, stored at scale times the guest's size)
// for the depth landing at land_off.
void hle_tl_land_copied_depth(uint32_t land_off, uint8_t store, uint32_t scale);
uint64_t hle_tl_timeouts();   // 100 ms waits of the watch thread that timed out
