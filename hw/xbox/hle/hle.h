// GPU front-end start-up: the posture chosen from the environment (MORVO_HLE_MODE exactly "replace"
// turns push-buffer mode on; anything else, or nothing, leaves the front end off).
//
// Threads: hle_init and hle_gpu_start run on the guest-CPU thread at boot, hle_init after
// hle_guestmem_init, hle_gpu_start before push-buffer mode starts (tests and benchmarks: their own).
#pragma once

#include <cstdint>

void hle_init();
uint32_t hle_posture();   // HlePosture

// The GPU's start, in this order: the renderer's host record (renderer.h), the device (Vulkan, guest RAM, the upload arena, the landing buffer),
// the command ring, the timeline, the memory barrier's wiring (its wait on the timeline, its report
// gate's mark of the reports the renderer wrote), the draw tables, the render thread, the display, and
// the ring's kick of the render thread. The boot calls it for a title that goes to push-buffer mode,
// then starts the decoder, whose draw layer needs it started. 0 on success or when already started; -1 no
// Vulkan device; -3 a later step failed; other results of the device's start are passed on.
// g_hle_unavailable holds the sentence for the user.
int hle_gpu_start();
// The start's first step alone: the renderer's host record (tests of the renderer's parts).
void hle_gpu_attach();
