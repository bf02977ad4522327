// The audio output: carries the APU's monitor frames (48 kHz stereo signed 16-bit) and the AC'97
// controller's PCM out (stereo signed 16-bit at the codec's rate, converted to 48 kHz here) to the host's
// default playback device through SDL's audio callback, which mixes the two. A byte ring for each sits
// between its producer (the APU frame thread, the "ac97" thread) and the callback (the only consumer);
// without a playback device a drain thread consumes both rings at the real-time rate so the producers
// keep their pace. The application sets the volume (applied in software; exactly 1.0 leaves the samples
// untouched) and pauses the device.
//
// Threads: apu_out_push on the APU frame thread; apu_out_pcm_put on the "ac97" thread; the callback on
// SDL's audio thread or the "apu.drain" thread; nc_audio_init on the main thread before the core starts;
// the rest on any thread.
#pragma once

#include <cstdint>
#include <pthread.h>

#define APU_OUT_RATE 48000
#define APU_OUT_STEP 16384   // bytes a callback moves per step
#define APU_THREAD_STACK (8u << 20)   // every APU thread: the mixer and the DSP run deep call chains

// Starts SDL's audio subsystem; the application calls it on the main thread. apu_out_open starts it
// itself when nobody did.
void nc_audio_init();
// Opens the ring and the playback device; returns the bytes one callback asks (frames x 4).
int apu_out_open(int ring_bytes, int frames_per_callback, pthread_cond_t *wake);
int apu_out_push(const void *src, int len);
int apu_out_queued();
// The queue marks of the APU's ring: its producer holds back at or above high and runs ahead at or below
// low.
void apu_out_marks(int32_t *low, int32_t *high);

// Appends PCM out: bytes of interleaved stereo samples at rate Hz (pcm null: as many zero bytes). A frame
// may be split between two calls. Into an empty queue, silence to the middle mark comes first. Nothing
// before apu_out_open.
void apu_out_pcm_put(const uint8_t *pcm, uint32_t bytes, uint32_t rate);
int apu_out_pcm_queued();
// The PCM stream's queue against its marks (two and four callbacks): -2 at or below the low mark, -1
// below the middle, 1 from the middle, 2 at or above the high mark; 0 before apu_out_open.
int apu_out_pcm_pace();
// Each counter is read and reset.
void apu_out_stats(uint32_t *callbacks, uint32_t *shorts);
void nc_audio_set_volume(float volume);
void nc_audio_set_paused(bool paused);

// The device callback: fills len bytes from the ring (zeros while paused or for what is missing).
void apu_out_callback(void *user, uint8_t *stream, int len);
