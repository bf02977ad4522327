#include "native/dev/apu/vp/src.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#define SRC_STEP_MAX 512.0f   // input frames per output frame: the voices' highest pitch is 2^9

SRC_STATE *src_callback_new(src_callback_t callback, int, int channels, int *error, void *user)
{
    SRC_STATE *s = nullptr;
    if (channels == 1 || channels == 2)
        s = (SRC_STATE *)calloc(1, sizeof *s);
    if (s) {
        s->callback = callback;
        s->user = user;
        s->channels = channels;
    }
    if (error)
        *error = s ? 0 : -1;
    return s;
}

void src_delete(SRC_STATE *state)
{
    free(state);
}

int src_reset(SRC_STATE *state)
{
    if (state) {
        state->buffered = 0;
        state->pos = 0;
    }
    return 0;
}

const char *src_strerror(int)
{
    return "libsamplerate stub";
}

// Drops the frames already passed, then appends what the callback gives (what does not fit is dropped).
static void src_refill_input(SRC_STATE *s, int d)
{
    int ch = s->channels;
    int k = d < 0 ? 0 : (d > s->buffered ? s->buffered : d);
    memmove(s->in, s->in + k * ch, (size_t)(s->buffered - k) * ch * sizeof(float));
    s->buffered -= k;
    s->pos = s->pos - (float)k > 0 ? s->pos - (float)k : 0;
    float *data = nullptr;
    long n = s->callback(s->user, &data);
    if (n > 0 && data) {
        long room = SRC_MAX_IN - s->buffered;
        long take = n < room ? n : room;
        memcpy(s->in + s->buffered * ch, data, (size_t)take * ch * sizeof(float));
        s->buffered += (int)take;
    }
}

// Interpolates while both neighbours of the read position are buffered. The channel count is a
// constant here, so the loop has no per-sample branch on it.
template <int CH>
static long src_interpolate(SRC_STATE *s, float step, long made, long frames, float *out)
{
    float pos = s->pos;
    const int buffered = s->buffered;
    while (made < frames) {
        int d = (int)pos;
        if (d + 1 >= buffered)
            break;
        float t = pos - (float)d;
        const float *a = s->in + d * CH;
        for (int c = 0; c < CH; c++)
            out[made * CH + c] = a[c] + (a[CH + c] - a[c]) * t;
        made++;
        pos += step;
    }
    s->pos = pos;
    return made;
}

long src_callback_read(SRC_STATE *s, double ratio, long frames, float *out)
{
    if (!s || !out || frames <= 0 || !s->callback)
        return 0;
    float step = ratio <= 0 ? 1.0f : (float)(1.0 / ratio);
    // A broken pitch must not turn into a wild buffer index.
    if (!std::isfinite(step) || step <= 0)
        step = 1.0f;
    if (step > SRC_STEP_MAX)
        step = SRC_STEP_MAX;
    if (!std::isfinite(s->pos) || s->pos < 0)
        s->pos = 0;
    long made = 0;
    for (;;) {
        made = s->channels == 2 ? src_interpolate<2>(s, step, made, frames, out)
                                : src_interpolate<1>(s, step, made, frames, out);
        if (made >= frames)
            break;
        src_refill_input(s, (int)s->pos);
        if (s->buffered < 2)
            break;
    }
    return made;
}

void src_float_to_short_array(const float *in, short *out, int count)
{
    if (!in || !out || count < 1)
        return;
    for (int i = 0; i < count; i++) {
        float v = in[i];
        v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
        out[i] = (short)(v * 32767.0f);
    }
}
