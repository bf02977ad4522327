// The display: four colour images (display slots) that hand finished frames from the render thread to
// the presenter, each with a small state machine (free, written, done, front), the game's gamma ramp
// handed from the render thread to the presenter, and the display counters.
//
// Threads: hle_disp_setup once at back-end start. hle_disp_init, the write calls (begin, end, cancel)
// and hle_disp_set_gamma on the render thread; hle_disp_on_complete on the thread that sees GPU
// completion; hle_disp_present and hle_disp_present_late on the decoder or the vCPU thread; acquire,
// release, front, use_begin/use_end and hle_disp_gamma on the presenter's (main) thread. Slot states,
// held flags and the counters' increments are guarded by the display mutex; the use mutex is held by
// the presenter around a whole present and by hle_disp_init while it re-creates the slots. Lock order:
// use mutex, then the queue lock or the display mutex. The gamma hand-over has one writer and one
// reader and uses a sequence number that is odd while the ramp is written. hle_disp_stats reads the
// counters without a lock.
#pragma once

#include "hw/xbox/hle/vk/renderer.h"

#include <cstdint>
#include <volk.h>

#define HLE_DISP_SLOTS 4u   // one being written, one front, two in flight between them

enum HleDispState : uint32_t {
    HLE_DISP_FREE = 0,
    HLE_DISP_WRITTEN = 1,   // the render thread recorded the copy of a frame into it
    HLE_DISP_DONE = 2,      // the GPU reached the slot's timeline value
    HLE_DISP_FRONT = 3,     // the frame to be shown; at most one slot at a time
};

// What the presenter receives for the front slot. submitted is 1 once the render thread has submitted
// the copy into the slot with a signal of (or after) value: before that the image holds nothing the
// presenter may sample, and it keeps showing the frame it has.
struct HleDispFrame {
    uint32_t slot;
    uint32_t generation;
    uint32_t swap;
    uint32_t width, height;
    uint32_t submitted;
    uint64_t value;
    VkImage image;
    VkImageView view;
};

void hle_disp_setup();
// (Re)creates the four slots at width x height; 0, or -1 when a slot cannot be made or the size is 0 or
// beyond the device (all slots are then absent).
int hle_disp_init(uint32_t width, uint32_t height);
void hle_disp_size(uint32_t *width, uint32_t *height);
VkImage hle_disp_image(int slot);
VkImageView hle_disp_view(int slot);
uint32_t hle_disp_gen();
// A slot to copy the frame of swap into, already marked written with swap and value; -1 when none.
// May wait up to 300 ms for the presenter to let go of a slot.
int hle_disp_begin_write(uint32_t swap, uint64_t value);
// The copy into slot has been submitted: from now on the presenter may sample it.
void hle_disp_end_write(int slot);
// Nothing was copied into slot after all: it goes back free (counted dropped), so the frame shown
// before stays and no image with undefined contents is ever made front.
void hle_disp_cancel_write(int slot);
void hle_disp_on_complete(uint64_t completed);
bool hle_disp_acquire(HleDispFrame *out);
void hle_disp_release(uint32_t slot);
bool hle_disp_front(uint32_t *generation, uint32_t *swap);
void hle_disp_use_begin();
void hle_disp_use_end();
// The slot's state and held flag (tests and diagnostics); state -1 for a slot out of range.
int hle_disp_slot_state(int slot, bool *held, uint32_t *swap);

void hle_disp_set_gamma(const uint8_t ramp[768], bool identity);
bool hle_disp_gamma(uint8_t ramp[768], bool *identity, uint32_t *seen);
uint32_t hle_disp_gamma_seq();
void hle_disp_gamma_by_consumer(bool on);
bool hle_disp_gamma_consumer();
