// The voice processor (VP): the APU's 256 hardware voices. Its guest-facing half (vp.cpp): the front-end
// methods the game's driver writes into the VP window, the voice records and sample-segment lists in
// guest RAM, the three voice lists (2D, 3D, multipass) walked every frame, the per-voice lock the guest
// holds while it edits a voice, and the notifications of voices that stopped or ran out of segments.
// Its rendering half (vp_render.cpp): the voice workers, envelopes, sample fetch (PCM and IMA ADPCM),
// resampling, filter and HRTF, and the mix into the stereo monitor frame (DSPs off) or 32 mix bins.
//
// Threads: methods on the guest-CPU thread under the FE lock; the frame on the APU frame thread with the
// device lock held; rendering on the frame thread and the "apu.voice" workers. A voice's spin lock is
// held from the list walk until it has rendered, so a method on it waits (or is retried by the guest).
//
// Voice record: 128 bytes (32 little-endian words) per voice at guest physical VOICE_BASE + voice x 128.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <pthread.h>

#include "native/dev/apu/vp/src.h"
#include "native/dev/apu/vp/vp_filter.h"

struct NcApuDevice;

#define MCPX_HW_MAX_VOICES 256
#define HRTF_ENTRY_COUNT 128
#define VP_HRTF_VOICES 64            // voices 0-63 are the 3D voices
#define VP_FRAME 32                  // samples per APU frame
#define VP_BINS 32                   // mix bins
#define VP_LISTS 3                   // 2D, 3D, multipass
#define VP_MAX_WORKERS 16
#define VP_VOICE_NONE 0xFFFFu
#define VP_OFF_FRAMES 64             // walks a deferred voice-off waits while its voice stays listed
#define VP_HELD_REPORT 1500          // frames (a second) a voice held by the guest before the report

// Voice record words (byte offsets).
#define NV_FMT 0x04          // bits 16-20 channels-1 / source bin, 21 multipass, 23 persist, 24 segment
                             // lists, 25 loop, 26 clear the source bin, 27 stereo, 28-29 container, 30-31 size
#define NV_ENV0 0x08         // volume envelope attack rate, delay; pitch-modulation depth
#define NV_ENVA 0x0C         // volume envelope decay rate, hold, sustain
#define NV_ENV1 0x10         // second envelope attack rate, delay
#define NV_ENVF 0x14         // second envelope decay rate, hold, sustain
#define NV_MISC 0x18         // second envelope release rate; filter mode (bits 16-17)
#define NV_HRTF 0x1C         // HRTF entry handle
#define NV_CBO 0x20          // sample data offset in scatter-gather space
#define NV_LBO 0x24          // loop start
#define NV_ECNT 0x34         // envelope counters
#define NV_STATE 0x54        // bit 18 paused, 20 fetched, 21 active; 24-27, 28-31 envelope states
#define NV_CPO 0x58          // position; volume envelope level
#define NV_EBO 0x5C          // end position; second envelope level
#define NV_TAR_VOL 0x60      // send volumes (three words)
#define NV_REL 0x6C          // volume envelope release rate
#define NV_FILTER 0x74       // filter of channel 0; 0x78 channel 1
#define NV_LINK 0x7C         // next voice; pitch

#define NV_ACTIVE (1u << 21)
#define NV_PAUSED (1u << 18)

// Per voice: its two sample-segment lists and where it plays in them.
struct NcApuVoiceData {
    uint32_t base[2];      // first entry of lists A and B
    uint8_t count[2];      // segments in lists A and B
    uint32_t ssl_index;    // the list playing, 0 or 1
    uint32_t ssl_seg;      // the segment playing
};
static_assert(sizeof(NcApuVoiceData) == 20, "the savestate stores 20 bytes a voice");

struct NcHrtfEntry {
    float left[31];
    float right[31];
    float itd;             // samples; positive delays the left ear
};

struct NcApuHrtf {
    uint32_t current_entry;            // the entry the coefficient methods write
    NcHrtfEntry entries[HRTF_ENTRY_COUNT];
};
static_assert(sizeof(NcApuHrtf) == 32260, "the savestate stores the entries as one block");

