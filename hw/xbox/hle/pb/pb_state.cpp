// The decoder's part of a savestate: the park for a save and the saved record.
#include "hw/xbox/hle/pb/pb_state.h"

#include <cstdio>
#include <cstring>

#include "hw/xbox/hle/pb/pbd_state.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/pb/scout.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

// Stops the decoder at a known point for a savestate and carries its state between g_pb and the
// flat HlePbState record. hle_pb_park posts a request and polls the acknowledgement; pb_park_serve
// answers on the decoder's side and holds it there until hle_pb_unpark withdraws the request.
// hle_pb_state_get then fills a record, and hle_pb_state_set puts one back, rebuilding what a
// record cannot carry, such as clock times and what the renderer was last sent. hle_pb_state_set
// tests nothing itself, so a loaded record has to go through hle_pb_state_check first.
static const char *const k_tag = "Morvo-hle-pb";

#define PARK_STEP_US 1000u   // the save thread and the parked decoder look again after this
#define PARK_FLIPS_NS 1000000000ull   // a title whose last flip stall is older than this is not flipping
// Once the decoder reached its park point, the GPU finishes what it was given and lands every target:
// on a slow host that takes longer than reaching the point, but not this long.
#define PARK_LAND_NS 15000000000ull

// Moves from none to landing to parked and back to none. Landing exists so that the waiting side
// can tell a decoder that has stopped from one not yet reached, and allow it more time.
enum ParkAck : uint8_t { ACK_NONE = 0, ACK_LANDING = 1, ACK_PARKED = 2 };

enum ParkReq : uint32_t { PARK_NONE = 0, PARK_HERE = 1, PARK_AT_FLIP = 2 };

// The park request (the save thread's) and its acknowledgement (the decoder's).
static struct {
    uint32_t req;   // cross: ParkReq
    uint8_t ack;    // cross: ParkAck
} g_park;

// A new saved field needs a row here, a new count in the assertion below, and a copy in both
// hle_pb_state_get and hle_pb_state_set.
static const NcField k_pb_state_fields[] = {
    NC_FIELD(HlePbState, dma_base, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, dma_limit, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, get, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, sub_active, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, sub_return, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, method, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, left, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, count, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, subch, NC_FIELD_U8, 1, 1),
    NC_FIELD(HlePbState, noninc, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, error, NC_FIELD_I32, 1, 1),
    NC_FIELD(HlePbState, error_get, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, error_word, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, synced, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, inst, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, last_get, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, last_sub, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, sub_mail, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, sub_req, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, sub_writes, NC_FIELD_U64, 1, 1),
    NC_FIELD(HlePbState, obj_inst, NC_FIELD_U32, HLE_PB_STATE_SUBCH, 1),
    NC_FIELD(HlePbState, obj_class, NC_FIELD_U8, HLE_PB_STATE_SUBCH, 1),
    NC_FIELD(HlePbState, sem_inst, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, sem_offset, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, report_inst, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, flip_wait, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, trap_wait, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, sub_r, NC_FIELD_U32, HLE_PB_STATE_SUBCH * HLE_PB_STATE_SUB_METHODS, 1),
    NC_FIELD(HlePbState, s2d, NC_FIELD_U32, HLE_PB_STATE_SUB_METHODS, 1),
    NC_FIELD(HlePbState, disp_pa, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbState, disp_req, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, disp_flip, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, overlay_req, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, overlay_show, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, gamma, NC_FIELD_U8, HLE_PB_GAMMA_BYTES, 1),
    NC_FIELD(HlePbState, gamma_req, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, gamma_set, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbState, display_mode, NC_FIELD_U64, 1, 3),
    NC_FIELD(HlePbState, cpu_fb_shown, NC_FIELD_BOOL, 1, 3),
    NC_FIELD(HlePbState, cpu_fb, NC_FIELD_U32, 1, 3),
};
const NcRec nc_rec_HlePbState = NC_REC(HlePbState, k_pb_state_fields);
static_assert(sizeof k_pb_state_fields / sizeof k_pb_state_fields[0] == 40, "every saved field of the decoder");
// hle_pb_state_get copies by the record's size and hle_pb_state_set by the live array's, so a
// difference would overrun one of them.
static_assert(sizeof(((HlePbRec *)0)->sub_r) == sizeof(((HlePbState *)0)->sub_r), "the non-3D registers");
static_assert(sizeof(((HlePbRec *)0)->s2d) == sizeof(((HlePbState *)0)->s2d), "the 2D surface registers");

// ---- park

