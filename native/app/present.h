// The game window's presentation: the user's display settings (FXAA, upscaling, aspect ratio, the
// console's widescreen flag, the frame-rate overlay), one presentation pass per main-loop pass, the
// frame-rate figure, the debug property "debug.morvo.present" that overrides the settings, and the idle
// rule: when nothing new can be shown the pass sleeps until 0.5 ms after the host display's next vertical
// blank as the NV2A model predicts it (4 ms when none is known). Also the vertical-sync thread, which
// reports the host display's vertical blanks to the NV2A model: with no compositor to wait on, it sleeps
// to the display's refresh on absolute deadlines.
//
// Threads: the setters, nc_present_init and nc_present_frame on the main thread only. The vertical-sync
// thread touches no state of this module: it calls the NV2A model and reads the pause flag.
#pragma once

#include "hw/xbox/hle/vk/present/native_window.h"

#include <cstdint>

#define NC_PRESENT_IDLE_NS 4000000ull      // sleep of an unchanged pass when no vertical blank is known
#define NC_PRESENT_AFTER_VSYNC_NS 500000ull
#define NC_PRESENT_FPS_WINDOW_NS 500000000ull
#define NC_PRESENT_PROP_PASSES 64u         // the override property is read on every 64th pass
#define NC_VSYNC_DEFAULT_HZ 60u            // the display's refresh when the host does not say
#define NC_VSYNC_PAUSED_MS 200u

void nc_present_set_fxaa(bool on);
void nc_present_set_upscale(int mode);   // 0 bilinear, 1 SGSR
void nc_present_set_aspect(int mode);    // 0 automatic, 1 4:3, 2 16:9, 3 stretch
void nc_present_set_widescreen(bool on);
void nc_present_set_show_fps(bool on);
bool nc_present_init();
// One pass: true when it presented or slept to the next vertical blank, false when nothing could be
// presented (the caller sleeps).
bool nc_present_frame(const HleNativeWindow *nw);
float nc_present_fps();
// Starts the vertical-sync thread at the display's refresh rate (0: unknown); a second call does nothing.
void nc_vsync_start(uint32_t hz);

// The centred picture's share of the window's width and height for the aspect mode.
void nc_present_scales(int aspect, bool widescreen, uint32_t win_w, uint32_t win_h, uint32_t frame_w,
                       uint32_t frame_h, float *scale_x, float *scale_y);
// The overrides in a value of "debug.morvo.present": fxaa and upscale -1 (none), 0 or 1; average.
void nc_present_overrides(const char *value, int *fxaa, int *upscale, bool *average);
