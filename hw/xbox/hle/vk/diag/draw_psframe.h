// The renderer's per-swap debug poll: at every swap it logs the draw probes' report of three swaps ago,
// polls the driver quirks and, every third swap, reads the live draw-debugging properties ("debug.morvo.
// norec", "probe", "eqtol", "snap", "probefocus", "probez", "psframe" with "psmaxn") into the switches
// that draw recording reads; MORVO_HLE_PSFRAME names a swap to dump from the start.
//
// Threads: the render thread only (the poll, and draw recording reading the switches).
#pragma once

#include <cstdint>

#define HLE_PSF_SEEN 1024u   // combiner configurations one dumped swap logs

struct HleDrawDebug {
    uint32_t norec;        // bit 0: no bound-state cache; bit 1: no common first vertex
    uint8_t eqtol_off;     // equal-depth tests exact
    uint8_t zeq_off;       // equal-depth tests a step behind, without the depth read
    uint8_t snap_bias;     // vertex positions moved by the rounding bias instead of kept to 1/16 pixel
    int64_t psf_frame;     // the swap whose pixel shaders are dumped; -1 none
    uint32_t psf_maxn;     // dump only draws of at most this count; 0 no limit
    uint32_t psf_nseen;    // configurations dumped in that swap
    uint64_t prop_gen;     // grows at every property poll
};

// swap: the new swap count, after the swap's submit.
void hle_draw_psframe_poll(uint64_t swap);
const HleDrawDebug *hle_draw_debug();
// The pixel-shader dump takes a configuration hash: false when it was dumped in this swap already or the
// table is full.
bool hle_draw_psframe_take(uint64_t hash);
// Back to the start: switches off, the environment and the properties not read yet (tests).
void hle_draw_psframe_reset();
