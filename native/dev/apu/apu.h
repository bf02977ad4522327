// The MCPX audio processing unit "mcpx-apu": a 512 KiB device window at guest 0xFE800000 (interrupt line
// 5) with the global register file, the interrupt status logic, the guest-visible 48 kHz sample counter
// and the frame clock: the "apu.frame" thread that advances the voice processor (and, once they exist,
// the DSPs) in frames of 32 samples and hands every eighth frame's output (1024 bytes) to the audio
// output. The clock is paced by the host's monotonic clock and the fill of the output queue; the only
// guest-time quantity is the sample counter.
//
// Threads: register accesses on the guest-CPU thread (global register writes take no lock: ISTS changes
// are atomic and interrupt evaluations hold the irq lock); the frame thread holds the device lock while
// it runs a frame, and so does the savestate section; nc_dev_apu_time_held and nc_dev_apu_spin_wait on
// the guest-CPU thread.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "native/dev/apu/dsp/apu_dsp.h"
#include "native/dev/apu/vp/vp.h"

struct NcBuf;
struct NcRd;
struct NcVm;

#define NC_APU_BASE 0xFE800000u
#define NC_APU_SIZE 0x80000u
#define APU_REG_SLOTS 0x20000u        // one 32-bit slot per byte offset of the global registers
#define APU_VP_BASE 0x20000u          // the voice processor's block in the window
#define APU_VP_END 0x30000u
#define APU_FRAME_SAMPLES 32
#define APU_GROUP_FRAMES 8            // frames per output block
#define APU_MONITOR_BYTES 1024        // 8 frames x 32 stereo 16-bit samples
#define APU_GROUP_US 5333             // a group's wall time
#define APU_MIX_FLOATS (32 * 32)      // mix buffer: 32 bins x 32 samples

// Global registers with an effect beyond storing.
#define NV_PAPU_ISTS 0x1000
#define NV_PAPU_IEN 0x1004
#define NV_PAPU_FECTL 0x1100
#define NV_PAPU_FECV 0x1110           // CUR_VOICE
#define NV_PAPU_FEAV 0x1118           // LINK_VOICE
#define NV_PAPU_FENADDR 0x115C        // notifier area
#define NV_PAPU_FEDECMETH 0x1300      // FE_METHOD
#define NV_PAPU_FEDECPARAM 0x1304     // FE_PARAM
#define NV_PAPU_FEMEMADDR 0x1324
#define NV_PAPU_FEMEMDATA 0x1334
#define NV_PAPU_FETFORCE1 0x1504      // FE_TRAP_CTL: bit 15 defers voice-off notifications
#define NV_PAPU_SECTL 0x2000
#define NV_PAPU_XGSCNT 0x200C         // SAMPLE_COUNT
#define NV_PAPU_VPVADDR 0x202C        // VOICE_BASE
#define NV_PAPU_VPSGEADDR 0x2030      // SGE_BASE
#define NV_PAPU_VPSSLADDR 0x2034      // SSL_BASE
#define NV_PAPU_TVL2D 0x2054          // list tops; current and next follow at +4, +8, the next list at +12

#define APU_FECTL_MODE 0xE0u          // front-end mode: 0 free-running, all set trapped, else halted
#define APU_SECTL_RUN 0x18u           // sample clock runs when either bit is set

struct NcApuConfig {
    uint8_t dsp;        // DSPs on
    uint8_t hrtf;       // HRTF filtering of 3D voices
    int32_t workers;    // voice worker threads; 0 = automatic
};

