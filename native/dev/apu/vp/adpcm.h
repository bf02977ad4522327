// IMA ADPCM blocks as the voice processor reads them: 36 bytes per channel carrying 64 samples (plus the
// header's predictor, which is sample 0): a 4-byte header per channel {signed 16-bit predictor, step
// index, reserved byte}, then 8 groups of 4 bytes per channel, channels interleaved by group, each byte
// two samples, low nibble first.
//
// Threads: pure functions.
#pragma once

#include <cstdint>

#define ADPCM_BLOCK_BYTES 36   // per channel
#define ADPCM_BLOCK_SAMPLES 64 // used per channel; the 65th decoded sample is dropped
#define ADPCM_DECODED 65

// Decodes a block of `channels` (1 or 2) into out (65 x channels, interleaved). A channel header with a
// step index above 88 or a non-zero reserved byte ends the decoding: sample 0 of the channels parsed so
// far takes their predictors and every other sample keeps what out held. False then.
bool adpcm_decode_block(const uint8_t *raw, unsigned channels, int16_t *out);