// A voice's rendering state.
struct NcVoiceBlock {
    uint16_t voice;
    float fetch[VP_FRAME * 2];         // the fetch callback's 32 stereo frames
    SRC_STATE *src;                    // created on first use
    NcVoiceFilter filter[2];           // zeroed by VOICE_ON
    NcHrtfFilter hrtf;                 // zeroed by reset
    uint8_t *view;                     // the record view while the resampler reads
    uint8_t raw[72];                   // last ADPCM block read
    int16_t decoded[65 * 2];           // its samples, channels interleaved
    uint32_t block_len;                // bytes in raw; 0 = none
    uint8_t block_ch;
};

struct NcVoiceEntry {
    uint16_t voice;
    uint8_t list;          // 0 2D, 1 3D, 2 multipass
};

// One render-list entry's result, rendered by whichever worker claimed it: its frames after the fetch,
// resampling, filter and HRTF, its volume envelope's level and its gains. Mixed by the frame thread in
// list order.
struct alignas(64) NcVoiceOut {
    float frames[VP_FRAME * 2];
    float e1;
    uint8_t bin[8];                  // its sends: bin and gain of each
    float gain[8];
    float direct;                    // its gain into the stereo mix (DSPs off)
    uint32_t helper_cycles;          // host cycles a helper thread spent on it; 0 when the frame thread did
    uint8_t channels;                // 1 or 2, as the voice's format said when it rendered
    bool live;                       // it sounds this frame: not paused, still active after the fetch
    std::atomic<uint32_t> done;      // the frame generation that finished it
};

// A voice worker thread ("apu.voice"): it sleeps until a frame hands out render-list entries, claims
// runs of them with the frame thread, and goes back to sleep after a short spin with none left.
struct NcVoiceWorker {
    pthread_t thread;
    pthread_cond_t wake;
    bool sleeping;                   // under render_mu
};

struct NcApuVp {
    uint32_t ssl_base_page;                        // page offset of segment-list entry writes
    NcApuVoiceData ssl[MCPX_HW_MAX_VOICES];
    uint8_t hrtf_headroom;                         // 3 bits
    uint8_t hrtf_submix[4];                        // 5 bits each: bins replacing 0-3 of voices 0-63
    uint8_t submix_headroom[VP_BINS];              // 3 bits each
    uint64_t voice_locked[4];                      // the guest holds the voice's VOICE_LOCK (atomics)
    uint64_t off_pending[4];                       // voices with a deferred voice-off notification (atomics)
    uint8_t off_notifier[MCPX_HW_MAX_VOICES];      // which list's notifier it uses, 0 or 1
    uint8_t off_frames[MCPX_HW_MAX_VOICES];        // walks the voice stayed listed since
    uint16_t held_frames[MCPX_HW_MAX_VOICES];
    std::atomic<uint32_t> voice_spin[MCPX_HW_MAX_VOICES];
    std::atomic<uint32_t> fe_lock;
    NcApuHrtf hrtf;
    uint32_t inbuf_sge_handle, outbuf_sge_handle;
    uint8_t *voice_view;                           // the 256 records in RAM; null = word by word
    uint8_t *ssl_view;                             // the segment-list table's first 64 KiB; null = none
    uint8_t dirty[MCPX_HW_MAX_VOICES];             // records written through the view this frame
    float direct_mix[VP_FRAME * 2];                // stereo mix of this frame (DSPs off)
    float bins[VP_BINS * VP_FRAME];                // mix bins of this frame (DSPs on)
    NcVoiceEntry render[MCPX_HW_MAX_VOICES];
    uint32_t render_count;
    NcVoiceBlock blocks[MCPX_HW_MAX_VOICES];
    // Rendering: the entries' results and the claim word through which a frame hands the entries out.
    // The frame thread mixes the results in list order, so the sound is the same bit for bit whichever
    // thread rendered what, and however many there are.
    NcVoiceOut out[MCPX_HW_MAX_VOICES];
    bool serial[MCPX_HW_MAX_VOICES];               // multipass entries, which the frame thread renders
    std::atomic<uint64_t> claim;                   // vp_render.cpp says how it is laid out
    uint32_t generation;                           // frames rendered; the frame thread's
    float bins_acc[VP_BINS][VP_FRAME];             // the frame thread's bins while it mixes
    float mix_acc[VP_FRAME * 2];                   // and its stereo mix (DSPs off)
    // Whether helpers gain: their frames are judged in windows by the host cycles they rendered against
    // the cycles the frame thread waited for them and spent waking them; a window that lost turns them
    // off for a while (frame thread only).
    int64_t help_gain;                             // this window's net cycles
    uint32_t help_frames;                          // frames in this window
    uint64_t help_off_until;                       // host monotonic ns until which helpers stay off
    int worker_count;                              // threads taking part, the frame thread included
    int worker_threads;                            // "apu.voice" threads started (worker_count - 1 at most)
    NcVoiceWorker *workers;                        // [1, worker_threads]; [0] stands for the frame thread
    bool stop;
    pthread_mutex_t render_mu;                     // the workers' sleep
};

