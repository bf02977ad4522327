// The AC'97 controller "aci": the console's audio codec interface, a register window at guest
// 0xFEC00000 (4 KiB, interrupt line 6) with the codec's mixer registers (0x00-0xFF) and the bus-master
// DMA registers (0x100-0x17F: eight channels of 16 bytes, then global control 0x12C, global status
// 0x130 and the codec access semaphore 0x134, in the AC'97 2.x bus-master layout). Titles use it to find
// a codec and, some of them, to stream 16-bit stereo PCM through the PCM-out channel (at the codec's
// front DAC rate) and the S/PDIF-out channel (48 kHz). The "ac97" thread consumes both in real time, so
// their completion interrupts arrive on time, and hands PCM out to the audio output, which mixes it
// beside the APU's sound; the thread follows the output's queue, as the APU's frame clock does, so the
// stream neither runs dry nor overflows on a device a little off 48 kHz. S/PDIF data is not played (it
// may be a compressed stream; the analog output is what a listener hears).
//
// Threads: the window handlers (guest-CPU thread), the "ac97" thread and the savestate's snapshot
// serialise on the controller's mutex. The PCM sink is called on the "ac97" thread under that mutex.
//
// Buffer descriptor list (guest RAM, physical bdbar + 8 x i, 32 entries): u32 sample address (bits 0-1
// ignored), u32 control (bits 0-15 count of 16-bit samples, bit 31 interrupt on completion).
#pragma once

#include <cstdint>

struct NcBuf;
struct NcRd;
struct NcVm;

#define NC_ACI_BASE 0xFEC00000u
#define NC_ACI_SIZE 0x1000u
#define NC_ACI_CHANNELS 8          // bus-master channels: 0 PCM in, 1 PCM out, 2 microphone, 7 S/PDIF out
#define NC_ACI_PCM_OUT 1
#define NC_ACI_SPDIF_OUT 7
#define NC_ACI_BD_ENTRIES 32       // descriptors per list: the index registers are 5 bits wide
#define NC_ACI_TICK_NS 5000000ull  // PCM-out consumption period
#define NC_ACI_TICK_BYTES 960u     // 5 ms of 48 kHz 16-bit stereo
#define NC_ACI_TICKS_PER_S 200u
#define NC_ACI_RATE_MIN 8000u      // the codec's front DAC rates, 8 to 48 kHz
#define NC_ACI_RATE_MAX 48000u
#define NC_ACI_AHEAD_MAX 8         // ticks in a row without a wait while the output runs low
#define NC_ACI_TICK_TRIM_NS 500000ull   // a tick 10% sooner or later to follow the output's queue
#define NC_ACI_TICK_STEPS 64       // descriptor steps per tick: a list of empty buffers can't spin
#define NC_ACI_TRACE_MAX 200       // trace lines with NC_TRACE_ACI set

// Channel control (cr) and status (sr) bits.
#define NC_ACI_CR_RUN 0x01
#define NC_ACI_CR_RESET 0x02
#define NC_ACI_CR_LVBIE 0x04       // last-valid interrupt enable
#define NC_ACI_CR_FEIE 0x08        // FIFO-error interrupt enable
#define NC_ACI_CR_IOCE 0x10        // completion interrupt enable
#define NC_ACI_SR_HALTED 0x01
#define NC_ACI_SR_CELV 0x02        // current index equals last valid
#define NC_ACI_SR_LVBCI 0x04       // last-valid completion interrupt
#define NC_ACI_SR_BCIS 0x08        // buffer completion interrupt
#define NC_ACI_SR_FIFOE 0x10       // FIFO error
#define NC_ACI_SR_INTS 0x1C        // the write-one-to-clear interrupt bits
#define NC_ACI_GS_CODEC_READY 0x100
#define NC_ACI_GS_SPDIF 0x00800000u   // global status: the S/PDIF-out channel's interrupt
#define NC_ACI_GS_INTS 0x008000E0u    // the channel interrupts that raise line 6: PCM in, PCM out, mic, S/PDIF

// One bus-master channel, in savestate field order.
struct NcAciChannel {
    uint32_t bdbar;    // descriptor list base (physical), bits 0-1 zero
    uint8_t civ;       // current descriptor index
    uint8_t lvi;       // last valid index
    uint8_t piv;       // prefetched index: the next one fetched
    uint8_t cr;        // control
    uint16_t sr;       // status
    uint16_t picb;     // samples left in the current buffer
    bool bd_valid;     // the current descriptor was fetched
    uint32_t bd_addr;  // next sample address of the current buffer (physical)
    uint32_t bd_ctl;   // the current descriptor's control word
};

// The controller's saved state, in savestate field order.
struct NcAciState {
    uint32_t glob_cnt;                   // global control (0x12C)
    uint32_t glob_sta;                   // global status (0x130); bits 5, 6, 7: channel 0, 1, 2 interrupts
    uint32_t cas;                        // codec access semaphore (0x134): 0 free, 1 taken
    NcAciChannel ch[NC_ACI_CHANNELS];
    uint8_t mixer[256];                  // codec registers, little-endian words at even offsets
    bool irq;                            // level last given to line 6
    uint64_t po_bytes;                   // PCM-out bytes consumed
};

// The audio output's seam: every stretch of PCM out that the controller consumes, in order, as host
// bytes of guest RAM with the codec's rate; pcm is null for a stretch that doesn't lie inside RAM (play it
// as silence).
typedef void (*NcAciPcmSink)(void *user, const uint8_t *pcm, uint32_t bytes, uint32_t rate);

// Defaults, the window, PCM out to the audio output, and the "ac97" thread (started once per process).
void nc_dev_aci_init(NcVm *vm);
// Defaults and the window without the thread; vm's RAM backs the descriptor and sample reads.
void nc_dev_aci_setup(NcVm *vm);
// One consumption period of PCM out and S/PDIF out: what the "ac97" thread does every NC_ACI_TICK_NS.
void nc_dev_aci_tick();
// Null: the samples are dropped unread (the default of nc_dev_aci_setup).
void nc_dev_aci_set_pcm_sink(NcAciPcmSink sink, void *user);
// A consistent copy of the saved state.
void nc_dev_aci_state(NcAciState *out);
// Replaces the saved state (a savestate load) and gives line 6 the level glob_sta asks for.
void nc_dev_aci_state_set(const NcAciState *s);

// The "ACI " savestate section: the NcAciState record. A load refuses indexes and flags the registers
// can't hold, leaving the controller as it was.
bool nc_aci_state_save(NcBuf *buf);
bool nc_aci_state_load(NcRd *rd, uint32_t version);
