// UI sounds: six short sounds synthesised at start-up and played one at a time on one audio device
// (a new sound cuts off the one playing). 0 focus move, 1 accept, 2 back, 3 page, 4 back at the base
// screen, 5 game launch.
//
// Threads: every call comes from the dashboard's main thread; SDL's audio thread drains the queue.
#pragma once

#include <cstdint>

#define SND_COUNT 6
#define SND_RATE 48000

void snd_init();
void snd_enable(int on);
void snd_play(int n);
void snd_shutdown();

// For tests: a sound's length in stereo frames and its interleaved samples (null before snd_init or
// without audio), and the bytes still queued on the device.
int snd_frames(int n);
const float *snd_samples(int n);
uint32_t snd_queued();
