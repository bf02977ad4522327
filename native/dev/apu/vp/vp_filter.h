// The voice filter and the HRTF: two signal stages applied to a voice's 32 resampled stereo frames before
// mixing. The filter is a state-variable low-pass per channel with resonance and a soft limit on its
// band state; the HRTF (3D voices 0-63) is a 32-tap FIR per ear with an interaural delay, gliding 1% per
// sample towards the entry the voice points at.
//
// Threads: a voice's filters belong to the worker rendering it; entries are written by methods on the
// guest-CPU thread and read when a voice takes one.
#pragma once

#include <cstdint>

#define HRTF_TAPS 32
#define HRTF_HIST 73           // input history per ear: 32 taps plus the largest delay, 42 samples
#define HRTF_ITD_MAX 42.0f

struct NcHrtfEntry;

struct NcVoiceFilter {
    float f;    // cutoff
    float d;    // damping
    float g;    // input gain
    float s1;   // band state
    float s2;   // low state
};

struct NcHrtfEar {
    // The inputs stored twice in a row, so any 32-sample window is contiguous; the two floats after
    // them stay 0 (the last window's interpolation reads the first).
    float hist[HRTF_HIST * 2 + 2];
    float cur[HRTF_TAPS];
    float tar[HRTF_TAPS];        // the 32nd is always 0
};

struct NcHrtfFilter {
    int32_t pos;                 // write position, 0 to 72
    NcHrtfEar ear[2];
    float itd;
    float itd_target;
};
static_assert(sizeof(NcHrtfFilter) == 1708, "a voice's HRTF state");

// Cutoff and resonance from a filter word (bits 0-15 signed cutoff, 16-31 resonance).
void setup_svf(NcVoiceFilter *f, uint32_t word);
// Filters 32 samples of one channel of interleaved stereo frames (stride 2) in place.
void run_svf(NcVoiceFilter *f, float *samples);

void hrtf_filter_init(NcHrtfFilter *h);
void hrtf_filter_set_target_params(NcHrtfFilter *h, const NcHrtfEntry *e, float itd);
bool hrtf_filter_settled(const NcHrtfFilter *h);
// 32 stereo frames in place: left and right inputs, the two ears' outputs.
void hrtf_filter_process(NcHrtfFilter *h, float *frames);
// Coefficient methods 0x400-0x43C on an entry.
void set_hrir_coeff_tar(NcHrtfEntry *e, uint32_t method, uint32_t argument);
