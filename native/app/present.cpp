// The game window's presentation and the vertical-sync thread (see present.h).
#include "native/app/present.h"

#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/present/swapchain.h"
#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/thread.h"
#include "native/dev/nv2a_vblank.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>

static const char *const k_tag = "Morvo-app";

static bool g_fxaa;
static int g_upscale;          // 0 bilinear, 1 SGSR
static int g_aspect;           // 0 automatic, 1 4:3, 2 16:9, 3 stretch
static bool g_widescreen;
static bool g_show_fps;
static float g_fps;            // presented frames per second over the last window
static uint64_t g_fps_ns;      // the window's start, monotonic ns; 0 before the first pass
static uint64_t g_fps_count;   // presented frames at that start
// Overrides from the debug property, kept between reads. While fxaa or upscale is -1 the user's
// setting counts. pass starts at 0, so the very first presentation pass already reads the
// property.
static struct {
    int fxaa, upscale;         // -1 none
    bool average;
    uint32_t pass;
} g_dbg = {-1, -1, true, 0};
static std::atomic<bool> g_vsync_started;
static uint64_t g_vsync_period_ns;   // written before the thread starts

void nc_present_set_fxaa(bool on) { g_fxaa = on; }
void nc_present_set_upscale(int mode) { g_upscale = mode; }
// Stored without a range check: nc_present_scales takes a value other than 1, 2 or 3 as automatic,
// and nc_present_frame shifts the value into the settings word as it is.
void nc_present_set_aspect(int mode) { g_aspect = mode; }
void nc_present_set_widescreen(bool on) { g_widescreen = on; }
void nc_present_set_show_fps(bool on) { g_show_fps = on; }
float nc_present_fps() { return g_fps; }

bool nc_present_init()
{
    hle_disp_gamma_by_consumer(true);
    nc_log(k_tag, "present: Vulkan; FXAA %s, upscaling %s", g_fxaa ? "on" : "off", g_upscale == 1 ? "SGSR" : "bilinear");
    return true;
}

// Compares the window's shape a with the wanted shape t and shrinks one axis only, so the picture
// always fits inside. A 1920x1080 window showing 4:3 gives scale_x = 1.333 / 1.778 = 0.75 and
// scale_y = 1; a 1024x768 window showing 16:9 gives scale_y = 0.75 instead.
void nc_present_scales(int aspect, bool widescreen, uint32_t win_w, uint32_t win_h, uint32_t frame_w,
                       uint32_t frame_h, float *scale_x, float *scale_y)
{
    *scale_x = *scale_y = 1.0f;
    // A zero size would divide by zero below; both scales stay 1 then.
    if (!win_w || !win_h || !frame_w || !frame_h)
        return;
    double a = (double)win_w / win_h, f = (double)frame_w / frame_h, t;
    switch (aspect) {
    case 1: t = 4.0 / 3.0; break;
    case 2: t = 16.0 / 9.0; break;
    case 3: t = a; break;
    // Automatic: a frame at least 1.6 wide keeps its own shape, and a narrower one is stretched to
    // 16:9 only when the widescreen flag is set. So 640x480 (1.33) shows as 16:9 with the flag and
    // 4:3 without, while 1280x720 ignores the flag.
    default: t = f >= 1.6 ? f : widescreen ? 16.0 / 9.0 : f; break;
    }
    if (a > t)
        *scale_x = (float)(t / a);
    else
        *scale_y = (float)(a / t);
}

// The "no" forms are looked for first because "nofxaa" also contains "fxaa". A value with none of
// these words gives -1, -1 and true, which hands control back to the user's settings.
void nc_present_overrides(const char *value, int *fxaa, int *upscale, bool *average)
{
    *fxaa = strstr(value, "nofxaa") ? 0 : strstr(value, "fxaa") ? 1 : -1;
    *upscale = strstr(value, "sgsr") ? 1 : strstr(value, "bilinear") ? 0 : -1;
    *average = !strstr(value, "noaverage");
}

