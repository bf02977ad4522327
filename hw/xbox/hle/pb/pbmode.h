// Push-buffer mode: the decoder thread "hle-pb" that stands for the GPU's command puller and graphics
// engine. Every event that may give it work (the game pushes, acknowledges an interrupt, enables the
// FIFO, advances the flip read index, writes a display register) wakes it; awake, unless stalled on a
// software trap or a flip, it reads the channel's DMA object, PUT and GET from the NV2A registers,
// walks the push buffer from GET to PUT through the method dispatch, and publishes the new GET.
//
// Threads: the entry points below are called by the NV2A register block (guest-CPU thread), the
// vertical-blank thread and the title start; they store a request, then set its flag, then wake the
// decoder, which takes each flag with an atomic exchange. The walker, the object bindings and the
// publication of GET belong to the decoder thread. hle_pb_walk_here is for tests and benchmarks, only
// while push-buffer mode is off.
#pragma once

#include <cstdint>

#define HLE_PB_GAMMA_BYTES 768u   // three planes of 256 entries: red, green, blue

// Start and stop of push-buffer mode (title start); stop joins the decoder thread.
void hle_pb_start();
void hle_pb_stop();
bool hle_pb_active();

// The guest-memory barrier's catch-up, on the guest-CPU thread: holds guest time and waits until the
// decoder reached the PUT of this moment or stopped on something only the game can resolve (a trap, a
// flip stall, the FIFO switched off); it gives up after 50 ms of the decoder outside a run (5 s in all
// while it works through one). Returns at once without push-buffer mode, on the decoder thread, or when
// GET already equals PUT.
void hle_pb_catch_up();
// The same with up to a second outside a run, before the CPU reads a target: the draws pushed before the
// read are taken.
void hle_pb_catch_up_read();
// The barrier's flush callback, on any thread: raises the pending boundary request to value and wakes
// the decoder, which submits up to it at once.
void hle_pb_boundary_request(uint64_t value);

// The NV2A register block's hooks point at the entry points below, and the decoder's flip stalls reach
// the block's vertical-blank pacing. The boot calls it before the devices start; hle_pb_start and
// hle_pb_reset call it too (tests and benchmarks). Once filled the record is not written again, so a
// vertical-blank thread that already runs reads it safely.
void hle_pb_attach();

// Entry points of the NV2A register block and the vertical-blank thread.
void hle_pb_pushed(uint32_t put);            // the channel's PUT is about to move to put
void hle_pb_put();                           // the game wrote DMA_PUT: wake the decoder
void hle_pb_get();                           // the game moved GET itself
void hle_pb_subroutine_written(uint32_t value);
void hle_pb_kick();                          // interrupt acknowledge, FIFO enable, flip read increment
void hle_pb_flipped(uint32_t display_start); // the game advanced the flip read index
bool hle_pb_flip_waiting();                  // the decoder sits in a flip stall
void hle_pb_display_start(uint32_t address);
void hle_pb_display_mode(uint32_t pitch, uint32_t format, uint32_t refresh_hz);
uint32_t hle_pb_display_mode_get(uint32_t *pitch, uint32_t *format, uint32_t *refresh_hz);   // mode changes
// The last video mode as one word (pitch in bits 0-31, format 32-47, refresh 48-63) for a savestate, and
// its return at a load (not counted as a mode change: the loaded display keeps its saved size).
uint64_t hle_pb_display_mode_word();
void hle_pb_display_mode_restore(uint64_t word);
void hle_pb_display_fb(uint32_t address);
void hle_pb_gamma(const uint8_t table[HLE_PB_GAMMA_BYTES]);
void hle_pb_overlay_changed(bool shown);
void hle_pb_vblank();
// The base address of the DMA object bound to handle (0 for handle 0 or one not in the hash table);
// the decoder thread.
uint32_t hle_pb_dma_base(uint32_t handle);

// What the decoder did so far, and what the register block told it (every call is counted, in
// push-buffer mode or not). Diagnostics and tests: the counters are atomic reads; the walker's own
// figures (words, headers, branches, beyond, get) are plain reads, exact once the decoder is idle.
struct HlePbStats {
    uint64_t passes, words, headers, branches, beyond;
    uint64_t traps, runs, binds, semaphores, flips, reports, m2mf_count, m2mf_bytes, blit_count, blit_bytes,
        copies_skipped, sub_writes, line_count;
    uint32_t faults, ramht_misses, trap_other;
    uint32_t get, last_error;   // the walker's GET; the last walker error (0 none)
    uint8_t trap_wait, flip_wait;
    // Register-block calls: counts, then the last arguments.
    uint32_t kicks, pushes, puts, gets, subroutines, flipped, display_starts, display_modes, display_fbs, gammas,
        overlays, vblanks;
    uint32_t pushed_put, subroutine, flip_start, display_start, pitch, format, refresh_hz, display_fb;
    uint8_t overlay_shown, flip_wait_cb;
    uint8_t gamma[HLE_PB_GAMMA_BYTES];
    // Catch-ups: made, answered at PUT, timed out, answered stopped on a trap, a flip stall, the FIFO.
    uint64_t catch_ups, cu_reached, cu_timeouts, cu_stopped_trap, cu_stopped_flip, cu_stopped_fifo;
    uint64_t cu_held_ns;   // guest time held by catch-ups
};
HlePbStats hle_pb_stats();
// The walker's GET (a plain read, exact once the decoder is idle) and the channel's DMA_PUT register.
void hle_pb_debug_pos(uint32_t *get, uint32_t *put);

// Walks [get, put) of the DMA object {base, limit} through the decoder's method dispatch on the calling
// thread, consuming at most budget words (0: no limit); the walker's result (0 at PUT or at a stop).
// Bindings and counters carry over between calls until hle_pb_reset. Tests and benchmarks, while
// push-buffer mode is off.
uint32_t hle_pb_walk_here(uint32_t base, uint32_t limit, uint32_t get, uint32_t put, uint32_t budget = 0);
// Empties the decoder's record and the register-block counts while push-buffer mode is off; with
// flip_waiting the decoder counts as sitting in a flip stall (tests of the vertical-blank thread); with
// runs, runs mode is on as for a title of the D3D build that has it.
void hle_pb_reset(bool flip_waiting = false, bool runs = false);
