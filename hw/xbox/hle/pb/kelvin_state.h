// The 3D class's (Kelvin's) register file and the draw-state block built from it. Every Kelvin method
// the dispatch decodes is recorded here; a generation counter grows when state that the renderer sees
// changes, so the draw layer rebuilds the block only then. The block goes to the renderer whole once
// (op_state), afterwards as the 64-byte chunks that changed (op_state_part).
//
// Threads: the decoder thread only, except hle_kelvin_state_get and hle_kelvin_state_set, which the
// savestate code calls while the decoder is parked.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>

#define HLE_KV_METHODS 2048u            // method words 0 .. 0x1FFC
#define HLE_KV_METHOD_END 0x2000u       // methods at or above this are ignored

// The register file (its savestate record too).
struct HleKvState {
    uint32_t r[HLE_KV_METHODS];         // the last value of each method, by method / 4
    uint32_t w[HLE_KV_METHODS / 32];    // bit (method / 4) once the method has been written
    uint32_t gen;                       // grows when renderer-visible state takes a new value
};

// Empties the register file (gen 0). The decoder calls it when push-buffer mode starts.
void hle_kelvin_init();
// Records a Kelvin method word; methods at or above 0x2000 are ignored.
void hle_kelvin_method(uint32_t method, uint32_t value);
uint32_t hle_kelvin_state_gen();
// True once the method has been written since the register file was emptied.
bool hle_kelvin_written(uint32_t method);
// Fills the slots the register file gives; the caller zeroed the block and set the scale slots.
void hle_kelvin_state(HleDrawState *out);
// Sends the block through the front end's ring: whole when *sent is false (then sets it), else the
// changed chunks, copying what it sends into last. Returns the number of op_state_part records.
uint32_t hle_fe_state(const HleDrawState *state, HleDrawState *last, bool *sent);
// r then w (8192 + 256 bytes) out of or into the register file; set also bumps gen.
#define HLE_KV_SAVE_BYTES (sizeof(((HleKvState *)0)->r) + sizeof(((HleKvState *)0)->w))
void hle_kelvin_state_get(uint8_t out[HLE_KV_SAVE_BYTES]);
void hle_kelvin_state_set(const uint8_t in[HLE_KV_SAVE_BYTES]);
// NV2A texture format of a Kelvin colour surface format (0 above 15) or depth surface, in pitch or
// swizzled layout.
uint32_t hle_kelvin_color_xfmt(uint32_t format, bool swizzled);
uint32_t hle_kelvin_depth_xfmt(bool depth24, bool is_float, bool swizzled);
