// The copy-race diagnostic of the draw layer (MORVO_HLE_PB_VBRACE a number above 0, read at the layer's
// start): a vertex range copied again in the same swap with other bytes than the first time is logged
// with both draws, the time between them and the decoder's GET and PUT then and now. Bytes that differ
// while the positions are the same point at colours or coordinates the game rewrites between draws;
// other positions at vertices the game's CPU wrote while the decoder copied them.
//
// Threads: the decoder thread only.
#pragma once

#include <cstdint>

#define HLE_VBRACE_RANGES 256u   // ranges remembered, by a hash of address and length
#define HLE_VBRACE_LOGGED 16u    // events logged in full; then every 256th

// Forgets the ranges and reads the switch again (the layer's start).
void pbd_vbrace_reset();
bool pbd_vbrace_on();
// A vertex range [addr, addr + len) was copied for the draw being built; pos: the offset of its
// four-byte-float positions in each vertex of stride bytes, or -1 when the range holds none.
void pbd_vbrace_copied(uint32_t addr, uint32_t len, const uint8_t *bytes, uint32_t stride, int32_t pos);
