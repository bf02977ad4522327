// The DSP DMA engine: the program builds a chain of 7-word descriptors in X, Y or P memory and
// starts the engine through X:FFFFD4-D7; the whole chain runs inside the control write, moving
// blocks between DSP memory and the APU's scratch area or FIFOs through the NcDspDma callbacks.
//
// Threads: the thread that runs the core (the APU frame thread, under the device lock). The staging
// buffer is shared by both cores, which run on that one thread.
//
// Descriptor words: 0 link (bits 0-13 next, bit 14 end), 1 flags (bit 0 interleave, bit 1 DSP to
// buffer, bit 4 write the position back, bits 5-8 buffer id, bits 10-12 format), 2 count, 3 DSP
// address, 4 buffer position, 5 buffer base, 6 buffer size - 1. DSP addresses: 0x0000-0x17FF X,
// 0x1800-0x1FFF Y, 0x2800-0x37FF P.
#pragma once

#include "native/dev/apu/dsp/dsp_cpu.h"

// Descriptors one control write may walk: a chain whose links never end would otherwise hold the
// frame thread (and with it the device lock) for ever. Real chains are a few blocks per frame.
#define DSP_DMA_MAX_DESCRIPTORS 4096
// Work the engine does in one audio frame, in words moved plus DSP_DMA_DESCRIPTOR_WORDS a descriptor:
// 256 times a frame's whole mix (32 bins of 32 samples). A program that starts chain after chain would
// otherwise hold the frame thread, and the guest CPU waiting on the device lock, for as long as its
// instruction budget lets it start them; past this the rest of the frame's transfers are dropped.
#define DSP_DMA_FRAME_WORDS 0x40000u
#define DSP_DMA_DESCRIPTOR_WORDS 8u
// Largest block one descriptor may move: 0x3FFF words of 4 bytes (the whole DSP address range).
#define DSP_DMA_MAX_BYTES (0x4000u * 4u)

// n: 0 configuration, 1 control, 2 start_block, 3 next_block.
uint32_t dsp_dma_read(NcDspDma *dma, int n);
void dsp_dma_write(NcDspDma *dma, int n, uint32_t value);
