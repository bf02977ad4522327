// The 3D class's (Kelvin's) register file and the draw-state block built from it. Every Kelvin method
// the dispatch decodes is recorded here; a generation counter grows when state that the renderer sees
// changes, so the draw layer rebuilds the block only then. The block goes to the renderer whole once
// (op_state), afterwards as the 64-byte chunks that changed (op_state_part).
//
// Threads: the decoder thread only, except hle_kelvin_state_get and hle_kelvin_state_set, which the
// savestate code calls while the decoder is parked.
#pragma once

#include <cstdint>

#define HLE_KV_METHODS 2048u            // method words 0 .. 0x1FFC
#define HLE_KV_METHOD_END 0x2000u       // methods at or above this are ignored
#define HLE_STATE_SLOTS 318u
#define HLE_STATE_BYTES (HLE_STATE_SLOTS * 4u)
#define HLE_STATE_CHUNK 64u             // the unit of a partial update
#define HLE_STATE_CHUNKS 20u            // 19 of 64 bytes and the last of 56

// Slots the draw layer fills itself before hle_kelvin_state.
#define HLE_STATE_SCALE_X 311u          // horizontal sample scale of the bound target, at least 1
#define HLE_STATE_SCALE_Y 312u
#define HLE_STATE_SCALED 315u           // 1 when either scale is above 1

// Rasterisation slots the renderer reads by name.
#define HLE_STATE_FILL_FRONT 82u        // polygon mode of front faces (method 0x38C: 0x1B00 points,
#define HLE_STATE_FILL_BACK 83u         // 0x1B01 lines, 0x1B02 or never written fill) and of back faces
#define HLE_STATE_LINE_WIDTH 84u        // 0x80000000 | the width in eighths of a pixel once written
#define HLE_STATE_SPEC_ALPHA 85u        // 1: the light control (0x294, bit 17) keeps the specular alpha

// The register file (its savestate record too).
struct HleKvState {
    uint32_t r[HLE_KV_METHODS];         // the last value of each method, by method / 4
    uint32_t w[HLE_KV_METHODS / 32];    // bit (method / 4) once the method has been written
    uint32_t gen;                       // grows when renderer-visible state takes a new value
};

// The draw-state block: 318 u32 slots of pipeline state in the renderer's form (a ring format).
struct HleDrawState {
    uint32_t s[HLE_STATE_SLOTS];
};
static_assert(sizeof(HleDrawState) == 1272, "ring format");

// op_state_part's payload header; length bytes of the block's new contents follow.
struct HleStatePart {
    uint32_t offset;                    // byte offset into HleDrawState, a multiple of 64
    uint32_t length;
};
static_assert(sizeof(HleStatePart) == 8, "ring format");

// Empties the register file (gen 0). The decoder calls it when push-buffer mode starts.
void hle_kelvin_init();
// Records a Kelvin method word; methods at or above 0x2000 are ignored.
void hle_kelvin_method(uint32_t method, uint32_t value);
uint32_t hle_kelvin_state_gen();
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
