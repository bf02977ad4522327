// What a draw needs besides its vertices: the constants block in the upload arena (the transform
// constants, or in fixed-function mode an image of the fixed-function registers, then the current
// attributes), the draw-state block, and the vertex program (the game's transform program, or the
// "FHW1" record describing the fixed-function setup). Each is sent only when it changed; programs the
// renderer already has are named by hash alone.
//
// Threads: the decoder thread only.
#pragma once

#include <cstdint>

#define HLE_SENT_SLOTS 8192u    // open-addressed set of program hashes the renderer holds
#define HLE_SENT_MAX 4096u      // the set is emptied when it holds this many

// Empties every cache (the draw layer's start).
void pbd_const_reset();
// The next draw rebuilds the constants block and sends the whole state block (a savestate load).
void pbd_const_restored();
// A vertex program drawn with lighting on: the chip lights its vertices as in fixed-function mode.
bool pbd_const_lit_program(const uint32_t *r);
// Arena offset of the constants block for the current mode (HLE_CONSTS_LIT_BYTES long for a lit program,
// the fixed-function image after the program's); false when the arena has no room.
bool pbd_const_block(uint32_t *offset);
// Sends the draw-state block (or its changed chunks) unless nothing changed; aa_x, aa_y at least 1.
void pbd_const_state(uint32_t aa_x, uint32_t aa_y);
// Sends the current program unless the renderer has it; its hash (0 = none).
uint64_t pbd_const_program();
// Sends a program of count 16-byte tokens unless the renderer has it, through a one-entry cache.
struct HlePbdVsh;
uint64_t pbd_send_vsh(const uint32_t *tokens, uint32_t count, HlePbdVsh *cache);
// The "FHW1" record of the fixed-function registers in the mirror (48 bytes).
void pbd_const_fhw(const uint32_t *r, uint8_t out[48]);
