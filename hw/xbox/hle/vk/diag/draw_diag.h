// Draw diagnostics of the renderer: the pixel-shader dump of the swap armed by the debug poll (every
// distinct combiner configuration drawn in it, once, with its stages, fog, textures, constants and
// vertex program, and every fixed-function draw in it) and, with MORVO_HLE_PSLOG, the capped logs of
// point draws, cube-map draws and a sample of other combiner draws. None of it changes what is drawn.
//
// Threads: the render thread only (inside draw recording).
#pragma once

#include <cstdint>

struct HleDrawCtx;
struct Push;

#define HLE_DIAG_PROGRAMS 32u   // vertex programs whose tokens the dump writes once
#define HLE_DIAG_CUBES 12u      // cube-map draws logged
#define HLE_DIAG_CUBE_PROGRAMS 8u
#define HLE_DIAG_PSDRAWS 40u    // sampled combiner draws logged
#define HLE_DIAG_POINTS 24u     // point-list draws logged

// One recorded draw with its context, its Push block as sent and its colour target's id.
void hle_draw_diag(const HleDrawCtx *c, const Push *push, uint32_t rt);
// A program's tokens: "vtok HASH slots=N", then one line of four words a slot.
// Any thread.
void hle_draw_diag_tokens(uint64_t hash, const uint32_t *tokens, uint32_t slots);
// Forgets what was logged and the environment switch (tests).
void hle_draw_diag_reset();
