// The APU's glue to its two DSP56300 cores, the GP (fed the 32 mix bins every frame) and the EP (run
// every eighth frame): the two 64 KiB block windows (device offsets 0x30000 and 0x50000) through which
// the guest loads programs and data and resets the cores, the per-frame DSP step with its budgets and
// the monitor copy, and the scratch and FIFO callbacks that reach guest memory through page tables.
//
// Threads: mcpx_apu_dsp_frame runs on the frame thread with the device lock held, and with it every
// core run, DMA transfer and FIFO or scratch copy. Window writes come from the guest-CPU thread and
// take the device lock; window reads take none.
#pragma once

#include <cstdint>

#include "native/dev/apu/dsp/dsp_cpu.h"

struct NcApuDevice;

#define APU_DSP_BLOCK_BYTES 0x10000u
#define APU_DSP_SLICE_CYCLES 1000
// Instructions per frame of the real core (160 M instructions/s at 1500 frames/s); a GP the guest
// waits on gets that much with the preference off.
#define APU_DSP_FRAME_INSNS 106666u
// A core that never reports the end of its frame (an endless loop, an undefined instruction) is
// stopped after twice the real core's work, so the frame thread and the device lock come free.
#define APU_DSP_FRAME_CAP (2u * APU_DSP_FRAME_INSNS)

// Global registers of the DSP glue (byte offsets).
#define NV_PAPU_GPSADDR 0x2040        // GP scratch page table
#define NV_PAPU_GPFADDR 0x2044        // GP FIFO page table
#define NV_PAPU_EPSADDR 0x2048
#define NV_PAPU_EPFADDR 0x204C
#define NV_PAPU_GPOFBASE0 0x3024      // GP output FIFO n: base, end, cur at + 16n
#define NV_PAPU_GPIFBASE0 0x3064
#define NV_PAPU_EPOFBASE0 0x4024
#define NV_PAPU_EPIFBASE0 0x4064
#define APU_DSP_RESET_REG 0xFFFC      // block register: bits 0-1 = 3 lets the core run

struct NcApuDspBlock {
    uint8_t enabled;                  // the DSP preference: run the core to idle each frame
    NcDsp *dsp;
    uint32_t regs[APU_DSP_BLOCK_BYTES]; // block registers, by byte offset within the window
};

void mcpx_apu_dsp_init(NcApuDevice *d);
void mcpx_apu_update_dsp_preference(NcApuDevice *d);
// The DSP step of one frame, after the voice processor's frame with the same mix buffer.
void mcpx_apu_dsp_frame(NcApuDevice *d, const float *mix);
// Empties both decode caches (device reset, savestate load).
void mcpx_apu_dsp_flush(NcApuDevice *d);
uint32_t mcpx_apu_gp_read(NcApuDevice *d, uint32_t offset);
void mcpx_apu_gp_write(NcApuDevice *d, uint32_t offset, uint32_t value);
uint32_t mcpx_apu_ep_read(NcApuDevice *d, uint32_t offset);
void mcpx_apu_ep_write(NcApuDevice *d, uint32_t offset, uint32_t value);
// Copies [offset, offset + len) of the area a page table maps, to or from buf.
void scatter_gather_rw(NcApuDevice *d, uint32_t table, uint8_t *buf, uint32_t offset, uint32_t len,
                       bool to_guest);
