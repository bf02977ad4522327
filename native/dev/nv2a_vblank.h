// NV2A vertical blank: the "vblank" thread that ends every guest frame (PCRTC interrupt bit, the count,
// line 3, the front end told), its period from the video mode and a mods multiplier, the phase lock to
// the host display's vsync, the uncapped early vertical blank in push-buffer mode, and the raster
// position that the register block computes from it.
//
// Threads: the vblank thread is a pausable device thread. nc_dev_nv2a_refresh and
// nc_dev_nv2a_display_mode run on the guest-CPU thread, nc_dev_nv2a_vblank_multiply on the mods
// installer's; nc_dev_nv2a_display_vsync on the application's vsync thread, nc_dev_nv2a_next_vsync and
// nc_dev_nv2a_display_pickup on its presenter thread. They share word-sized globals without a lock (a
// torn pair of vsync time and period is tolerated); the period is exchanged atomically, the count
// incremented atomically.
#pragma once

#include <cstdint>

#define NC_VB_NS_60 16683333ull          // guest frame at 60 Hz (59.94)
#define NC_VB_NS_50 20000000ull          // at 50 Hz
#define NC_VB_MUL_MAX 4u                 // mods multiplier 1..4
#define NC_VB_PERIOD_MIN 5000001ull      // a host display period is learned only inside these
#define NC_VB_PERIOD_MAX 49999999ull
#define NC_VB_VSYNC_STALE 200000000ull   // older host vsyncs do not lock
#define NC_VB_CORRECTION_MAX 500000ll    // phase correction per frame, ns
#define NC_VB_LINES 525u                 // raster lines per frame
#define NC_VB_UNCAP_MIN 1000000ull       // an early vertical blank comes no sooner after the last one
#define NC_VB_UNCAP_STEP 250000ull       // longest sleep of the uncapped wait
#define NC_VB_RESTORE_50HZ 18000000ull   // a saved period this long or longer was a 50 Hz mode
#define NC_VB_BACKLOG 8u                 // frames a vertical blank waits at most for the guest to take the last

// Starts the thread once per process (later calls only reset the timing state).
void nc_dev_nv2a_vblank_start();
// Back to 60 Hz, multiplier 1, no count, nothing learned of the host display.
void nc_dev_nv2a_vblank_reset();

void nc_dev_nv2a_vblank_multiply(uint32_t mul);
uint64_t nc_dev_nv2a_vblanks();
// The refresh rate and the display mode the HAL sets.
void nc_dev_nv2a_refresh(uint32_t hz);
void nc_dev_nv2a_display_mode(uint32_t pitch, uint32_t format, uint32_t hz, uint32_t fb);
uint64_t hle_host_vblank_count();
uint64_t hle_host_vblank_period_ns();
// Raster line 0..524 at host monotonic now.
uint32_t nc_dev_nv2a_raster(uint64_t now_ns);

// After a savestate load: the count, the video mode's rate taken from the saved period (60 Hz when the
// period times the current mods multiplier is below 18 ms, else 50 Hz), the time base restarted now and the host vsync phase
// forgotten (the learned host period stays).
void nc_dev_nv2a_vblank_restore(uint64_t vblanks, uint64_t frame_ns);

// Host display timing (host monotonic ns).
void nc_dev_nv2a_display_vsync(uint64_t now_ns);
uint64_t nc_dev_nv2a_next_vsync(uint64_t now_ns);
void nc_dev_nv2a_display_pickup(uint64_t now_ns);
// The learned state: latest vsync, period, pick-up offset (-1 = not measured).
void nc_dev_nv2a_display_state(uint64_t *vsync_ns, uint64_t *period_ns, int64_t *pick_off_ns);

// The deadline of the frame after base with period frame_ns: base + frame_ns, or, when the host display
// (latest vsync, period, pick-up offset or -1) is fresh at now and fits the frame, the phase-locked one.
uint64_t nc_dev_nv2a_vblank_deadline(uint64_t base, uint64_t frame_ns, uint64_t vsync_ns, uint64_t period_ns,
                                     int64_t pick_off_ns, uint64_t now_ns);

// One decision of the uncapped wait.
enum NcVblankStep : uint8_t {
    NC_VB_AT_DEADLINE,   // the vertical blank happens at the deadline
    NC_VB_NOW,           // it happens now, early
    NC_VB_WAIT_FLIP,     // wait for the flip-wait counter to change, wait_ms at most, then decide again
    NC_VB_SLEEP,         // sleep until until_ns, then decide again
};
struct NcVblankUncap {
    NcVblankStep step;
    uint32_t wait_ms;
    uint64_t until_ns;
};
// stalled: the decoder waits on a flip; pending: PCRTC status bit 0 is still set.
NcVblankUncap nc_dev_nv2a_uncap_step(uint64_t now_ns, uint64_t base_ns, uint64_t deadline_ns, bool stalled,
                                     bool pending);

// Whether the vertical blank due at at_ns still waits at now_ns: the one before is untaken (its status bit
// set while the interrupt reaches the guest CPU) and the wait has not yet lasted NC_VB_BACKLOG frames.
// A host thread that fell behind then hands each missed vertical blank to the guest's routine one at a
// time instead of merging them into one interrupt.
bool nc_dev_nv2a_vblank_waits(uint64_t now_ns, uint64_t at_ns, uint64_t frame_ns, bool untaken);

// The decoder's flip-wait callback: counts the stall and wakes the uncapped wait.
void nc_dev_nv2a_flip_waits(uint64_t stall_ns);