struct NcApuDevice {
    uint8_t irq_pending;               // re-evaluate the interrupt (plain store, atomic exchange)
    pthread_t frame_thread;
    pthread_mutex_t lock;              // the device lock
    uint32_t lock_waiters;             // other threads waiting in apu_lock (atomic)
    uint32_t lock_handoffs;            // apu_lock acquisitions (under the lock)
    uint8_t handing_off;               // the frame thread waits for a waiter to get in (under the lock)
    pthread_cond_t cond;               // wakes the frame thread (monotonic clock)
    pthread_mutex_t irq_lock;          // serialises interrupt evaluations
    NcVm *vm;                          // dirty reports
    uint8_t *ram;
    uint32_t ram_size;
    NcApuVp vp;
    uint32_t regs[APU_REG_SLOTS];
    uint32_t frame_count;              // frames run (wraps); the monitor slot is frame_count % 8
    int64_t waited_us;                 // pacing waits in this statistics second
    uint32_t stat_frames;
    int64_t stat_start_ms;
    int64_t next_us;                   // start of the next paced frame; 0 = not anchored
    uint8_t paced;
    int64_t spin_until_us;             // the guest's mailbox wait runs until then
    uint32_t ists_acks;                // guest ISTS writes (atomic)
    int64_t stuck_last_ms;
    uint32_t stuck_acks, stuck_seen, stuck_reported;
    int64_t off_since_us;              // start of the idle clock's pending voice-off period; 0 none
    int32_t dsp_mode;                  // 1 DSPs off, 4 on
    uint8_t monitor[APU_MONITOR_BYTES];
    int32_t fifo_bytes;                // output ring size; <= 0 no output
    int32_t cb_bytes;
    int32_t low_mark, high_mark;
    float mix[APU_MIX_FLOATS];         // the frame's mix buffer
    NcApuDspBlock gp, ep;              // the DSP blocks and their cores
};

extern NcApuDevice *g_apu;             // the one APU device; null before init
extern NcApuConfig g_apu_config;
extern uint8_t *g_apu_ram;
extern uint32_t g_apu_ram_size;

// Builds the device, the voice processor and the output, registers the window and starts the frame
// thread (once per process; a later call re-registers the window and resets the unit).
void nc_dev_apu_init(NcVm *vm);
// The same without the frame thread and the output: for tests that run frames themselves.
void nc_dev_apu_setup(NcVm *vm);
void nc_dev_apu_time_held(uint64_t held_ns);
// Spins on a guest flag the audio frame thread sets (the kernel's audio fix-up).
void nc_dev_apu_spin_wait(const volatile uint32_t *flag);

uint64_t apu_mmio_read(void *opaque, uint32_t offset, uint32_t size);
void apu_mmio_write(void *opaque, uint32_t offset, uint64_t value, uint32_t size);

// Register slots, atomic where the frame thread and the guest meet.
uint32_t apu_reg(NcApuDevice *d, uint32_t offset);
void apu_reg_set(NcApuDevice *d, uint32_t offset, uint32_t value);
void apu_reg_or(NcApuDevice *d, uint32_t offset, uint32_t bits);
void apu_reg_and(NcApuDevice *d, uint32_t offset, uint32_t bits);

// Takes the device lock from a thread other than the frame thread (guest block writes, savestates). A
// mutex is not fair: the frame thread, which runs frames back to back whenever it is behind (as with a
// DSP program that never ends its frame), would take it again at once for ever; it lets a waiter of
// this function in before each frame instead.
void apu_lock(NcApuDevice *d);
void update_irq(NcApuDevice *d);
// One frame of work (the frame thread's step with the device lock held; tests call it directly).
void se_frame(NcApuDevice *d);
void mcpx_apu_reset(NcApuDevice *d);
void mcpx_apu_post_load(NcApuDevice *d);

int64_t apu_host_us();
int64_t apu_host_ms();
// Host address of guest physical [pa, pa + len), or null unless it lies wholly inside RAM.
uint8_t *apu_ram_ptr(uint64_t pa, uint64_t len);
// A bounded 32-bit guest write, reported dirty; false (nothing written) outside RAM.
bool apu_ram_st32(uint64_t pa, uint32_t value);
void apu_ram_dirty(uint32_t pa, uint32_t len);
// Logs "%s: a guest value fails %s; dropped" once for the site's flag.
void apu_drop_once(std::atomic<bool> *flag, const char *where, const char *check);

// The "APU " savestate section.
bool nc_apu_state_save(NcBuf *buf);
bool nc_apu_state_load(NcRd *rd, uint32_t version);
