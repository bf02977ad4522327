// The decoder's part of a savestate: parking the decoder thread for a save (where it is, or at the next
// flip stall), and the record of its walker, object bindings, non-3D registers and display requests that
// a save takes and a load puts back.
//
// Threads: hle_pb_park and hle_pb_unpark on the application's save thread; pb_park_serve on the decoder
// thread, once per pass; hle_pb_state_get while the decoder is parked, hle_pb_state_set while it is
// parked or not walking yet (a load during boot).
#pragma once

#include <cstdint>

#include "hw/xbox/hle/pb/pbmode.h"
#include "native/core/rec.h"

#define HLE_PB_STATE_SUBCH 8u
#define HLE_PB_STATE_SUB_METHODS 256u
#define HLE_PB_STATE_BYTES 10117u   // the record as a section holds it

// The decoder's saved fields, in the order a section holds them; the first thirteen are the walker's
// head. Bytes flagged as booleans hold 0 or 1.
struct HlePbState {
    uint32_t dma_base, dma_limit, get;
    uint8_t sub_active;
    uint32_t sub_return, method, left, count;
    uint8_t subch, noninc;
    int32_t error;
    uint32_t error_get, error_word;
    uint8_t synced;
    uint32_t inst, last_get, last_sub, sub_mail;
    uint8_t sub_req;
    uint64_t sub_writes;
    uint32_t obj_inst[HLE_PB_STATE_SUBCH];
    uint8_t obj_class[HLE_PB_STATE_SUBCH];
    uint32_t sem_inst, sem_offset, report_inst;
    uint8_t flip_wait, trap_wait;
    uint32_t sub_r[HLE_PB_STATE_SUBCH * HLE_PB_STATE_SUB_METHODS];
    uint32_t s2d[HLE_PB_STATE_SUB_METHODS];
    uint32_t disp_pa;
    uint8_t disp_req, disp_flip, overlay_req, overlay_show;
    uint8_t gamma[HLE_PB_GAMMA_BYTES];
    uint8_t gamma_req, gamma_set;
    // From version 3: the video mode, and the frame buffer the CPU draws when it was the frame on screen
    // (a title that draws with the CPU shows it again at once after a load).
    uint64_t display_mode;
    uint8_t cpu_fb_shown;
    uint32_t cpu_fb;
};
extern const NcRec nc_rec_HlePbState;

// Asks the decoder to park (at_flip: only once it sits in a flip stall, unless the title made none in
// the last second) and waits up to timeout_ns for it to reach that point, then (longer) until its
// targets landed; true once it parked, or at once without push-buffer mode. A request that timed out stays set until
// the next one or hle_pb_unpark.
bool hle_pb_park(bool at_flip, uint64_t timeout_ns);
void hle_pb_unpark();
// The decoder's park step: when a park is asked for, lands the draw layer's images, acknowledges and
// sleeps until unparked or stopped.
void pb_park_serve();

void hle_pb_state_get(HlePbState *out);
// Puts the saved fields back; the caller checked them (hle_pb_state_check).
void hle_pb_state_set(const HlePbState *in);
// Null when the walker's fields hold what a walker can (subchannel below 8, method at most 0x1FFC and
// a multiple of 4, left <= count <= 0x7FF, a known error code), else what is wrong.
const char *hle_pb_state_check(const HlePbState *in);
