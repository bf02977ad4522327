#include "native/dev/apu/vp/vp_filter.h"

#include <cmath>
#include <cstring>

#include "native/dev/apu/vp/vp.h"

#define HRTF_GLIDE 0.01f

typedef float NcV4 __attribute__((vector_size(16)));

void setup_svf(NcVoiceFilter *f, uint32_t word)
{
    double c = pow(2.0, (double)(int16_t)(word & 0xFFFF) / 4096.0);
    if (c < 0.003905999823473394)
        f->f = 0.003906f;
    else
        f->f = c < 1.0 ? (float)c : 1.0f;
    float q = (float)(word >> 16) / 32768.0f;
    f->d = q < 0.079407f ? 0.079407f : (q < 1.0f ? q : 1.0f);
    f->g = (float)sqrt(0.5 * f->d + 0.01);
}

void run_svf(NcVoiceFilter *f, float *samples)
{
    float s1 = f->s1, s2 = f->s2;
    for (int i = 0; i < VP_FRAME; i++) {
        float in = samples[2 * i] * f->g;
        float b = s1 - 0.001f * s1 * s1 * s1;
        float h = in - s2 - f->d * b;
        s1 = b + f->f * h;
        s2 = s2 + f->f * s1;
        samples[2 * i] = s2 > 1.0f ? 1.0f : (s2 < -1.0f ? -1.0f : s2);
    }
    // A runaway state stays finite: the soft limit keeps s1 bounded, s2 is reset if it ever is not.
    f->s1 = std::isfinite(s1) ? s1 : 0;
    f->s2 = std::isfinite(s2) ? s2 : 0;
}

void hrtf_filter_init(NcHrtfFilter *h)
{
    memset(h, 0, sizeof *h);
}

static void ear_target(NcHrtfEar *ear, const float *taps)
{
    float s = 0;
    for (int i = 0; i < 31; i++)
        s += fabsf(taps[i]);
    for (int i = 0; i < 31; i++)
        ear->tar[30 - i] = (s != 0 && s != 1) ? taps[i] / s : taps[i];
    ear->tar[31] = 0;
}

void hrtf_filter_set_target_params(NcHrtfFilter *h, const NcHrtfEntry *e, float itd)
{
    h->itd_target = itd > HRTF_ITD_MAX ? HRTF_ITD_MAX : (itd < -HRTF_ITD_MAX ? -HRTF_ITD_MAX : itd);
    if (!std::isfinite(h->itd_target))
        h->itd_target = 0;
    ear_target(&h->ear[0], e->left);
    ear_target(&h->ear[1], e->right);
}

bool hrtf_filter_settled(const NcHrtfFilter *h)
{
    if (h->itd != h->itd_target)
        return false;
    for (const NcHrtfEar &ear : h->ear)
        if (memcmp(ear.cur, ear.tar, sizeof ear.cur) != 0)
            return false;
    return true;
}

// A 1% step that no longer moves the value lands on the target: in floats the glide would otherwise
// stall a rounding step short and keep the filter gliding (and paying for it) for ever.
static float glide(float cur, float tar)
{
    float next = cur + (tar - cur) * HRTF_GLIDE;
    return next == cur ? tar : next;
}

