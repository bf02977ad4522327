#include "native/dev/apu/apu_out.h"

#include <SDL2/SDL.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/thread.h"

static const char k_tag[] = "Morvo-apu";

// A byte ring with one producer and one consumer; each side writes only its own running count.
struct Ring {
    uint8_t *data;                       // zero-allocated, size bytes
    uint32_t size;
    std::atomic<uint64_t> wpos;          // bytes ever written (producer)
    std::atomic<uint64_t> rpos;          // bytes ever consumed (consumer)
};

// The PCM stream's rate conversion, on the producer's side: a frame split between two puts waits in
// part; prev and phase (in 1/48000ths of an input frame) carry the interpolation across puts.
struct PcmIn {
    uint8_t part[4];
    uint32_t part_len;
    int16_t prev[2];
    uint32_t phase;
};

struct NcApuOut {
    Ring apu;                            // the APU's monitor frames
    Ring pcm;                            // the AC'97 controller's PCM out, at 48 kHz
    PcmIn pcm_in;
    int32_t low_mark, high_mark;         // pacing marks of the APU's ring (apu_out_marks)
    int32_t pcm_low, pcm_high;           // and of the PCM stream's (apu_out_pcm_pace)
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

static int ring_queued(const Ring *r)
{
    return (int32_t)(r->wpos.load(std::memory_order_acquire) - r->rpos.load(std::memory_order_acquire));
}

static void ring_put(Ring *r, const void *src, uint32_t len)
{
    uint64_t w = r->wpos.load(std::memory_order_relaxed);
    uint32_t at = (uint32_t)(w % r->size);
    uint32_t first = len < r->size - at ? len : r->size - at;
    memcpy(r->data + at, src, first);
    memcpy(r->data, (const uint8_t *)src + first, len - first);
    r->wpos.store(w + len, std::memory_order_release);
}

// Moves up to n queued bytes into dst (null: discards them); returns the count.
static uint32_t ring_pop(Ring *r, uint8_t *dst, uint32_t n)
{
    int q = ring_queued(r);
    uint32_t c = q <= 0 ? 0 : ((uint32_t)q < n ? (uint32_t)q : n);
    uint64_t at64 = r->rpos.load(std::memory_order_relaxed);
    if (dst && c) {
        uint32_t at = (uint32_t)(at64 % r->size);
        uint32_t first = c < r->size - at ? c : r->size - at;
        memcpy(dst, r->data + at, first);
        memcpy(dst + first, r->data, c - first);
    }
    r->rpos.store(at64 + c, std::memory_order_release);
    return c;
}

int apu_out_queued()
{
    return ring_queued(&g_out.apu);
}

int apu_out_push(const void *src, int len)
{
    ring_put(&g_out.apu, src, (uint32_t)len);
    return len;
}

// Adds up to n bytes of the PCM stream onto dst, saturating (null: discards them).
static void mix_pcm(uint8_t *dst, uint32_t n)
{
    static uint8_t s_pcm[APU_OUT_STEP];   // only the consumer's thread uses it
    uint32_t c = ring_pop(&g_out.pcm, dst ? s_pcm : nullptr, n);
    for (uint32_t i = 0; dst && i + 1 < c; i += 2) {
        int16_t a, b;
        memcpy(&a, dst + i, 2);
        memcpy(&b, s_pcm + i, 2);
        int sum = a + b;
        int16_t out = (int16_t)(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
        memcpy(dst + i, &out, 2);
    }
}

// One consumption of n bytes: counted, short when the APU's ring held less (the rest zeros), with the
// PCM stream mixed in.
static void fill(uint8_t *dst, uint32_t n)
{
    uint32_t c = ring_pop(&g_out.apu, dst, n);
    g_out.callbacks.fetch_add(1, std::memory_order_relaxed);
    if (c < n) {
        g_out.shorts.fetch_add(1, std::memory_order_relaxed);
        if (dst)
            memset(dst + c, 0, n - c);
    }
    mix_pcm(dst, n);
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

static bool ring_open(Ring *r, uint32_t size)
{
    r->data = (uint8_t *)calloc(1, size);
    r->size = r->data ? size : 0;
    r->wpos = 0;
    r->rpos = 0;
    return r->data != nullptr;
}

int apu_out_open(int ring_bytes, int frames_per_callback, pthread_cond_t *wake)
{
    ring_open(&g_out.apu, (uint32_t)ring_bytes);
    if (!ring_open(&g_out.pcm, (uint32_t)ring_bytes))
        nc_log(k_tag, "no memory for the PCM stream: the AC'97 controller plays unheard");
    g_out.pcm_in = {};
    g_out.frames_per_cb = frames_per_callback;
    g_out.wake = wake;
    // High: three callbacks, and room for one more 1024-byte push; low: one callback. The "ac97"
    // thread looks at its queue only every 5 ms where the APU's frame thread wakes at each callback, so
    // its stream keeps a callback more in hand.
    int32_t cb = frames_per_callback * 4 > 1024 ? frames_per_callback * 4 : 1024;
    int32_t room = ring_bytes - 1024;
    g_out.high_mark = 3 * cb < room ? 3 * cb : room;
    g_out.low_mark = cb < g_out.high_mark ? cb : g_out.high_mark;
    g_out.pcm_high = 4 * cb < room ? 4 * cb : room;
    g_out.pcm_low = 2 * cb < g_out.pcm_high / 2 ? 2 * cb : g_out.pcm_high / 2;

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
        if (nc_thread_start(nullptr, "apu.drain", drain_thread, nullptr, APU_THREAD_STACK, NC_THREAD_DETACHED) != 0)
            nc_log(k_tag, "no drain thread: the frame clock runs unpaced");
    }
    return frames_per_callback * 4;
}

void apu_out_marks(int32_t *low, int32_t *high)
{
    *low = g_out.low_mark;
    *high = g_out.high_mark;
}

// Frames at 48 kHz go straight in; other rates are interpolated linearly between neighbouring input
// frames. What finds the ring full is dropped (the producer paces itself by apu_out_pcm_pace). An empty
// queue (a stream that starts, or one whose producer fell behind) first gets silence up to the middle
// mark: the device draws on that while the producer keeps its real-time pace, rather than the producer
// racing through its first buffers to build a queue.
void apu_out_pcm_put(const uint8_t *pcm, uint32_t bytes, uint32_t rate)
{
    Ring *r = &g_out.pcm;
    if (!r->size)
        return;
    if (ring_queued(r) == 0) {
        static const uint8_t s_zero[1024] = {};
        uint32_t cushion = (uint32_t)(g_out.pcm_low + g_out.pcm_high) / 2 & ~3u;
        for (uint32_t n; cushion; cushion -= n) {
            n = cushion < sizeof s_zero ? cushion : (uint32_t)sizeof s_zero;
            ring_put(r, s_zero, n);
        }
    }
    PcmIn *in = &g_out.pcm_in;
    if (rate == 0)
        rate = APU_OUT_RATE;
    int16_t out[512][2];
    uint32_t n = 0;
    auto flush = [&]() {
        uint32_t len = n * 4, room = (r->size - (uint32_t)ring_queued(r)) & ~3u;
        ring_put(r, out, len < room ? len : room);
        n = 0;
    };
    for (uint32_t i = 0; i < bytes; i++) {
        in->part[in->part_len++] = pcm ? pcm[i] : 0;
        if (in->part_len < 4)
            continue;
        in->part_len = 0;
        int16_t cur[2];
        memcpy(cur, in->part, 4);
        if (rate == APU_OUT_RATE) {
            memcpy(out[n++], cur, 4);
        } else {
            for (; in->phase < APU_OUT_RATE; in->phase += rate) {
                for (int c = 0; c < 2; c++)
                    out[n][c] = (int16_t)(in->prev[c] + (int64_t)(cur[c] - in->prev[c]) * in->phase / APU_OUT_RATE);
                if (++n == 512)
                    flush();
            }
            in->phase -= APU_OUT_RATE;
        }
        memcpy(in->prev, cur, 4);
        if (n == 512)
            flush();
    }
    flush();
}

int apu_out_pcm_queued()
{
    return g_out.pcm.size ? ring_queued(&g_out.pcm) : 0;
}

int apu_out_pcm_pace()
{
    if (!g_out.pcm.size)
        return 0;
    int q = ring_queued(&g_out.pcm), mid = (g_out.pcm_low + g_out.pcm_high) / 2;
    if (q <= g_out.pcm_low)
        return -2;
    if (q >= g_out.pcm_high)
        return 2;
    return q < mid ? -1 : 1;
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
