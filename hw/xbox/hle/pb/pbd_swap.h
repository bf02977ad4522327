// The draw layer's swaps and the display: a finished frame (the flip-increment method) becomes an
// op_present record, waits in the flip queue until the game's vertical-blank code advances the flip
// read index, and is then made the shown display slot. Also frames shown by a display-start write, the
// re-show of a frame the game keeps drawing into without flipping (scan-out), frame buffers the CPU
// draws where no render target is (shown again at every vertical blank after the CPU wrote them), the
// gamma ramp, the awaited address of a software trap and the frame-rate log.
//
// Threads: hle_pbd_flipped runs on the thread that writes the NV2A registers (the guest-CPU thread);
// hle_pbd_flip_due and hle_pbd_scan_due on any thread (lock-free reads); everything else on the decoder
// thread. The flip queue's write index is the decoder's; its read index moves by compare-and-swap
// from both sides.
#pragma once

#include <cstdint>

#define HLE_PBD_FLIPQ 8u   // swaps waiting for the game's flip

// The flip-increment method (0x012C).
void pbd_swap();
void pbd_swap_reset();
void pbd_swaps_set(uint64_t swaps);   // a savestate load
void hle_pbd_flipped(uint32_t display_start);
bool hle_pbd_flip_due();
bool hle_pbd_scan_due();
void hle_pbd_display(uint32_t address, bool flip);
void hle_pbd_scanout();
// The display mode gave a frame buffer: where no render target is, it is shown as the CPU draws it, and
// looked at again at every vertical blank while it is on screen.
void hle_pbd_cpu_display(uint32_t address);
// The frame buffer the CPU draws, when it is the frame on screen (its address into *address); false when
// the screen shows the GPU's frames. The decoder thread, or a save while it is parked.
bool hle_pbd_cpu_on_screen(uint32_t *address);
void hle_pbd_gamma(const uint8_t ramp[768]);
// The guest address of the bound colour target when it changed since the last swap, else 0; kept as
// the address a flip is awaited at (the method dispatch calls it at a software trap).
uint32_t hle_pbd_trap();
// The surface last presented (0 none).
uint32_t pbd_shown_surface();
// The shown frame's size in guest display pixels (640 x 480 when nothing is shown yet).
void pbd_shown_size(uint32_t *width, uint32_t *height);
// Presents the shown surface again at once, unless its last present is younger than min_age_ns; the
// time of the last present stays (the scan-out still sees the title's own presents).
void pbd_present_again(uint64_t min_age_ns);

struct HlePbdSwapCounts {
    uint64_t swaps, display_shows, display_repeats, flips, scanouts;
    uint32_t swap_no;   // the last present's number
    uint32_t shown;     // the surface it showed
    uint32_t pending;   // swaps in the flip queue
};
HlePbdSwapCounts hle_pbd_swap_counts();