static NcV4 load4(const float *p)
{
    NcV4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) static inline float dot32(const float *taps, const float *x)
{
    NcV4 acc0 = {}, acc1 = {};
    for (int j = 0; j < HRTF_TAPS; j += 8) {
        acc0 += load4(taps + j) * load4(x + j);
        acc1 += load4(taps + j + 4) * load4(x + j + 4);
    }
    NcV4 acc = acc0 + acc1;
    return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

// The interpolated input the taps read at history position m: position m + 1 weighted 1 - t, its
// older neighbour m weighted t.
static float lerp_at(const NcHrtfEar *ear, int m, float t)
{
    return (1 - t) * ear->hist[m + 1] + t * ear->hist[m];
}

// Tap j weighs the input of age 30 - j + delay, interpolated towards one sample older by the fraction.
static float hrtf_dot_gliding(NcHrtfEar *ear, int pos, float delay)
{
    int n = (int)delay;
    float t = delay - (float)n;
    for (int j = 0; j < HRTF_TAPS; j++)
        ear->cur[j] = glide(ear->cur[j], ear->tar[j]);
    float x[HRTF_TAPS];
    for (int j = 0; j < HRTF_TAPS; j++)
        x[j] = lerp_at(ear, pos - n + 42 + j, t);
    return dot32(ear->cur, x);
}

static float clamp_itd(float itd)
{
    return itd > HRTF_ITD_MAX ? HRTF_ITD_MAX : (itd < -HRTF_ITD_MAX ? -HRTF_ITD_MAX : itd);
}

// Settled, each ear's delay stays fixed, so each input is interpolated with its neighbour once per
// frame instead of once for each of the 32 taps that meet it; the sums are the gliding path's.
static void hrtf_process_settled(NcHrtfFilter *h, int p, float *frames)
{
    float itd = clamp_itd(h->itd);
    float lerped[2][HRTF_HIST * 2];
    int n[2];
    float t[2];
    for (int e = 0; e < 2; e++) {
        float delay = e == 0 ? (itd > 0 ? itd : 0) : (itd < 0 ? -itd : 0);
        n[e] = (int)delay;
        t[e] = delay - (float)n[e];
        const float *x = h->ear[e].hist;
        NcV4 newer = {1 - t[e], 1 - t[e], 1 - t[e], 1 - t[e]}, older = {t[e], t[e], t[e], t[e]};
        int m = 0;
        for (; m + 4 <= HRTF_HIST * 2; m += 4) {
            NcV4 v = newer * load4(x + m + 1) + older * load4(x + m);
            memcpy(&lerped[e][m], &v, sizeof v);
        }
        for (; m < HRTF_HIST * 2; m++)
            lerped[e][m] = lerp_at(&h->ear[e], m, t[e]);
    }
    for (int i = 0; i < VP_FRAME; i++) {
        for (int e = 0; e < 2; e++) {
            NcHrtfEar *ear = &h->ear[e];
            ear->hist[p] = frames[2 * i + e];
            ear->hist[p + HRTF_HIST] = frames[2 * i + e];
            // The positions whose interpolation reads the new input, in both copies.
            if (p > 0)
                lerped[e][p - 1] = lerp_at(ear, p - 1, t[e]);
            lerped[e][p] = lerp_at(ear, p, t[e]);
            lerped[e][p + HRTF_HIST - 1] = lerp_at(ear, p + HRTF_HIST - 1, t[e]);
            lerped[e][p + HRTF_HIST] = lerp_at(ear, p + HRTF_HIST, t[e]);
        }
        frames[2 * i] = dot32(h->ear[0].cur, lerped[0] + p - n[0] + 42);
        frames[2 * i + 1] = dot32(h->ear[1].cur, lerped[1] + p - n[1] + 42);
        p = p + 1 < HRTF_HIST ? p + 1 : 0;
    }
    h->pos = p;
}

void hrtf_filter_process(NcHrtfFilter *h, float *frames)
{
    int p = h->pos;
    if (p < 0 || p >= HRTF_HIST)
        p = 0;
    if (hrtf_filter_settled(h)) {
        hrtf_process_settled(h, p, frames);
        return;
    }
    for (int i = 0; i < VP_FRAME; i++) {
        h->itd = glide(h->itd, h->itd_target);
        if (!std::isfinite(h->itd))
            h->itd = 0;
        float itd = clamp_itd(h->itd);
        for (int e = 0; e < 2; e++) {
            h->ear[e].hist[p] = frames[2 * i + e];
            h->ear[e].hist[p + HRTF_HIST] = frames[2 * i + e];
        }
        float l = hrtf_dot_gliding(&h->ear[0], p, itd > 0 ? itd : 0);
        float r = hrtf_dot_gliding(&h->ear[1], p, itd < 0 ? -itd : 0);
        frames[2 * i] = l;
        frames[2 * i + 1] = r;
        p = (p + 1) % HRTF_HIST;
    }
    h->pos = p;
}

static float int8_to_float(uint32_t b)
{
    return (float)(int8_t)(b & 0xFF) / 128.0f;
}

void set_hrir_coeff_tar(NcHrtfEntry *e, uint32_t method, uint32_t argument)
{
    if (method == 0x43C) {
        e->left[30] = int8_to_float(argument);
        e->right[30] = int8_to_float(argument >> 8);
        e->itd = (float)(int16_t)(argument >> 16) / 512.0f;   // signed fixed point, 9 fraction bits
        return;
    }
    unsigned k = (method - 0x400) / 4;
    e->left[2 * k] = int8_to_float(argument);
    e->right[2 * k] = int8_to_float(argument >> 8);
    e->left[2 * k + 1] = int8_to_float(argument >> 16);
    e->right[2 * k + 1] = int8_to_float(argument >> 24);
}
