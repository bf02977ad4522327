// GPU front-end start-up: the posture chosen from the environment (MORVO_HLE_MODE exactly "replace"
// turns push-buffer mode on; anything else, or nothing, leaves the front end off).
//
// Threads: hle_init runs once on the guest-CPU thread at boot, after hle_guestmem_init.
#pragma once

#include <cstdint>

void hle_init();
uint32_t hle_posture();   // HlePosture
