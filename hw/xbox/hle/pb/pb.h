// The push-buffer front end's entry points that the NV2A register block and the vertical-blank thread
// call. Until the decoder exists these are stand-ins: none of them decodes anything; each records what
// it was given so the register routing can be checked, and the decoder counts as not running.
//
// Threads: the register block calls from the guest-CPU thread, the vertical-blank thread from its own;
// the record is guarded by its own mutex and read through hle_pb_calls.
#pragma once

#include <cstdint>

#define HLE_PB_GAMMA_BYTES 768u   // three planes of 256 entries: red, green, blue

void hle_pb_pushed(uint32_t put);
void hle_pb_put();
void hle_pb_get();
void hle_pb_subroutine_written(uint32_t value);
void hle_pb_kick();
void hle_pb_flipped(uint32_t display_start);
bool hle_pb_flip_waiting();
void hle_pb_on_flip_wait(void (*fn)(uint64_t stall_ns));
void hle_pb_display_start(uint32_t address);
void hle_pb_display_mode(uint32_t pitch, uint32_t format, uint32_t refresh_hz);
void hle_pb_display_fb(uint32_t address);
void hle_pb_gamma(const uint8_t table[HLE_PB_GAMMA_BYTES]);
void hle_pb_overlay_changed(bool shown);
void hle_pb_vblank();

// What the stand-ins were given: a count per entry point and the last arguments.
struct HlePbCalls {
    uint32_t pushed, put, get, subroutine, kick, flipped, display_start, display_mode, display_fb, gamma,
        overlay, vblank;
    uint32_t last_put;             // hle_pb_pushed
    uint32_t last_subroutine;
    uint32_t last_flip_start;      // hle_pb_flipped
    uint32_t last_display_start;
    uint32_t last_pitch, last_format, last_refresh_hz;
    uint32_t last_fb;
    uint8_t last_shown;            // hle_pb_overlay_changed
    uint8_t gamma_table[HLE_PB_GAMMA_BYTES];
    void (*flip_wait_fn)(uint64_t stall_ns);
};

HlePbCalls hle_pb_calls();                   // a copy of the record
// Empties the record; flip_waiting is what hle_pb_flip_waiting answers from now on.
void hle_pb_calls_reset(bool flip_waiting);
