// The voices' linear resampler: a pull-mode converter with libsamplerate's callback interface (the voice
// code asks for output frames at a ratio and the converter pulls input through a callback), converting by
// linear interpolation between neighbouring input frames; and the float-to-16-bit conversion of the
// monitor frame.
//
// Threads: a converter belongs to one voice, used by whichever voice worker renders it this frame.
#pragma once

#include <cstdint>

#define SRC_MAX_IN 128   // buffered input frames: a fetch gives at most 32, a frame's read needs a few more

// The input callback: points *data at n interleaved frames and returns n (0 = no more input now).
typedef long (*src_callback_t)(void *user, float **data);

struct SRC_STATE {
    src_callback_t callback;
    void *user;
    int channels;                      // 1 or 2
    float in[SRC_MAX_IN * 2];          // buffered input frames, interleaved
    int buffered;                      // frames in `in`
    float pos;                         // read position, in buffered frames
};

// type is ignored; *error (when given) is 0, or -1 on failure. Null for channels other than 1 and 2.
SRC_STATE *src_callback_new(src_callback_t callback, int type, int channels, int *error, void *user);
void src_delete(SRC_STATE *state);
// Frames produced into out (interleaved); ratio = output rate / input rate, <= 0 taken as 1.
long src_callback_read(SRC_STATE *state, double ratio, long frames, float *out);
int src_reset(SRC_STATE *state);
const char *src_strerror(int error);
// Each value clamped to -1..1, times 32767, truncated towards zero.
void src_float_to_short_array(const float *in, short *out, int count);
