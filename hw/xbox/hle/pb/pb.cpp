// Stand-ins for the push-buffer front end's entry points: each records its call.
#include "hw/xbox/hle/pb/pb.h"

#include <cstring>
#include <mutex>

// Keeps one record of calls behind one mutex: an entry point takes the lock, bumps its counter and
// overwrites the last arguments, so earlier arguments are lost while the counts add up.
// hle_pb_calls hands the record out by value, and hle_pb_calls_reset clears it and chooses the
// flip-wait answer. No call here changes that answer except the reset.
static std::mutex g_lock;          // guards everything below
static HlePbCalls g_calls;
static bool g_flip_waiting;        // what hle_pb_flip_waiting answers

void hle_pb_pushed(uint32_t put)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.pushed++;
    g_calls.last_put = put;
}

void hle_pb_put()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.put++;
}

void hle_pb_get()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.get++;
}

void hle_pb_subroutine_written(uint32_t value)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.subroutine++;
    g_calls.last_subroutine = value;
}

void hle_pb_kick()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.kick++;
}

void hle_pb_flipped(uint32_t display_start)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.flipped++;
    g_calls.last_flip_start = display_start;
}

bool hle_pb_flip_waiting()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_flip_waiting;
}

void hle_pb_on_flip_wait(void (*fn)(uint64_t stall_ns))
{
    std::lock_guard<std::mutex> hold(g_lock);
    // Only stored: nothing here calls the function. A later registration replaces it.
    g_calls.flip_wait_fn = fn;
}

void hle_pb_display_start(uint32_t address)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.display_start++;
    g_calls.last_display_start = address;
}

void hle_pb_display_mode(uint32_t pitch, uint32_t format, uint32_t refresh_hz)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.display_mode++;
    g_calls.last_pitch = pitch;
    g_calls.last_format = format;
    g_calls.last_refresh_hz = refresh_hz;
}

void hle_pb_display_fb(uint32_t address)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.display_fb++;
    g_calls.last_fb = address;
}

void hle_pb_gamma(const uint8_t table[HLE_PB_GAMMA_BYTES])
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.gamma++;
    // Copied under the lock, so the caller may reuse its table once this returns, and a reader
    // does not see half a ramp.
    memcpy(g_calls.gamma_table, table, HLE_PB_GAMMA_BYTES);
}

void hle_pb_overlay_changed(bool shown)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.overlay++;
    g_calls.last_shown = shown;
}

void hle_pb_vblank()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.vblank++;
}

HlePbCalls hle_pb_calls()
{
    std::lock_guard<std::mutex> hold(g_lock);
    // The copy is made before the guard releases the lock, so its counts and arguments belong to
    // the same moment.
    return g_calls;
}

void hle_pb_calls_reset(bool flip_waiting)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // Also drops the registered flip-wait function, which must be given again after a reset.
    g_calls = HlePbCalls{};
    g_flip_waiting = flip_waiting;
}
