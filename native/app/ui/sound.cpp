// UI sounds: tones with sweeps, decays and a ping-pong echo, and one filtered noise sweep.
#include "native/app/ui/sound.h"

#include <SDL2/SDL.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

// One decaying tone. start counts frames, f0 and sweep are in hertz, and decay is the rate per
// second of an exponential fall.
struct Segment {
    int start;
    float f0, sweep, amp, decay;
};

struct SoundDef {
    float len;            // seconds
    Segment seg[3];
    int nseg;
    int echo_delay;       // frames; 0 = none
    float echo_gain;
    bool noise;
};

static const SoundDef k_sounds[SND_COUNT] = {
    {0.16f, {{0, 1800, 600, 0.1f, 38}, {0, 900, 300, 0.05f, 30}}, 2, 2160, 0.3f, false},
    {0.42f, {{0, 880, 20, 0.14f, 14}, {3360, 1320, 40, 0.13f, 12}, {6720, 1760, 40, 0.1f, 10}}, 3, 3840, 0.35f, false},
    {0.30f, {{0, 1320, -620, 0.13f, 14}}, 1, 3360, 0.3f, false},
    {0.20f, {{0, 600, 900, 0.1f, 22}}, 1, 2400, 0.3f, false},
    {0.36f, {{0, 220, -20, 0.16f, 8}, {5760, 180, -10, 0.14f, 8}}, 2, 0, 0, false},
    {1.10f, {{12000, 440, 440, 0.08f, 3}, {16800, 660, 660, 0.07f, 3}}, 2, 5280, 0.35f, true},
};

static struct {
    SDL_AudioDeviceID dev;   // 0 when audio is unavailable
    float *buf[SND_COUNT];
    int frames[SND_COUNT];
    int enabled;
} S;

static float tone(double p) { return (float)(sin(p) + 0.25 * sin(2 * p) + 0.08 * sin(3 * p)); }

static void segment(float *b, int n, const Segment &s)
{
    // A start at or past the end would leave no frames to divide by or write to.
    if (s.start >= n)
        return;
    int len = n - s.start;
    double phase = 0;
    for (int j = 0; j < len; j++) {
        // The sweep is spread over the frames left in the buffer, so changing a sound's len also
        // changes how fast its pitch moves.
        float f = s.f0 + s.sweep * (float)j / (float)len;
        // Summing the phase step by step keeps the wave continuous while f changes.
        phase += 2 * M_PI / SND_RATE * f;
        float t = (float)j / SND_RATE;
        // The second factor is a fade-in that reaches 1 after 2.5 ms (120 frames), so a tone
        // doesn't start with a click.
        float e = expf(-s.decay * t) * fminf(400 * t, 1.0f);
        float v = tone(phase) * s.amp * e;
        b[2 * (s.start + j)] += v;
        b[2 * (s.start + j) + 1] += v;
    }
}

static void noise(float *b, int n)
{
    uint32_t r = 12345;
    float y = 0;
    for (int i = 0; i < n; i++) {
        r = r * 1664525u + 1013904223u;
        // The shift leaves 23 bits, 0 to 8388607, which this maps to -1 up to just below 1.
        float white = (float)(r >> 9) * (1.0f / 4194304.0f) - 1.0f;
        // A one-pole low-pass whose coefficient climbs from 0.01 towards 0.26, so the noise grows
        // brighter as it runs.
        y += (white - y) * (0.25f * (float)i / (float)n + 0.01f);
        float v = sinf((float)M_PI * (float)i / (float)n) * 0.25f * y;
        b[2 * i] += v;
        b[2 * i + 1] += v;
    }
}

static float *make(const SoundDef &d, int *frames)
{
    int n = (int)(d.len * (float)SND_RATE);
    float *b = (float *)calloc((size_t)n * 2, sizeof(float));
    if (!b)
        return nullptr;
    if (d.noise)
        noise(b, n);
    for (int i = 0; i < d.nseg; i++)
        segment(b, n, d.seg[i]);
    // Works in place and forwards, so an echo is itself echoed: with a gain of 0.3 the repeats
    // come at 0.3, then 0.09.
    for (int i = d.echo_delay; d.echo_delay && i < n; i++) {
        b[2 * i] += d.echo_gain * b[2 * (i - d.echo_delay) + 1];
        b[2 * i + 1] += d.echo_gain * b[2 * (i - d.echo_delay)];
    }
    *frames = n;
    return b;
}

void snd_init()
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return;
    SDL_AudioSpec want = {}, have = {};
    want.freq = SND_RATE;
    want.format = AUDIO_F32LSB;
    want.channels = 2;
    want.samples = 1024;
    // With no callback set the device plays what is queued, and allowing no changes makes SDL
    // convert from this format itself.
    S.dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!S.dev)
        return;
    for (int i = 0; i < SND_COUNT; i++)
        S.buf[i] = make(k_sounds[i], &S.frames[i]);
    SDL_PauseAudioDevice(S.dev, 0);
    S.enabled = 1;
}

void snd_enable(int on) { S.enabled = on; }

void snd_play(int n)
{
    if (n < 0 || n >= SND_COUNT || !S.dev || !S.enabled || !S.buf[n])
        return;
    SDL_ClearQueuedAudio(S.dev);
    // A frame is 8 bytes: two channels of 4-byte floats.
    SDL_QueueAudio(S.dev, S.buf[n], (Uint32)S.frames[n] * 8);
}

void snd_shutdown()
{
    if (S.dev) {
        SDL_CloseAudioDevice(S.dev);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    for (float *b : S.buf)
        free(b);
    S = {};
}

int snd_frames(int n) { return n >= 0 && n < SND_COUNT ? S.frames[n] : 0; }
const float *snd_samples(int n) { return n >= 0 && n < SND_COUNT ? S.buf[n] : nullptr; }
uint32_t snd_queued() { return S.dev ? SDL_GetQueuedAudioSize(S.dev) : 0; }
