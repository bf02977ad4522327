// Feeding the draw layer from a benchmark: the guest RAM it reads, Kelvin methods as the decoder's
// dispatch sends them, and the end of a frame's work on the GPU.
//
// Threads: the benchmark's thread, which plays the decoder's.
#pragma once

#include <cstdint>
#include <vector>

// Guest RAM of bytes in *ram, the barrier and guard over it, the Kelvin state, the back end and the draw
// layer; false after a line saying why the benchmark name cannot run.
bool bench_pb_start(std::vector<uint8_t> *ram, uint32_t bytes, const char *name);
// One method word through the Kelvin state and the draw layer.
void bench_pb_method(uint32_t method, uint32_t value);
uint32_t bench_fbits(float f);
// Ends the work sent so far with a boundary and waits for the GPU to complete it.
void bench_pb_drain();
