// Guest copies on the GPU timeline: memory-to-memory copies and image blits that read memory the GPU
// has yet to land (a target it drew, a range being written back) or that must follow an earlier queued
// copy are not done by the decoder, which would wait for the GPU; they are queued as landings that move
// the rows once the timeline reaches the value of everything they depend on. Until then the source is
// kept from CPU writes (page use) and the destination guarded, and the decoder's own reads of guest
// memory (textures, vertex data, uploads of targets) first wait for queued copies that write it. A blit
// the decoder does at once into a target's memory is uploaded into the target's image right after.
//
// Threads: the copy landing's callback on the thread that lands the value; everything else on the
// decoder thread.
#pragma once

#include <cstdint>

#define HLE_COPY_PENDING 32u   // queued copies whose value is not yet reached: a few frames of blits
#define HLE_COPY_RANGES 256u   // destination ranges remembered for the landings' callbacks

// Start of the draw layer: no copy pending.
void pbd_copy_reset();
// Before a copy of rows rows of row bytes: 0 when the caller copies now, else the timeline value at
// which the queued copy runs (the caller then does nothing in memory). key: the destination surface's
// address (image blits), 0 for none. blend: the caller's copy reads the destination too, so every GPU
// image under it lands first and the caller always copies itself (0).
uint64_t hle_pbd_copy_begin(uint32_t src, uint32_t src_pitch, uint32_t dst, uint32_t dst_pitch, uint32_t row,
                            uint32_t rows, uint32_t key, bool blend = false);
// After the copy was handled (done by the caller, or queued at value).
void hle_pbd_copy_done(uint32_t dst, uint32_t dst_pitch, uint32_t row, uint32_t rows, uint64_t value);
// After an image blit of width x height pixels of bpp bytes to (x, y) of the image at base (pitch bytes
// a row), done by the caller or queued at value: the pitched target at base takes the blitted pixels
// into its GPU image, so a present, a texture or a landing that uses it next shows them.
void hle_pbd_blit(uint32_t base, uint32_t pitch, uint32_t bpp, uint32_t x, uint32_t y, uint32_t width,
                  uint32_t height, uint64_t value);
// An image blit of width x height pixels of bpp bytes from (sx, sy) of the image at src (src_pitch bytes
// a row) to (dx, dy) of the image at dst, done on the GPU when both are render targets of the blit's
// pitch and format (a pitched source target may make the destination one): true then; false when the
// caller copies guest memory itself.
bool hle_pbd_blit_images(uint32_t src, uint32_t src_pitch, uint32_t dst, uint32_t dst_pitch, uint32_t bpp,
                         uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t width, uint32_t height);
// Sends op_surface_copy: the whole source image scaled onto the destination, or the rectangle
// (x0, y0)-(x1, y1) of the source to (dx, dy) of the destination (guest pixels).
void pbd_copy_surface(uint32_t src, uint32_t dst, bool whole, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      int32_t dx, int32_t dy);
// Waits for queued copies that write [addr, addr + size); _inplace also for those that read it.
void coh_pend_wait(uint32_t addr, uint32_t size);
void coh_pend_wait_inplace(uint32_t addr, uint32_t size);

struct HleCopyCounts {
    uint64_t queued, waits, landed;
};
HleCopyCounts pbd_copy_counts();
