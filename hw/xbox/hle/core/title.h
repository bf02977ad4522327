// The running title: its fingerprint, its parsed XBE header and where its graphics libraries lie, and
// whether push-buffer mode starts for it (a new title whose header is usable).
//
// Threads: hle_title_reset and hle_title_start run on the guest-CPU thread at boot; the lookups read
// what start wrote before push-buffer mode began.
#pragma once

#include <cstdint>

#include "native/core/xbe.h"

#define HLE_TITLE_CODE_RANGES 8u            // graphics-library sections kept
#define HLE_TITLE_IMAGE_MAX 0x4000000u      // larger images are not a title's: 64 MiB

enum HlePosture : uint32_t {
    HLE_POSTURE_OFF = 0,       // no push-buffer mode ever
    HLE_POSTURE_REPLACE = 2,   // the front end replaces the console's GPU
};

struct HleTitle {
    uint32_t posture;
    uint64_t fingerprint;   // (time-date << 32) | raw entry word; 0 = none yet
    HleXbeInfo xbe;
    uint32_t code_start[HLE_TITLE_CODE_RANGES];
    uint32_t code_end[HLE_TITLE_CODE_RANGES];   // exclusive
    uint32_t code_count;
};

void hle_title_reset(uint32_t posture);   // zeroes the record (start-up)
const HleTitle *hle_title();
// Fingerprints the loaded title and, for a new one with a usable header, records its graphics code and
// registers its probes: true when the boot goes on to start the GPU and push-buffer mode.
bool hle_title_start();
bool hle_title_in_lib(uint32_t va);
