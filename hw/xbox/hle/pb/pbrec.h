// The decoder's record, shared by the decoder thread (pbmode.cpp) and the method dispatch
// (pbmethod.cpp), and the dispatch's handler table. Internal to push-buffer mode.
//
// Threads: fields marked "cross" are written by one thread and read by another: they are reached only
// through pb_ld / pb_st / pb_xchg (atomic). The counters are written by the decoder alone (pb_bump) and
// read by the diagnostics (pb_ld). Everything else belongs to the decoder thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/pb/pusher.h"

#define HLE_PB_SUBCH 8u
#define HLE_PB_SUB_METHODS 256u     // methods below 0x400 of the non-3D classes
#define HLE_PB_TRAP_ROWS 32u
#define HLE_PB_TREL_RING 16u
// Most words one walk takes: a stream that loops through method headers would otherwise hold the
// decoder (and a stop waiting for it) for ever. 16 Mi words: over a hundred frames of a busy title.
#define PB_WALK_BUDGET (1u << 24)

// NV2A register offsets the decoder reads and writes (without the side effects of a guest access).
#define PB_REG_RAMHT 0x002210u
#define PB_REG_PUSH1 0x003204u
#define PB_REG_DMA_INSTANCE 0x00322Cu
#define PB_REG_DMA_PUT 0x003240u
#define PB_REG_DMA_GET 0x003244u
#define PB_REG_DMA_SUB 0x00324Cu
#define PB_REG_GR_INTR 0x400100u
#define PB_REG_GR_NSOURCE 0x400108u
#define PB_REG_GR_TRAPPED_ADDR 0x400704u
#define PB_REG_GR_TRAPPED_DATA 0x400708u
#define PB_REG_GR_FLIP 0x400710u
#define PB_REG_GR_FIFO 0x400720u
#define PB_REG_GR_B10 0x400B10u
#define PB_REG_GR_COLOR_CLEAR 0x40186Cu
#define PB_REG_GR_ZS_CLEAR 0x401A88u
#define PB_REG_RAMIN 0x700000u
#define PB_RAMIN_SIZE 0x100000u     // instance memory the decoder reads objects from
#define PB_INTR_TRAP 0x100000u      // PGRAPH INTR: a software trap not yet acknowledged

struct HlePbTrapRow {
    uint32_t value, count;
};

struct HlePbRec {
    uint8_t active;                 // cross
    uint8_t stop;                   // cross
    pthread_t thread;
    sem_t wake;
    uint32_t kicks;                 // cross
    HlePusher pusher;
    uint8_t synced;                 // pusher matches the registers seen at the end of the last pass
    uint32_t inst;                  // RAMIN offset of the DMA object in use
    uint32_t last_get, last_sub;    // last published GET and DMA_SUBROUTINE
    uint32_t sub_mail;              // cross: the game's DMA_SUBROUTINE write, not yet applied
    uint8_t sub_req;                // cross
    uint64_t sub_writes;
    uint32_t faults;
    uint32_t last_error;
    uint64_t passes;

    // Method dispatch.
    uint32_t obj_inst[HLE_PB_SUBCH];
    uint8_t obj_class[HLE_PB_SUBCH];
    uint32_t sem_inst, sem_offset, report_inst;
    uint32_t sub_r[HLE_PB_SUBCH][HLE_PB_SUB_METHODS];
    uint32_t s2d[HLE_PB_SUB_METHODS];
    uint32_t beta1;                 // the last beta of a solid-beta object (1.31 fixed point)
    uint32_t clip_point, clip_size; // the last clip rectangle of a clip object (x, y and w, h in 16 bits)
    // The line object's points between its methods: the first point of a line (line_x1: the second x of
    // a line of 32-bit coordinates until its y comes), or the last point of a polyline (line_poly set),
    // and the colour of a coloured polyline's point until the point comes.
    int32_t line_x, line_y, line_x1;
    uint8_t line_poly;
    uint32_t line_colour;
    uint32_t histogram[HLE_PB_SUBCH][HLE_PB_METHODS];
    uint32_t methods;
    uint32_t log_budget;            // method words still to log (MORVO_HLE_PBLOG)
    uint8_t runs_on;                // runs mode: trap-time fix-ups of one D3D build applied here
    uint64_t runs;
    uint64_t traps, binds, semaphores, flips, reports;
    uint32_t ramht_misses;
    uint64_t blit_count, blit_bytes, m2mf_count, m2mf_bytes, copies_skipped, line_count;
    HlePbTrapRow trap_table[HLE_PB_TRAP_ROWS];
    uint32_t trap_other;

    uint8_t flip_wait;              // cross
    uint64_t flip_wait_since;
    uint32_t flip_wait_mark;        // cross: the GPU trace's position when the flip stall began
    uint8_t trap_wait;              // cross
    uint8_t running;                // cross

    // Requests of the register block for the display (cross).
    uint32_t disp_pa, cpu_fb, overlay_show;
    uint8_t disp_req, cpu_fb_req, scan_req, overlay_req, gamma_req;
    uint8_t disp_flip;              // the display-start write came while a flip was due
    uint8_t gamma[HLE_PB_GAMMA_BYTES];
    uint8_t gamma_set;              // a ramp was ever given (a loaded state sends it again)

    // Trap-release log: guest addresses of released traps.
    uint64_t trel_count;
    uint32_t trel[HLE_PB_TREL_RING];
    uint32_t trel_pending_pa;
    uint8_t trel_pending;
};

extern HlePbRec g_pb;
extern std::atomic<void (*)(uint64_t stall_ns)> g_flip_wait_cb;   // the register block's, told of flip stalls
extern const HlePusherOps k_count;   // the decoder's handler table

template <class T> inline T pb_ld(T &x)
{
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}

template <class T> inline void pb_st(T &x, T v)
{
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

template <class T> inline T pb_xchg(T &x, T v)
{
    return std::atomic_ref<T>(x).exchange(v, std::memory_order_acq_rel);
}

// Adds to a counter that only the decoder writes and the diagnostics read: an atomic store of the new
// value (no locked instruction).
template <class T> inline void pb_bump(T &x, T n = 1)
{
    std::atomic_ref<T>(x).store(x + n, std::memory_order_relaxed);
}

// Publishes DMA_SUBROUTINE and DMA_GET from the walker (pbmode.cpp).
void pb_publish();
// Applies a pending game write of DMA_SUBROUTINE to the walker.
void pb_sub_take();
// Hands a pending boundary request of the barrier to the draw layer.
void pb_boundary_take();
// The base of the DMA object at RAMIN offset inst; the base of the object with handle h (0 when h is 0
// or not in RAMHT), looked up without counting or logging a miss: for readers beside the decoder.
uint32_t pb_inst_base(uint32_t inst);
uint32_t pb_handle_base_peek(uint32_t h);
