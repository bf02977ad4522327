// The presenter: shows the display's front frame in the application's window. It owns the window's
// Vulkan surface and FIFO swapchain, a timeline semaphore of its own, three frame slots with command
// buffers, and the post-processing pipelines (bilinear, averaging, SGSR, CRT, fps digits, FXAA); it
// shares the renderer's device and queue. It also writes screenshots of exactly what it presented.
//
// The application calls, once per pass of its loop: hle_present_unchanged (when true it sleeps instead),
// else hle_present_begin, and after a true result hle_present_frame, hle_present_set_osd and
// hle_present_end. The display use lock is held from hle_present_frame until hle_present_end submitted.
//
// Threads: every entry point on the application's main thread, except hle_present_shot, which any thread
// may call (a save thread arms a thumbnail). Queue use goes through the queue lock.
#pragma once

#include "hw/xbox/hle/vk/present/native_window.h"

#include <cstdint>

// Bits of the settings word the application builds; any change of it presents again.
#define HLE_PS_FXAA 0x1u
#define HLE_PS_SGSR 0x2u
#define HLE_PS_AVERAGE 0x10u
#define HLE_PS_WIDESCREEN 0x20u
#define HLE_PS_ASPECT_SHIFT 8u   // 0 automatic, 1 4:3, 2 16:9, 3 stretch
typedef uint32_t HlePresentSettings;

#define HLE_PRESENT_SLOTS 3u         // frames being recorded or in flight
#define HLE_PRESENT_SHOT_PATH 512u   // screenshot path with its terminator

bool hle_present_unchanged(const HleNativeWindow *nw, HlePresentSettings settings);
// True with an image acquired; width and height get the size the picture is drawn into, the swapchain's
// extent in the window's orientation (not always the size the window record reports).
bool hle_present_begin(const HleNativeWindow *nw, uint32_t *width, uint32_t *height);
bool hle_present_frame(uint32_t *width, uint32_t *height);
void hle_present_set_osd(float fps);
// scale_x and scale_y: the picture's share of the width and height hle_present_begin gave.
void hle_present_end(float scale_x, float scale_y, bool fxaa, int upscale, bool average, HlePresentSettings settings);
void hle_present_set_crt(int mode);
int hle_present_get_crt();
// Arms a screenshot of the next presented picture into path (cut to 511 characters); the length of path.
int hle_present_shot(const char *path);
bool hle_present_shot_armed();
// Drops an armed screenshot that is no longer wanted.
void hle_present_shot_cancel();
// Shows a picture of the application's own (the in-game menu) in place of the game's frame: width x height
// pixels in rows of pitch bytes, B, G, R, A each, stretched over the whole window without the game's gamma
// table. The game's next pass shows its frame again. False when nothing could be shown.
#define HLE_PRESENT_PIXELS_MAX 16384u   // either side of such a picture
bool hle_present_pixels(const HleNativeWindow *nw, const uint8_t *pixels, uint32_t width, uint32_t height,
                        uint32_t pitch);
// Frees what hle_present_pixels kept for its pictures.
void hle_present_pixels_done();
// Frames presented since start (tests and diagnostics).
uint64_t hle_present_count();

// The swapchain width for drivers that need multiples of 32: cut down to one when that stays at least
// the larger of 32 and the surface's minimum width, else unchanged.
uint32_t hle_present_swap_width(uint32_t width, uint32_t min_width);
// A top-down 32-bit BMP of width x height pixels whose rows are packed in 'pixels' as B, G, R, A, or
// R, G, B, A when swap_rb; written under a temporary name, then renamed. False when it can't be written.
bool hle_present_write_bmp(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height, bool swap_rb);
