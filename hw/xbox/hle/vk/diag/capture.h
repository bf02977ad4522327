// Debug captures of the renderer: the render-target dump, which writes raw images of the colour targets
// of chosen swaps into "hle_shadow/rt_*.raw" files; and the helpers it shares with the pixel history
// (pixhist.h): host-visible capture buffers and the test of a surface that can be dumped. The swaps come
// from MORVO_HLE_RTDUMP_SWAPS ("FIRST[-LAST][+ID,ID...]", read once) or from a change of the property
// "debug.morvo.rtdump" ("[+ID,ID...]": the next swap, with extra surfaces). Nothing the title sees
// changes; a dumped swap waits for the GPU before its files are written.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/vk/render/surf.h"

#include <cstdint>
#include <volk.h>

#define HLE_RTD_TARGETS 32u     // distinct colour targets of one swap
#define HLE_RTD_EXTRA 8u        // surfaces named by the variable or the property
#define HLE_RTD_SNAPS 48u       // targets copied when they are left during a swap

// A buffer of max(16, size) bytes, transfer destination, in host-visible coherent memory; false (and
// nothing kept) on failure.
bool hle_capture_buf(uint64_t size, VkBuffer *buffer, VkDeviceMemory *memory);
void hle_capture_buf_free(VkBuffer *buffer, VkDeviceMemory *memory);
// The surface exists, is not a view, has an image, is colour, was rendered and has a texel size.
bool hle_capture_surf_ok(const HleSurf *s);
// Why a colour target cannot be dumped: "no surface", "a view", "not a colour image", "never written".
const char *hle_capture_surf_why(const HleSurf *s);

// Empties the module (back-end start and tests): nothing armed, the variable read again.
void hle_capture_init();
// Parses the variable's text: first and last swap and up to HLE_RTD_EXTRA extra ids. False when off.
bool hle_capture_parse_range(const char *text, uint64_t *first, uint64_t *last, uint32_t *extra, uint32_t *nextra);
// Before swap `swap` (counted from 1) is drawn: the property poll, and when the swap is dumped the copies
// of every target it bound and of the shown surface. The pass is closed by the caller.
void hle_capture_swap_before(uint64_t swap, uint32_t shown);
// After the swap's submit of `value`: the files of a dumped swap, and the arming of the next one.
void hle_capture_swap_after(uint64_t swap, uint64_t value);
// The colour target changes from `old_rt` to `new_rt` (pass closed): while a dump runs the target left
// is copied as it stands, and the new one joins the swap's targets.
void hle_capture_bind(uint32_t old_rt, uint32_t new_rt);
// A surface was filled outside a draw (a depth-to-colour pass): copied as it stands while a dump runs.
void hle_capture_snap(uint32_t id);