bool hle_pb_park(bool at_flip, uint64_t timeout_ns)
{
    // With no active decoder there is nothing to stop: success is reported without posting a
    // request.
    if (!hle_pb_active())
        return true;
    // A title that does not stall on flips draws no frames to wait for: waiting would only let the
    // game run on past the moment of the save.
    if (at_flip && !pb_ld(g_pb.flip_wait) && nc_mono_ns() - pb_ld(g_pb.flip_wait_since) > PARK_FLIPS_NS)
        at_flip = false;
    // With no stall in progress and the last one 1.5 s ago, at_flip is false by now and this asks
    // for PARK_HERE; at 0.5 s it still asks for PARK_AT_FLIP.
    pb_st(g_park.req, (uint32_t)(at_flip ? PARK_AT_FLIP : PARK_HERE));
    uint64_t t0 = nc_mono_ns();
    for (;;) {
        uint8_t ack = pb_ld(g_park.ack);
        if (ack == ACK_PARKED)
            return true;
        // Both limits count from t0, not from the start of landing. With a 2 s timeout, a decoder
        // that acknowledges at 1.9 s may go on landing until 15 s after the request. A false
        // return leaves the request posted; hle_pb_unpark withdraws it.
        if (nc_mono_ns() - t0 > (ack == ACK_LANDING ? PARK_LAND_NS : timeout_ns))
            return false;
        hle_pb_kick();
        nc_usleep(PARK_STEP_US);
    }
}

void hle_pb_unpark()
{
    // Cleared before the kick, so a decoder that looks again because of it already finds no
    // request.
    pb_st(g_park.req, (uint32_t)PARK_NONE);
    hle_pb_kick();
}

void pb_park_serve()
{
    uint32_t req = pb_ld(g_park.req);
    // PARK_HERE is served at once, PARK_AT_FLIP only during a flip stall. Otherwise the decoder
    // carries on, and the request waits for a later call.
    if (req != PARK_HERE && !(req == PARK_AT_FLIP && pb_ld(g_pb.flip_wait)))
        return;
    // Stored before the landing work starts: without it a slow landing would be held to the
    // caller's shorter timeout.
    pb_st(g_park.ack, (uint8_t)ACK_LANDING);
    hle_pbd_park();
    hle_log(k_tag, "parked for a savestate at GET %08x%s%s", g_pb.pusher.get,
            pb_ld(g_pb.flip_wait) ? " (flip stall)" : "", pb_ld(g_pb.trap_wait) ? " (trap)" : "");
    // Stored only after hle_pbd_park has returned, because the save thread goes ahead as soon as
    // it sees this value.
    pb_st(g_park.ack, (uint8_t)ACK_PARKED);
    // The stop flag ends the hold too, so a shutdown does not hang on a save that never unparks.
    while (pb_ld(g_park.req) != PARK_NONE && !pb_ld(g_pb.stop))
        nc_usleep(PARK_STEP_US);
    pb_st(g_park.ack, (uint8_t)ACK_NONE);
}

// ---- the saved record

void hle_pb_state_get(HlePbState *out)
{
    *out = HlePbState{};
    const HlePusher *p = &g_pb.pusher;
    out->dma_base = p->dma_base;
    out->dma_limit = p->dma_limit;
    out->get = p->get;
    out->sub_active = p->sub_active;
    out->sub_return = p->sub_return;
    out->method = p->method;
    out->left = p->left;
    out->count = p->count;
    out->subch = p->subch;
    out->noninc = p->noninc;
    // Signed in the record, unsigned in the pusher. hle_pb_state_check therefore tests for
    // negative values as well as for the upper bound.
    out->error = (int32_t)p->error;
    out->error_get = p->error_get;
    out->error_word = p->error_word;
    out->synced = g_pb.synced;
    out->inst = g_pb.inst;
    out->last_get = g_pb.last_get;
    out->last_sub = g_pb.last_sub;
    out->sub_mail = pb_ld(g_pb.sub_mail);
    out->sub_req = pb_ld(g_pb.sub_req);
    out->sub_writes = g_pb.sub_writes;
    memcpy(out->obj_inst, g_pb.obj_inst, sizeof out->obj_inst);
    memcpy(out->obj_class, g_pb.obj_class, sizeof out->obj_class);
    out->sem_inst = g_pb.sem_inst;
    out->sem_offset = g_pb.sem_offset;
    out->report_inst = g_pb.report_inst;
    out->flip_wait = pb_ld(g_pb.flip_wait);
    out->trap_wait = pb_ld(g_pb.trap_wait);
    memcpy(out->sub_r, g_pb.sub_r, sizeof out->sub_r);
    memcpy(out->s2d, g_pb.s2d, sizeof out->s2d);
    out->disp_pa = pb_ld(g_pb.disp_pa);
    out->disp_req = pb_ld(g_pb.disp_req);
    out->disp_flip = pb_ld(g_pb.disp_flip);
    out->overlay_req = pb_ld(g_pb.overlay_req);
    // Reduced to 0 or 1 before narrowing: a word such as 0x100 cast straight to a byte would read
    // as hidden.
    out->overlay_show = (uint8_t)(pb_ld(g_pb.overlay_show) != 0);
    memcpy(out->gamma, g_pb.gamma, sizeof out->gamma);
    out->gamma_req = pb_ld(g_pb.gamma_req);
    out->gamma_set = pb_ld(g_pb.gamma_set);
    out->display_mode = hle_pb_display_mode_word();
    // One call gives both the flag and the address; hle_pb_state_set uses the address only when
    // the flag is set.
    out->cpu_fb_shown = hle_pbd_cpu_on_screen(&out->cpu_fb);
}

