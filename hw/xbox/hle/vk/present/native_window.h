// The game window as the presenter sees it: the X11 display and window that a Vulkan surface is made
// from, the SDL window, and its size in pixels (kept current on every size change). The application fills
// it in; the record's address identifies the window.
//
// Threads: the main thread owns and changes it; the presenter reads it on the same thread.
#pragma once

#include <cstdint>

struct SDL_Window;

struct HleNativeWindow {
    void *display;      // the X11 Display; null when the window is not on X11
    uint64_t window;    // the X11 window id
    SDL_Window *sdl;
    int32_t width;      // pixels
    int32_t height;
};