// Statistics for the APU's once-a-second line.
extern std::atomic<uint32_t> g_vp_held_skips, g_vp_held_waits, g_vp_held_wait_max_us, g_vp_held_run_max,
    g_vp_oob_clamps;

uint64_t mcpx_apu_vp_read(NcApuDevice *d, uint32_t offset, uint32_t size);
void mcpx_apu_vp_write(NcApuDevice *d, uint32_t offset, uint64_t value, uint32_t size);
void mcpx_apu_vp_frame(NcApuDevice *d, float *mix);
void mcpx_apu_vp_init(NcApuDevice *d);
void mcpx_apu_vp_reset(NcApuDevice *d);
void mcpx_apu_vp_refresh_voice_cache(NcApuDevice *d, uint32_t addr);
void mcpx_apu_vp_refresh_ssl_cache(NcApuDevice *d, uint32_t addr);
bool mcpx_apu_vp_off_pending(NcApuDevice *d);
void mcpx_apu_vp_off_notify_all(NcApuDevice *d);
void mcpx_apu_vp_restore_hrtf(NcApuDevice *d);
// Runs one method as a guest write would (tests and tools).
void fe_method(NcApuDevice *d, uint32_t method, uint32_t argument);

// Voice-record access shared by the two halves. view: the record view (null = RAM word by word). The
// view's reads are inline: the renderer reads a voice's words some forty times a frame.
uint32_t vp_voice_word_ram(NcApuDevice *d, unsigned v, uint32_t off);

inline uint32_t vp_voice_word(NcApuDevice *d, const uint8_t *view, unsigned v, uint32_t off)
{
    if (!view || v >= MCPX_HW_MAX_VOICES)
        return vp_voice_word_ram(d, v, off);
    uint32_t w;
    memcpy(&w, view + v * 128 + off, 4);
    return w;
}

inline unsigned vp_mask_shift(uint32_t mask)
{
    return mask ? (unsigned)__builtin_ctz(mask) : 0;
}

inline uint32_t voice_get_mask_nolock(NcApuDevice *d, uint8_t *view, unsigned v, uint32_t off, uint32_t mask)
{
    return (vp_voice_word(d, view, v, off) & mask) >> vp_mask_shift(mask);
}

void vp_voice_word_set(NcApuDevice *d, uint8_t *view, unsigned v, uint32_t off, uint32_t value);
void voice_set_mask_nolock(NcApuDevice *d, uint8_t *view, unsigned v, uint32_t off, uint32_t mask,
                           uint32_t value);
// Notifier k of voice v: bytes 15 and 14 set, ISTS bits 5-6, the interrupt re-evaluated.
void set_notify_status(NcApuDevice *d, unsigned v, unsigned k);
void voice_off_nolock(NcApuDevice *d, uint8_t *view, unsigned v);

// Rendering (vp_render.cpp).
void voice_work_init(NcApuDevice *d);
// Renders the render list and releases its voices' spin locks; with the DSPs on adds the bins into mix.
void voice_work_dispatch(NcApuDevice *d, float *mix);
void voice_reset_filters(NcApuDevice *d, unsigned v);
void attenuation_init();
int mcpx_apu_default_vp_worker_count();