// Returns null for a record that passes, else the first failed test as text. The text lives in a
// static buffer: the caller must not free it, and the next failure overwrites it.
const char *hle_pb_state_check(const HlePbState *in)
{
    static char why[96];
    // Method 0x102 fails because it is not a multiple of 4, a count of 0x800 is one past the
    // limit, and 5 words left of 4 is impossible. All words left, 4 of 4, passes.
    if (in->subch >= HLE_PB_SUBCH)
        snprintf(why, sizeof why, "subchannel %u", in->subch);
    else if (in->method > HLE_PB_METHOD_MAX || (in->method & 3))
        snprintf(why, sizeof why, "method %08x", in->method);
    else if (in->count > 0x7FF || in->left > in->count)
        snprintf(why, sizeof why, "%u of %u words left", in->left, in->count);
    else if (in->error < 0 || in->error > (int32_t)HLE_PB_ERR_LOOP)
        snprintf(why, sizeof why, "error %d", in->error);
    else
        return nullptr;
    return why;
}

void hle_pb_state_set(const HlePbState *in)
{
    HlePusher *p = &g_pb.pusher;
    // Must come before the assignments below, which lay the saved position and any half-read
    // method over the fresh pusher.
    hle_pb_pusher_init(p, in->dma_base, in->dma_limit);
    p->get = in->get;
    p->sub_active = in->sub_active;
    p->sub_return = in->sub_return;
    p->method = in->method;
    p->left = in->left;
    p->count = in->count;
    p->subch = in->subch;
    p->noninc = in->noninc;
    p->error = (uint32_t)in->error;
    p->error_get = in->error_get;
    p->error_word = in->error_word;
    // Not part of the record: the walk resumes with a full budget.
    p->budget = PB_WALK_BUDGET;
    g_pb.synced = in->synced;
    g_pb.inst = in->inst;
    g_pb.last_get = in->last_get;
    g_pb.last_sub = in->last_sub;
    pb_st(g_pb.sub_mail, in->sub_mail);
    pb_st(g_pb.sub_req, in->sub_req);
    g_pb.sub_writes = in->sub_writes;
    memcpy(g_pb.obj_inst, in->obj_inst, sizeof g_pb.obj_inst);
    memcpy(g_pb.obj_class, in->obj_class, sizeof g_pb.obj_class);
    g_pb.sem_inst = in->sem_inst;
    g_pb.sem_offset = in->sem_offset;
    g_pb.report_inst = in->report_inst;
    pb_st(g_pb.flip_wait, in->flip_wait);
    // A saved monotonic time would mean nothing in another process. Starting from now lets the
    // one-second test in hle_pb_park count from the load.
    g_pb.flip_wait_since = nc_mono_ns();
    pb_st(g_pb.trap_wait, in->trap_wait);
    memcpy(g_pb.sub_r, in->sub_r, sizeof g_pb.sub_r);
    memcpy(g_pb.s2d, in->s2d, sizeof g_pb.s2d);
    // This and the scout's state are not in the record, so both start afresh.
    g_pb.trel_pending = 0;
    hle_scout_restart();
    memcpy(g_pb.gamma, in->gamma, sizeof g_pb.gamma);
    pb_st(g_pb.gamma_set, in->gamma_set);
    pb_st(g_pb.disp_pa, in->disp_pa);
    pb_st(g_pb.disp_flip, in->disp_flip);
    // The request goes in after the address and flip mark that belong to it.
    pb_st(g_pb.disp_req, in->disp_req);
    // A shown overlay and a ramp once given are sent again: the new process's renderer has neither.
    pb_st(g_pb.overlay_show, (uint32_t)in->overlay_show);
    // A record with no request pending but the overlay shown still raises one; a hidden overlay
    // raises one only if it was already pending.
    pb_st(g_pb.overlay_req, (uint8_t)(in->overlay_req || in->overlay_show));
    pb_st(g_pb.gamma_req, (uint8_t)(in->gamma_req || in->gamma_set));
    hle_pb_display_mode_restore(in->display_mode);
    if (in->cpu_fb_shown) {
        // The frame buffer the CPU drew was on screen: the new renderer has no picture of it.
        pb_st(g_pb.cpu_fb, in->cpu_fb);
        // Raised after the address is stored. When the flag is clear, the address and request in
        // g_pb are left as they were.
        pb_st(g_pb.cpu_fb_req, (uint8_t)1);
    }
}
