// The renderer as the GPU decoder sees it, without Vulkan: its start and state, the GPU timeline's
// waits and landings, the present hand-off, the upload arena and landing buffer as bookkeeping plus a
// mapped address, the device's capabilities as a plain record, and the driver quirks. The decoder
// (pb/, front/, mem/, tex/) and the shader generators reach the renderer through this header and the
// ring's records (util/ring_records.h) only; the renderer's own headers include it for these names.
//
// Threads: the renderer starts once (hle_gpu_start), from the boot on the guest-CPU thread;
// hle_back_urgent from the ring's producer; the queries from any thread. Timeline waits, landings and
// queries from any thread; landings and their callbacks run with the landing mutex held, so a callback
// must not queue landings. hle_disp_present and hle_disp_present_late on the decoder or the vCPU thread.
// The arenas' allocators belong to the decoder thread. g_hle_render_caps is filled at the device's start
// before the decoder uses it and read-only afterwards; g_hle_rscale and g_hle_quirks are read without a
// lock by every thread.
#pragma once

#include "hw/xbox/hle/util/arena.h"
#include "hw/xbox/hle/util/hitch_state.h"

#include <atomic>
#include <cstdint>

// What the renderer asks of the layers above it: the host's settings and its fatal message, the running
// title, the stutter monitor (hitch.h, its states in util/hitch_state.h). hle_gpu_start fills it before the device starts and does not
// change it while the renderer runs; a null slot is skipped or reads as its default (the renderer alone,
// in tests and benchmarks).
struct HleRenderHost {
    void (*gpu_lost)(const char *text);          // the device stopped responding: the user's message
    int (*render_scale)();                       // default 1
    int (*anisotropy)();                         // the user's minimum; default 0, off
    uint32_t (*title_id)(uint32_t *time_date);   // the running title and its header's stamp; default 0
    uint32_t (*hitch_mark)(uint32_t state);      // the calling thread enters state; what restore takes
    void (*hitch_restore)(uint32_t previous);
    void (*hitch_thread)(int32_t slot);
    void (*hitch_frame)(uint32_t swap, uint32_t stage);
    void (*hitch_gpu_done)();
};
extern HleRenderHost g_hle_render_host;

// The monitor's marks through the record (nothing without a host).
inline uint32_t hle_render_mark(uint32_t state)
{
    return g_hle_render_host.hitch_mark ? g_hle_render_host.hitch_mark(state) : HLE_HITCH_NONE;
}
inline void hle_render_restore(uint32_t previous)
{
    if (g_hle_render_host.hitch_restore)
        g_hle_render_host.hitch_restore(previous);
}

// State (the start is hle_gpu_start in hle.h).
bool hle_back_running();
void hle_back_urgent();
uint64_t hle_back_swap_count();
extern uint32_t g_hle_rscale;   // render scale in force, 1..4

// What the device offers the decoder; a flag at 0 makes the decoder convert for the renderer's
// substitute path.
struct HleRenderCaps {
    uint8_t bc;      // block-compressed textures stay compressed
    uint8_t x4444;   // 4-bit-per-channel textures as they are
    uint8_t gs;      // geometry stages: flat quads drawn through one (quad_flat.h)
};
extern HleRenderCaps g_hle_render_caps;

// The GPU timeline: values the front end hands out, the highest the GPU completed, blocking waits, and
// landings (copies into guest RAM, callbacks) that run once the GPU reached a value.
typedef void (*HleLandFn)(uint32_t arg, bool ok);
uint64_t hle_tl_completed();
void hle_tl_wait(uint64_t value);
bool hle_tl_land(uint64_t value, uint32_t land_off, uint32_t pa, uint32_t size);
bool hle_tl_land_swz(uint64_t value, uint32_t land_off, uint32_t pa, uint32_t width, uint32_t height, uint32_t bpp,
                     HleLandFn done, uint32_t arg);
bool hle_tl_land_copy(uint64_t value, uint32_t src_pa, uint32_t src_pitch, uint32_t dst_pa, uint32_t dst_pitch,
                      uint32_t row_bytes, uint32_t rows, HleLandFn done, uint32_t arg);
bool hle_tl_land_note(uint64_t value, HleLandFn done, uint32_t arg);
// The highest completed value whose visibility reports are all in guest RAM (any thread).
uint64_t hle_vis_reaped();
// A depth buffer of format code (0x2A to 0x31) at pa, width x height texels in rows of pitch bytes (0:
// swizzled), converted into the console's layout from the planes the render thread copies to land_off.
bool hle_tl_land_depth(uint64_t value, uint32_t land_off, uint32_t pa, uint32_t width, uint32_t height,
                       uint32_t pitch, uint32_t code, HleLandFn done, uint32_t arg);
bool hle_tl_land_room(uint32_t n);
uint64_t hle_tl_land_oldest();

// The present hand-off to the display slots, and their counters.
struct HleDispStats {
    uint64_t written;     // frames written into slots
    uint64_t presented;   // slots made front
    uint64_t dropped;     // written or done frames freed unshown, and slots taken over after the long wait
    uint64_t waits;       // 50 ms waits of the render thread for a slot
};
bool hle_disp_present(uint32_t swap);
void hle_disp_present_late(bool on);
HleDispStats *hle_disp_stats(HleDispStats *out);

// An arena's bookkeeping and the address its buffer is mapped at (null when the buffer does not exist).
struct HleArenaMap {
    HleArena *arena;
    uint8_t *mapped;
};
// The upload arena, through which the front end hands the renderer bulk data.
HleArenaMap hle_res_upload_arena();
// The landing buffer for read-backs (mapped null when there is none: landings then use the upload arena).
HleArenaMap hle_res_land_arena();
// Read-backs go straight into guest RAM (no landing buffer copy).
bool hle_res_ram_direct();

// Driver quirks: the workarounds some drivers need, as one word of bits.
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
extern std::atomic<uint32_t> g_hle_quirks;
