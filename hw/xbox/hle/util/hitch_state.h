// The stutter monitor's thread slots and states: what the threads that mark their time (the guest CPU,
// the renderer, the decoder) name; the monitor itself is hitch.h.
//
// Threads: constants only.
#pragma once

#include <cstdint>

enum HleHitchSlot : int32_t { HLE_HITCH_VCPU = 0, HLE_HITCH_RENDER = 1, HLE_HITCH_DECODER = 2, HLE_HITCH_SLOTS = 3 };

enum HleHitchState : uint32_t {
    HLE_HITCH_RUN = 0,
    HLE_HITCH_IDLE = 1,
    HLE_HITCH_GPU = 2,       // waits for the GPU timeline
    HLE_HITCH_RING = 3,      // the command ring is full
    HLE_HITCH_ARENA = 4,     // the upload arena is full
    HLE_HITCH_COMPILE = 5,   // builds a pipeline on the render thread
    HLE_HITCH_SUBMIT = 6,    // a queue submit
    HLE_HITCH_DISPLAY = 7,   // waits for a free display slot
    HLE_HITCH_FLIP = 8,      // the decoder sits in a flip stall
    HLE_HITCH_TRAP = 9,      // the decoder waits for the guest's GPU interrupt handler
    HLE_HITCH_STATES = 10,
};
#define HLE_HITCH_NONE HLE_HITCH_STATES   // what a mark that changed nothing returns
