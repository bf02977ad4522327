// The audio output: carries the APU's monitor frames (48 kHz stereo signed 16-bit) to the host's default
// playback device through SDL's audio callback. A byte ring sits between the APU frame thread (the only
// producer) and the callback (the only consumer); without a playback device a drain thread consumes the
// ring at the real-time rate so the frame clock keeps its pace. The application sets the volume (applied
// in software; exactly 1.0 leaves the samples untouched) and pauses the device.
//
// Threads: apu_out_push on the APU frame thread; the callback on SDL's audio thread or the "apu.drain"
// thread; nc_audio_init on the main thread before the core starts; the rest on any thread.
#pragma once

#include <cstdint>
#include <pthread.h>

#define APU_OUT_RATE 48000
#define APU_OUT_STEP 16384   // bytes a callback moves per step

// Starts SDL's audio subsystem; the application calls it on the main thread. apu_out_open starts it
// itself when nobody did.
void nc_audio_init();
// Opens the ring and the playback device; returns the bytes one callback asks (frames x 4).
int apu_out_open(int ring_bytes, int frames_per_callback, pthread_cond_t *wake);
int apu_out_push(const void *src, int len);
int apu_out_queued();
// Each counter is read and reset.
void apu_out_stats(uint32_t *callbacks, uint32_t *shorts);
void nc_audio_set_volume(float volume);
void nc_audio_set_paused(bool paused);

// The device callback: fills len bytes from the ring (zeros while paused or for what is missing).
void apu_out_callback(void *user, uint8_t *stream, int len);
