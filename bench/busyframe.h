// The busy frame of the GPU frame-cost benchmark, written by our own means as a game's graphics library
// would lay it out: the channel's objects in instance memory, meshes and textures in RAM, a setup push
// buffer (programs, constant state) and the push buffer of one frame. The frame: a 256 x 256 texture
// target cleared and drawn into, then the 640 x 480 colour and depth targets cleared and drawn: indexed
// boxes, terrain strips, boxes that sample the texture target on a second stage, and blended particles
// of inline vertices over a texture the CPU rewrites every frame; then a swap. Draws change their
// transform constants, vertex arrays, textures and render state as they go.
//
// Threads: the caller's; the NV2A register block (instance memory) must be set up.
#pragma once

#include <cstdint>

#define BF_RAM_BYTES 0x4000000u   // the guest RAM the frame lies in (64 MiB)
#define BF_PB_PA 0x00100000u      // the push buffer's DMA object: offsets count from here
#define BF_PB_BYTES 0x00400000u

struct BusyFrame {
    uint32_t setup_put;            // setup words: [0, setup_put)
    uint32_t frame_get, frame_put;  // one frame's words
    uint32_t draws, target_draws, sampling_draws, particles, boxes, strips;
    uint32_t textures;             // texture images the frame samples (the target not counted)
    uint32_t cpu_pa, cpu_bytes;    // the texture the CPU rewrites each frame
};

// Writes everything through ram (the host's view of guest RAM, BF_RAM_BYTES long) and the instance
// memory; null, or what failed (a vertex program that does not assemble, a push buffer too small).
const char *busyframe_build(uint8_t *ram, BusyFrame *out);
// The CPU's work before frame n: the rewritten texture's texels, stored through texels (its mapping).
void busyframe_cpu(uint32_t *texels, const BusyFrame *bf, uint32_t n);