// The deadline is absolute, so a sleep cut short by a signal resumes with the same ts and does not
// grow longer; a deadline already past returns at once.
static void sleep_until(uint64_t ns)
{
    struct timespec ts = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    while (nc_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

bool nc_present_frame(const HleNativeWindow *nw)
{
    uint64_t now = nc_mono_ns();
    HleDispStats st;
    uint64_t p = hle_disp_stats(&st)->presented;
    // The first pass only records a starting point, so nc_present_fps stays 0 until a full window
    // has gone by.
    if (!g_fps_ns) {
        g_fps_ns = now;
        g_fps_count = p;
    } else if (now - g_fps_ns >= NC_PRESENT_FPS_WINDOW_NS) {
        uint64_t ms = (now - g_fps_ns) / 1000000ull;
        // 30 frames presented over 500 ms give 1000 * 30 / 500 = 60.
        g_fps = ms ? 1000.0f * (float)(p - g_fps_count) / (float)ms : 0.0f;
        g_fps_ns = now;
        g_fps_count = p;
    }
    if (g_dbg.pass++ % NC_PRESENT_PROP_PASSES == 0) {
        char v[NC_PROP_VALUE_MAX];
        hle_prop_get("debug.morvo.present", v);
        nc_present_overrides(v, &g_dbg.fxaa, &g_dbg.upscale, &g_dbg.average);
    }
    bool fxaa = g_dbg.fxaa >= 0 ? g_dbg.fxaa == 1 : g_fxaa;
    int upscale = g_dbg.upscale >= 0 ? g_dbg.upscale : g_upscale;
    // Built from the values after overrides, since both hle_present_unchanged and hle_present_end
    // take this word.
    uint32_t settings = (fxaa ? HLE_PS_FXAA : 0u) | (upscale == 1 ? HLE_PS_SGSR : 0u) |
                        (g_dbg.average ? HLE_PS_AVERAGE : 0u) | (g_widescreen ? HLE_PS_WIDESCREEN : 0u) |
                        ((uint32_t)g_aspect << HLE_PS_ASPECT_SHIFT);

    if (hle_present_unchanged(nw, settings)) {
        nc_dev_nv2a_display_pickup(nc_mono_ns());
        uint64_t t = nc_mono_ns();
        // The time is read afresh after the pickup, so the idle sleep counts from now and not from
        // the start of the pass.
        uint64_t v = nc_dev_nv2a_next_vsync(t);
        sleep_until(v ? v + NC_PRESENT_AFTER_VSYNC_NS : t + NC_PRESENT_IDLE_NS);
        return true;
    }
    // The size the picture is drawn into: the swapchain's, which may differ from the window's.
    uint32_t ww, wh;
    if (!hle_present_begin(nw, &ww, &wh))
        return false;
    nc_dev_nv2a_display_pickup(nc_mono_ns());
    uint32_t fw, fh;
    // When hle_present_frame returns false, fw and fh must not be read; the scales of 1 then
    // stand.
    float sx = 1.0f, sy = 1.0f;
    if (hle_present_frame(&fw, &fh))
        nc_present_scales(g_aspect, g_widescreen, ww, wh, fw, fh, &sx, &sy);
    // Zero is what goes out when the overlay is off, so a rate not yet measured is sent as 0.01 to
    // stay distinct from it.
    hle_present_set_osd(g_show_fps ? (g_fps > 0 ? g_fps : 0.01f) : 0.0f);
    hle_present_end(sx, sy, fxaa, upscale, g_dbg.average, settings);
    return true;
}

// Sleeps to the display's refresh on absolute deadlines and reports each one; while the console is
// paused it reports only every 200 ms and then takes up the rhythm from there.
static void *vsync_thread(void *)
{
    nc_win_thread_priority(2);
    // Timer slack belongs to the calling thread, so it is set in here; 1 ns keeps the kernel from
    // delaying wake-ups to batch them.
    prctl(PR_SET_TIMERSLACK, 1);
    uint64_t period = g_vsync_period_ns;
    uint64_t next = nc_mono_ns() + period;
    for (;;) {
        sleep_until(next);
        uint64_t now = nc_mono_ns();
        nc_dev_nv2a_display_vsync(now);
        bool paused = false;
        // A pause holds the thread in this loop, looking at the flag again every 200 ms.
        while (nc_paused()) {
            paused = true;
            nc_usleep(NC_VSYNC_PAUSED_MS * 1000);
        }
        // Counted from the previous deadline, not from the wake-up, so small delays do not add up
        // to drift.
        next += period;
        // Late by a whole period (a stall, a pause): start again from now instead of catching up.
        if (paused || next + period < nc_mono_ns())
            next = nc_mono_ns() + period;
    }
    return nullptr;
}

void nc_vsync_start(uint32_t hz)
{
    // The exchange lets a single caller through, even if two arrive together.
    if (g_vsync_started.exchange(true))
        return;
    // Must be set before the thread starts, which copies it once. 60 Hz gives 16,666,666 ns.
    g_vsync_period_ns = 1000000000ull / (hz ? hz : NC_VSYNC_DEFAULT_HZ);
    nc_log(k_tag, "vsync: no compositor vblank to wait on; reporting the display's %u Hz from a timer",
           hz ? hz : NC_VSYNC_DEFAULT_HZ);
    nc_thread_start(nullptr, "vsync", vsync_thread, nullptr, 0, NC_THREAD_DETACHED);
}
