#include "native/dev/apu/apu_out.h"

#include <SDL2/SDL.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"

static const char k_tag[] = "Morvo-apu";

struct NcApuOut {
    uint8_t *ring;                       // zero-allocated, size bytes
    uint32_t size;
    std::atomic<uint64_t> wpos;          // bytes ever written (producer)
    std::atomic<uint64_t> rpos;          // bytes ever consumed (consumer)
    int frames_per_cb;
    pthread_cond_t *wake;                // the APU frame thread's condition
    bool paused;                         // the application's pause; under g_pause_mu
    std::atomic<uint32_t> callbacks;     // consumptions since the last statistics read
    std::atomic<uint32_t> shorts;        // consumptions that found less than asked
};

static NcApuOut g_out;
static pthread_mutex_t g_pause_mu = PTHREAD_MUTEX_INITIALIZER;   // orders pause, resume and opening
static std::atomic<float> g_volume{1.0f};                       // gain last asked
static SDL_AudioDeviceID g_sdl;                                  // 0 = no device

void nc_audio_init()
{
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        nc_log(k_tag, "audio: SDL's audio can't start (%s)", SDL_GetError());
}

int apu_out_queued()
{
    return (int32_t)(g_out.wpos.load(std::memory_order_acquire) - g_out.rpos.load(std::memory_order_acquire));
}

int apu_out_push(const void *src, int len)
{
    uint64_t w = g_out.wpos.load(std::memory_order_relaxed);
    uint32_t at = (uint32_t)(w % g_out.size);
    uint32_t first = (uint32_t)len < g_out.size - at ? (uint32_t)len : g_out.size - at;
    memcpy(g_out.ring + at, src, first);
    memcpy(g_out.ring, (const uint8_t *)src + first, (uint32_t)len - first);
    g_out.wpos.store(w + (uint32_t)len, std::memory_order_release);
    return len;
}

// Moves up to n queued bytes into dst (null: discards them); returns the count.
static uint32_t pop(uint8_t *dst, uint32_t n)
{
    int q = apu_out_queued();
    uint32_t c = q <= 0 ? 0 : ((uint32_t)q < n ? (uint32_t)q : n);
    uint64_t r = g_out.rpos.load(std::memory_order_relaxed);
    if (dst && c) {
        uint32_t at = (uint32_t)(r % g_out.size);
        uint32_t first = c < g_out.size - at ? c : g_out.size - at;
        memcpy(dst, g_out.ring + at, first);
        memcpy(dst + first, g_out.ring, c - first);
    }
    g_out.rpos.store(r + c, std::memory_order_release);
    return c;
}

// One consumption of n bytes: counted, short when the ring held less, the rest zeros.
static void fill(uint8_t *dst, uint32_t n)
{
    uint32_t c = pop(dst, n);
    g_out.callbacks.fetch_add(1, std::memory_order_relaxed);
    if (c < n) {
        g_out.shorts.fetch_add(1, std::memory_order_relaxed);
        if (dst)
            memset(dst + c, 0, n - c);
    }
    if (g_out.wake)
        pthread_cond_broadcast(g_out.wake);
}

static void apply_gain(uint8_t *stream, uint32_t n)
{
    float gain = g_volume.load(std::memory_order_relaxed);
    if (gain == 1.0f)
        return;   // exact output at full volume
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        int16_t s;
        memcpy(&s, stream + i, 2);
        s = (int16_t)((float)s * gain);
        memcpy(stream + i, &s, 2);
    }
}

void apu_out_callback(void *, uint8_t *stream, int len)
{
    uint32_t left = len > 0 ? (uint32_t)len : 0;
    while (left > 0) {
        uint32_t n = (left < APU_OUT_STEP ? left : APU_OUT_STEP) & 0x7FFC;
        if (n == 0)
            break;
        if (nc_paused())
            memset(stream, 0, n);
        else
            fill(stream, n);
        apply_gain(stream, n);
        stream += n;
        left -= n;
    }
    if (left)
        memset(stream, 0, left);
}

static void *drain_thread(void *)
{
    nc_win_thread_name("apu.drain");
    uint32_t chunk = (uint32_t)g_out.frames_per_cb * 4;
    if (chunk > APU_OUT_STEP)
        chunk = APU_OUT_STEP;
    uint64_t period = (uint64_t)(chunk / 4) * 1000000000ull / APU_OUT_RATE;
    uint64_t next = nc_mono_ns() + period;
    for (;;) {
        uint64_t now = nc_mono_ns();
        if (next > now)
            nc_usleep((next - now) / 1000);
        if (!nc_paused() && !g_out.paused)
            fill(nullptr, chunk);
        next += period;
    }
    return nullptr;
}

int apu_out_open(int ring_bytes, int frames_per_callback, pthread_cond_t *wake)
{
    g_out.ring = (uint8_t *)calloc(1, (size_t)ring_bytes);
    g_out.size = (uint32_t)ring_bytes;
    g_out.wpos = 0;
    g_out.rpos = 0;
    g_out.frames_per_cb = frames_per_callback;
    g_out.wake = wake;

    nc_audio_init();
    if (SDL_WasInit(SDL_INIT_AUDIO) && !g_sdl) {
        SDL_AudioSpec want = {}, have = {};
        want.freq = APU_OUT_RATE;
        want.format = AUDIO_S16LSB;
        want.channels = 2;
        want.samples = (Uint16)frames_per_callback;
        want.callback = apu_out_callback;
        g_sdl = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    }
    if (g_sdl) {
        pthread_mutex_lock(&g_pause_mu);
        SDL_PauseAudioDevice(g_sdl, g_out.paused ? 1 : 0);
        pthread_mutex_unlock(&g_pause_mu);
        nc_log(k_tag, "output stream: %s, %d frames a callback asked", SDL_GetCurrentAudioDriver(),
               frames_per_callback);
    } else {
        nc_log(k_tag, "no output stream (SDL: %s); draining without sound", SDL_GetError());
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8u << 20);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&thread, &attr, drain_thread, nullptr) != 0)
            nc_log(k_tag, "no drain thread: the frame clock runs unpaced");
        pthread_attr_destroy(&attr);
    }
    return frames_per_callback * 4;
}

void apu_out_stats(uint32_t *callbacks, uint32_t *shorts)
{
    *callbacks = g_out.callbacks.exchange(0);
    *shorts = g_out.shorts.exchange(0);
}

void nc_audio_set_volume(float volume)
{
    g_volume.store(!(volume > 0) ? 0.0f : (volume > 1 ? 1.0f : volume), std::memory_order_relaxed);   // NaN: 0
}

void nc_audio_set_paused(bool paused)
{
    pthread_mutex_lock(&g_pause_mu);
    g_out.paused = paused;
    if (g_sdl)
        SDL_PauseAudioDevice(g_sdl, paused ? 1 : 0);
    pthread_mutex_unlock(&g_pause_mu);
}
