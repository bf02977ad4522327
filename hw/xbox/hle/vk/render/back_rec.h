// The back end's record, shared by the render loop and dispatch (back.cpp) and the passes and submits
// (pass.cpp). Internal to the back end.
//
// Threads: everything belongs to the render thread, except the fields marked "cross": the urgent flag
// (written by the decoder), and the counters other threads read as plain loads.
#pragma once

#include "hw/xbox/hle/util/thread.h"

#include <atomic>
#include <cstdint>
#include <volk.h>

#define HLE_BACK_SLOTS 3u       // command buffers in flight: one recording, two on the GPU
#define HLE_PEND_MAX 16u        // boundaries folded into one submit at most
#define HLE_PE_REASONS 8u

enum HlePassEnd : uint32_t {
    PE_OTHER = 0,
    PE_SUBMIT = 1,
    PE_TARGET = 2,
    PE_UPLOAD = 3,
    PE_SAMPLED = 4,
    PE_LOCAL_READ = 5,
    PE_SWAP = 6,
    PE_COPY = 7,
};

struct HleFrameSlot {
    VkCommandPool pool;
    VkCommandBuffer cmd;
    uint64_t value;   // timeline value of this slot's last submit; 0 = nothing to wait for
};

struct HleBack {
    std::atomic<uint8_t> started;
    pthread_t thread;
    HleEvent wake;
    std::atomic<uint32_t> sleeping;
    HleFrameSlot slots[HLE_BACK_SLOTS];
    uint32_t slot;
    uint8_t recording;
    uint32_t rt, ds;
    uint8_t pass_open;
    uint64_t pass_depth_gen;
    uint8_t clear_pending;
    uint8_t clear_flags;
    uint32_t clear_stencil;
    float clear_colour[4];
    float clear_depth;
    uint8_t viewport[52];
    uint32_t display_width, display_height;
    uint32_t present_id;
    std::atomic<uint64_t> records;   // cross
    uint64_t clears;
    std::atomic<uint64_t> submits;   // cross
    std::atomic<uint64_t> swaps;     // cross
    uint64_t draws;
    uint64_t readback_skips;
    uint64_t nopass_draws;
    uint64_t last_signal;            // the highest value a submit signalled
    uint64_t unsignalled;
    uint64_t passes_opened;
    uint64_t zread_skips;   // zread and zwrite requests refused
    uint64_t copy_skips, upload_skips;
};

struct HlePend {
    uint64_t value;
    uint32_t count;
    int64_t first_ns;
    uint64_t merged;
    std::atomic<uint32_t> urgent;   // cross
};

extern HleBack g_back;
extern HlePend g_pend;
extern int64_t g_pend_ns;
extern uint8_t g_dry_hold;
extern uint64_t g_pe[HLE_PE_REASONS];

VkCommandBuffer back_cb_get();
bool back_open_pass(bool for_clear);
uint32_t back_close_pass(uint32_t reason);
void back_submit(uint64_t value);
void back_pending_submit();
void back_op_submit(uint64_t value);
